/*
 * Carries out changes to bytes in place and finishes those that were interrupted. A change that
 * one sector write cannot cover goes through fixed steps, each synced before the next: note it in
 * the pending slots, write the bytes, clear the slots. A failure before the library's own bytes
 * are touched can be taken back; after that the note stays as the means to finish. Finishing
 * repeats the same writes, so it does no harm if some had already reached the disk.
 */
#include "store/change.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/library.h"

namespace sbx {

namespace {

// Compares the sectors of the first and last byte, so size must be at least 1. Four bytes at 508
// end at 511 and fit; at 510 they end at 513, in the next sector.
bool in_one_sector(std::int64_t position, std::size_t size) {
  return position / layout::kSectorSize ==
         (position + static_cast<std::int64_t>(size) - 1) / layout::kSectorSize;
}

bool write_synced(File& file, std::int64_t position, const std::uint8_t* bytes, std::size_t size) {
  return file.write_at(position, bytes, size) && file.sync();
}

bool cleared(File& file, const PendingArea& before) { return clear_pending(file, before) && file.sync(); }

// Sets the marks at positions to 0, then clears the pending slots.
bool recall_all(File& library, const std::vector<std::int64_t>& positions, const PendingArea& before) {
  static constexpr std::uint8_t kLive[2] = {0, 0};
  for (const std::int64_t at : positions) {
    if (!library.write_at(at + static_cast<std::int64_t>(layout::kDeleted), kLive, sizeof kLive))
      return false;
  }
  // The marks must be on the disk before the note goes, or a power cut could leave some records
  // recalled and nothing to finish the rest.
  return library.sync() && cleared(library, before);
}

}  // namespace

bool deleted_along_chain(File& library, std::vector<std::int64_t>& positions) {
  const std::int64_t length = library.length();
  if (length < 0) return false;
  const ChainEnd end = walk_chain(library, static_cast<std::int64_t>(layout::kLibraryHeaderSize), length,
                                  [&](const ChainStep& step) {
                                    // A header that is not whole has no mark to trust. One whose
                                    // data size is unsound is still counted, and walk_chain then
                                    // ends by itself.
                                    if (!step.link.header_whole) return WalkOn::stop;
                                    if (step.header.is_deleted()) positions.push_back(step.position);
                                    return WalkOn::next;
                                  });
  errno = end.error;
  return !end.read_failed;
}

ChangeResult change_bytes(File& library, std::int64_t position, std::span<const std::uint8_t> before,
                          std::span<const std::uint8_t> after) {
  // Only the bytes that change are written.
  std::size_t first = 0;
  while (first < after.size() && after[first] == before[first]) ++first;
  if (first == after.size()) return {};
  // Needs no lower bound, since the byte at first differs. From ABCD to AXCY, first is 1 and last
  // 4, so XCY is written.
  std::size_t last = after.size();
  while (after[last - 1] == before[last - 1]) --last;
  const std::int64_t at = position + static_cast<std::int64_t>(first);
  const std::size_t size = last - first;
  const std::uint8_t* new_bytes = after.data() + first;
  const std::uint8_t* old_bytes = before.data() + first;

  if (in_one_sector(at, size)) {
    if (write_synced(library, at, new_bytes, size)) return {};
    // Kept now, because putting the old bytes back may overwrite errno.
    const int error = errno;
    return {write_synced(library, at, old_bytes, size) ? ChangeOutcome::unchanged : ChangeOutcome::unsure,
            error};
  }

  PendingArea area;
  if (size > PendingPatch::kMaxBytes || !read_pending_area(library, area)) {
    return {ChangeOutcome::unchanged, size > PendingPatch::kMaxBytes ? EINVAL : errno};
  }
  PendingChange change;
  change.kind = PendingKind::patch;
  change.patch.position = at;
  change.patch.length = static_cast<std::uint16_t>(size);
  std::memcpy(change.patch.bytes.data(), new_bytes, size);
  if (!(write_pending(library, change) && library.sync())) {
    const int error = errno;
    return {cleared(library, area) ? ChangeOutcome::unchanged : ChangeOutcome::unsure, error};
  }
  if (!(write_synced(library, at, new_bytes, size) && cleared(library, area))) {
    // Noted, so the next open finishes it if this process cannot.
    const int error = errno;
    return {ChangeOutcome::unsure, error};
  }
  return {};
}

// The note holds no positions: finish_change finds the records still marked by walking the chain.
ChangeResult recall_marks(File& library, const std::vector<std::int64_t>& positions) {
  PendingArea area;
  if (!read_pending_area(library, area)) return {ChangeOutcome::unchanged, errno};
  PendingChange change;
  change.kind = PendingKind::recall;
  if (!(write_pending(library, change) && library.sync())) {
    const int error = errno;
    return {cleared(library, area) ? ChangeOutcome::unchanged : ChangeOutcome::unsure, error};
  }
  if (!recall_all(library, positions, area)) {
    const int error = errno;
    return {ChangeOutcome::unsure, error};
  }
  return {};
}

// Any kind other than patch is treated as a recall.
bool finish_change(File& library, const PendingChange& pending) {
  const PendingArea zeros{};
  if (pending.kind == PendingKind::patch) {
    const PendingPatch& p = pending.patch;
    // A patch only ever mends record headers.
    if (p.position < static_cast<std::int64_t>(layout::kLibraryHeaderSize) ||
        p.position + p.length > library.length()) {
      return false;
    }
    return write_synced(library, p.position, p.bytes.data(), p.length) && cleared(library, zeros);
  }
  std::vector<std::int64_t> positions;
  return deleted_along_chain(library, positions) && recall_all(library, positions, zeros);
}

}  // namespace sbx
