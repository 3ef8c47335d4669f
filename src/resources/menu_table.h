// The menu bar MAIN_MENU: its popups and items with their commands and the
// states the menu starts in.
#pragma once

#include <array>
#include <span>

namespace sbx::resources {

inline constexpr const char* kMainMenuName = "MAIN_MENU";

// One item of a popup; a null text is a separator.
struct MenuItemRow {
  const char* text;
  int command;
  bool grayed;
};

struct MenuPopupRow {
  const char* text;
  bool grayed;
  bool help;  // set at the right end of the menu bar
  std::span<const MenuItemRow> items;
};

inline constexpr MenuItemRow kSeparator{nullptr, 0, false};

inline constexpr std::array kFileItems{
    MenuItemRow{"&New library...", 1110, false},
    MenuItemRow{"&Open library...", 1120, false},
    MenuItemRow{"&Close library...", 1130, true},
    kSeparator,
    MenuItemRow{"&Print library...", 1, true},
    kSeparator,
    MenuItemRow{"E&xit", 1140, false},
};

inline constexpr std::array kRecordItems{
    MenuItemRow{"&Add record...", 1210, false},
    MenuItemRow{"&Edit record...", 1250, true},
    MenuItemRow{"&Delete record...", 1220, true},
    MenuItemRow{"E&xtract record...", 1290, false},
    MenuItemRow{"Sample &record...", 65535, true},
    kSeparator,
    MenuItemRow{"&Pack records...", 1270, false},
    MenuItemRow{"&Recall records...", 1280, false},
    kSeparator,
    MenuItemRow{"&Set search criteria...", 1260, false},
    kSeparator,
    MenuItemRow{"Diagnostics...", 1261, true},
};

inline constexpr std::array kHelpItems{
    MenuItemRow{"&Help...", 1311, false},
    kSeparator,
    MenuItemRow{"&About...", 1310, false},
};

inline constexpr std::array kMainMenu{
    MenuPopupRow{"&File", false, false, kFileItems},
    MenuPopupRow{"&Record", true, false, kRecordItems},
    MenuPopupRow{"&Help", false, true, kHelpItems},
};

}  // namespace sbx::resources
