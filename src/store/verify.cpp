#include "store/verify.h"

namespace sbx {

LibraryReport verify_library(Engine& engine) {
  File& file = engine.library.handle;
  LibraryReport report;
  report.file_length = file.length();
  File discard = File::open_read_write("/dev/null");

  std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  RecordHeader header;
  while (position < report.file_length) {
    file.seek(position);
    const std::int64_t got = file.read_fully(header.data(), layout::kRecordHeaderSize);
    const ChainLink link = check_link(header, position, got, report.file_length);
    if (!link.header_whole) break;
    ++report.records;

    const std::int64_t expected = static_cast<std::int64_t>(header.wave().riff_size()) + 8 -
                                  static_cast<std::int64_t>(layout::kWaveHeaderSize);
    const std::int32_t restored = expand_stream(engine.codec, {}, file, discard, header.packed_size());
    if (!link.size_sound || restored != expected) {
      report.problems.push_back(
          {header.offset(), std::string(header.description()), expected, restored, !link.size_sound});
    }
    if (!link.size_sound) break;
    position = link.next;
  }
  report.chain_end = position;
  report.chain_broken = position != report.file_length;
  report.too_many_records = report.records > kMaxRecords;
  return report;
}

}  // namespace sbx
