// Changes to bytes already in the library (a deleted mark, a header's
// texts), made so that an interruption at any moment, a power cut included,
// leaves either the old bytes or the new ones, and reported when a write
// fails. A change inside one disk sector is one write; a wider one, or one
// of several records, is first noted in the library header's pending slots
// (pending.h), so that the next open can finish it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/file.h"
#include "store/pending.h"

namespace sbx {

enum class ChangeOutcome {
  done,       // the new bytes are on the disk
  unchanged,  // a write failed; the old bytes are back on the disk
  unsure,     // a write failed and so did putting things back: the library
              // must be closed; the next open finishes the change
};

struct ChangeResult {
  ChangeOutcome outcome = ChangeOutcome::done;
  int error = 0;  // errno of the failed write
};

// Replaces the bytes before at position with after (of the same size, at
// most PendingPatch::kMaxBytes apart between the first and last that differ).
ChangeResult change_bytes(File& library, std::int64_t position, std::span<const std::uint8_t> before,
                          std::span<const std::uint8_t> after);

// Sets the deleted marks of the headers at positions (each 1 now) to 0.
ChangeResult recall_marks(File& library, const std::vector<std::int64_t>& positions);

// The positions of the headers along the chain whose mark is 1; false when
// a read fails.
bool deleted_along_chain(File& library, std::vector<std::int64_t>& positions);

// Finishes a patch or a recall that the pending slots describe.
bool finish_change(File& library, const PendingChange& pending);

}  // namespace sbx
