#include "store/library.h"
#include "store/pack_journal.h"

namespace sbx {

void mark_current_deleted(Engine& engine) {
  LibraryState& library = engine.library;
  library.current.set_deleted(1);
  store_current_header(library);
  rebuild_index(engine, library.current.offset());
}

void commit_current_edit(Engine& engine) {
  LibraryState& library = engine.library;
  store_current_header(library);
  rebuild_index(engine, library.current.offset());
}

void recall_deleted(Engine& engine) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  const std::int32_t keep = library.current.offset();
  const std::int64_t length = file.length();
  file.seek(0);
  file.read_fully(library.scratch.bytes().data(), layout::kLibraryHeaderSize);

  std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  while (position < length) {
    file.seek(position);
    const std::int64_t got = file.read_fully(library.current.data(), layout::kRecordHeaderSize);
    const ChainLink link = check_link(library.current, position, got, length);
    if (!link.header_whole) break;
    if (library.current.deleted() == 1) {
      library.current.set_deleted(0);
      store_current_header(library);
    }
    if (!link.size_sound) break;
    position = link.next;
  }
  rebuild_index(engine, keep);
}

// Compacts the file in place, with a journal beside it so that an
// interruption loses nothing: the next open finishes the pack. Where the
// chain of records breaks, everything from the break to the end of the file
// is kept as it is, behind the compacted records: bytes that cannot be read
// as records are never thrown away.
bool pack_library(Engine& engine, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  std::uint8_t* buffer = engine.codec.reader.buffer();
  PackPlan plan;
  const PackOutcome outcome = plan_pack(library.handle, plan)
                                  ? run_pack(library.handle, plan, buffer, progress)
                                  : PackOutcome::not_started;
  if (outcome == PackOutcome::not_started) {
    rebuild_index(engine, library.current.offset());
    return false;
  }
  // A write failed midway: finish from the journal now if the file lets us;
  // if not, the half-moved library must not be used until an open finishes it.
  if (outcome == PackOutcome::interrupted && !finish_interrupted_pack(library.handle, buffer)) {
    close_library(engine);
    return false;
  }
  rebuild_index(engine, 0);
  return true;
}

}  // namespace sbx
