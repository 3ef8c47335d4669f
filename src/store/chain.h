// The chain of records: each record header names its own position and the
// size of the data behind it, and the next header follows that data; the
// last record ends at the end of the file. Every reader of the chain walks
// it here.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/file.h"
#include "store/headers.h"

namespace sbx {

// One link of the chain of records, read at position.
struct ChainLink {
  bool header_whole = false;  // 256 bytes read and offset equal to position
  bool size_sound = false;    // packed_size >= 0 and the data lies inside the file
  std::int64_t next = 0;      // where the next header starts when both hold
  [[nodiscard]] bool valid() const { return header_whole && size_sound; }
};
ChainLink check_link(const RecordHeader& header, std::int64_t position, std::int64_t bytes_read,
                     std::int64_t file_length);

// One step of a walk: the header read at position and its link.
struct ChainStep {
  std::int64_t position = 0;
  RecordHeader header;
  std::int64_t bytes_read = 0;  // of the header's 256
  ChainLink link;
};

enum class WalkOn { next, stop };

// Where a walk ended: at the end of the file (the chain is whole there), at
// the first header that is not whole or whose data is not, or at the step
// the visitor stopped at; or where a read failed.
struct ChainEnd {
  std::int64_t position = 0;
  bool read_failed = false;
  int error = 0;  // errno of the failed read
};

// Walks from the header at from in a file of length bytes, calling visit for
// every step, the last one (a header not whole, or whose data is not) too.
// It always ends: every step moves on by a header or more.
ChainEnd walk_chain(File& file, std::int64_t from, std::int64_t length,
                    const std::function<WalkOn(const ChainStep&)>& visit);

}  // namespace sbx
