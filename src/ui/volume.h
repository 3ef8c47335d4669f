// The left and right playback volume, set with the two bars of the panel
// and optionally locked together.
#pragma once

#include <cstdint>
#include <functional>

class QScrollBar;

namespace sbx::ui {

// Scroll codes of a bar message.
inline constexpr int kScrollLineUp = 0;
inline constexpr int kScrollLineDown = 1;
inline constexpr int kScrollPageUp = 2;
inline constexpr int kScrollPageDown = 3;
inline constexpr int kScrollThumbPosition = 4;
inline constexpr int kScrollThumbTrack = 5;
inline constexpr int kScrollTop = 6;
inline constexpr int kScrollBottom = 7;
inline constexpr int kScrollEnd = 8;

// The output level of a bar position: 65535 at the top (0), 0 at the bottom.
std::uint16_t volume_level(std::uint16_t position);
// Both levels in one value: left in the low 16 bits, right in the high.
std::uint32_t volume_levels(std::uint16_t left_position, std::uint16_t right_position);
// Where a bar at position goes for code (thumb: the dragged thumb's place).
std::uint16_t scrolled_position(int code, std::uint16_t position, std::uint16_t thumb);

// Takes the two levels to the sound output.
using VolumeOutput = std::function<void(std::uint32_t levels)>;

class VolumeControl {
 public:
  explicit VolumeControl(VolumeOutput output = {}) : output_(std::move(output)) {}

  // Applies the levels of the two positions; the bars are not touched.
  void set_volume(std::uint16_t left_position, std::uint16_t right_position);
  // The bars of the panel, once they exist.
  void attach(QScrollBar* left, QScrollBar* right);

  // A bar message: code for bar (anything but the left bar means the right).
  void scroll(int code, std::uint16_t thumb, const QScrollBar* bar);
  // The click on "Lock"; returns the new lock state for the box's mark.
  bool toggle_lock();

  [[nodiscard]] std::uint16_t left_position() const { return left_position_; }
  [[nodiscard]] std::uint16_t right_position() const { return right_position_; }
  [[nodiscard]] bool locked() const { return locked_; }
  // The levels last applied.
  [[nodiscard]] std::uint32_t applied_levels() const { return applied_levels_; }

 private:
  VolumeOutput output_;
  QScrollBar* left_bar_ = nullptr;
  QScrollBar* right_bar_ = nullptr;
  std::uint16_t left_position_ = 25;
  std::uint16_t right_position_ = 25;
  bool locked_ = false;
  std::uint32_t applied_levels_ = 0;
};

}  // namespace sbx::ui
