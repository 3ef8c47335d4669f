#include "ui/volume.h"

#include <QScrollBar>

namespace sbx::ui {

namespace {
constexpr std::uint16_t kTop = 0;
constexpr std::uint16_t kBottom = 100;
constexpr std::uint16_t kLine = 4;
constexpr std::uint16_t kPage = 16;
}  // namespace

std::uint16_t volume_level(std::uint16_t position) {
  const auto low = static_cast<std::uint8_t>(position);
  const float share = static_cast<float>(100 - low) / 100.0f;
  // Positions past the bottom (only their low 8 bits count) give silence.
  if (share <= 0.0f) return 0;
  return static_cast<std::uint16_t>(share * 65535.0f);
}

std::uint32_t volume_levels(std::uint16_t left_position, std::uint16_t right_position) {
  return static_cast<std::uint32_t>(volume_level(left_position)) |
         (static_cast<std::uint32_t>(volume_level(right_position)) << 16);
}

std::uint16_t scrolled_position(int code, std::uint16_t position, std::uint16_t thumb) {
  switch (code) {
    case kScrollLineUp:
      return position <= kLine ? kTop : static_cast<std::uint16_t>(position - kLine);
    case kScrollLineDown:
      return position >= kBottom - kLine ? kBottom : static_cast<std::uint16_t>(position + kLine);
    case kScrollPageUp:
      return position <= kPage ? kTop : static_cast<std::uint16_t>(position - kPage);
    case kScrollPageDown:
      return position >= kBottom - kPage ? kBottom : static_cast<std::uint16_t>(position + kPage);
    case kScrollThumbTrack:
      return thumb;
    default:
      return position;
  }
}

void VolumeControl::set_volume(std::uint16_t left_position, std::uint16_t right_position) {
  applied_levels_ = volume_levels(left_position, right_position);
  if (output_) output_(applied_levels_);
}

void VolumeControl::attach(QScrollBar* left, QScrollBar* right) {
  left_bar_ = left;
  right_bar_ = right;
}

void VolumeControl::scroll(int code, std::uint16_t thumb, const QScrollBar* bar) {
  if (left_bar_ == nullptr || right_bar_ == nullptr) return;
  QScrollBar* meant = bar == left_bar_ ? left_bar_ : right_bar_;
  QScrollBar* partner = meant == left_bar_ ? right_bar_ : left_bar_;
  const std::uint16_t position = scrolled_position(code, static_cast<std::uint16_t>(meant->value()), thumb);
  meant->setValue(position);
  meant->setSliderPosition(position);
  if (locked_) partner->setValue(position);
  left_position_ = static_cast<std::uint16_t>(left_bar_->value());
  right_position_ = static_cast<std::uint16_t>(right_bar_->value());
  set_volume(left_position_, right_position_);
}

bool VolumeControl::toggle_lock() {
  if (locked_) {
    locked_ = false;
  } else {
    locked_ = true;
    if (right_position_ < left_position_) {
      right_position_ = left_position_;
    } else {
      left_position_ = right_position_;
    }
    set_volume(left_position_, right_position_);
  }
  return locked_;
}

}  // namespace sbx::ui
