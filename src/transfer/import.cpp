#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "transfer/transfer.h"

namespace sbx {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);

// Undoes an import: the library is cut back to its length before it and
// current returns to the current record. Should even the cut fail, the
// record stays marked unfinished, and the next open cuts it off.
Status undo_append(Engine& engine, File& wave, std::int64_t old_length, std::string_view why, Cause cause,
                   int error = 0) {
  LibraryState& library = engine.library;
  if (library.handle.length() != old_length) {
    (void)(library.handle.truncate(old_length) && library.handle.sync());
  }
  wave.close();
  if (library.current_index >= 0) library.current = library.slot(library.current_index);
  return Status::failure(why, cause, error);
}

}  // namespace

Status can_add_record(const Engine& engine) {
  if (engine.library.loaded_count >= kMaxRecords) return Status::failure(text::kOutOfRecordSpace);
  // A record appended behind a break in the chain could never be found.
  if (engine.library.damaged()) return Status::failure(text::kLibraryDamaged);
  return Status::success();
}

ImportStart begin_import(Engine& engine, const std::string& wav_path, std::string_view file_title) {
  // Read access is all an import needs: a read-only recording imports too.
  File wave = File::open_read(wav_path);
  if (!wave.is_open()) {
    const int error = wave.open_error();
    return {File(),
            Status::failure(text::kCannotOpenWave,
                            error == EINVAL || error == EISDIR ? Cause::not_regular : Cause::none, error),
            {},
            {}};
  }
  // Taken before the first byte is read: whatever changes from here on, the
  // 44 bytes kept in the header included, shows when the reading ends.
  const FileState checked = wave.state();
  if (checked.length < 0)
    return {File(), Status::failure(text::kCannotOpenWave, Cause::read_failed, errno), {}, {}};
  WaveHeader::Bytes first{};
  wave.seek(0);
  const std::int64_t got = wave.read_fully(first.data(), first.size());
  if (got < 0) return {File(), Status::failure(text::kCannotOpenWave, Cause::read_failed, errno), {}, {}};
  const WaveHeader header(first);
  // A file shorter than the 44 bytes a record keeps of it could not come
  // back as itself: it is no wave file.
  if (!header.has_riff_tag() || got < static_cast<std::int64_t>(first.size())) {
    return {File(), Status::failure(text::kNotAWave), {}, {}};
  }

  RecordHeader pending;
  const std::string name = shorten_name(file_title, layout::kFileNameSize - 1);
  std::copy(name.begin(), name.end(), pending.file_name_field());
  pending.set_wave(header);
  engine.library.current = pending;
  return {std::move(wave), Status::success(), pending, checked};
}

std::int64_t wave_data_length(const ImportStart& import) {
  return std::max<std::int64_t>(import.checked.length - static_cast<std::int64_t>(layout::kWaveHeaderSize),
                                0);
}

Status wave_unchanged(const ImportStart& import) {
  // The open file shows a write, a cut or a growth in its length and times;
  // its name shows another file put in its place, which the open file
  // never sees.
  FileIdentity named;
  if (import.wave.state() == import.checked && identity_of(import.wave.path(), named) &&
      named == import.checked.identity) {
    return Status::success();
  }
  return Status::failure(text::kWaveChanged, Cause::changed);
}

void cancel_import(Engine& engine, ImportStart& import) {
  import.wave.close();
  LibraryState& library = engine.library;
  if (library.current_index >= 0) library.current = library.slot(library.current_index);
}

Status finish_import(Engine& engine, ImportStart& import, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  File& wave = import.wave;
  RecordHeader& pending = import.header;

  const ChangeAccess access(library);
  if (!access.granted()) {
    wave.close();
    if (library.current_index >= 0) library.current = library.slot(library.current_index);
    return Status::failure(text::kCannotAddRecord, Cause::in_use);
  }
  // A file that changed since it was opened (while the person typed its
  // description) is refused before anything is written.
  if (const Status changed = wave_unchanged(import); changed.failed()) {
    wave.close();
    if (library.current_index >= 0) library.current = library.slot(library.current_index);
    return changed;
  }
  const std::int64_t old_length = file.length();
  const std::int64_t input_length = wave_data_length(import);
  if (old_length < 0)
    return undo_append(engine, wave, 0, text::kInsufficientDiskSpace, Cause::read_failed, errno);
  // Offsets and sizes in the file are signed 32-bit: stay below 2 GiB.
  if (old_length > INT32_MAX - kHeaderSize || input_length > INT32_MAX) {
    return undo_append(engine, wave, old_length, text::kOutOfRecordSpace, Cause::too_large);
  }
  // The header goes first, marked unfinished, and is on the disk before any
  // byte of the data behind it: whatever an interruption leaves, the next
  // open finds the mark and cuts the record off again.
  pending.set_deleted(0);
  pending.set_offset(static_cast<std::int32_t>(old_length));
  pending.set_packed_size(layout::kUnfinished);
  pending.data()[layout::kImportMark] = layout::kImporting;
  if (!(file.write_at(old_length, pending.data(), layout::kRecordHeaderSize) && file.sync() &&
        file.seek(old_length + kHeaderSize))) {
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace, Cause::write_failed, errno);
  }

  CodecContext& codec = engine.codec;
  const StreamResult packed = compress_stream(
      codec, progress, wave, file, static_cast<std::int32_t>(std::max<std::int64_t>(input_length, 0)),
      INT32_MAX - old_length - kHeaderSize);
  if (packed.stop == StreamStop::requested) {
    return undo_append(engine, wave, old_length, text::kCannotAddRecord, Cause::cancelled);
  }
  // A stream cut short by its output limit, or by a read that failed, may
  // owe it to the change: the change is what the person hears of.
  if (wave_unchanged(import).failed()) {
    return undo_append(engine, wave, old_length, text::kWaveChanged, Cause::changed);
  }
  if (packed.stop == StreamStop::too_long) {
    return undo_append(engine, wave, old_length, text::kOutOfRecordSpace, Cause::too_large);
  }
  if (packed.write_failed) {
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace, Cause::write_failed, ENOSPC);
  }
  if (packed.read_failed) {
    return undo_append(engine, wave, old_length, text::kCannotOpenWave, Cause::read_failed, EIO);
  }
  // The reads met their end at another place than the length the file had
  // when it was opened: the record would hold some other file than that.
  if (packed.taken != input_length) {
    return undo_append(engine, wave, old_length, text::kWaveChanged, Cause::changed);
  }
  if (!file.sync()) {
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace, Cause::write_failed, errno);
  }
  // Then the real size and the mark cleared, in one write: from here on the
  // record is whole.
  if (codec.stop_request != nullptr && codec.stop_request->load()) {
    return undo_append(engine, wave, old_length, text::kCannotAddRecord, Cause::cancelled);
  }
  pending.set_packed_size(packed.written);
  pending.data()[layout::kImportMark] = 0;
  constexpr std::size_t kFinal = layout::kImportMark + 1 - layout::kPackedSize;
  if (!(file.write_at(old_length + static_cast<std::int64_t>(layout::kPackedSize),
                      pending.data() + layout::kPackedSize, kFinal) &&
        file.sync())) {
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace, Cause::write_failed, errno);
  }
  wave.close();
  rebuild_index(engine, pending.offset());
  return Status::success();
}

}  // namespace sbx
