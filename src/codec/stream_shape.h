// What a compressed stream restores to, told from its shape alone: each
// block code is an entry, a mask and a literal for each bit of the mask, and
// the stream of a recording whose length is not a multiple of eight ends in
// one byte more, the count of the last, short block. Every byte sequence
// decodes; a stream is whole when its last code is complete and nothing but
// such a count follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// Where a stream lies in a file.
struct StreamSpan {
  std::int64_t start = 0;
  std::int64_t size = 0;
};

struct StreamShapes {
  bool read_failed = false;
  int error = 0;  // errno of the failed read
  // What each stream restores to, in the order given, when it is whole;
  // kCutShort when it is not.
  std::vector<std::int64_t> restored;
  // The work done: bytes read from the file and block codes passed over.
  std::int64_t bytes_read = 0;
  std::int64_t codes_passed = 0;
  static constexpr std::int64_t kCutShort = -1;
};

// The shapes of many streams of one file, each as stream_shape tells it,
// in one pass over the file however the streams overlap; they must be
// given in the order of their starts (and be fewer than 2^31). Every byte
// the streams cover is read about once, and passed over by at most ten
// walks, however many streams hold it; the rest is a union-find of the
// streams and their sort by where they end. Memory: some 20 bytes a stream
// besides the answer, and one 1 MiB piece of the file.
StreamShapes stream_shapes(File& file, std::span<const StreamSpan> streams);

}  // namespace sbx
