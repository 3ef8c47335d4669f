// What the next open needs to finish a change that takes several writes to
// the library: kept in two slots in the library header's reserved bytes
// while the change is made, and cleared when it is done. A slot is written
// in one request inside the file's first disk sector, which a power cut
// leaves either as it was or as it was to become; each carries a checksum
// all the same, and the newer of two whole slots holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/file.h"
#include "store/headers.h"

namespace sbx {

enum class PendingKind : std::uint8_t {
  none = 0,
  patch = 1,   // bytes to put at a position (an edit of a header's texts)
  recall = 2,  // every deleted mark along the chain to become 0
  pack = 3,    // a pack under way; see pack.h
};

// Bytes to write at a position. Writing them again is harmless.
struct PendingPatch {
  static constexpr std::size_t kMaxBytes = 84;
  std::int64_t position = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kMaxBytes> bytes{};
};

// Where a pack stands. The pack writes the packed file window by window; a
// window is [window, window + window_size) of the new file, inside the
// stretch (segment) that goes to `to`. Everything before the window is in
// place; the window is being written, from a copy kept behind the old end of
// the file when it overlaps its own source, or else from its source, which
// it then does not overlap.
struct PendingPack {
  enum class Stage : std::uint8_t {
    begin = 1,   // nothing moved yet; a copy area may have been added
    window = 2,  // the window below is being written
    cut = 3,     // everything is in place: the file is cut to final_length
  };
  Stage stage = Stage::begin;
  bool copy = false;        // the window's bytes are in copy slot copy_slot
  bool has_header = false;  // the segment starts with a rewritten header
  std::uint8_t copy_slot = 0;
  std::uint16_t segment = 0;  // its place among the kept stretches
  std::int64_t old_length = 0;
  std::int64_t final_length = 0;
  std::int64_t copy_at = 0;  // where the copy area starts (the old end)
  std::int64_t copy_capacity = 0;
  std::int64_t to = 0;         // segment: where it goes
  std::int64_t data_from = 0;  // segment: where its data lies before the pack
  std::int64_t data_size = 0;
  std::int64_t window = 0;
  std::int64_t window_size = 0;
};

struct PendingChange {
  PendingKind kind = PendingKind::none;
  std::uint64_t sequence = 0;
  PendingPatch patch;
  PendingPack pack;
};

// The library header's reserved bytes that the slots take.
using PendingArea = std::array<std::uint8_t, layout::kPendingSlots * layout::kPendingSlotSize>;

// Reads the pending change of the library, if any: the newest whole slot.
// False when the header cannot be read.
bool read_pending(File& library, std::optional<PendingChange>& change);

// Every field of change lies inside a file of length bytes and what a
// library can hold, checked without overflow: a change that does not is
// not one this program noted, and nothing may be written for it.
bool pending_fits(const PendingChange& change, std::int64_t length);

// Writes change into the next slot, after the sequence of the newest one
// (which it sets). Not synced: the caller syncs before it relies on it.
bool write_pending(File& library, PendingChange& change);

// Puts back what the reserved bytes held before the change (zeros for every
// library the program makes).
bool clear_pending(File& library, const PendingArea& before);

// The reserved bytes hold the remains of a slot whose write was cut short,
// and no whole one: nothing had begun, and they are to be cleared.
bool holds_torn_slot(const PendingArea& area);

// What the reserved bytes hold now.
bool read_pending_area(File& library, PendingArea& area);

}  // namespace sbx
