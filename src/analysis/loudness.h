// A record's loudness: integrated loudness after EBU R128 (ITU-R BS.1770,
// gated), in LUFS, and true peak, in dBTP, worked out by libebur128 from the
// samples of the record's data chunk, in the record's true format, as the
// codec's memory stream restores them; and the gain that brings a record
// to one loudness without clipping.
//
// A long record is measured on several threads: its samples are cut into
// pieces of whole 100 ms gating steps, measured by workers while the stream
// goes on expanding (at most two pieces wait for a worker, so memory stays
// bounded), and the pieces' gating blocks are gated together
// (ebur128_loudness_global_multiple) as one state's would be. Each worker
// has one libebur128 state, restarted for each of its pieces by a change of
// parameters, which keeps the blocks it made. A piece's state first takes
// the 300 ms before the piece in a call of its own, so that the blocks that
// straddle a cut are the very blocks one state makes, counted once, and the
// true peak's interpolator starts from the samples before the piece: the
// true peak is exactly one state's. Only the K-weighting filter starts
// afresh 300 ms before each piece instead of carrying on from the start,
// which moves the integrated loudness by far less than 0.001 LU on every
// kind of signal (tests/analysis). Which worker measures which piece
// changes from run to run, so the sums of the gating may differ in their
// last bits.
//
// The true peak, four times oversampled, costs libebur128 three times what
// the integrated loudness does, so it has a state of its own that takes
// only the stretches of samples that can hold it: an interpolated value is
// at most the interpolator's gain (found from libebur128 itself at each
// rate) times the largest sample it is made from, so stretches whose
// samples are below the true peak found so far divided by that gain are
// left out, each stretch taken first fed the samples before it. The true
// peak is the very value one state over everything gives. A piece whose
// true peak would need most of its frames is measured by one state of
// both modes instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "codec/codec.h"
#include "platform/file.h"
#include "recording/format.h"
#include "store/headers.h"

namespace sbx {

struct Loudness {
  // Both are minus infinity where nothing can be measured: silence, or a
  // record shorter than one 400 ms gating block for the integrated value.
  double integrated_lufs = 0;
  double true_peak_dbtp = 0;
  bool operator==(const Loudness&) const = default;
};

// The loudness a preview is levelled to.
inline constexpr double kPreviewLoudnessLufs = -23.0;

// The gain, in decibels, that brings loudness to target_lufs, lowered so
// that the true peak stays at 0 dBTP at most; 0 where the loudness cannot
// be measured.
double levelling_gain_db(const Loudness& loudness, double target_lufs = kPreviewLoudnessLufs);

// The most threads a measure takes when not told: one fewer than the
// machine's hardware threads (at least one), so that the window, or
// whatever else runs, keeps a core. Measures at once share them: each has
// one worker, and more while the program's workers are fewer than this.
[[nodiscard]] int loudness_threads();

// Feeds samples in order, a piece at a time, in any pieces: the bytes of
// the data chunk, laid out as format says. It takes what the preview
// plays: integer samples of 8 (unsigned), 16, 24 and 32 bits and float
// samples of 32 and 64 bits, plain or extensible, of 1 to 8 channels, each
// at its full precision (a sample's bits sit at the top of its container;
// a float that is no number counts as 0). A mono record counts as one
// channel heard from both sides (dual mono), as it plays; of more
// channels, each speaker counts as the standard weighs it (the surround
// and side speakers 1.41 times, the low-frequency channel not at all),
// the speakers named by the channel mask, else the usual layout of their
// count (recording/samples.h), channels beyond them as centre.
class LoudnessMeter {
 public:
  // threads: the most worker threads besides the caller's; 1 measures on
  // the caller's thread alone, with one libebur128 state over everything.
  explicit LoudnessMeter(const recording::RecordingFormat& format, int threads = 1);
  // Plain PCM of 8 or 16 bits.
  LoudnessMeter(int rate, int channels, int bits);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // False for a format the meter does not take.
  [[nodiscard]] bool usable() const;
  // With threads, waits while as many pieces as the workers can hold are
  // waiting for them: memory stays bounded whatever the record's length.
  void add(std::span<const std::uint8_t> bytes);
  // None where the format is not taken, or libebur128 ran out of memory.
  [[nodiscard]] std::optional<Loudness> finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

enum class LoudnessOutcome {
  measured,
  cannot_measure,  // a format the meter does not take, or a stream that cannot be read whole
  stopped,         // stop was set
};

struct RecordLoudness {
  LoudnessOutcome outcome = LoudnessOutcome::cannot_measure;
  Loudness loudness;  // when measured
};

// The loudness of the record whose header is record, read from library
// and expanded into memory a piece at a time: the samples of its data
// chunk, from where the chunk walk of the record's start puts them, for
// the size it gives them, in the format it tells (the stored header's
// fixed places where the walk fails), as the preview plays them. With a
// codec context and an open of the library of its own it runs on a thread
// beside the library's other use. threads: the meter's (0: loudness_threads()).
RecordLoudness measure_record_loudness(CodecContext& codec, File& library, const RecordHeader& record,
                                       const std::atomic<bool>* stop = nullptr, int threads = 0);
// The same, none unless measured.
std::optional<Loudness> record_loudness(CodecContext& codec, File& library, const RecordHeader& record,
                                        const std::atomic<bool>* stop = nullptr, int threads = 0);

// How many measures of records have begun in this program: what the tests
// count to know that a loudness was not worked out twice.
[[nodiscard]] std::int64_t record_loudness_runs();

// What has been worked out, so that nothing is worked out twice: one entry
// for each record of each library, told apart by the library's path, the
// record's offset and what of its header makes its samples (its packed
// size and wave format). Safe to use from several threads.
class LoudnessCache {
 public:
  struct Key {
    std::string library;
    std::int32_t offset = 0;
    std::int32_t packed_size = 0;
    std::int32_t data_size = 0;
    std::int32_t rate = 0;
    std::int16_t channels = 0;
    std::int16_t bits = 0;
    auto operator<=>(const Key&) const = default;
  };
  static Key key_of(const std::string& library, const RecordHeader& record);

  [[nodiscard]] std::optional<Loudness> find(const Key& key) const;
  void store(const Key& key, const Loudness& loudness);

 private:
  mutable std::mutex mutex_;
  std::map<Key, Loudness> known_;
};

}  // namespace sbx
