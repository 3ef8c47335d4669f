// The menu bar MAIN_MENU: its popups and items with their commands and the
// states the menu starts in.
#pragma once

#include <QtGlobal>
#include <array>
#include <span>

#include "ui/commands.h"

namespace sbx::resources {

// The rows below repeat this name as a literal, since the tool that collects texts reads the
// context from the source. Both spellings must stay equal.
inline constexpr const char* kMainMenuName = "MAIN_MENU";

// One item of a popup; a null text is a separator. The texts are
// translated in the context of the menu's name.
struct MenuItemRow {
  // An & stands before the letter that serves as the access key, as x in "E&xit".
  const char* text;
  int command;
  bool grayed;
};

struct MenuPopupRow {
  const char* text;
  bool grayed;
  bool help;  // set at the right end of the menu bar
  // A view only: the rows must outlive it, as the constexpr arrays below do.
  std::span<const MenuItemRow> items;
};

// Its command 0 is a filler; test text for null before using either.
inline constexpr MenuItemRow kSeparator{nullptr, 0, false};

inline constexpr std::array kFileItems{
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&New library..."), ui::command::kNewLibrary, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Open library..."), ui::command::kOpenLibrary, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Close library..."), ui::command::kCloseLibrary, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Print library..."), ui::command::kPrintLibrary, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "E&xit"), ui::command::kExit, false},
};

// These flags are separate from the popup's own, which is grayed as well in kMainMenu. Edit,
// Delete, Sample and Diagnostics therefore need enabling themselves, beyond the popup. "Find
// record" carries the command kRecordList.
inline constexpr std::array kRecordItems{
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Add record..."), ui::command::kAddRecord, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Edit record..."), ui::command::kEditRecord, true},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Delete record..."), ui::command::kDeleteRecord, true},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "E&xtract record..."), ui::command::kExtractRecord, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "Sample &record..."), ui::command::kSampleRecord, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Pack records..."), ui::command::kPackRecords, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Recall records..."), ui::command::kRecallRecords, false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Set search criteria..."), ui::command::kSetSearchCriteria,
                false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "Diagnostics..."), ui::command::kDiagnostics, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Find record..."), ui::command::kRecordList, false},
};

inline constexpr std::array kHelpItems{
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Help..."), ui::command::kHelp, false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&About..."), ui::command::kAbout, false},
};

// Popups in menu bar order. An array of items above becomes part of the menu only through a row
// here.
inline constexpr std::array kMainMenu{
    MenuPopupRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&File"), false, false, kFileItems},
    MenuPopupRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Record"), true, false, kRecordItems},
    MenuPopupRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Help"), false, true, kHelpItems},
};

}  // namespace sbx::resources
