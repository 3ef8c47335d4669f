// A scratch folder for the fuzz targets, made once per process, on a memory
// file system where there is one.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file.h"

namespace sbx::fuzz {

inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/sbx-fuzz-XXXXXX" : "/tmp/sbx-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  return dir;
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
