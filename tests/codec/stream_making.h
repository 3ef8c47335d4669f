// Streams for the decoder tests: a buffer compressed in memory, and the
// start of one, as the tests cut streams short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "codec/codec.h"
#include "support/sample_data.h"

namespace sbx::testing {

inline Bytes compressed(const Bytes& input) {
  auto codec = std::make_unique<CodecContext>();
  Bytes stream(compressed_bound(input.size()));
  stream.resize(static_cast<std::size_t>(compress_memory(*codec, {}, input, stream).written));
  return stream;
}

// The first size bytes of bytes, or all of them.
inline Bytes head(const Bytes& bytes, std::size_t size) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size()))};
}

}  // namespace sbx::testing
