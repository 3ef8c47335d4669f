/*
 * Makes tones, works out the frames that playing them should give, and reads back what SDL's disk
 * driver wrote, for the two to be compared. Samples from tone_samples go both into wave_file, to
 * be played, and into tone_frames, whose result at_levels scales to the volume in use. DiskAudio
 * passes its settings through the environment, so it must exist before SDL starts its audio. Ends
 * hands notifications from the sound thread to the test under one mutex.
 */
#include "support/sound.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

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
      // Frame 1 of the second channel has magnitude 4000 + (97 + 5000) = 9097 and so becomes
      // -9097.
      const int value = (f % 2 == 0) ? magnitude : -magnitude;
      if (tone.bits == 8) {
        // The division drops the fraction: 4000 gives 128 + 15 = 143 and -4000 gives 113, so 128,
        // which is silence, never comes out.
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
    // Byte 143 becomes 15 * 256 = 3840 and not the 4000 it was made from, so the frames have to be
    // worked out from the stored samples.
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

Frame at_levels(Frame frame, std::uint32_t levels) {
  return {audio::scale_sample(frame.left, audio::left_level(levels)),
          audio::scale_sample(frame.right, audio::right_level(levels))};
}

std::vector<Frame> played_frames(const std::string& path) {
  // A file that cannot be opened reads as empty and gives no frames.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Frame> frames;
  // Up to three bytes of an unfinished frame at the end are left out.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    auto at = [&](std::size_t k) {
      return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[k]) |
                                       (static_cast<std::uint8_t>(bytes[k + 1]) << 8));
    };
    frames.push_back({at(i), at(i + 2)});
  }
  // Only frames with both sides at zero are skipped, and only at the front; silence after the
  // first sounding frame stays.
  std::size_t start = 0;
  while (start < frames.size() && frames[start] == Frame{}) ++start;
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(start));
  return frames;
}

DiskAudio::DiskAudio(int delay_ms) {
  // The final 1 replaces a value already set, so the newest DiskAudio decides where the output
  // goes.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", output().c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", std::to_string(delay_ms).c_str(), 1);
}

audio::Notification Ends::callback() {
  // The callback holds a pointer to this object, which must outlive any playback that may still
  // call it.
  return [this](audio::PlaybackEnd end) {
    const std::lock_guard lock(mutex_);
    ends_.push_back(end);
    changed_.notify_all();
  };
}

bool Ends::wait_for(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The count is tested before the first wait too, so ends that came earlier are not missed. After
  // 20 seconds with too few the result is false.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ends_.size() >= count; });
}

std::vector<audio::PlaybackEnd> Ends::seen() {
  const std::lock_guard lock(mutex_);
  return ends_;
}

}  // namespace sbx::testing
