// A scratch folder for the fuzz targets, made once per process, on a memory
// file system where there is one.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/file.h"

namespace sbx::fuzz {

inline const std::string& scratch_dir() {
  // Held for the whole run, so that it is still there when the folder goes.
  static const std::string& dir = *new std::string([] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/sbx-fuzz-XXXXXX" : "/tmp/sbx-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }());
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        std::filesystem::remove_all(scratch_dir(), ignored);
                                      }) == 0;
  (void)removed_at_exit;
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
