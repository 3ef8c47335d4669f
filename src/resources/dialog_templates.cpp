/*
 * Describes the program's dialogs as constant tables, with no code that runs. An array of controls
 * gives kind, id, place, text and style row by row, and a template further down adds the name,
 * caption, place and size and refers to its array through a span. The arrays therefore have to be
 * static and stand before their templates. QT_TRANSLATE_NOOP leaves a text as it is and merely
 * marks it for Qt's translation tools; the lookup happens later, under the template's name, so the
 * context in the macro has to be that same name.
 */
#include "resources/dialog_templates.h"

#include <QtGlobal>
#include <array>

namespace sbx::resources {

namespace {

using K = ControlKind;
// The style of the fields the user types into: the two texts of RECORD_EDIT and the key words of
// SCOPE_IT. Sharing it means that record texts and search words are both typed as capitals;
// changing it for one dialog changes the other.
constexpr unsigned kTypedEdit = kBorder | kTabStop | kAutoHScroll | kUpperCase;

// The ids are plain numbers here and named constants in dialog_id (1102 is kEditDescription, 1105
// is kFromFile), so a change has to be made in both places. The rows do not follow the layout from
// top to bottom: the wave file's label and field come late in the list but stand highest, at y 11.
// That field, 1104, is disabled and has no tab stop, so it shows a name and takes no typing.
constexpr std::array kRecordEditControls{
    DialogControl{K::static_left, kNoId, 8, 30, 41, 8, QT_TRANSLATE_NOOP("RECORD_EDIT", "Description:"),
                  kNoStyle},
    DialogControl{K::static_left, kNoId, 8, 50, 38, 8, QT_TRANSLATE_NOOP("RECORD_EDIT", "Key words:"),
                  kNoStyle},
    DialogControl{K::edit, 1102, 52, 30, 116, 12, "", kTypedEdit},
    DialogControl{K::edit, 1103, 52, 50, 116, 12, "", kTypedEdit},
    DialogControl{K::push_button, 1, 47, 72, 29, 14, QT_TRANSLATE_NOOP("RECORD_EDIT", "OK"), kTabStop},
    DialogControl{K::push_button, 2, 99, 72, 29, 14, QT_TRANSLATE_NOOP("RECORD_EDIT", "Cancel"), kTabStop},
    DialogControl{K::static_left, kNoId, 8, 11, 38, 8, QT_TRANSLATE_NOOP("RECORD_EDIT", "Wave file:"),
                  kNoStyle},
    DialogControl{K::edit, 1104, 52, 11, 116, 12, "", kDisabled},
    // Shown where the record has a file of its own to take the texts from.
    DialogControl{K::push_button, 1105, 131, 72, 38, 14, QT_TRANSLATE_NOOP("RECORD_EDIT", "From file"),
                  kTabStop},
};

// The order of the rows carries meaning. A label with kGroup opens a group, and the radio buttons
// behind it belong to that group until the next kGroup: channels, bits per sample, sample rate.
// The kGroup on the last label, "Key words", closes the sample rate group. A new radio button must
// go between its own group's label and the next one, or it would join the wrong choice. Each group
// has its "Don't care" button (1600, 1610, 1620), and the ids do not follow the order on screen:
// Stereo, 1520, stands above Mono, 1510.
constexpr std::array kScopeItControls{
    DialogControl{K::edit, 1630, 43, 64, 158, 12, "", kTypedEdit},
    DialogControl{K::push_button, 1, 59, 86, 33, 14, QT_TRANSLATE_NOOP("SCOPE_IT", "OK"), kTabStop},
    DialogControl{K::push_button, 2, 115, 86, 33, 14, QT_TRANSLATE_NOOP("SCOPE_IT", "Cancel"), kTabStop},
    DialogControl{K::static_left, kNoId, 11, 5, 37, 8, QT_TRANSLATE_NOOP("SCOPE_IT", "Channels:"), kGroup},
    DialogControl{K::auto_radio, 1520, 11, 15, 38, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "Stereo"), kTabStop},
    DialogControl{K::auto_radio, 1510, 11, 28, 35, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "Mono"), kTabStop},
    DialogControl{K::auto_radio, 1600, 11, 41, 47, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "Don't care"), kTabStop},
    DialogControl{K::static_left, kNoId, 69, 5, 54, 8, QT_TRANSLATE_NOOP("SCOPE_IT", "Bits per sample:"),
                  kGroup},
    DialogControl{K::auto_radio, 1530, 69, 15, 35, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "16 bits"), kTabStop},
    DialogControl{K::auto_radio, 1540, 69, 28, 28, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "8 bits"), kTabStop},
    DialogControl{K::auto_radio, 1610, 69, 41, 47, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "Don't care"), kTabStop},
    DialogControl{K::static_left, kNoId, 144, 5, 57, 8, QT_TRANSLATE_NOOP("SCOPE_IT", "Sample rate:"),
                  kGroup},
    DialogControl{K::auto_radio, 1570, 144, 13, 47, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "44.100 kHz"),
                  kTabStop},
    DialogControl{K::auto_radio, 1560, 144, 23, 47, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "22.050 kHz"),
                  kTabStop},
    DialogControl{K::auto_radio, 1550, 144, 33, 47, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "11.025 kHz"),
                  kTabStop},
    DialogControl{K::auto_radio, 1620, 144, 43, 47, 12, QT_TRANSLATE_NOOP("SCOPE_IT", "Don't care"),
                  kTabStop},
    DialogControl{K::static_left, kNoId, 7, 64, 34, 8, QT_TRANSLATE_NOOP("SCOPE_IT", "Key words"), kGroup},
};

// Two centred lines and no button, so nothing in the template lets the user close it. The ids are
// kStatusTitle and kStatusProgress of dialog_id, and neither text is marked for translation.
constexpr std::array kStatusBoxControls{
    DialogControl{K::static_center, 6000, 3, 7, 98, 8, "Test", kNoStyle},
    DialogControl{K::static_center, 6010, 15, 19, 74, 11, "", kNoStyle},
};

// The labels have no id, as nothing needs to address them; the button's 1 is kOk. Lines are placed
// by hand, the File options 8 units apart from y 40 to 72, so a line put in between means moving
// those below it, the button and perhaps the height of the template. The text itself is the key of
// its translation, with literals split over several lines joined first: rewording one here loses
// its translation until the translation files follow.
constexpr std::array kHelpControls{
    DialogControl{K::push_button, 1, 139, 158, 24, 14, QT_TRANSLATE_NOOP("HELP", "OK"), kTabStop},
    DialogControl{K::static_left, kNoId, 5, 3, 283, 18,
                  QT_TRANSLATE_NOOP("HELP",
                                    "The Sonabox Library allows .WAV files to be compressed and stored in a "
                                    "common library file."),
                  kNoStyle},
    DialogControl{K::static_left, kNoId, 5, 20, 239, 12,
                  QT_TRANSLATE_NOOP("HELP", "The following is a brief description of each menu option:"),
                  kNoStyle},
    DialogControl{K::static_left, kNoId, 5, 30, 72, 8, QT_TRANSLATE_NOOP("HELP", "File Menu Options:"),
                  kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 40, 245, 8,
                  QT_TRANSLATE_NOOP("HELP", "New - create a new Sonabox library."), kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 48, 238, 8,
                  QT_TRANSLATE_NOOP("HELP", "Open - open an existing Sonabox library."), kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 56, 231, 8,
                  QT_TRANSLATE_NOOP("HELP", "Close - close currently opened Sonabox library."), kNoStyle},
    DialogControl{
        K::static_left, kNoId, 11, 64, 244, 8,
        QT_TRANSLATE_NOOP("HELP", "Print - print the contents of the Sonabox library (not available)."),
        kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 72, 204, 8,
                  QT_TRANSLATE_NOOP("HELP", "Exit - exit the Sonabox Library."), kNoStyle},
    DialogControl{K::static_left, kNoId, 5, 83, 120, 8, QT_TRANSLATE_NOOP("HELP", "Record Menu Options:"),
                  kNoStyle},
    DialogControl{
        K::static_left, kNoId, 11, 94, 286, 8,
        QT_TRANSLATE_NOOP(
            "HELP", "Add, Edit, and Delete - these options allow record manipulation within the library."),
        kNoStyle},
    DialogControl{
        K::static_left, kNoId, 11, 102, 277, 8,
        QT_TRANSLATE_NOOP("HELP", "Extract - extract a wave record from the library to a .WAV file."),
        kNoStyle},
    DialogControl{
        K::static_left, kNoId, 11, 110, 283, 8,
        QT_TRANSLATE_NOOP("HELP", "Sample - add a new record to the library by sampling (not available)."),
        kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 118, 294, 8,
                  QT_TRANSLATE_NOOP(
                      "HELP", "Pack - removes all records from the library that are marked for deletion."),
                  kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 126, 278, 8,
                  QT_TRANSLATE_NOOP("HELP", "Restore - restores records that are marked for deletion."),
                  kNoStyle},
    DialogControl{K::static_left, kNoId, 11, 134, 278, 8,
                  QT_TRANSLATE_NOOP("HELP", "Set - set record search criteria."), kNoStyle},
    DialogControl{
        K::static_left, kNoId, 5, 145, 292, 8,
        QT_TRANSLATE_NOOP(
            "HELP", "Main button and scroll controls allow record browsing, playback, and volume control."),
        kNoStyle},
};

// The text of an icon row is the name of a picture, the same as kIconName, and not something to
// read, so it is left unmarked for translation. The two icons mirror each other in the dialog's
// width of 187: one starts 20 units from the left, the other ends at 151 + 16 = 167, 20 units from
// the right.
constexpr std::array kAboutControls{
    DialogControl{K::static_left, kNoId, 28, 10, 130, 8,
                  QT_TRANSLATE_NOOP("ABOUT", "THE SONABOX LIBRARY, VERSION 1.1"), kNoStyle},
    DialogControl{K::icon, kNoId, 20, 37, 16, 16, "SONATEK_ICON", kNoStyle},
    DialogControl{K::icon, kNoId, 151, 37, 16, 16, "SONATEK_ICON", kNoStyle},
    DialogControl{K::push_button, 1, 81, 150, 24, 14, QT_TRANSLATE_NOOP("ABOUT", "Ok"), kTabStop},
};

}  // namespace

// The numbers are x, y, width and height, as in the templates below. The controls reach to x 131 +
// 38 = 169 and y 72 + 14 = 86, inside 175 by 94.
const DialogTemplate kRecordEdit{
    "RECORD_EDIT",      QT_TRANSLATE_NOOP("RECORD_EDIT", "Edit Record Information"), 32, 27, 175, 94,
    kRecordEditControls};
const DialogTemplate kScopeIt{
    "SCOPE_IT", QT_TRANSLATE_NOOP("SCOPE_IT", "Record Search Criteria"), 39, 48, 207, 105, kScopeItControls};
// A null caption means a frame without a title, so code that translates captions has to test for
// it first.
const DialogTemplate kStatusBox{"STATUS_BOX", nullptr, 88, 58, 104, 35, kStatusBoxControls};
// Record > Details: a page of text, filled in by the program, above its
// one button.
constexpr std::array kRecordDetailsControls{
    DialogControl{K::push_button, 1, 118, 184, 40, 14, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Close"),
                  kTabStop},
};

// The table holds the button alone; the page of text, kDetailsText, is added by the program and
// has to end above the button's top at y 184. The button is centred: 118 + 40 / 2 = 138, half of
// 276.
const DialogTemplate kRecordDetails{
    "RECORD_DETAILS",      QT_TRANSLATE_NOOP("RECORD_DETAILS", "Record Details"), 10, 5, 276, 202,
    kRecordDetailsControls};
const DialogTemplate kHelp{"HELP",       QT_TRANSLATE_NOOP("HELP", "Sonabox Help"), 24, 23, 303, 178,
                           kHelpControls};
const DialogTemplate kAbout{
    "ABOUT", QT_TRANSLATE_NOOP("ABOUT", "About The Sonabox Library"), 53, 40, 187, 174, kAboutControls};

}  // namespace sbx::resources
