#include <cerrno>

#include "transfer/transfer.h"

namespace sbx {

namespace {

constexpr char kListeningPrefix[] = "SB";
constexpr int kLetters = 26;
constexpr std::int64_t kSpareBytes = 2048;

}  // namespace

std::optional<std::string> make_listening_path(const std::string& directory) {
  // SB, two letters, a dot and three letters; the last letter varies fastest.
  std::string name = std::string(kListeningPrefix) + "AA.AAA";
  constexpr int kPlaces[] = {2, 3, 5, 6, 7};
  constexpr long kNames = 26L * 26 * 26 * 26 * 26;
  for (long n = 0; n < kNames; ++n) {
    long rest = n;
    for (int place = 4; place >= 0; --place) {
      name[static_cast<std::size_t>(kPlaces[place])] = static_cast<char>('A' + rest % kLetters);
      rest /= kLetters;
    }
    const std::string path = directory.empty() ? name : directory + "/" + name;
    if (file_exists(path) == FileExists::no) return path;
  }
  return std::nullopt;
}

std::int64_t drive_free_bytes(const std::string& path) { return volume_free_bytes(path); }

ExportOpen open_export_file(const Engine& engine, const std::string& path, ExportCreation creation) {
  const std::int64_t free = drive_free_bytes(path);
  const std::int64_t needed =
      static_cast<std::int64_t>(engine.library.current.wave().riff_size()) + kSpareBytes;
  if (free < 0 || free < needed) return {File(), Status::failure(text::kInsufficientDiskSpace)};
  File file = creation == ExportCreation::replace ? File::create_truncate(path) : File::create_new(path);
  if (!file.is_open()) {
    return {File(), Status::failure(text::kCannotOpenWave,
                                    file.open_error() == EEXIST ? Cause::name_taken : Cause::none)};
  }
  return {std::move(file), Status::success()};
}

Status export_current(Engine& engine, File& output, const ProgressSink& progress) {
  LibraryState& library = engine.library;
  File& file = library.handle;
  file.seek(library.current.offset());
  file.read_fully(library.current.data(), layout::kRecordHeaderSize);

  bool written = output.write(library.current.wave().bytes().data(), layout::kWaveHeaderSize);
  engine.codec.writer.clear_failure();
  expand_stream(engine.codec, progress, file, output, library.current.packed_size());
  written = written && !engine.codec.writer.failed();
  const std::string path = output.path();
  output.close();
  if (!written) {
    remove_file(path);
    return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed);
  }
  return Status::success();
}

void discard_listening_copy(const std::string& listening_path) { remove_file(listening_path); }

}  // namespace sbx
