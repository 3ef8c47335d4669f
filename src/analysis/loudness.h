// A record's loudness: integrated loudness after EBU R128 (ITU-R BS.1770,
// gated), in LUFS, and true peak, in dBTP, worked out by libebur128 from the
// record's samples as the codec's memory stream restores them, and the gain
// that brings a record to one loudness without clipping.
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

// Feeds samples in order, a piece at a time: 8-bit unsigned or 16-bit
// little-endian, interleaved channels, as the wave header says. A mono
// record counts as one channel heard from both sides (dual mono), as it
// plays; of more than two channels the first two are left and right and
// the rest count as they are.
class LoudnessMeter {
 public:
  LoudnessMeter(int rate, int channels, int bits);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // False for a format the meter does not take.
  [[nodiscard]] bool usable() const { return state_ != nullptr; }
  void add(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::optional<Loudness> finish();

 private:
  void add_frames(const std::uint8_t* at, std::size_t frames);

  struct State;  // libebur128's, kept out of this header
  std::unique_ptr<State> state_;
  int channels_ = 0;
  int bytes_per_sample_ = 0;
  std::vector<std::uint8_t> partial_;  // a frame split between two pieces
  std::vector<std::int16_t> widened_;
};

// The loudness of the record whose header is record, read from library and
// expanded into memory a piece at a time (with a codec context and an open
// of the library of its own it runs on a thread beside the library's other
// use); none for a format it cannot measure, or once stop is set.
std::optional<Loudness> record_loudness(CodecContext& codec, File& library, const RecordHeader& record,
                                        const std::atomic<bool>* stop = nullptr);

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
