// What a compressed stream restores to, told from its shape alone: each
// block code is an entry, a mask and a literal for each bit of the mask, and
// the stream of a recording whose length is not a multiple of eight ends in
// one byte more, the count of the last, short block. Every byte sequence
// decodes; a stream is whole when its last code is complete and nothing but
// such a count follows it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file.h"

namespace sbx {

struct StreamShape {
  bool read_failed = false;
  int error = 0;  // errno of the failed read
  // The bytes the stream restores to, when it is whole; none when it is cut
  // short (among a code's literals, or with a count that cannot be).
  std::optional<std::int64_t> restored;
};

// The shape of the size stream bytes at start of file.
StreamShape stream_shape(File& file, std::int64_t start, std::int64_t size);

}  // namespace sbx
