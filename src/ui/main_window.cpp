#include "ui/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "catalog/loudness_rows.h"
#include "codec/codec.h"
#include "formats/decode.h"
#include "recording/proposals.h"
#include "recording/record_reading.h"
#include "resources/menu_table.h"
#include "store/headers.h"
#include "store/record_text.h"
#include "store/text.h"
#include "transfer/batch.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"
#include "ui/catalog_folders_dialog.h"
#include "ui/catalog_window.h"
#include "ui/commands.h"
#include "ui/dialogs.h"
#include "ui/platform.h"
#include "ui/preview.h"
#include "ui/record_details.h"
#include "ui/record_list.h"
#include "ui/waveform.h"

namespace sbx::ui {

namespace {

// Index into menus_, which build_menu fills in the order of resources::kMainMenu. Moving the
// popups in that table means changing this number too, or set_library_menu_state greys the wrong
// one.
constexpr int kRecordMenu = 1;

// Sets the popups that follow the menu bar's separator at its right end.
class MenuBarStyle : public QProxyStyle {
 public:
  // QMenuBar asks for this hint during layout; with any answer but a nonzero one, the popups after
  // the separator stay at the left with the rest. Other hints go on to the base style.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == QStyle::SH_DrawMenuBarSeparator) return 1;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

// Each Latin-1 byte becomes one character, so no byte sequence can fail to decode. The length
// comes from the view, which needs no terminating null.
QString latin1_text(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// File names and library titles go through name_to_utf8, unlike descriptions and key words, which
// the panel shows as Latin-1.
QString name_text(std::string_view name) { return QString::fromStdString(name_to_utf8(name)); }

}  // namespace

MainWindow::MainWindow(Engine& engine, VolumeOutput volume_output)
    : engine_(engine),
      formats_(engine),
      volume_(std::move(volume_output)),
      commands_([this](int command) { return run_flow(command); }),
      catalog_notes_(std::make_unique<CatalogNotes>()) {
  setWindowTitle(tr("The Sonabox Library"));
  setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
  volume_.set_volume(volume_.left_position(), volume_.right_position());
  engine_.criteria.channels_text = "all";
  engine_.criteria.bits_text = "all";
  engine_.criteria.rate_text = "all";

  build_menu();
  menu_item(command::kFindInAllLibraries)->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
  build_panel_actions();
  build_key_actions();
  client_ = new QWidget(this);
  client_->setObjectName(QStringLiteral("client"));
  QPalette black = client_->palette();
  black.setColor(QPalette::Window,
                 QColor(kBackgroundBrush.red, kBackgroundBrush.green, kBackgroundBrush.blue));
  client_->setPalette(black);
  client_->setAutoFillBackground(true);
  setCentralWidget(client_);
  panel_ = std::make_unique<Panel>(*client_);
  panel_->set_value_text(display::kCriteriaChannels, QString::fromStdString(engine_.criteria.channels_text));
  panel_->set_value_text(display::kCriteriaBits, QString::fromStdString(engine_.criteria.bits_text));
  panel_->set_value_text(display::kCriteriaRate, QString::fromStdString(engine_.criteria.rate_text));
  panel_->set_value_text(display::kCriteriaKeyWords, latin1_text(engine_.criteria.key_words_text()));
  volume_.attach(panel_->left_bar(), panel_->right_bar());
  waveform_ = new WaveformStrip(*client_);
  waveform_->on_drag([this]() -> QMimeData* {
    if (!engine_.library.has_current()) return nullptr;
    stop_preview();
    return drag_data({engine_.library.current.offset()});
  });
  waveform_->on_click([this](double share) {
    if (engine_.library.has_current()) preview_record(engine_.library.current.offset(), share);
  });
  connect_panel();

  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  setFixedSize(kWindowWidth, kWindowHeight);
  move(0, 0);
}

struct MainWindow::LoudnessJob {
  std::atomic<bool> stop{false};
  std::thread thread;
};

MainWindow::~MainWindow() {
  stop_measuring();
  drag_folder_.reset();  // the files dragged out go with the program
  preview_.reset();
  if (engine_.library.is_open()) sbx::close_library(engine_);
  catalog_notes_->wait();
  delete catalog_window_;
  catalog_window_ = nullptr;
}

void MainWindow::set_sound_output(audio::MediaControl& media) {
  preview_ = std::make_unique<Preview>(media);
  preview_->on_position([this](double share) { waveform_->set_playing_position(share); });
}

void MainWindow::build_menu() {
  QMenuBar* bar = menuBar();
  auto* style = new MenuBarStyle;
  // QWidget::setStyle does not take ownership, so the menu bar is made the parent and deletes the
  // style with itself.
  style->setParent(bar);
  bar->setStyle(style);
  // Keeps the bar inside the window on platforms that would move it to a system-wide menu, where
  // the style set above has no effect.
  bar->setNativeMenuBar(false);
  // menus_ holds three entries and is indexed here without a bounds check, so the table may not
  // grow past three popups unless the array grows with it.
  for (std::size_t position = 0; position < resources::kMainMenu.size(); ++position) {
    const resources::MenuPopupRow& popup = resources::kMainMenu[position];
    if (popup.help) bar->addSeparator();
    QMenu* menu = bar->addMenu(QCoreApplication::translate(resources::kMainMenuName, popup.text));
    menu->menuAction()->setEnabled(!popup.grayed);
    for (const resources::MenuItemRow& item : popup.items) {
      // A row without text stands for a separator and has no command to connect.
      if (item.text == nullptr) {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(QCoreApplication::translate(resources::kMainMenuName, item.text));
      action->setEnabled(!item.grayed);
      const int number = item.command;
      connect(action, &QAction::triggered, this, [this, number] { run_command(number); });
      // emplace keeps the first entry for a number. Should two items share a command, both run it,
      // but menu_item returns, and so enables or disables, the first one alone.
      menu_items_.emplace(number, action);
    }
    menus_[position] = menu;
  }
}

// One action per push button, posting its command; the refresh enables and
// disables it, and the button follows.
void MainWindow::build_panel_actions() {
  for (const ControlEntry& row : kPushButtons) {
    auto* action = new QAction(panel_text(row), this);
    // Off until a refresh finds something for the button to act on.
    action->setEnabled(false);
    const int number = row.id;
    connect(action, &QAction::triggered, this, [this, number] { post_command(number); });
    panel_actions_.emplace(number, action);
  }
}

// The keys post their commands whatever the buttons' state: Next, Previous
// and Listen test their own conditions. A letter counts typed alone, with
// Shift or with Meta, never with Ctrl or Alt (Alt and the letter is the
// button's own mnemonic).
void MainWindow::build_key_actions() {
  for (const command::Key& key : command::kKeys) {
    auto* action = new QAction(this);
    const auto letter = static_cast<Qt::Key>(key.letter);  // a letter's key is its capital
    // A shortcut matches its modifiers exactly, so each permitted combination needs a sequence of
    // its own.
    action->setShortcuts({QKeySequence(letter), QKeySequence(Qt::SHIFT | letter),
                          QKeySequence(Qt::META | letter), QKeySequence(Qt::SHIFT | Qt::META | letter)});
    const int number = key.command;
    connect(action, &QAction::triggered, this, [this, number] { post_command(number); });
    // A shortcut works only while its action belongs to a widget; these actions sit in no menu, so
    // the window itself takes them.
    addAction(action);
  }
}

// Ties each button to its action in both directions: the action's enabled state drives the button,
// and a click triggers the action, which posts the command. Code that wants to grey a button
// changes the action, as enable_button does.
void MainWindow::connect_panel() {
  for (const ControlEntry& row : kPushButtons) {
    QPushButton* button = panel_->button(row.id);
    QAction* action = panel_action(row.id);
    // changed reports later changes only, so the state the action has now is copied by hand.
    button->setEnabled(action->isEnabled());
    connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    // A click leaves the focus on the window, for the keys.
    connect(button, &QPushButton::clicked, this, [this, action] {
      action->trigger();
      setFocus(Qt::OtherFocusReason);
    });
  }
  // clicked comes from the user alone. toggle_lock calls setChecked, which emits toggled, so
  // listening to that signal would call toggle_lock again from within itself.
  connect(panel_->lock_box(), &QCheckBox::clicked, this, [this] {
    toggle_lock();
    setFocus(Qt::OtherFocusReason);
  });
}

// Null for a command that no menu item carries. set_library_menu_state and refresh use the result
// unchecked, so the commands they name must stay in the menu table.
QAction* MainWindow::menu_item(int number) const {
  const auto found = menu_items_.find(number);
  return found == menu_items_.end() ? nullptr : found->second;
}

QAction* MainWindow::panel_action(int number) const {
  const auto found = panel_actions_.find(number);
  return found == panel_actions_.end() ? nullptr : found->second;
}

// A number without a push button is ignored.
void MainWindow::enable_button(int number, bool on) {
  if (QAction* action = panel_action(number)) action->setEnabled(on);
}

// Null for a position outside the array, and also for one that the menu table did not fill.
QMenu* MainWindow::menu_at(int position) const {
  return position >= 0 && position < static_cast<int>(menus_.size())
             ? menus_[static_cast<std::size_t>(position)]
             : nullptr;
}

namespace {

// One sound at a time: what plays the record or changes the library ends
// the preview first.
bool stops_the_preview(int number) {
  switch (number) {
    case command::kNewLibrary:
    case command::kOpenLibrary:
    case command::kCloseLibrary:
    case command::kExit:
    case command::kAddRecord:
    case command::kDeleteRecord:
    case command::kEditRecord:
    case command::kPackRecords:
    case command::kRecallRecords:
    case command::kListen:
    case command::kFilesFromOutside:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool MainWindow::run_flow(int number) {
  if (stops_the_preview(number)) {
    stop_preview();
    stop_measuring();
  }
  bool known = true;
  switch (number) {
    case command::kNewLibrary:
      new_library();
      break;
    case command::kOpenLibrary:
      open_library();
      break;
    case command::kCloseLibrary:
      close_library();
      break;
    case command::kExit:
      QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
      break;
    case command::kAddRecord:
      add_record();
      break;
    case command::kDeleteRecord:
      delete_record();
      break;
    case command::kEditRecord:
      edit_record();
      break;
    case command::kSetSearchCriteria:
      set_search_criteria();
      break;
    case command::kPackRecords:
      pack_records();
      break;
    case command::kRecallRecords:
      recall_records();
      break;
    case command::kExtractRecord:
      extract_record();
      break;
    case command::kAbout:
      run_about(this, client_);
      break;
    case command::kHelp:
      run_help(this, client_);
      break;
    case command::kNext:
      next_record();
      break;
    case command::kPrevious:
      previous_record();
      break;
    case command::kListen:
      if (listen_handler_) listen_handler_();
      break;
    case command::kRecordList:
      show_record_list();
      break;
    case command::kRecordDetails:
      show_record_details();
      break;
    case command::kRefresh:
      refresh();
      break;
    case command::kFilesFromOutside:
      run_outside_files();
      break;
    case command::kFindInAllLibraries:
      show_catalog_window();
      break;
    case command::kCatalogFolders:
      show_catalog_folders();
      break;
    case command::kCatalogRecord:
      open_chosen_catalog_record();
      break;
    default:
      known = false;
      break;
  }
  return known;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  stop_preview();
  if (record_list_ != nullptr) record_list_->close();
  if (catalog_window_ != nullptr) catalog_window_->close();
  if (engine_.library.is_open()) sbx::close_library(engine_);
  event->accept();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Maximising leaves the window where it is, at its one size.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized) != 0) {
    // Queued so that the state is not changed from inside the handler of its own change. The
    // second change arrives without the maximized bit, which ends the exchange.
    QMetaObject::invokeMethod(
        this, [this] { setWindowState(windowState() & ~Qt::WindowMaximized); }, Qt::QueuedConnection);
  }
}

// The box is set from what volume_ returns, not from the click, so it shows the real lock state
// even when the call does not come from the box.
void MainWindow::toggle_lock() {
  panel_->lock_box()->setChecked(volume_.toggle_lock());
  volume_.align_bars();
}

// Runs operation synchronously and returns when it is done. The sink belongs to the status box, so
// operation must not keep it for later use.
void MainWindow::run_under_status(const QString& title,
                                  const std::function<void(const ProgressSink&)>& operation) {
  std::optional<StatusBox> box(std::in_place, this, client_, title);
  std::optional<WaitCursor> hourglass(std::in_place);
  operation(box->sink());
  // The optionals exist to fix the order: the box goes first, then the hourglass, and only then
  // does the window take the focus. Left to the end of the scope, both would still be there when
  // the window is activated.
  box.reset();
  hourglass.reset();
  activateWindow();
  setFocus(Qt::OtherFocusReason);
}

// New and Open are enabled exactly when Close and the Record menu are not. The flows behind New
// and Open rely on this and do not test for an open library themselves.
void MainWindow::set_library_menu_state(bool open) {
  menus_[kRecordMenu]->menuAction()->setEnabled(open);
  menu_item(command::kNewLibrary)->setEnabled(!open);
  menu_item(command::kOpenLibrary)->setEnabled(!open);
  menu_item(command::kCloseLibrary)->setEnabled(open);
}

void MainWindow::error_box(std::string_view text) { error_box(latin1_text(text)); }

void MainWindow::error_box(const QString& text) { message_box(this, text, box_caption(), kMbIconHand); }

void MainWindow::notice_box(std::string_view text, unsigned style) {
  message_box(this, latin1_text(text), box_caption(), style);
}

void MainWindow::new_library() {
  const NameProposal proposal = propose_library_name();
  if (proposal.status.failed()) {
    error_box(proposal.status.text);
    return;
  }
  const std::optional<ChosenFile> chosen =
      run_file_chooser(this, kChooseLibrary, kOfnHideReadOnly | kOfnPathMustExist, proposal.name,
                       tr("New Sonabox Library"), kPathCapacity);
  if (!chosen) return;
  const Status created = create_library(engine_, chosen->path, chosen->title);
  if (created.failed()) {
    error_box(created.text);
    return;
  }
  note_library_changed();
  set_library_menu_state(true);
  post_refresh();
}

void MainWindow::open_library() {
  const std::optional<ChosenFile> chosen =
      run_file_chooser(this, kChooseLibrary, kOfnHideReadOnly | kOfnFileMustExist | kOfnNoReadOnlyReturn,
                       "*.SBX", tr("Open Sonabox Library"), kPathCapacity);
  if (!chosen) return;
  open_library_file(*chosen);
}

// Shared by the menu's Open and by files from outside. Expects no library to be open;
// run_outside_files closes one first. On failure the menus stay in their closed state.
void MainWindow::open_library_file(const ChosenFile& file) {
  const Status opened = sbx::open_library(engine_, file.path, file.title);
  if (opened.failed()) {
    // The program changes a library as it works with it: one it may not
    // write to is refused, saying why.
    if (opened.cause == Cause::read_only) {
      error_box(latin1_text(opened.text) +
                tr("\n\nThe library is read-only. sbxtool can list it and extract from it."));
    } else {
      error_box(opened.text);
    }
    return;
  }
  // An opening that succeeds can still carry a message; it is shown and the flow goes on.
  if (opened.has_notice()) notice_box(opened.text, kMbIconHand);
  set_library_menu_state(true);
  post_refresh();
}

void MainWindow::close_library() {
  stop_preview();
  stop_measuring();
  sbx::close_library(engine_);
  formats_.clear();
  if (record_list_ != nullptr) record_list_->close();
  for (const ControlEntry& row : kPushButtons) enable_button(row.id, false);
  set_library_menu_state(false);
  post_refresh();
}

void MainWindow::add_record() {
  const Status room = can_add_record(engine_);
  if (room.failed()) {
    error_box(room.text);
    return;
  }
  // Several files chosen go as several dropped do: the edit dialogs in
  // turn, then one import of them all.
  const std::vector<ChosenFile> chosen =
      run_waves_chooser(this, kOfnHideReadOnly | kOfnFileMustExist | kOfnNoReadOnlyReturn,
                        tr("Add New Sonabox Record"), kPathCapacity);
  if (chosen.empty()) return;
  if (chosen.size() == 1) {
    if (add_wave(chosen.front()) == Added::added) post_refresh();
    return;
  }
  std::vector<std::string> paths;
  paths.reserve(chosen.size());
  for (const ChosenFile& file : chosen) paths.push_back(file.path);
  add_dropped_waves(paths, WavesFrom::chooser);
}

namespace {

// A sound file of another kind than .WAV that cannot be added is named in
// the box: its reason may be the decoder's, about the file's own content.
QString import_failure_text(const ImportStart& import, const Status& status, const std::string& path) {
  QString text = latin1_text(status.text);
  const bool sound_file =
      (import.kind != formats::SoundKind::wave && import.kind != formats::SoundKind::unknown) ||
      status.text == formats::text::kNotASoundFile;
  if (sound_file) text += QStringLiteral("\n\n") + name_text(path);
  return text;
}

// The Add dialog of a sound file of another kind starts with its own tags.
void propose_texts(ImportStart& import) {
  if (import.kind == formats::SoundKind::wave) return;
  import.header.set_description(proposed_description(import));
  import.header.set_key_words(proposed_key_words(import));
}

}  // namespace

MainWindow::Added MainWindow::add_wave(const ChosenFile& wave) {
  ImportStart import = begin_import(engine_, wave.path, wave.title);
  if (import.status.failed()) {
    error_box(import_failure_text(import, import.status, wave.path));
    return Added::failed;
  }
  propose_texts(import);
  propose_file_texts(import);
  if (run_record_edit(this, client_, import.header) == QDialog::Rejected) {
    cancel_import(engine_, import);
    return Added::cancelled;
  }
  Status finished;
  run_under_status(tr("Adding new record."), [&](const ProgressSink& progress) {
    finished = finish_import(engine_, import, progress);
  });
  // Stopped because the program is ending: undone, and nothing to say.
  if (finished.cause == Cause::cancelled) return Added::stopped;
  if (finished.failed()) {
    error_box(import_failure_text(import, finished, wave.path));
    return Added::failed;
  }
  note_library_changed();
  return Added::added;
}

// The title and key words a file being added carries start in the edit
// dialog's fields; a file without them leaves the fields empty.
void MainWindow::propose_file_texts(ImportStart& import) {
  if (import.kind != formats::SoundKind::wave) return;
  const recording::TextProposals texts = [&import] {
    const WaitCursor hourglass;
    return recording::propose_texts(recording::read_wave_file(import.wave).recording.layout);
  }();
  if (!texts.description.empty()) import.header.set_description(texts.description);
  if (!texts.key_words.empty()) import.header.set_key_words(texts.key_words);
}

// One file dropped is added as Add record adds a chosen one. Several,
// dropped or chosen together, are asked for in turn first: a file that fails has had Add record's box and
// the next one follows, Cancel leaves a file out and asks whether to go on,
// and the record limit, a library that has closed and the program's end
// stop the asking. Then the files answered go in together, under one status
// box, all of them or, should one fail, none.
void MainWindow::add_dropped_waves(const std::vector<std::string>& paths, WavesFrom from) {
  if (paths.size() == 1) {
    const Status room = can_add_record(engine_);
    if (room.failed()) {
      error_box(room.text);
      return;
    }
    if (add_wave(chosen_file(paths.front())) == Added::added) post_refresh();
    return;
  }
  std::vector<ImportStart> imports;
  std::vector<std::string> taken;  // the path of each of imports
  for (std::size_t i = 0; i < paths.size() && engine_.library.is_open(); ++i) {
    const Status room = can_add_record(engine_);
    if (room.failed() || engine_.library.loaded_count + static_cast<int>(imports.size()) >= kMaxRecords) {
      error_box(room.failed() ? room.text : text::kOutOfRecordSpace);
      break;
    }
    const ChosenFile wave = chosen_file(paths[i]);
    ImportStart import = begin_import(engine_, wave.path, wave.title);
    if (import.status.failed()) {
      error_box(import_failure_text(import, import.status, wave.path));
      continue;
    }
    propose_texts(import);
    propose_file_texts(import);
    if (run_record_edit(this, client_, import.header) == QDialog::Rejected) {
      cancel_import(engine_, import);
      const QString go_on = from == WavesFrom::chooser ? tr("Go on with the rest of the chosen files?")
                                                       : tr("Go on with the rest of the dropped files?");
      if (i + 1 < paths.size() &&
          message_box(this, go_on, box_caption(), kMbYesNo | kMbIconQuestion) != BoxAnswer::yes) {
        break;
      }
      continue;
    }
    imports.push_back(std::move(import));
    taken.push_back(wave.path);
  }
  if (!engine_.library.is_open()) {
    for (ImportStart& import : imports) import.wave.close();
    return;
  }
  // current holds the last header asked for; the current record comes back.
  LibraryState& library = engine_.library;
  if (library.current_index >= 0) library.current = library.slot(library.current_index);
  if (imports.empty()) return;
  BatchResult finished;
  run_under_status(tr("Adding new record."), [&](const ProgressSink& progress) {
    BatchProgress lines;
    lines.line = [&](std::size_t, std::string_view line) {
      if (progress) progress(line);
    };
    finished = finish_batch_import(engine_, imports, lines);
  });
  // Stopped because the program is ending: undone, and nothing to say.
  if (finished.status.cause == Cause::cancelled) return;
  if (finished.status.cause == Cause::changed) {
    // Of several files, the one that changed is named.
    error_box(latin1_text(finished.status.text) + QStringLiteral("\n\n") + name_text(taken[finished.file]));
    return;
  }
  if (finished.status.failed()) {
    error_box(import_failure_text(imports[finished.file], finished.status, taken[finished.file]));
    return;
  }
  note_library_changed();
  post_refresh();
}

void MainWindow::open_given_library(const std::string& path) {
  (void)queue_outside_files({OutsideFiles::Kind::library, {path}});
}

// Each of outside_files_ has its command waiting: files whose command the
// queue has no room for are refused, as a click would be, rather than left
// behind for the command of the next ones to take in their place.
bool MainWindow::queue_outside_files(OutsideFiles files) {
  outside_files_.push_back(std::move(files));
  if (post_command(command::kFilesFromOutside)) return true;
  outside_files_.pop_back();
  return false;
}

void MainWindow::run_outside_files() {
  if (outside_files_.empty()) return;
  const OutsideFiles files = outside_files_.front();
  outside_files_.pop_front();
  switch (files.kind) {
    case OutsideFiles::Kind::waves:
      if (engine_.library.is_open()) add_dropped_waves(files.paths, WavesFrom::drop);
      break;
    case OutsideFiles::Kind::library: {
      if (engine_.library.is_open()) close_library();
      const std::string& path = files.paths.front();
      open_library_file(chosen_file(library_file_named(path).value_or(path)));
      break;
    }
    case OutsideFiles::Kind::none:
      break;
  }
}

namespace {

// The names sound files go by, .WAV and the other kinds an import reads:
// what a drop takes to be recordings (their content decides the rest).
bool is_sound_file_suffix(const QString& suffix) {
  static const QStringList kSuffixes = {QStringLiteral("wav"), QStringLiteral("flac"), QStringLiteral("ogg"),
                                        QStringLiteral("oga"), QStringLiteral("opus"), QStringLiteral("mp3"),
                                        QStringLiteral("aif"), QStringLiteral("aiff"), QStringLiteral("aifc"),
                                        QStringLiteral("w64"), QStringLiteral("rf64")};
  return kSuffixes.contains(suffix, Qt::CaseInsensitive);
}

}  // namespace

MainWindow::OutsideFiles MainWindow::dropped_files(const QMimeData* dropped) const {
  if (dropped == nullptr || !dropped->hasUrls()) return {};
  if (is_own_drag(dropped)) return {};
  std::vector<std::string> waves;
  std::vector<std::string> libraries;
  for (const QUrl& url : dropped->urls()) {
    if (!url.isLocalFile()) return {};
    const QFileInfo file(url.toLocalFile());
    if (!file.isFile()) return {};
    std::string path = QFile::encodeName(file.absoluteFilePath()).toStdString();
    if (is_sound_file_suffix(file.suffix())) {
      waves.push_back(std::move(path));
    } else if (file.suffix().compare(QLatin1String("sbx"), Qt::CaseInsensitive) == 0) {
      libraries.push_back(std::move(path));
    } else {
      return {};
    }
  }
  if (!waves.empty() && libraries.empty() && engine_.library.is_open()) {
    return {OutsideFiles::Kind::waves, std::move(waves)};
  }
  if (waves.empty() && libraries.size() == 1) return {OutsideFiles::Kind::library, std::move(libraries)};
  return {};
}

// A drop is always a copy, whatever the source proposes: a source that
// honours a move deletes its file once the drop is taken, long before the
// record is in (the import waits in the queue, and may yet fail or be
// cancelled). A source that does not allow a copy is refused.
namespace {

bool copy_allowed(const QDropEvent& event) { return (event.possibleActions() & Qt::CopyAction) != 0; }

void accept_as_copy(QDropEvent& event) {
  event.setDropAction(Qt::CopyAction);
  event.accept();
}

}  // namespace

bool MainWindow::is_own_drag(const QMimeData* dropped) const {
  if (drag_folder_ == nullptr || dropped == nullptr) return false;
  const QString own = QDir(drag_folder_->path()).absolutePath() + u'/';
  const QList<QUrl> urls = dropped->urls();
  return std::any_of(urls.begin(), urls.end(),
                     [&](const QUrl& url) { return url.isLocalFile() && url.toLocalFile().startsWith(own); });
}

QString MainWindow::drop_refusal(const QMimeData* dropped) const {
  if (dropped != nullptr && dropped->hasUrls() && !engine_.library.is_open()) {
    const QList<QUrl> urls = dropped->urls();
    const bool all_waves = std::all_of(urls.begin(), urls.end(), [](const QUrl& url) {
      return url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile() &&
             is_sound_file_suffix(QFileInfo(url.toLocalFile()).suffix());
    });
    if (all_waves) return tr("Open a library first");
  }
  return tr("Only .WAV files, or one .SBX library");
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Judged once as the drag comes in; the moves over the window follow it.
  drag_taken_ = copy_allowed(*event) && dropped_files(event->mimeData()).kind != OutsideFiles::Kind::none;
  // A refusal says why, across the waveform strip.
  // (The program's own records, dragged back onto it, are ignored quietly.)
  waveform_->show_notice(drag_taken_ || is_own_drag(event->mimeData()) ? QString()
                                                                       : drop_refusal(event->mimeData()));
  dragMoveEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (drag_taken_ && copy_allowed(*event)) {
    accept_as_copy(*event);
  } else {
    event->ignore();
  }
}

// The files' flow waits in the queue, so the drop itself ends at once.
void MainWindow::dropEvent(QDropEvent* event) {
  waveform_->show_notice({});
  OutsideFiles files = copy_allowed(*event) ? dropped_files(event->mimeData()) : OutsideFiles{};
  if (files.kind == OutsideFiles::Kind::none) {
    event->ignore();
    return;
  }
  if (!queue_outside_files(std::move(files))) {
    event->ignore();
    return;
  }
  accept_as_copy(*event);
}

// The dialog works on a copy of the record; only OK takes its two fields
// into current, whole, as the dialog left them, and stores them.
void MainWindow::edit_record() {
  LibraryState& library = engine_.library;
  if (!library.has_current()) return;
  RecordHeader edited = library.current;
  // From file: the record read whole, for the chunks behind its samples.
  const RecordHeader stored = library.slot(library.current_index);
  const FileTexts from_file = [this, stored] {
    const WaitCursor hourglass;
    return recording::propose_texts(
        recording::read_record_whole(engine_.codec, engine_.library.handle, stored).recording.layout);
  };
  if (run_record_edit(this, client_, edited, from_file) == QDialog::Accepted) {
    std::copy_n(edited.description_field(), layout::kDescriptionSize, library.current.description_field());
    std::copy_n(edited.key_words_field(), layout::kKeyWordsSize, library.current.key_words_field());
    if (!changed(commit_current_edit(engine_))) return;
  }
  post_refresh();
}

void MainWindow::delete_record() {
  if (!engine_.library.has_current()) return;
  // The second button, No, is the default. The && runs mark_current_deleted only after a yes; a no
  // skips the return and just refreshes.
  if (message_box(this, tr("OK to delete this record?"), box_caption(), kMbYesNo | kMbDefButton2) ==
          BoxAnswer::yes &&
      !changed(mark_current_deleted(engine_))) {
    return;
  }
  post_refresh();
}

bool MainWindow::changed(const Status& status) {
  if (status.ok()) {
    note_library_changed();
    return true;
  }
  error_box(status.text);
  // A write that failed halfway closed the library; the next open finishes
  // the change.
  if (!engine_.library.is_open()) close_library();
  return false;
}

void MainWindow::set_search_criteria() {
  if (run_search_criteria(this, client_, engine_.criteria, *panel_) == QDialog::Accepted) {
    // Receives the current record's offset; a result of 0 means that no record matches the
    // criteria.
    if (rebuild_index(engine_, engine_.library.current.offset()) == 0) {
      notice_box(text::kNoMatchingRecords, kMbOk);
    }
  }
  post_refresh();
}

void MainWindow::pack_records() {
  Status packed;
  // The count returned is dropped; success is judged by packed, and only after the status box has
  // gone, so an error box does not open beside it.
  run_under_status(tr("Packing records."),
                   [&](const ProgressSink& progress) { (void)pack_library(engine_, progress, &packed); });
  if (!changed(packed)) return;
  post_refresh();
}

void MainWindow::recall_records() {
  Status recalled;
  {
    // The block ends the hourglass before changed can show an error box.
    const WaitCursor hourglass;
    recalled = recall_deleted(engine_);
  }
  if (!changed(recalled)) return;
  post_refresh();
}

void MainWindow::extract_record() {
  if (record_list_ != nullptr && record_list_->isVisible() && record_list_->selected_offsets().size() > 1) {
    extract_selected();
    return;
  }
  if (!engine_.library.has_current()) return;
  const std::optional<ChosenFile> chosen = run_file_chooser(
      this, kChooseWaveToWrite, kOfnHideReadOnly | kOfnOverwritePrompt | kOfnNoReadOnlyReturn,
      engine_.library.current.file_name(), tr("Extract Sonabox Record"), kPathCapacity);
  if (!chosen) return;
  // A name ending in .flac is a FLAC file; a record FLAC cannot hold is
  // refused before anything is written.
  const bool flac = QFileInfo(QFile::decodeName(chosen->path.c_str()))
                        .suffix()
                        .compare(QLatin1String("flac"), Qt::CaseInsensitive) == 0;
  if (flac) {
    if (const std::string refused = flac_refusal_of(engine_.library.current); !refused.empty()) {
      error_box(latin1_text(refused));
      return;
    }
  }
  ExportOpen output = open_export_file(engine_, chosen->path);
  if (output.status.failed()) {
    error_box(output.status.text);
    return;
  }
  Status exported;
  run_under_status(tr("Extracting record."), [&](const ProgressSink& progress) {
    exported = flac ? export_current_flac(engine_, output.file, progress)
                    : export_current(engine_, output.file, progress);
  });
  if (exported.failed()) error_box(exported.text);
}

QMimeData* MainWindow::drag_data(const std::vector<std::int32_t>& offsets) {
  const LibraryState& library = engine_.library;
  if (!library.is_open() || offsets.empty()) return nullptr;
  std::vector<RecordHeader> records;
  for (const std::int32_t offset : offsets) {
    for (int i = 0; i < library.loaded_count; ++i) {
      if (library.slot(i).offset() == offset) records.push_back(library.slot(i));
    }
  }
  if (records.empty()) return nullptr;
  if (drag_folder_ == nullptr) {
    drag_folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/sonabox-drag-XXXXXX"));
  }
  if (!drag_folder_->isValid()) return nullptr;
  // A folder for each drag: its files keep their stored names.
  const QString folder = drag_folder_->filePath(QString::number(++drags_));
  if (!QDir().mkpath(folder)) return nullptr;
  const std::string folder_path = QFile::encodeName(folder).toStdString();
  const std::vector<ExportName> names = export_names(records);
  std::vector<ExportItem> items;
  for (std::size_t i = 0; i < records.size(); ++i)
    items.push_back({records[i], folder_path + "/" + names[i].name});
  ExportAllResult exported;
  {
    const WaitCursor hourglass;
    exported = export_records(library.handle.path(), library.handle, items);
  }
  if (exported.status.failed()) {
    error_box(exported.status.text);
    return nullptr;
  }
  QList<QUrl> urls;
  for (const ExportItem& item : items) {
    urls << QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(item.path)));
  }
  auto* carried = new QMimeData;
  carried->setUrls(urls);
  return carried;
}

void MainWindow::extract_selected() {
  if (record_list_ == nullptr || !engine_.library.is_open()) return;
  const LibraryState& library = engine_.library;
  std::vector<RecordHeader> records;
  for (const std::int32_t offset : record_list_->selected_offsets()) {
    for (int i = 0; i < library.loaded_count; ++i) {
      if (library.slot(i).offset() == offset) records.push_back(library.slot(i));
    }
  }
  if (records.empty()) return;
  const std::optional<std::string> folder = run_folder_chooser(this, tr("Extract Selected Records"));
  if (!folder) return;
  const std::vector<ExportName> names = export_names(records);
  std::vector<ExportItem> items;
  int taken = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    items.push_back({records[i], *folder + "/" + names[i].name});
    if (QFileInfo::exists(QFile::decodeName(QByteArray::fromStdString(items.back().path)))) ++taken;
  }
  // Files of those names are replaced only when the person says so.
  if (taken > 0 &&
      message_box(this, tr("%n of these files are in the folder already. Replace them?", nullptr, taken),
                  box_caption(), kMbYesNo | kMbIconQuestion | kMbDefButton2) != BoxAnswer::yes) {
    return;
  }
  ExportAllResult exported;
  run_under_status(tr("Extracting records."), [&](const ProgressSink&) {
    exported = export_records(library.handle.path(), library.handle, items);
  });
  if (exported.status.failed()) {
    error_box(latin1_text(exported.status.text) + QStringLiteral("\n\n") +
              name_text(items[exported.failed].path));
  }
}

// The key N or the like posts this even while the button is grey, so the result of select_next
// decides whether there was a record to move to.
void MainWindow::next_record() {
  if (select_next(engine_.library)) post_refresh();
}

void MainWindow::previous_record() {
  if (select_previous(engine_.library)) post_refresh();
}

void MainWindow::show_record_list() {
  if (!engine_.library.is_open()) return;
  if (record_list_ == nullptr) {
    record_list_ = new RecordList(this);
    record_list_->set_formats(&formats_);
    record_list_->on_choose([this](std::int32_t offset) { choose_record(offset); });
    record_list_->on_play([this](std::int32_t offset) {
      choose_record(offset);
      post_command(command::kListen);
    });
    record_list_->on_audition([this](std::optional<std::int32_t> offset) {
      if (offset) {
        preview_record(*offset);
      } else {
        stop_preview();
      }
    });
    record_list_->on_space([this] { toggle_preview(); });
    record_list_->on_drag([this] { return drag_data(record_list_->selected_offsets()); });
    record_list_->on_extract_selected([this] {
      stop_preview();
      if (!commands_.running()) commands_.run(command::kExtractRecord);
    });
  }
  const bool opening = !record_list_->isVisible();
  record_list_->show_rows(engine_.library);
  // Where it was left, else beside the window, wide enough for every
  // column.
  if (opening && !record_list_->restore_place()) {
    record_list_->fit_columns();
    record_list_->place_beside(*this);
  }
  record_list_->show();
  record_list_->raise();
  record_list_->activateWindow();
  measure_loudness();
}

// The record as the file holds it, read whole: the chunks behind its
// samples are reached only by expanding all of it.
void MainWindow::show_record_details() {
  LibraryState& library = engine_.library;
  if (!library.has_current()) return;
  const RecordHeader& record = library.slot(library.current_index);
  QString text;
  {
    const WaitCursor hourglass;
    text = record_details_text(record, recording::read_record_whole(engine_.codec, library.handle, record));
  }
  run_record_details(this, client_, text);
}

// match_list holds slot numbers in match order. With the list 4, 7, 9 and the offset of slot 7,
// the loop stops at position 1 and selects that. An offset outside the matches changes nothing,
// and the record already current causes no refresh.
void MainWindow::choose_record(std::int32_t offset) {
  LibraryState& library = engine_.library;
  for (int position = 0; position < library.match_count; ++position) {
    if (library.slot(library.match_list[static_cast<std::size_t>(position)]).offset() != offset) continue;
    if (position != library.match_position) {
      select_position(library, position);
      post_refresh();
    }
    return;
  }
}

void MainWindow::preview_record(std::int32_t offset, double from_share) {
  // One sound at a time: none while a flow runs, Listen's above all.
  if (preview_ == nullptr || commands_.running()) return;
  const LibraryState& library = engine_.library;
  for (int position = 0; position < library.match_count; ++position) {
    const RecordHeader& record = library.slot(library.match_list[static_cast<std::size_t>(position)]);
    if (record.offset() != offset) continue;
    (void)preview_->play(library.handle.path(), &library.handle, record, from_share, preview_gain(record));
    return;
  }
}

void MainWindow::toggle_preview() {
  if (preview_ == nullptr || commands_.running()) return;
  if (preview_->playing()) {
    preview_->stop();
  } else if (engine_.library.has_current()) {
    preview_record(engine_.library.current.offset());
  }
}

void MainWindow::stop_preview() {
  if (preview_ != nullptr) preview_->stop();
}

std::uint32_t MainWindow::preview_gain(const RecordHeader& record) const {
  if (record_list_ == nullptr || !record_list_->level_preview()->isChecked()) return audio::kUnityGain;
  const std::optional<Loudness> known =
      loudness_.find(LoudnessCache::key_of(engine_.library.handle.path(), record));
  if (!known) return audio::kUnityGain;
  constexpr double kMostGain = 64.0;  // +36 dB
  const double linear = std::min(std::pow(10.0, levelling_gain_db(*known) / 20.0), kMostGain);
  return static_cast<std::uint32_t>(std::lround(linear * audio::kUnityGain));
}

void MainWindow::stop_measuring() {
  if (loudness_job_ == nullptr) return;
  loudness_job_->stop.store(true);
  loudness_job_->thread.join();
  loudness_job_.reset();
}

void MainWindow::show_known_loudness() {
  if (record_list_ == nullptr) return;
  const LibraryState& library = engine_.library;
  for (int position = 0; position < library.match_count; ++position) {
    const RecordHeader& record = library.slot(library.match_list[static_cast<std::size_t>(position)]);
    if (const std::optional<Loudness> known =
            loudness_.find(LoudnessCache::key_of(library.handle.path(), record))) {
      record_list_->show_loudness(record.offset(), *known);
    }
  }
}

void MainWindow::measure_loudness() {
  show_known_loudness();
  if (loudness_job_ != nullptr || record_list_ == nullptr || !record_list_->isVisible()) return;
  const LibraryState& library = engine_.library;
  if (!library.is_open()) return;
  std::vector<RecordHeader> unknown;
  for (int position = 0; position < library.match_count; ++position) {
    const RecordHeader& record = library.slot(library.match_list[static_cast<std::size_t>(position)]);
    if (!loudness_.find(LoudnessCache::key_of(library.handle.path(), record))) unknown.push_back(record);
  }
  if (unknown.empty()) return;
  const std::string path = library.handle.path();
  File opened = File::open_read_sharing_view(path, library.handle);
  if (!opened.is_open()) return;
  const FileState state = library.handle.state();
  loudness_job_ = std::make_unique<LoudnessJob>();
  QPointer<MainWindow> window(this);
  LoudnessJob* job = loudness_job_.get();
  job->thread = std::thread([window, job, path, state, unknown = std::move(unknown), file = std::move(opened),
                             &cache = loudness_]() mutable {
    const auto codec = std::make_unique<CodecContext>();
    // What the catalog knows of the library's records, and what it is to
    // keep of those measured here.
    catalog::LibraryLoudness catalogued(path, state);
    for (const RecordHeader& record : unknown) {
      if (job->stop.load()) return;
      const std::optional<RecordLoudness> known = catalogued.find(record);
      const RecordLoudness worked_out =
          known ? *known : measure_record_loudness(*codec, file, record, &job->stop);
      if (job->stop.load() || worked_out.outcome == LoudnessOutcome::stopped) return;
      if (!known) catalogued.keep(record, worked_out);
      // A format it cannot measure is not tried again either.
      const double none = -std::numeric_limits<double>::infinity();
      cache.store(LoudnessCache::key_of(path, record), worked_out.outcome == LoudnessOutcome::measured
                                                           ? worked_out.loudness
                                                           : Loudness{none, none});
      QMetaObject::invokeMethod(
          window.data(),
          [window] {
            if (window != nullptr) window->show_known_loudness();
          },
          Qt::QueuedConnection);
    }
    // Done: the job goes, and what the list gained meanwhile is measured next.
    QMetaObject::invokeMethod(
        window.data(),
        [window, job] {
          if (window == nullptr || window->loudness_job_.get() != job) return;
          window->loudness_job_->thread.join();
          window->loudness_job_.reset();
          window->measure_loudness();
        },
        Qt::QueuedConnection);
  });
}

void MainWindow::refresh() {
  LibraryState& library = engine_.library;
  const bool has_current = library.has_current();
  // A preview of a record that is no longer the current one ends.
  if (preview_ != nullptr && preview_->playing() &&
      (!has_current || library.current.offset() != preview_->offset())) {
    preview_->stop();
  }
  if (!has_current) {
    panel_->clear_values();
  } else {
    const RecordHeader& record = library.current;
    panel_->set_value_text(display::kDescription, latin1_text(record.description()));
    panel_->set_value_text(display::kKeyWords, latin1_text(record.key_words()));
    panel_->set_value_text(display::kFileName, name_text(record.file_name()));
    const RecordTexts texts = describe_record(record);
    panel_->set_value_text(display::kSize, QString::fromStdString(texts.size));
    panel_->set_value_text(display::kCompressed, QString::fromStdString(texts.compressed));
    // Channels, bits, rate and length as the record's own chunks tell them,
    // worked out from the start of its stream when it first becomes current.
    const recording::FormatTexts format = format_texts(record, formats_.of(record));
    panel_->set_value_text(display::kChannels, QString::fromStdString(format.channels));
    panel_->set_value_text(display::kBits, QString::fromStdString(format.bits));
    panel_->set_value_text(display::kRate, QString::fromStdString(format.rate));
    // Shown as stored; from now on the record is shown with the defaults
    // (in memory only: nothing writes the stored wave header back).
    apply_wave_defaults(library.current);
    panel_->set_value_text(display::kLength, QString::fromStdString(format.length));
  }
  for (const int item :
       {command::kDeleteRecord, command::kEditRecord, command::kExtractRecord, command::kRecordDetails}) {
    menu_item(item)->setEnabled(has_current);
  }
  const SearchCriteria& criteria = engine_.criteria;
  panel_->set_value_text(display::kCriteriaChannels, QString::fromStdString(criteria.channels_text));
  panel_->set_value_text(display::kCriteriaBits, QString::fromStdString(criteria.bits_text));
  panel_->set_value_text(display::kCriteriaRate, QString::fromStdString(criteria.rate_text));
  panel_->set_value_text(display::kCriteriaKeyWords, latin1_text(criteria.key_words_text()));
  if (library.is_open()) {
    panel_->set_value_text(display::kTitle, name_text(library.title));
    panel_->set_value_text(display::kRecordCount, tr("(%1 records)").arg(library.live_count));
    panel_->set_value_text(display::kMatches,
                           tr("%1 of %2").arg(library.match_position + 1).arg(library.match_count));
  }
  enable_button(command::kNext, library.match_position < library.match_count - 1);
  enable_button(command::kPrevious, library.match_position > 0);
  enable_button(command::kListen, library.current_index >= 0);
  waveform_->show_record(library.handle.path(), has_current ? &library.current : nullptr, &library.handle);
  // The list follows every change the panel shows.
  if (record_list_ != nullptr && record_list_->isVisible()) {
    if (library.is_open()) {
      record_list_->show_rows(library);
      measure_loudness();
    } else {
      record_list_->close();
    }
  }
}

// The catalog window's results follow once the catalog has the change.
void MainWindow::note_library_changed() {
  catalog_notes_->library_changed(engine_.library.handle.path(), [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (catalog_window_ != nullptr && catalog_window_->isVisible()) catalog_window_->search_again();
        },
        Qt::QueuedConnection);
  });
}

void MainWindow::wait_for_catalog() { catalog_notes_->wait(); }

void MainWindow::set_player(std::function<void(QWidget*, const std::string&)> player) {
  player_ = std::move(player);
  if (catalog_window_ != nullptr) catalog_window_->set_player(player_);
}

void MainWindow::show_catalog_window() {
  if (catalog_window_ == nullptr) {
    catalog_window_ = new CatalogWindow(*this);
    catalog_window_->set_player(player_);
    catalog_window_->start_scan();
  } else if (!catalog_window_->isVisible()) {
    catalog_window_->search_again();
  }
  catalog_window_->show();
  catalog_window_->raise();
  catalog_window_->activateWindow();
}

void MainWindow::show_catalog_folders() {
  if (catalog_folders_ == nullptr) {
    catalog_folders_ = new CatalogFoldersDialog(this, [this] {
      show_catalog_window();
      catalog_window_->start_scan();
    });
  }
  catalog_folders_->load();
  catalog_folders_->show();
  catalog_folders_->raise();
  catalog_folders_->activateWindow();
}

void MainWindow::open_catalog_record(const std::string& path, std::int32_t offset, bool listen) {
  catalog_records_.push_back({path, offset, listen});
  if (!post_command(command::kCatalogRecord)) catalog_records_.pop_back();
}

void MainWindow::open_chosen_catalog_record() {
  if (catalog_records_.empty()) return;
  const CatalogRecord wanted = catalog_records_.front();
  catalog_records_.pop_front();
  LibraryState& library = engine_.library;
  if (!library.is_open() || library.handle.path() != wanted.path) {
    if (library.is_open()) close_library();
    // The program changes a library as it works with it: one it may not
    // write to is refused as Open library refuses it.
    if (read_only_file(wanted.path)) {
      error_box(name_text(wanted.path) +
                tr("\n\nThe library is read-only. sbxtool can list it and extract from it."));
      return;
    }
    open_library_file(chosen_file(wanted.path));
    if (!library.is_open()) return;
  }
  bool found = false;
  for (int position = 0; position < library.match_count && !found; ++position) {
    found = library.slot(library.match_list[static_cast<std::size_t>(position)]).offset() == wanted.offset;
  }
  if (!found) {
    error_box(tr("The record is not among those that meet the search criteria."));
    return;
  }
  choose_record(wanted.offset);
  post_refresh();
  if (wanted.listen) post_command(command::kListen);
}

}  // namespace sbx::ui
