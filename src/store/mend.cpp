#include "store/mend.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "store/change.h"
#include "store/library.h"
#include "store/pack.h"
#include "store/pack_journal.h"
#include "store/pending.h"

namespace sbx {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);

// What the file holds behind the last whole record, fewer bytes than a
// header, is the start of an unfinished header at position, as its first
// write lays it down when a power cut stops it at a sector boundary.
bool start_of_unfinished_header(const std::uint8_t* bytes, std::int64_t count, std::int64_t position) {
  std::uint8_t expected[layout::kImportMark + 1] = {};
  le::put32(expected + layout::kOffset, static_cast<std::uint32_t>(position));
  le::put32(expected + layout::kPackedSize, static_cast<std::uint32_t>(layout::kUnfinished));
  expected[layout::kImportMark] = layout::kImporting;
  const auto fixed = [](std::int64_t i) {
    return i < 10 || i == static_cast<std::int64_t>(layout::kImportMark);
  };
  for (std::int64_t i = 0; i < count && i <= static_cast<std::int64_t>(layout::kImportMark); ++i) {
    if (fixed(i) && bytes[i] != expected[i]) return false;
  }
  return count > 0;
}

// A header somewhere in [from, length) that can be trusted: it names its own
// position, its data lies inside the file and it carries a wave header.
bool trusted_header_from(File& library, std::int64_t from, std::int64_t length) {
  constexpr std::int64_t kChunk = std::int64_t{1} << 20;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kChunk + kHeaderSize));
  for (std::int64_t start = from; start + kHeaderSize <= length; start += kChunk) {
    const std::int64_t want = std::min(kChunk + kHeaderSize, length - start);
    const std::int64_t got = library.read_fully_at(start, bytes.data(), static_cast<std::size_t>(want));
    if (got != want) return true;  // cannot tell: do not cut
    for (std::int64_t i = 0; i + kHeaderSize <= got && i < kChunk; ++i) {
      const std::uint8_t* p = bytes.data() + i;
      if (le::get32(p + layout::kOffset) != static_cast<std::uint32_t>(start + i)) continue;
      RecordHeader header;
      std::copy_n(p, layout::kRecordHeaderSize, header.data());
      const ChainLink link = check_link(header, start + i, kHeaderSize, length);
      if (link.valid() && header.wave().has_riff_tag()) return true;
    }
  }
  return false;
}

// The bytes at the step carry "RIFF" where a record header's wave header
// has it: they may be a record, whatever else is wrong with them.
bool wave_tag_where_a_record_has_it(const ChainStep& step) {
  constexpr auto kTag = static_cast<std::int64_t>(layout::kWave);
  if (step.bytes_read < kTag + 4) return false;
  return std::equal(step.header.data() + kTag, step.header.data() + kTag + 4, "RIFF");
}

}  // namespace

UnfinishedImport unfinished_import(File& library) {
  const std::int64_t length = library.length();
  if (length < 0) return {};
  UnfinishedImport found;
  std::int64_t empty_before = -1;  // the record just before, when it holds no data
  // A record that is whole but still marked: the import's last write
  // stopped between the size and the mark. An import of several records
  // keeps the mark on the first of them until all are on the disk, so such
  // a record counts as whole only when the chain behind it runs whole to
  // the end of the file.
  std::int64_t whole_but_marked = -1;
  const ChainEnd end = walk_chain(
      library, static_cast<std::int64_t>(layout::kLibraryHeaderSize), length, [&](const ChainStep& step) {
        const RecordHeader& header = step.header;
        if (step.link.header_whole) {
          const std::int32_t size = header.packed_size();
          const bool marked = header.data()[layout::kImportMark] == layout::kImporting;
          if (marked && size >= layout::kUnfinishedLowest && size <= layout::kUnfinished) {
            found = {UnfinishedImport::Kind::cut, step.position};
          } else if (step.link.size_sound && marked && whole_but_marked < 0) {
            whole_but_marked = step.position;
          }
          empty_before = size == 0 ? step.position : -1;
          return WalkOn::next;
        }
        if (step.bytes_read < kHeaderSize &&
            start_of_unfinished_header(header.data(), step.bytes_read, step.position)) {
          found = {UnfinishedImport::Kind::cut, step.position};
        } else if (empty_before >= 0 && !wave_tag_where_a_record_has_it(step) &&
                   !trusted_header_from(library, step.position, length)) {
          // An earlier version's import: its empty header, then part of
          // its stream, with nothing behind that could be a record.
          found = {UnfinishedImport::Kind::cut, empty_before};
        }
        return WalkOn::stop;
      });
  if (end.read_failed) return {};
  if (found.kind == UnfinishedImport::Kind::none && whole_but_marked >= 0 && end.position == length) {
    found = {UnfinishedImport::Kind::unmark, whole_but_marked};
  }
  return found;
}

MendResult mend_library(File& library, std::uint8_t* buffer, MendMode mode) {
  MendResult result;
  // A pack journal that an earlier version left beside the library.
  bool journal_finished = false;
  if (!finish_interrupted_pack(library, buffer, mode == MendMode::look_only, &journal_finished)) {
    return {.ok = false};
  }
  if (journal_finished) result.mended = result.finished_pack = true;

  std::optional<PendingChange> pending;
  if (!read_pending(library, pending)) return {.ok = false};
  if (pending) {
    const std::int64_t length = library.length();
    if (length < 0) return {.ok = false};
    // Every field is checked against the file before anything is written:
    // a slot that does not fit was not written by this program, and the
    // library is left as it is, to be opened as damaged.
    if (!pending_fits(*pending, length)) {
      result.slot_unfit = true;
      return result;
    }
    if (pending->kind == PendingKind::pack) {
      switch (finish_pack(library, *pending)) {
        case FinishOutcome::done:
          break;
        case FinishOutcome::unfit:
          result.slot_unfit = true;
          return result;
        case FinishOutcome::failed:
          return {.ok = false};
      }
      (pending->pack.stage == PendingPack::Stage::begin ? result.called_off_pack : result.finished_pack) =
          true;
    } else {
      if (!finish_change(library, *pending)) return {.ok = false};
      (pending->kind == PendingKind::recall ? result.finished_recall : result.finished_edit) = true;
    }
    result.mended = true;
  } else if (PendingArea area; read_pending_area(library, area) && holds_torn_slot(area)) {
    // A slot whose write was cut short: the change it began never started.
    if (!(clear_pending(library, PendingArea{}) && library.sync())) return {.ok = false};
    result.mended = result.cleared_torn_slot = true;
  }

  const UnfinishedImport import = unfinished_import(library);
  if (import.kind == UnfinishedImport::Kind::cut) {
    const std::int64_t length = library.length();
    if (!(library.truncate(import.position) && library.sync())) {
      result.ok = false;
      return result;
    }
    result.mended = true;
    result.cut_at = import.position;
    result.cut_bytes = length - import.position;
  } else if (import.kind == UnfinishedImport::Kind::unmark) {
    static constexpr std::uint8_t kCleared = 0;
    if (!(library.write_at(import.position + static_cast<std::int64_t>(layout::kImportMark), &kCleared, 1) &&
          library.sync())) {
      result.ok = false;
      return result;
    }
    result.mended = true;
    result.unmarked_at = import.position;
  }
  return result;
}

}  // namespace sbx
