/*
 * Turns a record's packed samples into low and high values for each column of a strip.
 * record_envelope expands the stream and hands each piece to EnvelopeBuilder::add, whose false
 * return tells it that enough has come; finish then gives a copy of the result. Pieces may end
 * anywhere, even inside a sample, so a split frame waits in partial_ for the next one. frame_,
 * column_ and column_end_ carry the position from piece to piece, which is why pieces must come in
 * stream order.
 */
#include "transfer/envelope.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sbx {

namespace {

// Start value for low, paired with the smallest 16-bit value for high: low above high marks a
// column no sample has reached. A real sample of 32767 sets both to 32767, so it is not mistaken
// for the mark.
constexpr std::int16_t kNone = std::numeric_limits<std::int16_t>::max();

// One sample on the 16-bit scale: 8-bit samples are unsigned around 128.
inline std::int16_t sample_at(const std::uint8_t* p, int bytes) {
  // 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
  if (bytes == 1) return static_cast<std::int16_t>((p[0] - 128) * 256);
  // Low byte first; 0xFF 0xFF becomes 65535 and then -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

EnvelopeBuilder::EnvelopeBuilder(const WaveHeader& wave, std::int64_t sample_bytes, int columns)
    : columns_(std::max(columns, 0)) {
  const int channels = wave.channels();
  const int bits = wave.bits_per_sample();
  // Leaves frame_bytes_ at 0, which add and finish test before anything else.
  if (channels <= 0 || (bits != 8 && bits != 16) || columns_ == 0) return;
  channels_ = channels;
  drawn_ = std::min(channels, 2);
  bytes_per_sample_ = bits / 8;
  frame_bytes_ = channels_ * bytes_per_sample_;
  // Whole frames only: bytes after the last full frame are never drawn.
  frames_ = std::max<std::int64_t>(sample_bytes, 0) / frame_bytes_;
  envelope_.columns = columns_;
  envelope_.channels = drawn_;
  const std::size_t cells = static_cast<std::size_t>(drawn_) * static_cast<std::size_t>(columns_);
  envelope_.low.assign(cells, kNone);
  envelope_.high.assign(cells, std::numeric_limits<std::int16_t>::min());
  // The end of column 0, used only when there is at least one frame for each column.
  column_end_ = frames_ >= columns_ ? frames_ / columns_ : 0;
}

bool EnvelopeBuilder::add(std::span<const std::uint8_t> bytes) {
  if (frame_bytes_ == 0 || frame_ >= frames_) return false;
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  // A frame begun in the last piece is finished first.
  if (!partial_.empty()) {
    const std::size_t need = static_cast<std::size_t>(frame_bytes_) - partial_.size();
    const std::size_t take = std::min(need, left);
    partial_.insert(partial_.end(), at, at + take);
    at += take;
    left -= take;
    // Even this piece did not complete the frame, so more is needed.
    if (partial_.size() < static_cast<std::size_t>(frame_bytes_)) return true;
    add_frame(partial_.data());
    partial_.clear();
  }
  if (frames_ < columns_) {
    // Fewer frames than columns: each frame fills the columns it falls on.
    for (; left >= static_cast<std::size_t>(frame_bytes_) && frame_ < frames_;
         at += frame_bytes_, left -= static_cast<std::size_t>(frame_bytes_)) {
      add_frame(at);
    }
  } else {
    // Column by column over runs of frames: the loop the time goes into.
    while (left >= static_cast<std::size_t>(frame_bytes_) && frame_ < frames_) {
      // At least 1, since each column here has a frame of its own and column_end_ lies beyond
      // frame_. The run stops at the column's end or at the last whole frame in the piece.
      const std::int64_t run =
          std::min<std::int64_t>(column_end_ - frame_, static_cast<std::int64_t>(left / frame_bytes_));
      for (int k = 0; k < drawn_; ++k) {
        std::int16_t low = envelope_.low_at(k, column_);
        std::int16_t high = envelope_.high_at(k, column_);
        const std::uint8_t* p = at + static_cast<std::ptrdiff_t>(k) * bytes_per_sample_;
        for (std::int64_t i = 0; i < run; ++i, p += frame_bytes_) {
          const std::int16_t s = sample_at(p, bytes_per_sample_);
          low = std::min(low, s);
          high = std::max(high, s);
        }
        envelope_.low[envelope_.cell(k, column_)] = low;
        envelope_.high[envelope_.cell(k, column_)] = high;
      }
      frame_ += run;
      at += run * frame_bytes_;
      left -= static_cast<std::size_t>(run * frame_bytes_);
      if (frame_ == column_end_ && column_ + 1 < columns_) {
        ++column_;
        // Multiplying before dividing spreads the remainder: 10 frames over 4 columns end at 2, 5,
        // 7 and 10.
        column_end_ = (column_ + 1) * frames_ / columns_;
      }
    }
  }
  // Less than one frame is left here, kept because the caller's bytes may not outlive the call.
  if (left > 0 && frame_ < frames_) partial_.assign(at, at + std::min<std::size_t>(left, frame_bytes_));
  return frame_ < frames_;
}

// One frame, for the few frames of a recording shorter than the strip: it
// fills every column whose stretch begins at it.
void EnvelopeBuilder::add_frame(const std::uint8_t* frame) {
  if (frames_ >= columns_) {
    // Split across two pieces in the column-by-column case.
    for (int k = 0; k < drawn_; ++k) {
      const std::int16_t s =
          sample_at(frame + static_cast<std::ptrdiff_t>(k) * bytes_per_sample_, bytes_per_sample_);
      auto& low = envelope_.low[envelope_.cell(k, column_)];
      auto& high = envelope_.high[envelope_.cell(k, column_)];
      low = std::min(low, s);
      high = std::max(high, s);
    }
    ++frame_;
    if (frame_ == column_end_ && column_ + 1 < columns_) {
      ++column_;
      column_end_ = (column_ + 1) * frames_ / columns_;
    }
    return;
  }
  for (int c = 0; c < columns_; ++c) {
    // With 3 frames and 8 columns, frame 0 fills columns 0 to 2, frame 1 columns 3 to 5 and frame
    // 2 columns 6 and 7.
    if (static_cast<std::int64_t>(c) * frames_ / columns_ != frame_) continue;
    for (int k = 0; k < drawn_; ++k) {
      const std::int16_t s =
          sample_at(frame + static_cast<std::ptrdiff_t>(k) * bytes_per_sample_, bytes_per_sample_);
      envelope_.low[envelope_.cell(k, c)] = s;
      envelope_.high[envelope_.cell(k, c)] = s;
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

std::optional<Envelope> record_envelope(CodecContext& codec, File& library, const RecordHeader& record,
                                        int columns, const std::atomic<bool>* stop) {
  // Taken as unsigned, so that a size of 2 GiB or more does not turn negative and count as no
  // frames.
  const auto data_size = static_cast<std::int64_t>(static_cast<std::uint32_t>(record.wave().data_size()));
  EnvelopeBuilder builder(record.wave(), data_size, columns);
  if (!library.seek(record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize)))
    return std::nullopt;
  bool stopped = false;
  (void)expand_stream_to(codec, library, record.packed_size(), [&](std::span<const std::uint8_t> bytes) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      // Tells a stop from a builder that has enough, as both return false.
      stopped = true;
      return false;
    }
    return builder.add(bytes);
  });
  if (stopped) return std::nullopt;
  // The result of the expansion is ignored: a stream that breaks off still gives the picture of
  // the frames before the break.
  return builder.finish();
}

}  // namespace sbx
