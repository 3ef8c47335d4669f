// The dialog templates RECORD_EDIT, SCOPE_IT, STATUS_BOX, HELP, ABOUT and
// RECORD_DETAILS.
// Positions and sizes are in dialog units; the dialog's own position is
// relative to the main window's client area.
#pragma once

#include <span>

namespace sbx::resources {

enum class ControlKind { static_left, static_center, edit, push_button, auto_radio, icon };

// Window styles of the controls, as far as the program relies on them.
enum ControlStyle : unsigned {
  kNoStyle = 0,
  kGroup = 1U << 0,    // starts a group of radio buttons
  kTabStop = 1U << 1,  // reached with Tab
  kBorder = 1U << 2,
  kAutoHScroll = 1U << 3,
  kUpperCase = 1U << 4,  // letters typed become capitals
  kDisabled = 1U << 5,
};

inline constexpr int kNoId = -1;

struct DialogControl {
  ControlKind kind;
  int id;
  int x, y, width, height;
  const char* text;
  unsigned style;
};

// The caption and the control texts are translated in the context of the
// template's name.
struct DialogTemplate {
  const char* name;
  const char* caption;  // null: a dialog frame without a caption
  int x, y, width, height;
  std::span<const DialogControl> controls;
};

extern const DialogTemplate kRecordEdit;
extern const DialogTemplate kScopeIt;
extern const DialogTemplate kStatusBox;
extern const DialogTemplate kHelp;
extern const DialogTemplate kAbout;
extern const DialogTemplate kRecordDetails;

// Control ids used by the dialog procedures.
namespace dialog_id {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;

inline constexpr int kEditDescription = 1102;
inline constexpr int kEditKeyWords = 1103;
inline constexpr int kEditFileName = 1104;
inline constexpr int kFromFile = 1105;

inline constexpr int kMono = 1510;
inline constexpr int kStereo = 1520;
inline constexpr int kBits16 = 1530;
inline constexpr int kBits8 = 1540;
inline constexpr int kRate11025 = 1550;
inline constexpr int kRate22050 = 1560;
inline constexpr int kRate44100 = 1570;
inline constexpr int kAnyChannels = 1600;
inline constexpr int kAnyBits = 1610;
inline constexpr int kAnyRate = 1620;
inline constexpr int kCriteriaKeyWords = 1630;

// The page of RECORD_DETAILS, made by the program, not by the template.
inline constexpr int kDetailsText = 6100;

inline constexpr int kStatusTitle = 6000;
inline constexpr int kStatusProgress = 6010;
}  // namespace dialog_id

}  // namespace sbx::resources
