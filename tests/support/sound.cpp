/*
 * Makes recordings whose samples follow from formulas, works out the frames or levels to expect
 * from them, and reads back what was played. tone_samples, wave_file and tone_frames serve plain
 * 8- and 16-bit tones. layout_sound covers more sample formats and channel counts, and builds the
 * file and its expected levels in the same pass. DiskAudio points SDL's disk driver at a file,
 * whose raw frames played_frames can load, while Ends collects end notifications under a mutex for
 * a waiting test.
 */
#include "support/sound.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/chunks.h"

namespace sbx::testing {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::vector<std::uint8_t> tone_samples(const Tone& tone) {
  std::vector<std::uint8_t> out;
  for (std::size_t f = 0; f < tone.frames; ++f) {
    for (int c = 0; c < tone.channels; ++c) {
      // A sawtooth between 4000 and 28000, negative on odd frames, shifted per
      // channel: never near silence.
      const int magnitude = 4000 + static_cast<int>((f * 97 + static_cast<std::size_t>(c) * 5000) % 24000);
      // On channel 0, frame 0 gives 4000 and frame 1 gives -4097. The magnitude stays at or below
      // 27999, so it fits 16 bits with either sign.
      const int value = (f % 2 == 0) ? magnitude : -magnitude;
      if (tone.bits == 8) {
        // The division drops the fraction towards zero: 4000 becomes 15 and is stored as 143,
        // -4097 becomes -16 and is stored as 112.
        out.push_back(static_cast<std::uint8_t>(128 + value / 256));
      } else {
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> wave_file(const Tone& tone, const std::vector<std::uint8_t>& samples) {
  return make_wave({.channels = static_cast<std::int16_t>(tone.channels),
                    .bits = static_cast<std::int16_t>(tone.bits),
                    .rate = tone.rate,
                    .samples = samples,
                    .trailing = {}});
}

std::vector<Frame> tone_frames(const Tone& tone, const std::vector<std::uint8_t>& samples) {
  auto sample = [&](std::size_t index) -> std::int16_t {
    // Works from the stored byte, not from the formula, so the loss at 8 bits is part of what is
    // expected: 143 gives 3840, not 4000.
    if (tone.bits == 8) return static_cast<std::int16_t>((samples[index] - 128) * 256);
    return static_cast<std::int16_t>(samples[2 * index] | (samples[2 * index + 1] << 8));
  };
  std::vector<Frame> frames;
  for (std::size_t f = 0; f < tone.frames; ++f) {
    const std::size_t first = f * static_cast<std::size_t>(tone.channels);
    // A mono sample goes to both sides.
    frames.push_back({sample(first), sample(tone.channels == 2 ? first + 1 : first)});
  }
  return frames;
}

namespace {

// The value of channel c in frame f: a slow wave per channel, with full
// scale both ways at the start; float layouts also go beyond full scale.
double layout_value(const SoundLayout& layout, std::size_t f, int c) {
  if (f == 0) return c % 2 == 0 ? 1.0 : -1.0;
  if (f == 1) return c % 2 == 0 ? -1.0 : 1.0;
  if (layout.tag == 3 && f == 2) return c % 2 == 0 ? 1.75 : -2.5;
  // Pitch and phase both depend on c, so channels that were swapped or mixed wrongly give
  // different levels.
  return 0.9 * std::sin(static_cast<double>(f) * (0.013 + 0.007 * c) + c);
}

// Appends one sample in the layout's format and sets level to what it stands for on the 16-bit
// scale. For integer formats level comes from the rounded number that was stored, so the expected
// value carries the same rounding as the file.
void put_sample(std::vector<std::uint8_t>& out, const SoundLayout& layout, double value, double& level) {
  const auto put = [&out](std::uint64_t raw, int bytes) {
    // Lowest byte first. A negative sample arrives as a 64-bit two's complement number, whose low
    // bytes are the right ones at any width: -1 in 24 bits is FF FF FF.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  };
  if (layout.tag == 3) {
    if (layout.bits == 32) {
      const auto narrow = static_cast<float>(value);
      std::uint32_t raw = 0;
      std::memcpy(&raw, &narrow, sizeof raw);
      put(raw, 4);
      level = static_cast<double>(narrow) * 32768.0;
    } else {
      std::uint64_t raw = 0;
      std::memcpy(&raw, &value, sizeof raw);
      put(raw, 8);
      level = value * 32768.0;
    }
    return;
  }
  // Integer samples cannot go beyond full scale. The float branch has returned by now, so 1.75 is
  // stored as it is, with a level of 57344.
  const double clipped = std::clamp(value, -1.0, 1.0);
  switch (layout.bits) {
    case 8: {
      // Full scale up is 127, stored as 255 with level 32512; full scale down is stored as 1 with
      // level -32512.
      const auto s = static_cast<std::int64_t>(std::lround(clipped * 127.0));
      put(static_cast<std::uint64_t>(s + 128), 1);
      level = static_cast<double>(s) * 256.0;
      return;
    }
    case 16: {
      const auto s = static_cast<std::int64_t>(std::lround(clipped * 32767.0));
      put(static_cast<std::uint64_t>(s), 2);
      level = static_cast<double>(s);
      return;
    }
    case 24: {
      const auto s = static_cast<std::int64_t>(std::lround(clipped * 8388607.0));
      put(static_cast<std::uint64_t>(s), 3);
      level = static_cast<double>(s) / 256.0;
      return;
    }
    default: {
      const auto s = static_cast<std::int64_t>(std::llround(clipped * 2147483647.0));
      put(static_cast<std::uint64_t>(s), 4);
      level = static_cast<double>(s) / 65536.0;
      return;
    }
  }
}

}  // namespace

LayoutSound layout_sound(const SoundLayout& layout) {
  // Each side's shares, evened out.
  std::vector<std::array<double, 2>> gains = layout.gains;
  std::array<double, 2> sums{};
  for (const auto& gain : gains) {
    sums[0] += gain[0];
    sums[1] += gain[1];
  }
  for (auto& gain : gains) {
    // Left shares of 1, 0.5 and 0.5 become 0.5, 0.25 and 0.25, so channels that are all at full
    // scale mix to full scale and no more. When gains are given, neither side may add up to 0.
    gain[0] /= sums[0];
    gain[1] /= sums[1];
  }
  LayoutSound sound;
  std::vector<std::uint8_t> samples;
  for (std::size_t f = 0; f < layout.frames; ++f) {
    std::array<double, 2> sides{};
    for (int c = 0; c < layout.channels; ++c) {
      double level = 0;
      put_sample(samples, layout, layout_value(layout, f, c), level);
      if (layout.channels <= 2) {
        // Channel 0 fills both sides, which is all that mono needs; in stereo channel 1 then
        // replaces the right one. Only layouts with more channels use gains, one entry for each
        // channel.
        if (c == 0) sides = {level, level};
        if (c == 1) sides[1] = level;
      } else {
        sides[0] += level * gains[static_cast<std::size_t>(c)][0];
        sides[1] += level * gains[static_cast<std::size_t>(c)][1];
      }
    }
    // Clamped after the mix, not per channel, so float samples beyond full scale enter the sum
    // whole. A level of 57344 ends as 32767.
    for (double& side : sides) side = std::clamp(side, -32768.0, 32767.0);
    sound.sides.push_back(sides);
  }
  const auto channels = static_cast<std::uint16_t>(layout.channels);
  const auto rate = static_cast<std::uint32_t>(layout.rate);
  const auto bits = static_cast<std::uint16_t>(layout.bits);
  const Bytes format = layout.extensible ? fmt_extensible(channels, rate, bits, bits, layout.mask, layout.tag)
                                         : fmt_plain(layout.tag, channels, rate, bits);
  sound.file = riff_file({chunk("fmt ", format), chunk("data", samples)});
  return sound;
}

Frame at_levels(Frame frame, std::uint32_t levels) {
  return {audio::scale_sample(frame.left, audio::left_level(levels)),
          audio::scale_sample(frame.right, audio::right_level(levels))};
}

std::vector<Frame> played_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Frame> frames;
  // A rest of fewer than 4 bytes at the end is no whole stereo frame and is left out.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    auto at = [&](std::size_t k) {
      return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[k]) |
                                       (static_cast<std::uint8_t>(bytes[k + 1]) << 8));
    };
    frames.push_back({at(i), at(i + 2)});
  }
  std::size_t start = 0;
  while (start < frames.size() && frames[start] == Frame{}) ++start;
  // Drops the silence ahead of the recording, so the result can be compared from its first frame.
  // A recording that itself begins with zero frames loses those too; tone_samples never makes one.
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(start));
  return frames;
}

DiskAudio::DiskAudio(int delay_ms) {
  // SDL reads these when it sets up audio, so this object has to be made before that. The last
  // argument replaces values already in the environment.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", output().c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", std::to_string(delay_ms).c_str(), 1);
}

audio::Notification Ends::callback() {
  // The callback holds a bare pointer to this object, which must outlive whatever may still call
  // it.
  return [this](audio::PlaybackEnd end) {
    const std::lock_guard lock(mutex_);
    ends_.push_back(end);
    changed_.notify_all();
  };
}

bool Ends::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so ends that came earlier count. After 20 seconds
  // without enough of them the result is false.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ends_.size() >= count; });
}

std::vector<audio::PlaybackEnd> Ends::seen() {
  const std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller can read it while further ends arrive.
  return ends_;
}

}  // namespace sbx::testing
