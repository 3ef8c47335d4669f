// The menu bar MAIN_MENU: its popups and items with their commands and the
// states the menu starts in.
#pragma once

#include <array>
#include <span>

#include "ui/commands.h"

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
    MenuItemRow{"&New library...", ui::command::kNewLibrary, false},
    MenuItemRow{"&Open library...", ui::command::kOpenLibrary, false},
    MenuItemRow{"&Close library...", ui::command::kCloseLibrary, true},
    kSeparator,
    MenuItemRow{"&Print library...", ui::command::kPrintLibrary, true},
    kSeparator,
    MenuItemRow{"E&xit", ui::command::kExit, false},
};

inline constexpr std::array kRecordItems{
    MenuItemRow{"&Add record...", ui::command::kAddRecord, false},
    MenuItemRow{"&Edit record...", ui::command::kEditRecord, true},
    MenuItemRow{"&Delete record...", ui::command::kDeleteRecord, true},
    MenuItemRow{"E&xtract record...", ui::command::kExtractRecord, false},
    MenuItemRow{"Sample &record...", ui::command::kSampleRecord, true},
    kSeparator,
    MenuItemRow{"&Pack records...", ui::command::kPackRecords, false},
    MenuItemRow{"&Recall records...", ui::command::kRecallRecords, false},
    kSeparator,
    MenuItemRow{"&Set search criteria...", ui::command::kSetSearchCriteria, false},
    kSeparator,
    MenuItemRow{"Diagnostics...", ui::command::kDiagnostics, true},
};

inline constexpr std::array kHelpItems{
    MenuItemRow{"&Help...", ui::command::kHelp, false},
    kSeparator,
    MenuItemRow{"&About...", ui::command::kAbout, false},
};

inline constexpr std::array kMainMenu{
    MenuPopupRow{"&File", false, false, kFileItems},
    MenuPopupRow{"&Record", true, false, kRecordItems},
    MenuPopupRow{"&Help", false, true, kHelpItems},
};

}  // namespace sbx::resources
