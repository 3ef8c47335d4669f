// The picture of a record's sound: for each column of a strip, the lowest
// and the highest sample of the stretch of the recording it covers, on the
// scale of 16-bit samples (24-bit, 32-bit and float samples moved onto it),
// for the one channel of a mono record and the two sides of any other (more
// than two channels mixed down as the output plays them); and the markers
// of its cue chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "platform/file.h"
#include "recording/format.h"
#include "recording/samples.h"
#include "store/headers.h"

namespace sbx {

// A cue point of the recording: frames from its first sample, and the
// label LIST/adtl gives it (empty where none).
struct EnvelopeMarker {
  std::int64_t frame = 0;
  std::string label;
  bool operator==(const EnvelopeMarker&) const = default;
};

struct Envelope {
  int columns = 0;
  int channels = 0;  // 1, or 2 for a stereo record (drawn one above the other)
  // Column c of channel k at [k * columns + c].
  std::vector<std::int16_t> low;
  std::vector<std::int16_t> high;
  std::int64_t frames = 0;  // of the recording, which the columns share
  std::vector<EnvelopeMarker> markers;

  [[nodiscard]] std::size_t cell(int channel, int column) const {
    return static_cast<std::size_t>(channel) * static_cast<std::size_t>(columns) +
           static_cast<std::size_t>(column);
  }
  [[nodiscard]] std::int16_t low_at(int channel, int column) const { return low[cell(channel, column)]; }
  [[nodiscard]] std::int16_t high_at(int channel, int column) const { return high[cell(channel, column)]; }
};

// Works the envelope out from the record's sample bytes, fed in order, a
// piece at a time, up to sample_bytes or the end of what is fed, whichever
// comes first. Column c covers frames [c * frames / columns, (c + 1) *
// frames / columns); where a recording has fewer frames than columns, a
// column covers the one frame it falls on.
class EnvelopeBuilder {
 public:
  // Samples of format: whatever the output plays (recording/samples.h).
  EnvelopeBuilder(const recording::RecordingFormat& format, std::int64_t sample_bytes, int columns);
  // Samples as a stored wave header alone describes them: 8-bit unsigned
  // or 16-bit signed PCM, interleaved channels.
  EnvelopeBuilder(const WaveHeader& wave, std::int64_t sample_bytes, int columns);

  // False once every sample wanted has come: the rest can be left unread.
  bool add(std::span<const std::uint8_t> bytes);
  // The envelope of what came; none for a record with no sample to draw
  // (no data, or samples the output cannot play).
  [[nodiscard]] std::optional<Envelope> finish() const;

 private:
  void start(const recording::RecordingFormat& format, std::int64_t sample_bytes);
  void add_frames(const std::int16_t* values, std::size_t count);
  void add_frame(const std::int16_t* values);

  std::unique_ptr<recording::SampleConverter> converter_;
  std::unique_ptr<recording::PieceConverter> pieces_;
  std::vector<std::int16_t> converted_;  // the strip's values of the piece fed last
  int drawn_ = 0;                        // values a frame: 1 for mono, else 2
  int frame_bytes_ = 0;
  std::int64_t frames_ = 0;  // wanted
  int columns_ = 0;
  std::int64_t frame_ = 0;  // frames taken so far
  int column_ = 0;          // the column frame_ falls in
  std::int64_t column_end_ = 0;
  Envelope envelope_;
};

// The envelope of the record whose header is record, read from library
// and expanded into memory, never into a file, a piece at a time: with a
// codec context and an open of the library of its own, it runs on a thread
// of its own beside the library's other use. The samples are those its
// chunks tell; the chunks behind them, which only the whole stream
// reaches, give the markers. A record whose chunks cannot be walked is
// drawn as its stored header describes it, from byte 44. A long stream is
// decoded on several threads as codec.decode_threads allows, with the same
// envelope. Ends early, with none, once stop is set: within a piece of the
// samples and the segments the threads have under way.
std::optional<Envelope> record_envelope(CodecContext& codec, File& library, const RecordHeader& record,
                                        int columns, const std::atomic<bool>* stop = nullptr);

}  // namespace sbx
