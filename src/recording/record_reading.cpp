#include "recording/record_reading.h"

#include <algorithm>
#include <vector>

#include "codec/stream_shape.h"

namespace sbx::recording {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);
// The first prefix of a stream a head read expands, and the bytes at the
// end of a prefix's expansion that the rest of the stream may change.
constexpr std::size_t kFirstPrefix = 1024;
constexpr std::size_t kUntrustedTail = 16;

struct Start {
  std::vector<std::uint8_t> bytes;  // the stored 44 bytes, then the stream's start
  bool positioned = false;          // the library is at the record's stream, which lies in the file
};

Start record_start(File& library, const RecordHeader& record) {
  Start start;
  const WaveHeader stored = record.wave();
  start.bytes.assign(stored.bytes().begin(), stored.bytes().end());
  const std::int64_t stream = static_cast<std::int64_t>(record.offset()) + kHeaderSize;
  const std::int64_t length = library.length();
  start.positioned = record.offset() >= 0 && record.packed_size() >= 0 && length >= 0 &&
                     stream + record.packed_size() <= length && library.seek(stream);
  return start;
}

// The head walk of a record whose stream gave up the bytes in start and
// then ended, or stopped at the data (not ended).
WaveLayout head_walk(const Start& start, bool ended, bool whole_stream) {
  if (!ended) return walk_wave(start.bytes, WalkMode::head);
  if (!whole_stream) {
    WaveLayout layout = walk_wave(start.bytes, WalkMode::head);
    if (layout.fault == WalkFault::cut_short) layout.fault = WalkFault::record_damaged;
    return layout;
  }
  return walk_wave(start.bytes, WalkMode::head, static_cast<std::int64_t>(start.bytes.size()));
}

WaveLayout failed_walk(WalkMode mode, WalkFault fault) {
  WaveLayout layout;
  layout.mode = mode;
  layout.fault = fault;
  return layout;
}

Recording known(const RecordHeader& record, WaveLayout layout) {
  Recording recording{std::move(layout), {}};
  recording.format = recording.layout.ok() ? format_from_layout(recording.layout)
                                           : format_from_stored_header(record.wave(), recording.layout.fault);
  return recording;
}

}  // namespace

RecordReading read_record_head(CodecContext& codec, File& library, const RecordHeader& record) {
  Start start = record_start(library, record);
  if (!start.positioned) {
    return {known(record, failed_walk(WalkMode::head, WalkFault::record_damaged)), true, 0};
  }
  // A prefix of the stream restores a prefix of the record, but for its
  // last two blocks (the one held back to see what follows, and one made of
  // a code that the cut splits): a growing prefix is expanded in memory
  // until the walk has what it needs. Most records' chunks lie within the
  // first few kilobytes, where one read of the file and a short expansion
  // cost far less than a file stream with its transfer threads.
  const std::int64_t stream_at = static_cast<std::int64_t>(record.offset()) + kHeaderSize;
  const auto stream_size = static_cast<std::size_t>(record.packed_size());
  const std::size_t room = kHeadReadLimit - layout::kWaveHeaderSize;
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> restored;
  WaveLayout layout;
  for (std::size_t want = kFirstPrefix;; want *= 2) {
    const std::size_t take = std::min(want, stream_size);
    packed.resize(take);
    if (library.read_fully_at(stream_at, packed.data(), take) != static_cast<std::int64_t>(take)) {
      return {known(record, failed_walk(WalkMode::head, WalkFault::record_damaged)), true, 0};
    }
    restored.resize(std::min(expanded_bound(take), room + kUntrustedTail));
    const StreamResult expanded = expand_memory(codec, {}, packed, restored);
    const bool all = take == stream_size;
    std::size_t trusted = std::min(static_cast<std::size_t>(std::max(expanded.written, 0)), restored.size());
    if (!all) trusted = trusted > kUntrustedTail ? trusted - kUntrustedTail : 0;
    trusted = std::min(trusted, room);
    start.bytes.resize(layout::kWaveHeaderSize);
    start.bytes.insert(start.bytes.end(), restored.begin(),
                       restored.begin() + static_cast<std::ptrdiff_t>(trusted));
    layout = walk_wave(start.bytes, WalkMode::head);
    if (layout.fault != WalkFault::cut_short) break;
    if (all) {
      layout = head_walk(start, true, expanded.whole);
      break;
    }
    if (trusted == room) {
      layout.fault = WalkFault::too_long_before_data;
      break;
    }
  }
  if (layout.ok() && !layout.data_size) {
    // Samples that run to the end of a file whose length the walk does not
    // know: the stream's shape tells it.
    const StreamShape shape = stream_shape(library, stream_at, record.packed_size());
    if (shape.restored) {
      layout = walk_wave(start.bytes, WalkMode::head,
                         static_cast<std::int64_t>(layout::kWaveHeaderSize) + *shape.restored);
    }
  }
  return {known(record, std::move(layout)), false, 0};
}

RecordReading read_record_whole(CodecContext& codec, File& library, const RecordHeader& record) {
  Start start = record_start(library, record);
  if (!start.positioned) {
    return {known(record, failed_walk(WalkMode::whole, WalkFault::record_damaged)), true, 0};
  }
  // The start until the head walk is done with it, then only the bytes
  // behind the samples.
  std::int64_t restored = static_cast<std::int64_t>(layout::kWaveHeaderSize);
  bool head_done = false;
  bool capped = false;
  WaveLayout head;
  std::optional<std::int64_t> tail_offset;
  std::vector<std::uint8_t> tail;
  const StreamResult result =
      expand_stream_to(codec, library, record.packed_size(), [&](std::span<const std::uint8_t> piece) {
        const std::int64_t piece_at = restored;
        restored += static_cast<std::int64_t>(piece.size());
        if (!head_done) {
          const std::size_t room = kHeadReadLimit - start.bytes.size();
          start.bytes.insert(start.bytes.end(), piece.begin(),
                             piece.begin() + static_cast<std::ptrdiff_t>(std::min(room, piece.size())));
          head = walk_wave(start.bytes, WalkMode::head);
          head_done = head.fault != WalkFault::cut_short;
          capped = !head_done && start.bytes.size() >= kHeadReadLimit;
          // A head that fails is known by the stored header: the rest is of
          // no use.
          if (capped || (head_done && !head.ok())) return false;
          if (head_done) tail_offset = samples_end(head);
        }
        if (head_done && tail_offset && tail.size() < kTailReadLimit) {
          const std::int64_t from = std::max(*tail_offset, piece_at);
          if (from < restored) {
            const auto skip = static_cast<std::size_t>(from - piece_at);
            const std::size_t take = std::min(piece.size() - skip, kTailReadLimit - tail.size());
            tail.insert(tail.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip),
                        piece.begin() + static_cast<std::ptrdiff_t>(skip + take));
          }
        }
        return true;
      });
  const bool damaged = !result.whole;
  if (capped || (head_done && !head.ok())) {
    if (capped) head.fault = WalkFault::too_long_before_data;
    head.mode = WalkMode::whole;
    return {known(record, std::move(head)), damaged, restored};
  }
  if (!head_done) {
    WaveLayout layout = head_walk(start, true, result.whole);
    layout.mode = WalkMode::whole;
    return {known(record, std::move(layout)), damaged, restored};
  }
  // The tail begins where the walk will look for it, also when the stream
  // ended before it.
  const std::int64_t tail_at = tail_offset.value_or(restored);
  WaveLayout layout = walk_wave_parts(start.bytes, tail_at, tail, restored);
  return {known(record, std::move(layout)), damaged, restored};
}

RecordReading read_wave_file(File& file) {
  const std::int64_t length = file.length();
  std::vector<std::uint8_t> start(
      static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, kHeadReadLimit)));
  WaveHeader::Bytes first{};
  const bool read = length >= 0 && file.read_fully_at(0, start.data(), start.size()) ==
                                       static_cast<std::int64_t>(start.size());
  std::copy_n(start.begin(), std::min(start.size(), first.size()), first.begin());
  RecordHeader stored;
  stored.set_wave(WaveHeader(first));
  if (!read) return {known(stored, failed_walk(WalkMode::whole, WalkFault::record_damaged)), true, 0};

  WaveLayout head = walk_wave(start, WalkMode::head, length);
  if (head.fault == WalkFault::cut_short) head.fault = WalkFault::too_long_before_data;
  if (!head.ok()) {
    head.mode = WalkMode::whole;
    return {known(stored, std::move(head)), false, length};
  }
  // The bytes behind the samples, where there are any.
  const std::int64_t tail_at = samples_end(head).value_or(length);
  std::vector<std::uint8_t> tail(
      static_cast<std::size_t>(std::clamp<std::int64_t>(length - tail_at, 0, kTailReadLimit)));
  if (file.read_fully_at(tail_at, tail.data(), tail.size()) != static_cast<std::int64_t>(tail.size())) {
    return {known(stored, failed_walk(WalkMode::whole, WalkFault::record_damaged)), true, length};
  }
  const auto before_samples = std::span(start).first(static_cast<std::size_t>(head.data_offset));
  return {known(stored, walk_wave_parts(before_samples, tail_at, tail, length)), false, length};
}

}  // namespace sbx::recording
