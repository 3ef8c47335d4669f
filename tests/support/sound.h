// Fixtures for the sound tests: .WAV files written on the spot, SDL's disk
// driver pointed at a scratch file, and the samples it wrote read back.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/media_control.h"
#include "support/temp_dir.h"
#include "support/wave.h"

namespace sbx::testing {

struct Tone {
  int channels = 1;
  int bits = 16;
  int rate = 11025;
  std::size_t frames = 3000;
};

// A sound whose every sample is far from silence, so that each level gives a
// different value; the first frame is loud on both channels.
std::vector<std::uint8_t> tone_samples(const Tone& tone);
// The canonical 44-byte header followed by samples.
std::vector<std::uint8_t> wave_file(const Tone& tone, const std::vector<std::uint8_t>& samples);

// One stereo frame as the output device receives it.
struct Frame {
  std::int16_t left = 0;
  std::int16_t right = 0;
  bool operator==(const Frame&) const = default;
};

// The samples of a tone as 16-bit stereo frames at full level.
std::vector<Frame> tone_frames(const Tone& tone, const std::vector<std::uint8_t>& samples);
Frame at_levels(Frame frame, std::uint32_t levels);

// A recording of any layout the output plays, built chunk by chunk, with
// what each of its frames is on the 16-bit scale: the samples are made
// from values between -1 and 1 (and a few beyond, for float), written in
// the layout's own encoding.
struct SoundLayout {
  std::string name;
  std::uint16_t tag = 1;  // 1 integer PCM, 3 float
  bool extensible = false;
  int channels = 1;
  int bits = 16;  // the container's
  std::uint32_t mask = 0;
  int rate = 11025;
  std::size_t frames = 2000;
  // Each channel's share of the left and right side before the shares are
  // evened out to a sum of 1; empty for mono and stereo, played as they
  // stand.
  std::vector<std::array<double, 2>> gains;
};

struct LayoutSound {
  std::vector<std::uint8_t> file;
  // Each frame's left and right side on the 16-bit scale, unrounded,
  // clipped to -32768..32767, at full level.
  std::vector<std::array<double, 2>> sides;
};
LayoutSound layout_sound(const SoundLayout& layout);

// The frames SDL's disk driver wrote to path, with the silence it wrote
// before playback started taken off the front.
std::vector<Frame> played_frames(const std::string& path);

// A scratch folder that the disk driver writes into; SDL is told to use it.
class DiskAudio {
 public:
  explicit DiskAudio(int delay_ms = 1);

  [[nodiscard]] const std::string& dir() const { return dir_.path(); }
  [[nodiscard]] std::string output() const { return dir_.file("out.raw"); }
  [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

// Collects the end-of-playback notifications that the sound thread posts.
class Ends {
 public:
  audio::Notification callback();
  // Waits (at most a generous guard time) until count ends have come.
  bool wait_for(std::size_t count);
  [[nodiscard]] std::vector<audio::PlaybackEnd> seen();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<audio::PlaybackEnd> ends_;
};

}  // namespace sbx::testing
