#include "transfer/envelope.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "recording/record_reading.h"
#include "recording/riff.h"

namespace sbx {

namespace {

// Start value for low, paired with the smallest 16-bit value for high: low above high marks a
// column no sample has reached. A real sample of 32767 sets both to 32767, so it is not mistaken
// for the mark.
constexpr std::int16_t kNone = std::numeric_limits<std::int16_t>::max();

// The format a stored header's fixed places describe, where they describe
// 8- or 16-bit PCM; else one with nothing to draw.
recording::RecordingFormat stored_pcm(const WaveHeader& wave) {
  recording::RecordingFormat format;
  const int channels = wave.channels();
  const int bits = wave.bits_per_sample();
  if (channels <= 0 || (bits != 8 && bits != 16)) return format;
  format.channels = channels;
  format.bits_per_sample = bits;
  format.valid_bits = bits;
  format.format_tag = recording::tag::kPcm;
  format.block_align = channels * (bits / 8);
  return format;
}

}  // namespace

EnvelopeBuilder::EnvelopeBuilder(const recording::RecordingFormat& format, std::int64_t sample_bytes,
                                 int columns)
    : columns_(std::max(columns, 0)) {
  start(format, sample_bytes);
}

EnvelopeBuilder::EnvelopeBuilder(const WaveHeader& wave, std::int64_t sample_bytes, int columns)
    : columns_(std::max(columns, 0)) {
  start(stored_pcm(wave), sample_bytes);
}

void EnvelopeBuilder::start(const recording::RecordingFormat& format, std::int64_t sample_bytes) {
  converter_ = std::make_unique<recording::SampleConverter>(format);
  if (!converter_->ready() || columns_ == 0) return;
  pieces_ =
      std::make_unique<recording::PieceConverter>(*converter_, recording::PieceConverter::Target::strip);
  drawn_ = converter_->strip_channels();
  frame_bytes_ = converter_->frame_bytes();
  frames_ = std::max<std::int64_t>(sample_bytes, 0) / frame_bytes_;
  envelope_.columns = columns_;
  envelope_.channels = drawn_;
  envelope_.frames = frames_;
  const std::size_t cells = static_cast<std::size_t>(drawn_) * static_cast<std::size_t>(columns_);
  envelope_.low.assign(cells, kNone);
  envelope_.high.assign(cells, std::numeric_limits<std::int16_t>::min());
  column_end_ = frames_ >= columns_ ? frames_ / columns_ : 0;
}

bool EnvelopeBuilder::add(std::span<const std::uint8_t> bytes) {
  if (frame_bytes_ == 0 || frame_ >= frames_) return false;
  // On the strip's scale first: a frame split between two pieces is
  // finished by the second.
  converted_.clear();
  pieces_->add(bytes, converted_);
  const auto count = static_cast<std::int64_t>(converted_.size() / static_cast<std::size_t>(drawn_));
  add_frames(converted_.data(), static_cast<std::size_t>(std::min(count, frames_ - frame_)));
  return frame_ < frames_;
}

namespace {

// Folds count values, of channels interleaved channels (1 or 2) from
// channel 0 on, into each channel's low and high: kLanes values at a time
// in vector registers (the compilers' vector types, on any processor), then
// the lanes of each channel together, then the values left over.
void fold_extremes(const std::int16_t* values, std::int64_t count, int channels,
                   std::array<std::int16_t, 2>& low, std::array<std::int16_t, 2>& high) {
  constexpr int kLanes = 8;  // a multiple of both channel counts
  using Lanes = std::int16_t __attribute__((vector_size(kLanes * sizeof(std::int16_t))));
  std::int64_t i = 0;
  if (count >= kLanes) {
    Lanes lane_low;
    Lanes lane_high;
    for (int j = 0; j < kLanes; ++j) {
      lane_low[j] = low[static_cast<std::size_t>(j % channels)];
      lane_high[j] = high[static_cast<std::size_t>(j % channels)];
    }
    for (; i + kLanes <= count; i += kLanes) {
      Lanes v;
      std::memcpy(&v, values + i, sizeof v);
      const Lanes below = v < lane_low;
      lane_low = (v & below) | (lane_low & ~below);
      const Lanes above = v > lane_high;
      lane_high = (v & above) | (lane_high & ~above);
    }
    for (int j = 0; j < kLanes; ++j) {
      const auto k = static_cast<std::size_t>(j % channels);
      low[k] = std::min<std::int16_t>(low[k], lane_low[j]);
      high[k] = std::max<std::int16_t>(high[k], lane_high[j]);
    }
  }
  for (; i < count; ++i) {
    const auto k = static_cast<std::size_t>(i % channels);
    low[k] = std::min(low[k], values[i]);
    high[k] = std::max(high[k], values[i]);
  }
}

}  // namespace

void EnvelopeBuilder::add_frames(const std::int16_t* values, std::size_t count) {
  if (frames_ < columns_) {
    // Fewer frames than columns: each frame fills the columns it falls on.
    for (std::size_t i = 0; i < count; ++i) add_frame(values + i * static_cast<std::size_t>(drawn_));
    return;
  }
  // Column by column over runs of frames: the loop the time goes into.
  while (count > 0 && frame_ < frames_) {
    const std::int64_t run = std::min<std::int64_t>(column_end_ - frame_, static_cast<std::int64_t>(count));
    std::array<std::int16_t, 2> low{};
    std::array<std::int16_t, 2> high{};
    for (int k = 0; k < drawn_; ++k) {
      low[static_cast<std::size_t>(k)] = envelope_.low_at(k, column_);
      high[static_cast<std::size_t>(k)] = envelope_.high_at(k, column_);
    }
    fold_extremes(values, run * drawn_, drawn_, low, high);
    for (int k = 0; k < drawn_; ++k) {
      envelope_.low[envelope_.cell(k, column_)] = low[static_cast<std::size_t>(k)];
      envelope_.high[envelope_.cell(k, column_)] = high[static_cast<std::size_t>(k)];
    }
    frame_ += run;
    values += run * drawn_;
    count -= static_cast<std::size_t>(run);
    if (frame_ == column_end_ && column_ + 1 < columns_) {
      ++column_;
      column_end_ = (column_ + 1) * frames_ / columns_;
    }
  }
}

// One frame, for the few frames of a recording shorter than the strip: it
// fills every column whose stretch begins at it.
void EnvelopeBuilder::add_frame(const std::int16_t* values) {
  for (int c = 0; c < columns_; ++c) {
    if (static_cast<std::int64_t>(c) * frames_ / columns_ != frame_) continue;
    for (int k = 0; k < drawn_; ++k) {
      envelope_.low[envelope_.cell(k, c)] = values[k];
      envelope_.high[envelope_.cell(k, c)] = values[k];
    }
  }
  ++frame_;
}

std::optional<Envelope> EnvelopeBuilder::finish() const {
  if (frame_bytes_ == 0 || frame_ == 0) return std::nullopt;
  Envelope envelope = envelope_;
  // Columns the samples never reached (a recording cut short) stay flat.
  for (std::size_t i = 0; i < envelope.low.size(); ++i) {
    if (envelope.low[i] > envelope.high[i]) envelope.low[i] = envelope.high[i] = 0;
  }
  return envelope;
}

namespace {

bool told_to_stop(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// The record's stream handed to take, which wants nearly all of it, as
// fast as it comes: a long one decoded on threads, unless the length its
// header claims says it is nearly all silence.
StreamResult expand_whole_stream(CodecContext& codec, File& library, const RecordHeader& record,
                                 const RestoredBytes& take) {
  codec.expected_restored = std::max<std::int64_t>(static_cast<std::int64_t>(record.wave().riff_size()) + 8 -
                                                       static_cast<std::int64_t>(layout::kWaveHeaderSize),
                                                   0);
  const StreamResult result = expand_stream_to(codec, library, record.packed_size(), take, Uptake::all);
  codec.expected_restored = 0;
  return result;
}

// A record whose chunks cannot be walked: its stream from byte 44 on, as
// its stored header describes it.
std::optional<Envelope> stored_envelope(CodecContext& codec, File& library, const RecordHeader& record,
                                        int columns, const std::atomic<bool>* stop) {
  const auto data_size = static_cast<std::int64_t>(static_cast<std::uint32_t>(record.wave().data_size()));
  EnvelopeBuilder builder(record.wave(), data_size, columns);
  bool stopped = false;
  (void)expand_whole_stream(codec, library, record, [&](std::span<const std::uint8_t> bytes) {
    if (told_to_stop(stop)) {
      stopped = true;
      return false;
    }
    return builder.add(bytes);
  });
  if (stopped) return std::nullopt;
  return builder.finish();
}

}  // namespace

std::optional<Envelope> record_envelope(CodecContext& codec, File& library, const RecordHeader& record,
                                        int columns, const std::atomic<bool>* stop) {
  // Where the samples lie and what they are, from the stream's start.
  const recording::RecordReading head = recording::read_record_head(codec, library, record);
  if (!library.seek(record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize)))
    return std::nullopt;
  const recording::WaveLayout& known = head.recording.layout;
  if (!known.ok()) return stored_envelope(codec, library, record, columns, stop);
  // Samples the output cannot play are not drawn either: nothing to expand.
  if (!recording::SampleConverter(head.recording.format).ready()) return std::nullopt;

  const std::int64_t data_at = known.data_offset;
  const std::int64_t data_size = known.data_size.value_or(0);
  const std::optional<std::int64_t> tail_at = recording::samples_end(known);
  EnvelopeBuilder builder(head.recording.format, data_size, columns);
  // The file's bytes before the samples and behind them, for the walk
  // that finds the markers.
  const WaveHeader stored = record.wave();
  std::vector<std::uint8_t> before(stored.bytes().begin(), stored.bytes().end());
  std::vector<std::uint8_t> behind;
  std::int64_t at = static_cast<std::int64_t>(layout::kWaveHeaderSize);
  bool stopped = false;
  bool samples_done = false;
  const RestoredBytes take = [&](std::span<const std::uint8_t> piece) {
    if (told_to_stop(stop)) {
      stopped = true;
      return false;
    }
    const std::int64_t from = at;
    const std::int64_t to = at + static_cast<std::int64_t>(piece.size());
    at = to;
    const auto part = [&](std::int64_t begin, std::int64_t end) {
      begin = std::max(begin, from);
      end = std::min(end, to);
      return begin < end ? piece.subspan(static_cast<std::size_t>(begin - from),
                                         static_cast<std::size_t>(end - begin))
                         : std::span<const std::uint8_t>();
    };
    const auto head_part = part(0, data_at);
    before.insert(before.end(), head_part.begin(), head_part.end());
    if (!samples_done) samples_done = !builder.add(part(data_at, data_at + data_size)) && to >= data_at;
    if (!tail_at) return !samples_done;
    const auto tail_part = part(*tail_at, *tail_at + static_cast<std::int64_t>(recording::kTailReadLimit));
    behind.insert(behind.end(), tail_part.begin(), tail_part.end());
    return to < *tail_at + static_cast<std::int64_t>(recording::kTailReadLimit);
  };
  // Nearly always the whole stream, to reach the chunks behind the samples.
  (void)expand_whole_stream(codec, library, record, take);
  if (stopped) return std::nullopt;
  std::optional<Envelope> envelope = builder.finish();
  if (!envelope || !tail_at || behind.empty()) return envelope;
  const recording::WaveLayout whole = recording::walk_wave_parts(before, *tail_at, behind, at);
  if (!whole.ok()) return envelope;
  for (const recording::Marker& marker : whole.markers)
    envelope->markers.push_back({marker.frame, marker.label});
  return envelope;
}

}  // namespace sbx
