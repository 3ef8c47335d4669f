#include "store/verify.h"

#include <algorithm>
#include <span>

#include "codec/stream_shape.h"

namespace sbx {

namespace {

// The bytes a record's data restores to when expanded as far as it goes:
// counted and dropped, which keeps up with the decoder on the threads that
// pay for a stream that long. claimed, what its header says it restores
// to, tells the decoder whether it is nearly all silence.
std::int64_t restorable(CodecContext& codec, File& file, std::int64_t at, std::int32_t size,
                        std::int64_t claimed) {
  file.seek(at);
  const auto count = [](std::span<const std::uint8_t> /*restored*/) { return true; };
  codec.expected_restored = std::max<std::int64_t>(claimed, 0);
  const std::int64_t restored = expand_stream_to(codec, file, size, count, Uptake::all).written;
  codec.expected_restored = 0;
  return restored;
}

}  // namespace

LibraryReport verify_library(LibraryState& library, CodecContext& codec) {
  File& file = library.handle;
  LibraryReport report;
  report.file_length = file.length();

  const ChainEnd end = walk_chain(
      file, static_cast<std::int64_t>(layout::kLibraryHeaderSize), report.file_length,
      [&](const ChainStep& step) {
        if (!step.link.header_whole) return WalkOn::stop;
        ++report.records;
        const RecordHeader& header = step.header;
        const std::int64_t data = step.position + static_cast<std::int64_t>(layout::kRecordHeaderSize);
        const std::int64_t claimed = static_cast<std::int64_t>(header.wave().riff_size()) + 8 -
                                     static_cast<std::int64_t>(layout::kWaveHeaderSize);
        const std::string description(header.description());
        if (!step.link.size_sound) {
          report.problems.push_back({header.offset(), description, claimed,
                                     restorable(codec, file, data, header.packed_size(), claimed), true,
                                     false});
          return WalkOn::stop;
        }
        const StreamShape shape = stream_shape(file, data, header.packed_size());
        if (shape.read_failed) {
          report.read_failed = true;
          report.read_error = shape.error;
          return WalkOn::stop;
        }
        if (!shape.restored) {
          report.problems.push_back({header.offset(), description, claimed,
                                     restorable(codec, file, data, header.packed_size(), claimed), false,
                                     true});
        } else if (*shape.restored != claimed) {
          report.notes.push_back({header.offset(), description, claimed, *shape.restored});
        }
        return WalkOn::next;
      });
  if (end.read_failed) {
    report.read_failed = true;
    report.read_error = end.error;
  }
  report.chain_end = end.position;
  report.chain_broken = !report.read_failed && end.position != report.file_length;
  report.too_many_records = report.records > kMaxRecords;
  report.slot_unfit = library.slot_unfit;
  return report;
}

}  // namespace sbx
