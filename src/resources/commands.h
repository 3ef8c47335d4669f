// The command numbers of the menu, the panel and the main window, and the
// keys that post them: data, as the menu itself is, so that the menu table
// here and the window above both take them from one place.
#pragma once

#include <array>

namespace sbx::command {

inline constexpr int kNewLibrary = 1110;
inline constexpr int kOpenLibrary = 1120;
inline constexpr int kCloseLibrary = 1130;
inline constexpr int kExit = 1140;
// The search over every library in the watched folders, and those folders.
inline constexpr int kFindInAllLibraries = 1150;
inline constexpr int kCatalogFolders = 1160;
inline constexpr int kAddRecord = 1210;
inline constexpr int kDeleteRecord = 1220;
// The list of the records to pick from.
inline constexpr int kRecordList = 1230;
// Everything known of the current record, from its own chunks.
inline constexpr int kRecordDetails = 1240;
inline constexpr int kEditRecord = 1250;
inline constexpr int kSetSearchCriteria = 1260;
inline constexpr int kPackRecords = 1270;
inline constexpr int kRecallRecords = 1280;
inline constexpr int kExtractRecord = 1290;
inline constexpr int kAbout = 1310;
inline constexpr int kHelp = 1311;
inline constexpr int kNext = 1400;
inline constexpr int kPrevious = 1410;
inline constexpr int kListen = 1420;
inline constexpr int kRefresh = 5000;
// Files that came from outside the menus (dropped on the window, named on
// the command line, handed over by a later copy), posted to wait for
// their flow.
inline constexpr int kFilesFromOutside = 5010;
// A record chosen in the catalog window, posted to wait for its library's
// open.
inline constexpr int kCatalogRecord = 5020;

// Menu items that stay grayed and do nothing.
inline constexpr int kPrintLibrary = 1;
inline constexpr int kSampleRecord = 65535;
inline constexpr int kDiagnostics = 1261;

// A letter typed on the main window, in either case, posts its command,
// whether or not the command's button is enabled.
struct Key {
  char letter;  // the capital
  int command;
};
inline constexpr std::array kKeys{Key{'L', kListen}, Key{'N', kNext}, Key{'P', kPrevious},
                                  Key{'F', kRecordList}};

}  // namespace sbx::command
