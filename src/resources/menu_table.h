// The menu bar MAIN_MENU: its popups and items with their commands and the
// states the menu starts in.
#pragma once

#include <QtGlobal>
#include <array>
#include <span>

#include "resources/commands.h"

namespace sbx::resources {

// The same name stands as a literal in each QT_TRANSLATE_NOOP below, because Qt's tools read the
// context from the source text. If one changes, the others must too, or the menu's texts are no
// longer found.
inline constexpr const char* kMainMenuName = "MAIN_MENU";

// One item of a popup; a null text is a separator. The texts are
// translated in the context of the menu's name.
struct MenuItemRow {
  // An '&' marks the letter behind it as the item's access key and is part of the translation's
  // key as well.
  const char* text;
  int command;
  // The state at the start; what happens to it later is not kept in this constant table.
  bool grayed;
};

struct MenuPopupRow {
  const char* text;
  bool grayed;
  bool help;  // set at the right end of the menu bar
  // Refers to one of the arrays below without owning it; they are static, so the view stays valid.
  std::span<const MenuItemRow> items;
};

// Its command 0 is none of the numbers in commands.h, so it cannot be taken for a real item.
inline constexpr MenuItemRow kSeparator{nullptr, 0, false};

// The rows stand in menu order, and the array counts them itself, so adding one needs no other
// change here. "Catalo&g" uses its g because C is already the letter of Close.
inline constexpr std::array kFileItems{
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&New library..."), command::kNewLibrary, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Open library..."), command::kOpenLibrary, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Close library..."), command::kCloseLibrary, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Find in all libraries..."), command::kFindInAllLibraries,
                false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "Catalo&g folders..."), command::kCatalogFolders, false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Print library..."), command::kPrintLibrary, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "E&xit"), command::kExit, false},
};

// These states are separate from that of the popup, which starts grayed as a whole: Add is marked
// as enabled here though its popup is not.
inline constexpr std::array kRecordItems{
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Add record..."), command::kAddRecord, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Edit record..."), command::kEditRecord, true},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Delete record..."), command::kDeleteRecord, true},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "E&xtract record..."), command::kExtractRecord, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "Sample &record..."), command::kSampleRecord, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Pack records..."), command::kPackRecords, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Recall records..."), command::kRecallRecords, false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Set search criteria..."), command::kSetSearchCriteria,
                false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "Diagnostics..."), command::kDiagnostics, true},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Find record..."), command::kRecordList, false},
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "De&tails..."), command::kRecordDetails, true},
};

inline constexpr std::array kHelpItems{
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Help..."), command::kHelp, false},
    kSeparator,
    MenuItemRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&About..."), command::kAbout, false},
};

// The popups in the order of the menu bar. The item arrays have to be defined above, as the spans
// are formed from them at compile time.
inline constexpr std::array kMainMenu{
    MenuPopupRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&File"), false, false, kFileItems},
    MenuPopupRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Record"), true, false, kRecordItems},
    MenuPopupRow{QT_TRANSLATE_NOOP("MAIN_MENU", "&Help"), false, true, kHelpItems},
};

}  // namespace sbx::resources
