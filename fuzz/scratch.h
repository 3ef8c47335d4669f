// A scratch folder for the fuzz targets, made once per process, on a memory
// file system where there is one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace sbx::fuzz {

inline const std::string& scratch_dir() {
  static const testing::TempDir dir(testing::TempDir::Place::memory);
  return dir.path();
}

inline std::string scratch_file(const char* name) { return scratch_dir() + "/" + name; }

// Replaces the file at path with size bytes of data.
inline void put_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  remove_file(path);
  File file = File::create_new(path);
  if (!file.is_open() || !file.write(data, size)) abort();
}

// Stops the run on a broken promise, so the fuzzer keeps the input.
inline void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

}  // namespace sbx::fuzz
