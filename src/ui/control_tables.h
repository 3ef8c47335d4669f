// The main window's panel as data: one row per control with its text,
// place, size, id and colours. The panel is built from these rows.
#pragma once

#include <QtGlobal>
#include <array>
#include <cstdint>

#include "ui/commands.h"

namespace sbx::ui {

// Braces fill the channels by position, red first: {15, 247, 253} is a little red with strong
// green and blue.
struct Rgb {
  std::uint8_t red, green, blue;
};

inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kLabelColour{15, 247, 253};
inline constexpr Rgb kValueColour{0, 255, 0};

// Brushes behind the controls, by kind.
inline constexpr Rgb kBackgroundBrush{0, 0, 0};
inline constexpr Rgb kLabelBrush{0, 0, 0};
inline constexpr Rgb kValueBrush{0, 0, 0};
inline constexpr Rgb kScrollBarBrush{255, 0, 0};
inline constexpr Rgb kButtonBrush{0, 0, 0};

// Shared by the labels, the check box and both scroll bars, so it says "no id" and cannot be used
// to find one control. Being negative, it collides with no command number and no display id.
inline constexpr std::int16_t kLabelId = -1;

// Rows are brace-initialised by position, so the field order here is part of each table below.
// Swapping two of the numbers, say width and height, still compiles and only shows on the screen.
// The braces do refuse an id that does not fit 16 signed bits: command::kSampleRecord, 65535,
// could not stand in a row.
struct ControlEntry {
  // The untranslated source text. QT_TRANSLATE_NOOP only marks a literal for the translation tools
  // and yields it unchanged, so a translation has to be looked up at run time under the same
  // context, "Panel". The row keeps just the pointer, which string literals keep valid for the
  // whole run.
  const char* text;
  std::int16_t x, y, width, height;
  // Push buttons: the command posted when clicked; value fields: the
  // display id; everything else kLabelId.
  std::int16_t id;
  Rgb text_colour;
  Rgb back_colour;
};

// Child ids of the first control of each table.
inline constexpr int kFirstButtonChild = 1000;
// The bases lie 1000 apart, so numbers counted up from each stay distinct as long as no table
// grows beyond 1000 rows.
inline constexpr int kFirstCheckBoxChild = 2000;
inline constexpr int kFirstScrollBarChild = 3000;
inline constexpr int kFirstStaticChild = 4000;

// The array's size is deduced from its rows. The buttons are 25 high and start 30 apart, which
// leaves a gap of 5: the first ends at 35 and the second starts at 40.
inline constexpr std::array kPushButtons{
    ControlEntry{QT_TRANSLATE_NOOP("Panel", "&Next"), 455, 10, 75, 25, command::kNext, kWhite, kBlack},
    ControlEntry{QT_TRANSLATE_NOOP("Panel", "&Previous"), 455, 40, 75, 25, command::kPrevious, kWhite,
                 kBlack},
    ControlEntry{QT_TRANSLATE_NOOP("Panel", "&Listen"), 455, 70, 75, 25, command::kListen, kWhite, kBlack},
};

inline constexpr std::array kCheckBoxes{
    ControlEntry{QT_TRANSLATE_NOOP("Panel", "Lock"), 530, 135, 60, 20, kLabelId, kRed, kBlack},
};

// The left volume bar, then the right one; their texts are not shown.
inline constexpr std::array kScrollBars{
    ControlEntry{"&L", 540, 10, 20, 100, kLabelId, kBlue, kBlack},
    ControlEntry{"&R", 565, 10, 20, 100, kLabelId, kBlue, kBlack},
};

// Display ids of the value fields.
namespace display {
// These ids are a numbering of their own and overlap others: 1000 is also kFirstButtonChild, and
// 1110 is both kLength and command::kNewLibrary. An id means something only together with the kind
// of control it belongs to. The four criteria fields are filled by run_search_criteria on OK.
inline constexpr std::int16_t kCriteriaChannels = 1000;
inline constexpr std::int16_t kCriteriaBits = 1001;
inline constexpr std::int16_t kCriteriaRate = 1002;
inline constexpr std::int16_t kCriteriaKeyWords = 1003;
inline constexpr std::int16_t kTitle = 1100;
inline constexpr std::int16_t kMatches = 1101;
inline constexpr std::int16_t kDescription = 1102;
inline constexpr std::int16_t kKeyWords = 1103;
inline constexpr std::int16_t kFileName = 1104;
inline constexpr std::int16_t kSize = 1105;
inline constexpr std::int16_t kCompressed = 1106;
inline constexpr std::int16_t kChannels = 1107;
inline constexpr std::int16_t kBits = 1108;
inline constexpr std::int16_t kRate = 1109;
inline constexpr std::int16_t kLength = 1110;
inline constexpr std::int16_t kRecordCount = 1111;
}  // namespace display

namespace detail {
constexpr ControlEntry label(const char* text, std::int16_t x, std::int16_t y, std::int16_t width,
                             std::int16_t height) {
  // Takes no id parameter, so a row made here cannot be addressed as a value field.
  return {text, x, y, width, height, kLabelId, kLabelColour, kBlack};
}
// A value field starts empty; the refresh and the criteria dialog write it.
constexpr ControlEntry value(std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height,
                             std::int16_t id) {
  // The id is the handle by which Panel::set_value_text is told which field to write, so two rows
  // must not share one.
  return {"", x, y, width, height, id, kValueColour, kBlack};
}
}  // namespace detail

// Labels and value fields mostly alternate, the field to the right of its label. The criteria key
// words break the pattern: their field lies below the label, at 250 + 20 = 270, and is 60 high.
// Some label texts occur twice, such as "Channels:", once for the record and once for the
// criteria, so a text does not identify a row. The final "L" and "R" share the x of the two scroll
// bars and sit 5 below their lower end at 10 + 100 = 110.
inline constexpr std::array kStatics{
    detail::label(QT_TRANSLATE_NOOP("Panel", "Library:"), 10, 10, 130, 20),
    detail::value(135, 10, 140, 20, display::kTitle),
    detail::value(280, 10, 125, 20, display::kRecordCount),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Matches:"), 10, 50, 130, 20),
    detail::value(135, 50, 260, 20, display::kMatches),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Description:"), 10, 70, 130, 20),
    detail::value(135, 70, 315, 20, display::kDescription),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Key words:"), 10, 90, 130, 20),
    detail::value(135, 90, 315, 20, display::kKeyWords),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Wave file:"), 10, 130, 130, 20),
    detail::value(135, 130, 260, 20, display::kFileName),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Wave file size:"), 10, 150, 130, 20),
    detail::value(135, 150, 260, 20, display::kSize),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Compressed:"), 10, 170, 130, 20),
    detail::value(135, 170, 260, 20, display::kCompressed),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Channels:"), 10, 210, 130, 20),
    detail::value(135, 210, 260, 20, display::kChannels),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Bits per sample:"), 10, 230, 130, 20),
    detail::value(135, 230, 260, 20, display::kBits),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Sample rate:"), 10, 250, 130, 20),
    detail::value(135, 250, 260, 20, display::kRate),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Length:"), 10, 270, 130, 20),
    detail::value(135, 270, 260, 20, display::kLength),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Record search criteria:"), 400, 170, 200, 20),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Channels:"), 400, 190, 110, 20),
    detail::value(515, 190, 75, 20, display::kCriteriaChannels),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Bits per sample:"), 400, 210, 110, 20),
    detail::value(515, 210, 75, 20, display::kCriteriaBits),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Sample rate:"), 400, 230, 110, 20),
    detail::value(515, 230, 75, 20, display::kCriteriaRate),
    detail::label(QT_TRANSLATE_NOOP("Panel", "Key words:"), 400, 250, 100, 20),
    detail::value(400, 270, 190, 60, display::kCriteriaKeyWords),
    detail::label(QT_TRANSLATE_NOOP("Panel", "L"), 540, 115, 20, 20),
    detail::label(QT_TRANSLATE_NOOP("Panel", "R"), 565, 115, 20, 20),
};

// 18 labels and 16 value fields, one field for each display id. A row lost or added by accident
// stops the build; a deliberate change has to update the number. Swapped rows or wrong coordinates
// pass unnoticed.
static_assert(kStatics.size() == 34);

}  // namespace sbx::ui
