// The media control layer: plays .WAV files through SDL's default output
// device. Three typed commands, open, play and close, do the work; the
// command texts the program sends are read into them:
//   "open <path> type waveaudio alias <name>"
//   "play <name> [from <milliseconds>] [notify]"
//   "close <name>"
// Each command returns 0 on success or one of the MediaError numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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
  // Stops alias at once and forgets its file.
  std::uint32_t close(std::string_view alias);

  [[nodiscard]] bool is_open(std::string_view alias) const;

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
