// The main window "The Sonabox Library": the menu, the panel, the command
// queue and every command's flow around the library operations.
#pragma once

#include <QMainWindow>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/loudness.h"
#include "codec/progress.h"
#include "ui/command_queue.h"
#include "ui/commands.h"
#include "ui/panel.h"
#include "ui/record_formats.h"
#include "ui/volume.h"

class QAction;
class QCheckBox;
class QMenu;
class QMimeData;
class QTemporaryDir;

namespace sbx {
struct Engine;
struct ImportStart;
struct Status;
}  // namespace sbx

namespace sbx::audio {
class MediaControl;
}

namespace sbx::ui {

class CatalogFoldersDialog;
class CatalogNotes;
class CatalogWindow;
class Preview;
class RecordList;
class WaveformStrip;
struct ChosenFile;

inline constexpr int kWindowWidth = 600;
inline constexpr int kWindowHeight = 400;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Applies the initial volume through volume_output and builds the panel.
  explicit MainWindow(Engine& engine, VolumeOutput volume_output = {});
  ~MainWindow() override;

  // Queues command to run after the current one; false when the queue is full.
  bool post_command(int command) { return commands_.post(command); }
  // Runs command now; false when it is not one of the program's commands.
  bool run_command(int command) { return commands_.run(command); }
  // The click on "Lock".
  void toggle_lock();

  // Opens the library that path (its bytes) names, as Open library opens
  // the file chosen, once no other flow runs; an open library is closed
  // first. For a file named at start-up or handed over by a later copy.
  void open_given_library(const std::string& path);

  // Opens the library at path, as Open library opens the file chosen, once
  // no other flow runs (the open one closed first, unless it is that one),
  // with the record at offset current; then Listen, with listen.
  void open_catalog_record(const std::string& path, std::int32_t offset, bool listen);
  // What plays a .WAV file over a window: the catalog window's read-only
  // records.
  void set_player(std::function<void(QWidget* owner, const std::string& wave_path)> player);
  // The catalog window and the folders dialog, once their commands made them.
  [[nodiscard]] CatalogWindow* catalog_window() const { return catalog_window_; }
  [[nodiscard]] CatalogFoldersDialog* catalog_folders() const { return catalog_folders_; }
  // Waits for the catalog's updates after the changes made so far.
  void wait_for_catalog();

  // The sound output that previews play through (Listen's own, which
  // outlives the window); without it nothing previews.
  void set_sound_output(audio::MediaControl& media);
  // What Listen (the button, the key L, command 1420) does; nothing until set.
  void set_listen_handler(std::function<void()> handler) { listen_handler_ = std::move(handler); }
  // Runs operation under the status box with title and the hourglass, then
  // gives the focus back to this window.
  void run_under_status(const QString& title, const std::function<void(const ProgressSink&)>& operation);

  [[nodiscard]] Engine& engine() { return engine_; }
  [[nodiscard]] Panel& panel() { return *panel_; }
  [[nodiscard]] VolumeControl& volume() { return volume_; }
  [[nodiscard]] QWidget* client() const { return client_; }
  // The action of the menu item that runs command.
  [[nodiscard]] QAction* menu_item(int command) const;
  // The action behind a push button: it posts the button's command, and the
  // button follows its enabled state.
  [[nodiscard]] QAction* panel_action(int command) const;
  [[nodiscard]] QMenu* menu_at(int position) const;
  // The list of records to pick from, once Find record has made it.
  [[nodiscard]] RecordList* record_list() const { return record_list_; }
  // The current record's waveform under the panel.
  [[nodiscard]] WaveformStrip* waveform() const { return waveform_; }
  // The true formats of the open library's records, as they are shown.
  [[nodiscard]] RecordFormats& formats() { return formats_; }
  // The preview, once a sound output is set.
  [[nodiscard]] Preview* preview() const { return preview_.get(); }
  // What a drag of the records at offsets out of the program carries: each
  // extracted, as extract writes it, into a folder of the program's own
  // that goes when it ends; none when one could not be made.
  [[nodiscard]] QMimeData* drag_data(const std::vector<std::int32_t>& offsets);
  // The loudness of the records worked out so far this session.
  [[nodiscard]] const LoudnessCache& loudness() const { return loudness_; }
  // A loudness computation is under way.
  [[nodiscard]] bool measuring() const { return loudness_job_ != nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  // .WAV files dropped while a library is open are added, one .SBX file
  // dropped is opened; any other drop is refused.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void build_menu();
  void build_panel_actions();
  void build_key_actions();
  void connect_panel();
  // Enables or disables the push button of command, through its action.
  void enable_button(int command, bool on);
  // The flow of command; false when it is not one of the program's commands.
  bool run_flow(int command);
  void set_library_menu_state(bool open);
  // text: one of the program's fixed texts, as Latin-1 bytes.
  void error_box(std::string_view text);
  void error_box(const QString& text);
  void notice_box(std::string_view text, unsigned style);
  void post_refresh() { post_command(command::kRefresh); }
  // True when status is a success; otherwise shows its error box, and
  // closes the library in the window when the operation closed it.
  bool changed(const Status& status);

  // Files from outside the menus, waiting for their flow.
  struct OutsideFiles {
    enum class Kind { none, waves, library };
    Kind kind = Kind::none;
    std::vector<std::string> paths;  // absolute, as the file system names them
  };
  // What a drop of data brings; Kind::none when it is to be refused.
  [[nodiscard]] OutsideFiles dropped_files(const QMimeData* dropped) const;
  // Files the program itself made for a drag out.
  [[nodiscard]] bool is_own_drag(const QMimeData* dropped) const;
  // Why a drop of data is refused, in a few words.
  [[nodiscard]] QString drop_refusal(const QMimeData* dropped) const;
  // Queues files for their flow; false when the queue is full.
  bool queue_outside_files(OutsideFiles files);
  void run_outside_files();

  // How adding one .WAV file ended.
  enum class Added { added, cancelled, failed, stopped };
  // Add record from the chosen file on: the edit dialog, then the import.
  Added add_wave(const ChosenFile& wave);
  void propose_file_texts(ImportStart& import);
  // Where the files being added come from: the question after a file left
  // out names them as the person gave them.
  enum class WavesFrom { drop, chooser };
  void add_dropped_waves(const std::vector<std::string>& paths, WavesFrom from);
  // Open library from the chosen file on.
  void open_library_file(const ChosenFile& file);

  void new_library();
  void open_library();
  void close_library();
  void add_record();
  void edit_record();
  void delete_record();
  void set_search_criteria();
  void pack_records();
  void recall_records();
  void extract_record();
  // The records of the list's selected rows, into a chosen folder, side by
  // side, under their stored names.
  void extract_selected();
  void next_record();
  void previous_record();
  void show_record_list();
  void show_record_details();
  // The record at offset, among the matches, becomes the current one, as
  // Next and Previous make one current.
  void choose_record(std::int32_t offset);
  // Plays the record at offset as a preview from share of its length on.
  void preview_record(std::int32_t offset, double from_share = 0);
  // Space in the list: the current record's preview starts, or stops.
  void toggle_preview();
  void stop_preview();
  // Works out, off the window's thread, the loudness of the list's records
  // not yet known, one after the other, each shown as it comes.
  void measure_loudness();
  void stop_measuring();
  void show_known_loudness();
  // The gain a levelled preview of record plays at.
  [[nodiscard]] std::uint32_t preview_gain(const RecordHeader& record) const;
  void refresh();
  void show_catalog_window();
  void show_catalog_folders();
  void open_chosen_catalog_record();
  // After every change to the open library: the catalog reads it again.
  void note_library_changed();

  Engine& engine_;
  RecordFormats formats_;
  VolumeControl volume_;
  QWidget* client_ = nullptr;
  std::unique_ptr<Panel> panel_;
  std::map<int, QAction*> menu_items_;
  std::map<int, QAction*> panel_actions_;
  std::array<QMenu*, 3> menus_{};
  CommandQueue commands_;
  std::function<void()> listen_handler_;
  std::unique_ptr<Preview> preview_;
  LoudnessCache loudness_;
  std::unique_ptr<QTemporaryDir> drag_folder_;  // the files dragged out
  int drags_ = 0;
  struct LoudnessJob;
  std::unique_ptr<LoudnessJob> loudness_job_;
  RecordList* record_list_ = nullptr;
  WaveformStrip* waveform_ = nullptr;
  std::deque<OutsideFiles> outside_files_;
  bool drag_taken_ = false;  // the drag over the window brings what a drop may bring
  CatalogWindow* catalog_window_ = nullptr;
  CatalogFoldersDialog* catalog_folders_ = nullptr;
  std::unique_ptr<CatalogNotes> catalog_notes_;
  std::function<void(QWidget*, const std::string&)> player_;
  struct CatalogRecord {
    std::string path;
    std::int32_t offset = 0;
    bool listen = false;
  };
  std::deque<CatalogRecord> catalog_records_;
};

}  // namespace sbx::ui
