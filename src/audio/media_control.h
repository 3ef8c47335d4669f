// The media control layer: plays .WAV files, and samples held in memory,
// through SDL's default output device. Three typed commands, open, play and close, do the work; the
// command texts the program sends are read into them:
//   "open <path> type waveaudio alias <name>"
//   "play <name> [from <milliseconds>] [notify]"
//   "close <name>"
// Each command returns 0 on success or one of the MediaError numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/volume.h"

namespace sbx::audio {

enum MediaError : std::uint32_t {
  kUnrecognizedKeyword = 259,
  kUnrecognizedCommand = 261,
  kHardware = 262,  // no output device, or it refused the sound's format
  kUnknownAlias = 263,
  kAliasInUse = 265,
  kMissingParameter = 267,
  kBadInteger = 270,
  kUnsupportedDeviceType = 274,
  kFileNotReadable = 275,
  kOutOfRange = 282,
  // Not samples the output plays (integer of 8, 16, 24 or 32 bits, float
  // of 32 or 64, 1 to 8 channels) at a playable rate.
  kUnsupportedFormat = 296,
};

// The sample rates the output plays in real time, in frames per second; a
// sound at any other rate is refused when it is opened.
inline constexpr int kLowestPlayableRate = 1000;
inline constexpr int kHighestPlayableRate = 384000;

// Frames in each buffer the device asks for at rate: a power of two that
// lasts no longer than 1024 frames at 44100 Hz (about 23 ms). Closing waits
// for the buffers in flight to drain, so that wait stays short at every
// rate.
std::uint16_t device_buffer_frames(int rate);

enum class PlaybackEnd {
  finished,  // the last sample has been played
  stopped,   // closed, or played again, before the end
};

// Called once per "play ... notify" that started, when that playback ends.
// It may run on the sound thread, so it must only hand the news over to the
// caller's own thread (a queued call) and must not send commands itself.
using Notification = std::function<void(PlaybackEnd)>;

// Samples that play while they are still being made: room for all of them
// from the start, filled from the front by one thread while the sound
// thread plays what is there. The output waits (in silence, not moving on)
// where it catches up with the filling, so a sound can start with its first
// piece. 8-bit unsigned or 16-bit little-endian, one or two channels.
class GrowingSamples {
 public:
  GrowingSamples(int rate, int channels, int bits, std::size_t size);

  [[nodiscard]] int rate() const { return rate_; }
  [[nodiscard]] int channels() const { return channels_; }
  [[nodiscard]] int bits() const { return bits_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Where the filling thread writes, up to size().
  [[nodiscard]] std::uint8_t* room() { return bytes_.get(); }
  [[nodiscard]] const std::uint8_t* bytes() const { return bytes_.get(); }

  // The first bytes are ready to play; never fewer than before.
  void made(std::size_t bytes);
  // Nothing more comes: the sound ends after the bytes made so far.
  void finish();
  // Waits until bytes are ready, or all there will be, for at most
  // timeout; whether they are.
  bool wait_ready(std::size_t bytes, std::chrono::milliseconds timeout);
  [[nodiscard]] std::size_t ready() const { return ready_.load(std::memory_order_acquire); }
  [[nodiscard]] bool finished() const { return finished_.load(std::memory_order_acquire); }

  // When the sound thread first handed one of these samples to the output,
  // in nanoseconds of the steady clock; 0 until then.
  [[nodiscard]] std::int64_t first_out_ns() const { return first_out_ns_.load(std::memory_order_acquire); }
  void note_first_out(std::int64_t ns) {
    std::int64_t none = 0;
    first_out_ns_.compare_exchange_strong(none, ns, std::memory_order_acq_rel);
  }

 private:
  int rate_;
  int channels_;
  int bits_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;  // not cleared first: it is filled from the front
  std::atomic<std::size_t> ready_{0};
  std::atomic<bool> finished_{false};
  std::atomic<std::int64_t> first_out_ns_{0};
  std::mutex mutex_;
  std::condition_variable grown_;
};

// A gain in steps of 1/65536: kUnityGain leaves samples as they are.
inline constexpr std::uint32_t kUnityGain = 65536;

class MediaControl {
 public:
  explicit MediaControl(const OutputVolume& volume);
  ~MediaControl();  // closes whatever is still open
  MediaControl(const MediaControl&) = delete;
  MediaControl& operator=(const MediaControl&) = delete;

  // A command text. notify is kept only by a "play ... notify" that
  // starts.
  std::uint32_t send(std::string_view command, Notification notify = {});

  // Opens the .WAV file at path, taken as it stands, on the waveaudio
  // device, known as alias (in any case) from then on. The device is
  // opened 16-bit stereo at the file's rate whatever its samples: more
  // than two channels are mixed down to the two sides
  // (recording/samples.h), and a sample of more than 16 bits or a float
  // one reaches the device within 1 of its own value at the level.
  std::uint32_t open(std::string_view path, std::string_view alias);
  // Plays alias from from_ms milliseconds in, replacing a playback that
  // runs; notify, when given, hears of the end.
  std::uint32_t play(std::string_view alias, std::uint64_t from_ms = 0, Notification notify = {});
  // Opens samples, known as alias from then on, to play with every sample
  // first multiplied by gain (then clipped), before the volume levels.
  std::uint32_t open_samples(std::shared_ptr<GrowingSamples> samples, std::string_view alias,
                             std::uint32_t gain = kUnityGain);
  // Stops alias at once and forgets its file.
  std::uint32_t close(std::string_view alias);

  [[nodiscard]] bool is_open(std::string_view alias) const;
  // How far alias has played, in frames handed to the output, and of how
  // many; none where alias is not open.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> played_frames(
      std::string_view alias) const;
  // Where alias stands, in milliseconds of its sound handed to the output
  // (from its start, so a play from further in counts from there); none
  // where alias is not open. Until the device takes the first samples it
  // stands where the play began, however long that takes.
  [[nodiscard]] std::optional<std::int64_t> played_ms(std::string_view alias) const;

 private:
  struct Sound;

  // The texts after the verb, read into the typed commands.
  std::uint32_t open_text(std::string_view arguments);
  std::uint32_t play_text(std::string_view arguments, Notification notify);
  std::uint32_t close_text(std::string_view arguments);

  const OutputVolume& volume_;
  std::map<std::string, std::unique_ptr<Sound>> sounds_;  // by lower-case alias
};

}  // namespace sbx::audio
