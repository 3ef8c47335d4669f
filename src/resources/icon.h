// SONATEK_ICON, the program's icon, drawn at any size.
#pragma once

#include <QImage>

namespace sbx::resources {

inline constexpr const char* kIconName = "SONATEK_ICON";

// A library box on a dark tile with the bars of a sound wave rising out of
// it, in the panel's colours.
QImage draw_sonatek_icon(int size);

}  // namespace sbx::resources
