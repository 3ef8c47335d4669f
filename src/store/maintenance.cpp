#include <cerrno>
#include <cstring>

#include "store/change.h"
#include "store/library.h"
#include "store/pack.h"
#include "store/pending.h"

namespace sbx {

namespace {

// What a change's outcome means for the library in memory: rebuilt from
// the file in every case the library stays open, so that the two agree.
Status settle(LibraryState& library, SearchCriteria& criteria, const ChangeResult& result,
              std::string_view failure, std::int32_t keep) {
  switch (result.outcome) {
    case ChangeOutcome::done:
      rebuild_index(library, criteria, keep);
      return Status::success();
    case ChangeOutcome::unchanged:
      rebuild_index(library, criteria, keep);
      return Status::failure(failure, Cause::write_failed, result.error);
    case ChangeOutcome::unsure:
      close_library(library);
      return Status::failure(failure, Cause::closed, result.error);
  }
  return Status::success();
}

// A library whose pending slots note a change that does not fit it is not
// changed at all: whatever the slots hold stays for salvage to look past,
// and no change of ours could be told from theirs after an interruption.
Status unfit_slot_refusal() { return Status::failure(text::kLibraryDamaged, Cause::damaged); }

// Writes the field [from, from + size) of the current record's header as
// current holds it, in place of what the file holds there.
Status change_current_field(LibraryState& library, SearchCriteria& criteria, std::size_t from,
                            std::size_t size, std::string_view failure) {
  if (library.slot_unfit) return unfit_slot_refusal();
  const ChangeAccess access(library);
  if (!access.granted()) {
    rebuild_index(library, criteria, library.current.offset());
    return Status::failure(failure, Cause::in_use);
  }
  const std::int32_t offset = library.current.offset();
  if (offset < static_cast<std::int32_t>(layout::kLibraryHeaderSize)) {
    return Status::failure(failure, Cause::write_failed, EINVAL);
  }
  RecordHeader stored;
  if (library.handle.read_fully_at(offset, stored.data(), layout::kRecordHeaderSize) !=
      static_cast<std::int64_t>(layout::kRecordHeaderSize)) {
    const int error = errno;
    rebuild_index(library, criteria, offset);
    return Status::failure(failure, Cause::read_failed, error);
  }
  const ChangeResult result =
      change_bytes(library.handle, offset + static_cast<std::int64_t>(from), {stored.data() + from, size},
                   {library.current.data() + from, size});
  return settle(library, criteria, result, failure, offset);
}

}  // namespace

Status mark_current_deleted(LibraryState& library, SearchCriteria& criteria) {
  library.current.set_deleted(1);
  return change_current_field(library, criteria, layout::kDeleted, 2, text::kCannotDeleteRecord);
}

Status commit_current_edit(LibraryState& library, SearchCriteria& criteria) {
  static_assert(layout::kKeyWords == layout::kDescription + layout::kDescriptionSize);
  return change_current_field(library, criteria, layout::kDescription,
                              layout::kDescriptionSize + layout::kKeyWordsSize, text::kCannotEditRecord);
}

Status recall_deleted(LibraryState& library, SearchCriteria& criteria) {
  const std::int32_t keep = library.current.offset();
  if (library.slot_unfit) return unfit_slot_refusal();
  const ChangeAccess access(library);
  if (!access.granted()) return Status::failure(text::kCannotRecallRecords, Cause::in_use);
  std::vector<std::int64_t> positions;
  if (!deleted_along_chain(library.handle, positions)) {
    const int error = errno;
    rebuild_index(library, criteria, keep);
    return Status::failure(text::kCannotRecallRecords, Cause::read_failed, error);
  }
  ChangeResult result;
  if (positions.size() == 1) {
    static constexpr std::uint8_t kDeletedMark[2] = {1, 0};
    static constexpr std::uint8_t kLiveMark[2] = {0, 0};
    result = change_bytes(library.handle, positions[0] + static_cast<std::int64_t>(layout::kDeleted),
                          kDeletedMark, kLiveMark);
  } else if (positions.size() > 1) {
    result = recall_marks(library.handle, positions);
  }
  return settle(library, criteria, result, text::kCannotRecallRecords, keep);
}

// Compacts the file in place; see pack.h for how an interruption loses
// nothing. Where the chain of records breaks, everything from the break to
// the end of the file is kept as it is, behind the compacted records: bytes
// that cannot be read as records are never thrown away.
bool pack_library(LibraryState& library, SearchCriteria& criteria, const ProgressSink& progress,
                  Status* status) {
  auto fail = [&](Cause cause, int error) {
    if (status != nullptr) *status = Status::failure(text::kCannotPackLibrary, cause, error);
    return false;
  };
  if (library.slot_unfit) {
    if (status != nullptr) *status = unfit_slot_refusal();
    return false;
  }
  const ChangeAccess access(library);
  if (!access.granted()) return fail(Cause::in_use, 0);
  PackPlan plan;
  if (!plan_pack(library.handle, plan)) {
    const int error = errno;
    rebuild_index(library, criteria, library.current.offset());
    return fail(Cause::read_failed, error);
  }
  const PackResult result = run_pack(library.handle, plan, progress);
  if (result.outcome == PackOutcome::not_started) {
    rebuild_index(library, criteria, library.current.offset());
    return fail(Cause::write_failed, result.error);
  }
  if (result.outcome == PackOutcome::interrupted) {
    // A write failed midway: finish now from the pending slots if the file
    // lets us; if not, the half-moved library must not be used until an
    // open finishes it.
    std::optional<PendingChange> pending;
    if (!(read_pending(library.handle, pending) && pending && pending->kind == PendingKind::pack &&
          finish_pack(library.handle, *pending) == FinishOutcome::done)) {
      close_library(library);
      return fail(Cause::closed, result.error);
    }
  }
  rebuild_index(library, criteria, 0);
  if (status != nullptr) *status = Status::success();
  return true;
}

}  // namespace sbx
