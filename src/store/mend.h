// What the next open of a library puts right after an interruption: a pack
// or another change that the pending slots (pending.h) describe, a pack that
// an earlier version journalled beside the library, and an import that did
// not finish, whose record is cut off again.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace sbx {

struct MendResult {
  bool ok = true;       // false: a change could not be finished; do not use the library
  bool mended = false;  // something was put right
};

// buffer holds kTransferSize bytes.
MendResult mend_library(File& library, std::uint8_t* buffer);

// What an unfinished import left at the end of the library:
// - cut at position: a last header marked unfinished (or what a power cut
//   leaves of the mark while the real size is written over it); fewer than
//   256 bytes behind the last whole record that are the start of such a
//   header, left by a power cut during its first write; or, as earlier
//   versions left it, a last header with packed_size 0 and bytes behind it
//   up to the end of the file among which no header can be trusted, cut
//   back to the end of the record before it;
// - unmark at position: a record that is whole but still carries the mark,
//   with the chain behind it whole to the end of the file, left by a power
//   cut during the import's last write (an import of several records keeps
//   the mark on the first of them until the last one is on the disk).
struct UnfinishedImport {
  enum class Kind { none, cut, unmark };
  Kind kind = Kind::none;
  std::int64_t position = 0;
};
UnfinishedImport unfinished_import(File& library);

}  // namespace sbx
