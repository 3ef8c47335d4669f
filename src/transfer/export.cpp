#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "formats/flac_writer.h"
#include "store/text.h"
#include "transfer/transfer.h"

namespace sbx {

namespace {

constexpr char kListeningPrefix[] = "SB";
constexpr int kLetters = 26;
constexpr std::int64_t kSpareBytes = 2048;

}  // namespace

std::optional<std::string> make_listening_path(const std::string& directory) {
  // SB, two letters, a dot and three letters; the last letter varies fastest.
  std::string name = kListeningPrefix;
  name += "AA.AAA";
  constexpr int kPlaces[] = {2, 3, 5, 6, 7};
  constexpr long kNames = 26L * 26 * 26 * 26 * 26;
  for (long n = 0; n < kNames; ++n) {
    long rest = n;
    for (int place = 4; place >= 0; --place) {
      name[static_cast<std::size_t>(kPlaces[place])] = static_cast<char>('A' + rest % kLetters);
      rest /= kLetters;
    }
    std::string path = directory;
    if (!path.empty()) path += '/';
    path += name;
    if (file_exists(path) == FileExists::no) return path;
  }
  return std::nullopt;
}

std::int64_t drive_free_bytes(const std::string& path) { return volume_free_bytes(path); }

std::int64_t export_space_needed(const RecordHeader& record) {
  // The file the header claims (riff_size + 8) and 2040 bytes more; but no
  // more than the record can really give back: 44 header bytes and eight
  // bytes for each block code, which takes at least two stream bytes. Files
  // written by a program that streams leave claims like 0xFFFFFFFF there.
  const auto claimed = static_cast<std::int64_t>(static_cast<std::uint32_t>(record.wave().riff_size())) + 8;
  const std::int64_t restorable = static_cast<std::int64_t>(layout::kWaveHeaderSize) +
                                  4 * std::max<std::int64_t>(record.packed_size(), 0) + 8;
  return std::min(claimed, restorable) - 8 + kSpareBytes;
}

ExportOpen open_export_file(const Engine& engine, const std::string& path, ExportCreation creation) {
  const FileIdentity library = engine.library.handle.identity();
  OutputFile::Mode mode = OutputFile::Mode::replace;
  if (creation == ExportCreation::create_new) mode = OutputFile::Mode::create_new;
  if (creation == ExportCreation::replace_in_folder) mode = OutputFile::Mode::replace_in_folder;
  // The free-space test concerns the volume that will hold a regular file;
  // a pipe or a terminal has none to ask.
  OutputFile file = OutputFile::open(path, mode, engine.library.is_open() ? &library : nullptr,
                                     export_space_needed(engine.library.current));
  switch (file.failure()) {
    case OutputFile::Failure::none:
      return {std::move(file), Status::success()};
    case OutputFile::Failure::no_space:
      return {OutputFile(), Status::failure(text::kInsufficientDiskSpace)};
    case OutputFile::Failure::name_taken:
      return {OutputFile(), Status::failure(text::kCannotOpenWave, Cause::name_taken, file.error())};
    case OutputFile::Failure::same_file:
      return {OutputFile(), Status::failure(text::kCannotOpenWave, Cause::same_file)};
    case OutputFile::Failure::not_regular:
      return {OutputFile(), Status::failure(text::kCannotOpenWave, Cause::not_regular, file.error())};
    case OutputFile::Failure::cannot_create:
      break;
  }
  return {OutputFile(), Status::failure(text::kCannotOpenWave, Cause::none, file.error())};
}

namespace {

// The current record's header as the file holds it, read again (a header
// that cannot be read whole is an error, not zeros), and the file at the
// record's data. On a failure the output is abandoned.
Status reread_current(LibraryState& library, OutputFile& output) {
  File& file = library.handle;
  const std::int32_t offset = library.current.offset();
  if (file.read_fully_at(offset, library.current.data(), layout::kRecordHeaderSize) !=
          static_cast<std::int64_t>(layout::kRecordHeaderSize) ||
      !file.seek(offset + static_cast<std::int64_t>(layout::kRecordHeaderSize))) {
    const int error = errno;
    output.abandon();
    return Status::failure(text::kCannotOpenLibrary, Cause::read_failed, error);
  }
  return Status::success();
}

}  // namespace

Status export_current(Engine& engine, OutputFile& output, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  if (const Status read = reread_current(library, output); read.failed()) return read;
  const std::int32_t offset = library.current.offset();

  // A record whose data is cut short gives back what exists, and says so:
  // the decoder tells a whole stream from one cut short, and the file must
  // hold all of it.
  const std::int32_t size = library.current.packed_size();
  const bool all_there =
      size >= 0 && offset + static_cast<std::int64_t>(layout::kRecordHeaderSize) + size <= file.length();

  File& out = output.file();
  bool written = out.write(library.current.wave().bytes().data(), layout::kWaveHeaderSize);
  // Into a new file, stretches of zeros (silence) are left as holes.
  if (output.is_new_file()) engine.codec.writer.leave_holes();
  engine.codec.expected_restored = std::max<std::int64_t>(library.current.wave().data_size(), 0);
  const StreamResult expanded = expand_stream(engine.codec, progress, file, out, size);
  engine.codec.expected_restored = 0;
  written = written && !expanded.write_failed;
  if (!written) {
    output.abandon();
    return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, ENOSPC);
  }
  const bool whole = all_there && expanded.whole;
  if (!output.commit()) {
    return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, output.error());
  }
  if (!whole) return {Status::Kind::notice, text::kRecordDamaged, Cause::damaged, 0};
  return Status::success();
}

std::string flac_refusal_of(const RecordHeader& record) {
  return formats::flac_refusal(record.wave().bytes());
}

Status export_current_flac(Engine& engine, OutputFile& output, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  if (const Status read = reread_current(library, output); read.failed()) return read;
  const std::int32_t offset = library.current.offset();
  const RecordHeader& record = library.current;
  if (const std::string refused = flac_refusal_of(record); !refused.empty()) {
    output.abandon();
    return Status::failure(lasting_text(refused));
  }
  // A file open for appending (standard output after >>) takes every write
  // at its end: the blocks a FLAC finishes in front of its frames would land
  // behind them. Nothing is written there.
  const int flags = ::fcntl(output.file().descriptor(), F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0 && output.file().seek(output.file().position())) {
    output.abandon();
    return Status::failure(text::kCannotAppendFlac);
  }
  const std::int32_t size = record.packed_size();
  const bool all_there =
      size >= 0 && offset + static_cast<std::int64_t>(layout::kRecordHeaderSize) + size <= file.length();

  // The writer reads back what it wrote to finish the blocks in front of
  // the frames: a file it may only write (standard output after >) gets
  // the FLAC made whole in a file of no name beside the library first.
  File staging;
  File* target = &output.file();
  const bool seekable = output.file().seek(output.file().position());
  if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && seekable) {
    staging = File::create_unnamed(folder_of(file.path()));
    if (!staging.is_open()) {
      const int error = errno;
      output.abandon();
      return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, error);
    }
    target = &staging;
  }
  formats::FlacWriter writer(*target,
                             {latin1_to_utf8(record.description()), latin1_to_utf8(record.key_words())});
  formats::FlacResult written = writer.put(record.wave().bytes());
  // The progress of the samples restored, against what the header claims.
  const double total = std::max<double>(static_cast<std::uint32_t>(record.wave().riff_size()), 1.0);
  double done = 0;
  double shown = -1;
  const StreamResult expanded =
      expand_stream_to(engine.codec, file, size, [&](std::span<const std::uint8_t> bytes) {
        written = writer.put(bytes);
        done += static_cast<double>(bytes.size());
        const double percent = std::floor(std::min(done / total, 1.0) * 100.0);
        if (progress && percent != shown) {
          shown = percent;
          progress(progress_line(percent, 100.0));
        }
        return written.ok();
      });
  if (written.ok()) written = writer.finish();
  if (!written.ok()) {
    output.abandon();
    // A failed write is told as for a .WAV; a refusal met in the samples,
    // or a lack of memory, in the writer's words.
    if (written.error != "Cannot write the FLAC file.") return Status::failure(lasting_text(written.error));
    return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, ENOSPC);
  }
  if (expanded.write_failed) {
    output.abandon();
    return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, ENOSPC);
  }
  if (staging.is_open()) {
    const std::int64_t at = output.file().position();
    const std::int64_t length = staging.length();
    if (at < 0 || length < 0 || !output.file().copy_from(staging, 0, at, length) ||
        !output.file().seek(at + length)) {
      output.abandon();
      return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, ENOSPC);
    }
  }
  const bool whole = all_there && expanded.whole;
  if (!output.commit()) {
    return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, output.error());
  }
  if (!whole) return {Status::Kind::notice, text::kRecordDamaged, Cause::damaged, 0};
  if (!written.dropped.empty())
    return Status::notice(lasting_text("The FLAC file leaves out " + written.dropped + "."));
  return Status::success();
}

bool is_flac_refusal(const Status& status) {
  return status.failed() && status.text.starts_with("This record cannot be written as FLAC");
}

void discard_listening_copy(const std::string& listening_path) { remove_file(listening_path); }

}  // namespace sbx
