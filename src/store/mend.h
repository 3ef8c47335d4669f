// What the next open of a library puts right after an interruption: a pack
// or another change that the pending slots (pending.h) describe, a pack that
// an earlier version journalled beside the library, and an import that did
// not finish, whose record is cut off again.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace sbx {

// What a mend did, or in a view (File::begin_view) would do on the disk.
struct MendResult {
  bool ok = true;       // false: a change could not be finished; do not use the library
  bool mended = false;  // something was put right
  // The pending slots note a change that does not fit the file (a slot
  // this program never wrote): nothing was done, and the library is to be
  // taken as damaged.
  bool slot_unfit = false;
  bool finished_pack = false;    // from the slots or an earlier version's journal
  bool called_off_pack = false;  // noted, but nothing had moved: the file is put back
  bool finished_edit = false;    // a noted patch of a header's texts or marks
  bool finished_recall = false;  // a noted recall
  bool cleared_torn_slot = false;
  std::int64_t cut_at = -1;  // an unfinished import cut off from here
  std::int64_t cut_bytes = 0;
  std::int64_t unmarked_at = -1;  // the record whose unfinished-import mark was cleared
};

enum class MendMode {
  write,      // as a read-write open: the library and a journal beside it are put right
  look_only,  // library is a view (File::begin_view): an earlier version's journal
              // beside it is read only, never written or removed
};

// buffer holds kTransferSize bytes.
MendResult mend_library(File& library, std::uint8_t* buffer, MendMode mode = MendMode::write);

// What an unfinished import left at the end of the library:
// - cut at position: a last header marked unfinished (or what a power cut
//   leaves of the mark while the real size is written over it); fewer than
//   256 bytes behind the last whole record that are the start of such a
//   header, left by a power cut during its first write; or, as earlier
//   versions left it, a last header at P with packed_size 0 and bytes
//   behind it up to the end of the file that are a partial stream: no wave
//   header where a record's would be (the 4 bytes at P + 256 + kWave are
//   not "RIFF"), and no header among them that could be a record's; cut
//   back to P, the empty header being the import's own. Anything else that does
//   not read as a chain is left as it is: the library opens as damaged;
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
