#include <algorithm>
#include <climits>

#include "transfer/transfer.h"

namespace sbx {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);

// Undoes a failed append: the library is cut back to its length before the
// import and current returns to the current record.
Status undo_append(Engine& engine, File& wave, std::int64_t old_length, std::string_view why) {
  LibraryState& library = engine.library;
  library.handle.truncate(old_length);
  wave.close();
  if (library.current_index >= 0) library.current = library.slot(library.current_index);
  return Status::failure(why, why == text::kInsufficientDiskSpace ? Cause::write_failed : Cause::none);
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
  if (!wave.is_open()) return {File(), Status::failure(text::kCannotOpenWave)};
  WaveHeader::Bytes first{};
  wave.seek(0);
  wave.read_fully(first.data(), first.size());
  const WaveHeader header(first);
  if (!header.has_riff_tag()) return {File(), Status::failure(text::kNotAWave)};

  RecordHeader& pending = engine.library.current;
  pending = RecordHeader();
  const std::string name = shorten_name(file_title, layout::kFileNameSize - 1);
  std::copy(name.begin(), name.end(), pending.file_name_field());
  pending.set_wave(header);
  return {std::move(wave), Status::success()};
}

void cancel_import(Engine& engine, File& wave) {
  wave.close();
  LibraryState& library = engine.library;
  if (library.current_index >= 0) library.current = library.slot(library.current_index);
}

Status finish_import(Engine& engine, File& wave, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  RecordHeader& pending = library.current;

  const std::int64_t old_length = file.length();
  const std::int64_t input_length = wave.length() - std::max<std::int64_t>(wave.position(), 0);
  // Offsets and sizes in the file are signed 32-bit: stay below 2 GiB.
  if (old_length < 0 || old_length > INT32_MAX - kHeaderSize || input_length > INT32_MAX) {
    return undo_append(engine, wave, std::max<std::int64_t>(old_length, 0), text::kOutOfRecordSpace);
  }
  pending.set_deleted(0);
  pending.set_offset(static_cast<std::int32_t>(old_length));
  if (!file.seek(old_length) || !file.write(pending.data(), layout::kRecordHeaderSize)) {
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace);
  }

  engine.codec.reader.clear_failure();
  engine.codec.writer.clear_failure();
  const std::int32_t packed = compress_stream(
      engine.codec, progress, wave, file, static_cast<std::int32_t>(std::max<std::int64_t>(input_length, 0)));
  if (engine.codec.writer.failed())
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace);
  if (engine.codec.reader.failed()) return undo_append(engine, wave, old_length, text::kCannotOpenWave);
  if (old_length + kHeaderSize + packed > INT32_MAX)
    return undo_append(engine, wave, old_length, text::kOutOfRecordSpace);

  pending.set_packed_size(packed);
  if (!store_current_header(library))
    return undo_append(engine, wave, old_length, text::kInsufficientDiskSpace);
  wave.close();
  rebuild_index(engine, pending.offset());
  return Status::success();
}

}  // namespace sbx
