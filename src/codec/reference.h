// The codec written out plainly, a byte at a time over memory, step by step
// as FORMAT.md tells it: the yardstick that the fast encoder and decoder are
// held to in the tests, the fuzz targets and the benchmarks. It searches
// every entry for every block, so it is slow by design; the program never
// uses it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/progress.h"

namespace sbx::reference {

// The stream of input. Progress lines go to progress as the encoder sends
// them, taking input.size() as the length.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input, const ProgressSink& progress = {});

// What stream restores to, damaged or not. Progress lines go to progress as
// the decoder sends them, taking stream.size() as the length.
std::vector<std::uint8_t> expand(std::span<const std::uint8_t> stream, const ProgressSink& progress = {});

}  // namespace sbx::reference
