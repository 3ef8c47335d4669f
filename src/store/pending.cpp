/*
 * Encodes a pending change to the library into a fixed-size slot of the library header, and reads
 * back the newest slot that is whole. write_pending reads the slots through read_pending, takes
 * the next sequence number and lets encode fill the slot which that number selects; read_pending
 * runs decode on each slot and keeps the valid one with the highest sequence. A decoded change has
 * a sound form only, so pending_fits must still check it against the file's length before it is
 * acted on. clear_pending puts back the bytes that the caller saved from the area with
 * read_pending_area before the first slot was written.
 */
#include "store/pending.h"

#include <cstring>

#include "store/checksum.h"
#include "store/pack.h"

namespace sbx {

namespace {

constexpr char kSlotMagic[4] = {'S', 'B', 'X', 'P'};
constexpr std::size_t kKind = 4;
constexpr std::size_t kSequence = 8;
constexpr std::size_t kPayload = 16;
// The 8-byte checksum ends right before the tail byte: it takes the bytes from size - 9 to size -
// 2, the tail size - 1.
constexpr std::size_t kSum = layout::kPendingSlotSize - 9;
// The last byte of a slot: a write of a slot (or over one) cut short leaves
// it or the first one as they were, so that its remains can be told.
constexpr std::size_t kTail = layout::kPendingSlotSize - 1;
constexpr std::uint8_t kTailMark = 'P';

// The pack's payload, in this order.
constexpr std::size_t kPackStage = kPayload;
constexpr std::size_t kPackFlags = kPayload + 1;
constexpr std::size_t kPackCopySlot = kPayload + 2;
constexpr std::size_t kPackSegment = kPayload + 4;
constexpr std::size_t kPackNumbers = kPayload + 8;  // nine 64-bit numbers
// The numbers begin at byte 24 and take 72 bytes, so they end at byte 96, which must not run into
// the checksum.
static_assert(kPackNumbers + std::size_t{9} * 8 <= kSum);
constexpr std::uint8_t kFlagCopy = 1;
constexpr std::uint8_t kFlagHeader = 2;

// The patch's payload.
constexpr std::size_t kPatchPosition = kPayload;
constexpr std::size_t kPatchLength = kPayload + 8;
constexpr std::size_t kPatchBytes = kPayload + 10;
static_assert(kPatchBytes + PendingPatch::kMaxBytes <= kSum);

using Slot = std::array<std::uint8_t, layout::kPendingSlotSize>;

// Consecutive sequences go round the slots in turn, so a slot's place follows from its sequence
// alone and read_pending can check one against the other.
std::int64_t slot_position(std::uint64_t sequence) {
  return static_cast<std::int64_t>(layout::kPendingSlot +
                                   (sequence % layout::kPendingSlots) * layout::kPendingSlotSize);
}

// Covers the bytes before kSum, so encode can compute it before the sum and the tail are filled
// in; decode checks the tail on its own.
std::uint64_t checksum(const Slot& slot) {
  Checksum sum;
  sum.add(slot.data(), kSum);
  return sum.value();
}

// A patch's length must already be at most kMaxBytes, since the copy below does not check it. A
// recall has no payload: its kind and sequence say everything.
void encode(const PendingChange& change, Slot& slot) {
  // Unused bytes are under the checksum too, so they get a fixed value.
  slot.fill(0);
  std::memcpy(slot.data(), kSlotMagic, sizeof kSlotMagic);
  slot[kKind] = static_cast<std::uint8_t>(change.kind);
  le::put64(&slot[kSequence], change.sequence);
  if (change.kind == PendingKind::patch) {
    const PendingPatch& p = change.patch;
    le::put64(&slot[kPatchPosition], static_cast<std::uint64_t>(p.position));
    le::put16(&slot[kPatchLength], p.length);
    std::memcpy(&slot[kPatchBytes], p.bytes.data(), p.length);
  } else if (change.kind == PendingKind::pack) {
    const PendingPack& p = change.pack;
    slot[kPackStage] = static_cast<std::uint8_t>(p.stage);
    slot[kPackFlags] = static_cast<std::uint8_t>((p.copy ? kFlagCopy : 0) | (p.has_header ? kFlagHeader : 0));
    slot[kPackCopySlot] = p.copy_slot;
    le::put16(&slot[kPackSegment], p.segment);
    const std::int64_t numbers[] = {p.old_length, p.final_length, p.copy_at, p.copy_capacity, p.to,
                                    p.data_from,  p.data_size,    p.window,  p.window_size};
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
      le::put64(&slot[kPackNumbers + 8 * i], static_cast<std::uint64_t>(numbers[i]));
    }
  }
  le::put64(&slot[kSum], checksum(slot));
  slot[kTail] = kTailMark;
}

// On false, change may be partly filled and must not be used.
bool decode(const Slot& slot, PendingChange& change) {
  if (std::memcmp(slot.data(), kSlotMagic, sizeof kSlotMagic) != 0 || slot[kTail] != kTailMark) return false;
  if (le::get64(&slot[kSum]) != checksum(slot)) return false;
  change = PendingChange{};
  change.sequence = le::get64(&slot[kSequence]);
  switch (static_cast<PendingKind>(slot[kKind])) {
    case PendingKind::patch: {
      change.kind = PendingKind::patch;
      PendingPatch& p = change.patch;
      p.position = static_cast<std::int64_t>(le::get64(&slot[kPatchPosition]));
      p.length = le::get16(&slot[kPatchLength]);
      // Checked before the copy, which would otherwise read and write past the patch's bytes.
      if (p.length > PendingPatch::kMaxBytes || p.position < 0) return false;
      std::memcpy(p.bytes.data(), &slot[kPatchBytes], p.length);
      return true;
    }
    case PendingKind::recall:
      change.kind = PendingKind::recall;
      return true;
    case PendingKind::pack: {
      change.kind = PendingKind::pack;
      PendingPack& p = change.pack;
      // The raw byte is compared before it becomes a Stage, so no value outside begin to cut gets
      // through.
      const std::uint8_t stage = slot[kPackStage];
      if (stage < static_cast<std::uint8_t>(PendingPack::Stage::begin) ||
          stage > static_cast<std::uint8_t>(PendingPack::Stage::cut)) {
        return false;
      }
      p.stage = static_cast<PendingPack::Stage>(stage);
      p.copy = (slot[kPackFlags] & kFlagCopy) != 0;
      p.has_header = (slot[kPackFlags] & kFlagHeader) != 0;
      p.copy_slot = slot[kPackCopySlot];
      p.segment = le::get16(&slot[kPackSegment]);
      std::int64_t* numbers[] = {&p.old_length, &p.final_length, &p.copy_at, &p.copy_capacity, &p.to,
                                 &p.data_from,  &p.data_size,    &p.window,  &p.window_size};
      // Taken as they stand, negative values included; pack_slot_fits judges them later.
      for (std::size_t i = 0; i < std::size(numbers); ++i) {
        *numbers[i] = static_cast<std::int64_t>(le::get64(&slot[kPackNumbers + 8 * i]));
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// A patch may end exactly at the end of the file but not touch the library header: with length
// 1000000, 10 bytes fit at 999990 and not at 999991. Capping position at INT32_MAX first keeps the
// sum from overflowing.
bool pending_fits(const PendingChange& change, std::int64_t length) {
  constexpr std::int64_t kLibraryMost = INT32_MAX;
  switch (change.kind) {
    case PendingKind::patch: {
      const PendingPatch& p = change.patch;
      return p.length <= PendingPatch::kMaxBytes &&
             p.position >= static_cast<std::int64_t>(layout::kLibraryHeaderSize) &&
             p.position <= kLibraryMost && length >= 0 && p.position + p.length <= length;
    }
    case PendingKind::recall:
      return true;
    case PendingKind::pack:
      return pack_slot_fits(change.pack, length);
    case PendingKind::none:
      break;
  }
  return false;
}

bool read_pending_area(File& library, PendingArea& area) {
  return library.read_fully_at(static_cast<std::int64_t>(layout::kPendingSlot), area.data(), area.size()) ==
         static_cast<std::int64_t>(area.size());
}

// False means that the area could not be read. With no valid slot the result is true and change
// stays empty.
bool read_pending(File& library, std::optional<PendingChange>& change) {
  change.reset();
  PendingArea area;
  if (!read_pending_area(library, area)) return false;
  for (std::size_t index = 0; index < layout::kPendingSlots; ++index) {
    Slot slot;
    std::memcpy(slot.data(), area.data() + index * layout::kPendingSlotSize, slot.size());
    PendingChange found;
    // A slot whose sequence belongs at another index is passed over, even when its checksum holds.
    if (!decode(slot, found) || found.sequence % layout::kPendingSlots != index) continue;
    if (!change || found.sequence > change->sequence) change = found;
  }
  return true;
}

// The new sequence is one above the newest, so with more than one slot the write spares the newest
// valid one, and a torn write leaves that to be found. The caller's change receives the sequence
// even if the write then fails.
bool write_pending(File& library, PendingChange& change) {
  std::optional<PendingChange> newest;
  if (!read_pending(library, newest)) return false;
  change.sequence = newest ? newest->sequence + 1 : 1;
  Slot slot;
  encode(change, slot);
  return library.write_at(slot_position(change.sequence), slot.data(), slot.size());
}

bool clear_pending(File& library, const PendingArea& before) {
  // The older slot first: cleared halfway, the slots must never bring back
  // an older step of the change than the newest.
  std::optional<PendingChange> newest;
  if (!read_pending(library, newest)) return false;
  // The slot after the newest comes first and the newest itself last. With two slots and newest
  // sequence 7, that is 8 % 2 = 0, then slot 1. When no slot is valid the order does not matter
  // and starts at 0.
  const std::uint64_t first = newest ? (newest->sequence + 1) % layout::kPendingSlots : 0;
  for (std::uint64_t i = 0; i < layout::kPendingSlots; ++i) {
    const std::uint64_t index = (first + i) % layout::kPendingSlots;
    const std::size_t at = index * layout::kPendingSlotSize;
    if (!library.write_at(static_cast<std::int64_t>(layout::kPendingSlot + at), before.data() + at,
                          layout::kPendingSlotSize)) {
      return false;
    }
  }
  return true;
}

// Looks only at the first and last byte, because a torn slot fails its checksum and decode cannot
// recognise it. A whole slot gives true as well.
bool holds_torn_slot(const PendingArea& area) {
  for (std::size_t index = 0; index < layout::kPendingSlots; ++index) {
    const std::uint8_t* slot = area.data() + index * layout::kPendingSlotSize;
    if (slot[0] == static_cast<std::uint8_t>(kSlotMagic[0]) || slot[kTail] == kTailMark) return true;
  }
  return false;
}

}  // namespace sbx
