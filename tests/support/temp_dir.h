// A scratch folder of the tests' own, removed with everything in it when it
// goes, also after a test took its rights away.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace sbx::testing {

class TempDir {
 public:
  enum class Place {
    disk,    // the system's temporary folder: a real file system, with syncs
    memory,  // /dev/shm where there is one, for benchmarks and fuzzing
  };
  explicit TempDir(Place place = Place::disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The names in folder, without "." and ".."; none when it cannot be read.
std::set<std::string> names_in(const std::string& folder);

// The path of name in folder.
inline std::string path_in(const std::string& folder, std::string_view name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

inline std::string TempDir::file(std::string_view name) const { return path_in(path_, name); }

}  // namespace sbx::testing
