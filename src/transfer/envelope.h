// The picture of a record's sound: for each column of a strip, the lowest
// and the highest sample of the stretch of the recording it covers, for each
// of the first two channels, on the scale of 16-bit samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "platform/file.h"
#include "store/headers.h"

namespace sbx {

struct Envelope {
  int columns = 0;
  int channels = 0;  // 1, or 2 for a stereo record (drawn one above the other)
  // Column c of channel k at [k * columns + c].
  std::vector<std::int16_t> low;
  std::vector<std::int16_t> high;

  [[nodiscard]] std::size_t cell(int channel, int column) const {
    return static_cast<std::size_t>(channel) * static_cast<std::size_t>(columns) +
           static_cast<std::size_t>(column);
  }
  [[nodiscard]] std::int16_t low_at(int channel, int column) const { return low[cell(channel, column)]; }
  [[nodiscard]] std::int16_t high_at(int channel, int column) const { return high[cell(channel, column)]; }
};

// Works the envelope out from the record's sample bytes, fed in order, a
// piece at a time. The samples are those the record's wave header
// describes (8-bit unsigned or 16-bit signed, interleaved channels), up to
// its data size or the end of what is fed, whichever comes first. Column c
// covers frames [c * frames / columns, (c + 1) * frames / columns); where a
// recording has fewer frames than columns, a column covers the one frame
// it falls on.
class EnvelopeBuilder {
 public:
  EnvelopeBuilder(const WaveHeader& wave, std::int64_t sample_bytes, int columns);

  // False once every sample wanted has come: the rest can be left unread.
  bool add(std::span<const std::uint8_t> bytes);
  // The envelope of what came; none for a record with no sample to draw
  // (no data, or a format of other than 8 or 16 bits).
  [[nodiscard]] std::optional<Envelope> finish() const;

 private:
  void add_frame(const std::uint8_t* frame);

  int channels_ = 0;  // stored in a frame
  int drawn_ = 0;     // drawn: the first one or two
  int bytes_per_sample_ = 0;
  int frame_bytes_ = 0;
  std::int64_t frames_ = 0;  // wanted
  int columns_ = 0;
  std::int64_t frame_ = 0;  // frames taken so far
  int column_ = 0;          // the column frame_ falls in
  std::int64_t column_end_ = 0;
  std::vector<std::uint8_t> partial_;  // a frame split between two pieces
  Envelope envelope_;
};

// The envelope of the record whose header is record, read from library
// and expanded into memory, never into a file, a piece at a time: with a
// codec context and an open of the library of its own, it runs on a thread
// of its own beside the library's other use. Ends early, with none, once
// stop is set.
std::optional<Envelope> record_envelope(CodecContext& codec, File& library, const RecordHeader& record,
                                        int columns, const std::atomic<bool>* stop = nullptr);

}  // namespace sbx
