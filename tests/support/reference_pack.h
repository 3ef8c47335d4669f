// What a pack must keep and give, worked out on the bytes of a library in
// memory: the live records a pack keeps, and the file and progress lines of
// the plain in-place pack. Used by the tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sbx::testing {

using Bytes = std::vector<std::uint8_t>;

// Every live record (mark 0) reachable through the chain: the header with
// its offset cleared, followed by its data, sorted. A pack must keep this
// list exactly.
std::vector<Bytes> live_records(const Bytes& library);

// The in-place pack without a journal: the file and progress lines that a
// pack which runs to its end must give.
struct PackResult {
  Bytes file;
  std::vector<std::string> lines;
};
PackResult reference_pack(const Bytes& library);

}  // namespace sbx::testing
