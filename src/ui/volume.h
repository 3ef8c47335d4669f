// The left and right playback volume, set with the two bars of the panel
// and optionally locked together.
#pragma once

#include <cstdint>
#include <functional>

class QScrollBar;

namespace sbx::ui {

// Positions of a volume bar: the top is the loudest setting, the bottom
// silence.
namespace volume_bar {
inline constexpr int kTop = 0;
inline constexpr int kBottom = 100;
inline constexpr int kStart = 25;     // both bars, at every start
inline constexpr int kLineStep = 4;   // an arrow
inline constexpr int kPageStep = 16;  // a click on the track
}  // namespace volume_bar

// The output level of a bar position: 65535 at the top, 0 at the bottom.
std::uint16_t volume_level(std::uint16_t position);
// Both levels in one value: left in the low 16 bits, right in the high.
std::uint32_t volume_levels(std::uint16_t left_position, std::uint16_t right_position);

// Takes the two levels to the sound output.
using VolumeOutput = std::function<void(std::uint32_t levels)>;

class VolumeControl {
 public:
  explicit VolumeControl(VolumeOutput output = {}) : output_(std::move(output)) {}

  // Applies the levels of the two positions; the bars are not touched.
  void set_volume(std::uint16_t left_position, std::uint16_t right_position);
  // The bars of the panel, once they exist. From then on a bar that moves
  // applies the volume, and while locked takes the other bar along.
  void attach(QScrollBar* left, QScrollBar* right);

  // The click on "Lock": locking first gives both positions the larger of
  // the two and applies them. Returns the new lock state for the box's mark.
  bool toggle_lock();
  // After the lock toggle: the right bar, and the left one too while locked,
  // go to the left position, and the volume is applied again.
  void align_bars();

  [[nodiscard]] std::uint16_t left_position() const { return left_position_; }
  [[nodiscard]] std::uint16_t right_position() const { return right_position_; }
  [[nodiscard]] bool locked() const { return locked_; }
  // The levels last applied.
  [[nodiscard]] std::uint32_t applied_levels() const { return applied_levels_; }

 private:
  // bar has moved: its partner follows while locked, then both positions
  // are read back and applied.
  void bar_moved(QScrollBar* bar);

  VolumeOutput output_;
  QScrollBar* left_bar_ = nullptr;
  QScrollBar* right_bar_ = nullptr;
  std::uint16_t left_position_ = volume_bar::kStart;
  std::uint16_t right_position_ = volume_bar::kStart;
  bool locked_ = false;
  std::uint32_t applied_levels_ = 0;
};

}  // namespace sbx::ui
