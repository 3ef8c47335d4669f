/*
 * Builds the default paths from the environment, keeps the folder list as a plain text file, and
 * compares paths purely as text. Saving first makes the missing parent folders, then writes a
 * temporary file and renames it over the list. The containment test expects both paths in the form
 * the tidying function returns, with no trailing slash.
 */
#include "catalog/places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/file.h"

namespace sbx::catalog {

namespace {

std::string base_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // The base directory rules: a relative path in the variable is ignored.
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, and the result is then relative to the current folder.
  return std::string(home && home[0] ? home : ".") + "/" + fallback;
}

}  // namespace

std::string catalog_file() { return base_folder("XDG_CACHE_HOME", ".cache") + "/sonabox/catalog.sqlite"; }

std::string folders_file() { return base_folder("XDG_CONFIG_HOME", ".config") + "/sonabox/catalog-folders"; }

bool make_folder_of(const std::string& path) {
  const std::string folder = folder_of(path);
  // Parents come first: for a folder "/a/b" this makes "/a", then "/a/b". Starting at 1 skips the
  // empty text before the leading slash.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::vector<std::string> load_folders(const std::string& file) {
  std::vector<std::string> folders;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '/') folders.push_back(line);
  }
  return folders;
}

bool save_folders(const std::string& file, const std::vector<std::string>& folders) {
  if (!make_folder_of(file)) return false;
  const std::string temporary = file + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const std::string& folder : folders) out << folder << '\n';
    // Flushed before the check, so that a failed write shows here and the old list stays in place.
    out.flush();
    if (!out) return false;
  }
  return rename_file(temporary, file);
}

std::string absolute_path(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) return path;
    whole = std::string(here) + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(at, end - at);
    if (part == "..") {
      // At the root there is nothing to drop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string tidy;
  for (const std::string& part : parts) tidy += "/" + part;
  return tidy.empty() ? "/" : tidy;
}

bool lies_in(const std::string& path, const std::string& folder) {
  // The root ends in its own slash, so the boundary test below would refuse "/a".
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace sbx::catalog
