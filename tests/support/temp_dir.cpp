/*
 * Makes a folder with a unique name and clears it away in the destructor, and lists folder names
 * as a sorted set that tests can compare.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace sbx::testing {

TempDir::TempDir(Place place) {
  // Memory falls back to the temporary folder where /dev/shm is missing or not writable.
  const std::filesystem::path base = place == Place::memory && ::access("/dev/shm", W_OK) == 0
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = (base / "sbx-test-XXXXXX").string();
  // mkdtemp writes the real name over the X's, so pattern is the path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Without its owner's rights the folder could not be emptied. Errors go into ignored, as a
  // destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace sbx::testing
