// The output volume: a left and a right level, 0 (silence) to 65535 (full),
// that scale every sample played from the moment they are set.
#pragma once

#include <atomic>
#include <cstdint>

namespace sbx::audio {

inline constexpr std::uint16_t kFullLevel = 65535;
// Both bars start a quarter of the way down: (100 - 25) * 65535 / 100.
inline constexpr std::uint16_t kStartLevel = 49151;

// The two levels in one word: left in the low 16 bits, right in the high 16.
constexpr std::uint32_t pack_levels(std::uint16_t left, std::uint16_t right) {
  return static_cast<std::uint32_t>(left) | (static_cast<std::uint32_t>(right) << 16);
}
constexpr std::uint16_t left_level(std::uint32_t levels) {
  return static_cast<std::uint16_t>(levels & 0xFFFFu);
}
constexpr std::uint16_t right_level(std::uint32_t levels) { return static_cast<std::uint16_t>(levels >> 16); }

// One 16-bit sample at a level; level 65535 leaves it as it is.
constexpr std::int16_t scale_sample(std::int16_t sample, std::uint16_t level) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(sample) * level / kFullLevel);
}

// Read by the sound thread while the program sets it, hence atomic.
class OutputVolume {
 public:
  void set(std::uint32_t levels) { levels_.store(levels, std::memory_order_relaxed); }
  void set(std::uint16_t left, std::uint16_t right) { set(pack_levels(left, right)); }
  [[nodiscard]] std::uint32_t levels() const { return levels_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint16_t left() const { return left_level(levels()); }
  [[nodiscard]] std::uint16_t right() const { return right_level(levels()); }

 private:
  std::atomic<std::uint32_t> levels_{pack_levels(kStartLevel, kStartLevel)};
};

}  // namespace sbx::audio
