/*
 * Turns bar positions into output levels and keeps the bars, the stored positions and the sound
 * output in step. A move arrives in bar_moved, which reads both bars back and passes their
 * positions to set_volume, the one place that calls the output. Toggling the lock changes stored
 * positions and levels but moves no bar, so align_bars has to follow it.
 */
#include "ui/volume.h"

#include <QScrollBar>
#include <QSignalBlocker>

namespace sbx::ui {

std::uint16_t volume_level(std::uint16_t position) {
  const auto low = static_cast<std::uint8_t>(position);
  const float share = static_cast<float>(volume_bar::kBottom - low) / static_cast<float>(volume_bar::kBottom);
  // Positions past the bottom (only their low 8 bits count) give silence.
  if (share <= 0.0f) return 0;
  // The cast cuts the fraction: position 25 gives 0.75 * 65535 = 49151.25, so 49151.
  return static_cast<std::uint16_t>(share * 65535.0f);
}

std::uint32_t volume_levels(std::uint16_t left_position, std::uint16_t right_position) {
  return static_cast<std::uint32_t>(volume_level(left_position)) |
         (static_cast<std::uint32_t>(volume_level(right_position)) << 16);
}

void VolumeControl::set_volume(std::uint16_t left_position, std::uint16_t right_position) {
  applied_levels_ = volume_levels(left_position, right_position);
  if (output_) output_(applied_levels_);
}

void VolumeControl::attach(QScrollBar* left, QScrollBar* right) {
  left_bar_ = left;
  right_bar_ = right;
  for (QScrollBar* bar : {left, right}) {
    QObject::connect(bar, &QAbstractSlider::valueChanged, bar, [this, bar] { bar_moved(bar); });
    // Top and Bottom are no moves of a volume bar: it stays where it is.
    QObject::connect(bar, &QAbstractSlider::actionTriggered, bar, [bar](int action) {
      if (action == QAbstractSlider::SliderToMinimum || action == QAbstractSlider::SliderToMaximum) {
        // Qt emits actionTriggered before the value takes over the slider position, so putting the
        // position back cancels the jump.
        bar->setSliderPosition(bar->value());
      }
    });
  }
}

void VolumeControl::bar_moved(QScrollBar* bar) {
  if (locked_) {
    QScrollBar* partner = bar == left_bar_ ? right_bar_ : left_bar_;
    // Unblocked, the partner's valueChanged would re-enter this method and apply the volume a
    // second time.
    const QSignalBlocker quiet(partner);
    partner->setValue(bar->value());
  }
  left_position_ = static_cast<std::uint16_t>(left_bar_->value());
  right_position_ = static_cast<std::uint16_t>(right_bar_->value());
  set_volume(left_position_, right_position_);
}

bool VolumeControl::toggle_lock() {
  if (locked_) {
    locked_ = false;
  } else {
    locked_ = true;
    // The larger position is the quieter one: 25 and 60 both become 60, so locking never makes a
    // side louder.
    if (right_position_ < left_position_) {
      right_position_ = left_position_;
    } else {
      left_position_ = right_position_;
    }
    set_volume(left_position_, right_position_);
  }
  return locked_;
}

void VolumeControl::align_bars() {
  if (left_bar_ == nullptr || right_bar_ == nullptr) return;
  {
    const QSignalBlocker quiet(right_bar_);
    right_bar_->setValue(left_position_);
  }
  bar_moved(right_bar_);
}

}  // namespace sbx::ui
