#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include "formats/decode.h"
#include "store/text.h"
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

namespace {

// The name extensions of the sound files other than .WAV a person may
// choose: what such a file is told when its content is no sound at all.
bool named_as_other_sound(std::string_view title) {
  const std::size_t dot = title.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(title.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c | 0x20); });
  for (const char* known :
       {"flac", "ogg", "oga", "opus", "mp3", "mp2", "aif", "aiff", "aifc", "w64", "rf64"}) {
    if (extension == known) return true;
  }
  return false;
}

// The chosen file's name with the extension .WAV in place of its own.
std::string wave_name_of(std::string_view title) {
  const std::size_t dot = title.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? title : title.substr(0, dot);
  return std::string(stem) + ".WAV";
}

ImportStart failed_start(Status status) {
  ImportStart start;
  start.status = status;
  return start;
}

// What begin_import does with a file that is no RIFF file: a sound file of
// another kind is looked at (its format, length and tags) without being
// decoded; anything else is refused.
ImportStart begin_other_kind(Engine& engine, File&& file, const FileState& checked, std::string_view title) {
  const formats::SoundKind kind = formats::identify(file);
  if (kind == formats::SoundKind::unknown || kind == formats::SoundKind::wave) {
    return failed_start(
        Status::failure(named_as_other_sound(title) ? formats::text::kNotASoundFile : text::kNotAWave));
  }
  const formats::DecodeResult probe = formats::probe_sound(file, kind);
  ImportStart start;
  start.kind = kind;
  if (!probe.ok()) {
    start.status = Status::failure(lasting_text(probe.error), probe.cause);
    return start;
  }
  // Offsets and sizes in the file are signed 32-bit: what the decoding is
  // known to give must stay below 2 GiB.
  if (probe.wave_size > INT32_MAX) {
    start.status = Status::failure(formats::text::kTooLarge, Cause::too_large);
    return start;
  }
  start.tags = probe.tags;
  start.checked = checked;
  start.decoded_size = probe.wave_size;
  WaveHeader::Bytes first{};
  std::copy_n(probe.header.begin(), std::min(probe.header.size(), first.size()), first.begin());
  const std::string name = shorten_name(wave_name_of(title), layout::kFileNameSize - 1);
  std::copy(name.begin(), name.end(), start.header.file_name_field());
  start.header.set_wave(WaveHeader(first));
  start.source = std::move(file);
  engine.library.current = start.header;
  return start;
}

// A progress line's percentage, or -1 when it has none.
double percent_of(std::string_view line) {
  const std::string text(line);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? -1 : value;
}

}  // namespace

ProgressSink part_of(ProgressSink whole, double from, double to) {
  if (!whole) return {};
  return [whole = std::move(whole), from, to](std::string_view line) {
    const double at = percent_of(line);
    if (at < 0) return;
    whole(progress_line(from + at * (to - from) / 100.0, 100.0));
  };
}

std::string_view lasting_text(std::string text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> texts;
  const std::lock_guard lock(mutex);
  return *texts.insert(std::move(text)).first;
}

namespace {

std::string fitted(const std::string& utf8) {
  std::string latin1 = utf8_to_latin1_replacing(utf8);
  // Line ends and other control characters have no place in a field.
  for (char& c : latin1) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (latin1.size() > layout::kMaxTypedText) latin1.resize(layout::kMaxTypedText);
  return latin1_capitals(latin1);
}

}  // namespace

std::string proposed_description(const ImportStart& import) {
  return fitted(import.tags.proposed_description());
}
std::string proposed_key_words(const ImportStart& import) { return fitted(import.tags.proposed_key_words()); }

ImportStart begin_import(Engine& engine, const std::string& wav_path, std::string_view file_title) {
  // Read access is all an import needs: a read-only recording imports too.
  File wave = File::open_read(wav_path);
  if (!wave.is_open()) {
    const int error = wave.open_error();
    return failed_start(Status::failure(
        text::kCannotOpenWave, error == EINVAL || error == EISDIR ? Cause::not_regular : Cause::none, error));
  }
  // Taken before the first byte is read: whatever changes from here on, the
  // 44 bytes kept in the header included, shows when the reading ends.
  const FileState checked = wave.state();
  if (checked.length < 0)
    return failed_start(Status::failure(text::kCannotOpenWave, Cause::read_failed, errno));
  WaveHeader::Bytes first{};
  wave.seek(0);
  const std::int64_t got = wave.read_fully(first.data(), first.size());
  if (got < 0) return failed_start(Status::failure(text::kCannotOpenWave, Cause::read_failed, errno));
  const WaveHeader header(first);
  // A file shorter than the 44 bytes a record keeps of it could not come
  // back as itself: it is no wave file.
  if (!header.has_riff_tag()) return begin_other_kind(engine, std::move(wave), checked, file_title);
  if (got < static_cast<std::int64_t>(first.size())) return failed_start(Status::failure(text::kNotAWave));

  RecordHeader pending;
  const std::string name = shorten_name(file_title, layout::kFileNameSize - 1);
  std::copy(name.begin(), name.end(), pending.file_name_field());
  pending.set_wave(header);
  engine.library.current = pending;
  ImportStart start;
  start.wave = std::move(wave);
  start.header = pending;
  start.checked = checked;
  return start;
}

Status decode_import(ImportStart& import, const std::string& folder, const ProgressSink& progress,
                     const std::atomic<bool>* stop) {
  if (import.kind == formats::SoundKind::wave || import.decoded) return Status::success();
  if (const Status changed = wave_unchanged(import); changed.failed()) return changed;
  File wave = File::create_unnamed(folder);
  if (!wave.is_open()) return Status::failure(formats::text::kCannotWriteWave, Cause::write_failed, errno);
  formats::DecodeOptions options;
  options.progress = progress;
  options.stop = stop;
  options.size_limit = INT32_MAX;
  const formats::DecodeResult decoded = formats::decode_to_wave(import.source, import.kind, wave, options);
  // A source that changed while it was read gave some other recording,
  // whatever the decoder made of it.
  if (decoded.cause != Cause::cancelled) {
    if (const Status changed = wave_unchanged(import); changed.failed()) return changed;
  }
  if (!decoded.ok()) {
    const int error = decoded.cause == Cause::write_failed ? ENOSPC : 0;
    return Status::failure(lasting_text(decoded.error), decoded.cause, error);
  }
  WaveHeader::Bytes first{};
  if (decoded.wave_size < static_cast<std::int64_t>(first.size()) ||
      wave.read_fully_at(0, first.data(), first.size()) != static_cast<std::int64_t>(first.size()) ||
      !wave.seek(static_cast<std::int64_t>(first.size()))) {
    return Status::failure(formats::text::kCannotWriteWave, Cause::read_failed, EIO);
  }
  import.header.set_wave(WaveHeader(first));
  import.wave = std::move(wave);
  import.decoded = true;
  import.decoded_size = decoded.wave_size;
  return Status::success();
}

std::int64_t wave_data_length(const ImportStart& import) {
  const std::int64_t length =
      import.kind == formats::SoundKind::wave ? import.checked.length : import.decoded_size;
  return std::max<std::int64_t>(length - static_cast<std::int64_t>(layout::kWaveHeaderSize), 0);
}

Status wave_unchanged(const ImportStart& import) {
  // The open file shows a write, a cut or a growth in its length and times;
  // its name shows another file put in its place, which the open file
  // never sees.
  const File& chosen = import.kind == formats::SoundKind::wave ? import.wave : import.source;
  FileIdentity named;
  if (chosen.state() == import.checked && identity_of(chosen.path(), named) &&
      named == import.checked.identity) {
    return Status::success();
  }
  return Status::failure(text::kWaveChanged, Cause::changed);
}

void cancel_import(Engine& engine, ImportStart& import) {
  import.wave.close();
  import.source.close();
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
  // A sound file of another kind is decoded first, before anything is
  // written: a stop or a failure leaves the library as it was.
  const bool decoding = import.kind != formats::SoundKind::wave && !import.decoded;
  const ProgressSink decode_progress = decoding ? part_of(progress, 0, kDecodingShare) : ProgressSink();
  const ProgressSink compress_progress = decoding ? part_of(progress, kDecodingShare, 100) : progress;
  if (decoding) {
    const Status decoded =
        decode_import(import, folder_of(file.path()), decode_progress, engine.codec.stop_request);
    if (decoded.failed()) {
      cancel_import(engine, import);
      return decoded.cause == Cause::cancelled ? Status::failure(text::kCannotAddRecord, Cause::cancelled)
                                               : decoded;
    }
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
  const StreamResult packed =
      compress_stream(codec, compress_progress, wave, file,
                      static_cast<std::int32_t>(std::max<std::int64_t>(input_length, 0)),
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
