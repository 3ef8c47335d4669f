// "Find in all libraries": a search over the catalog of every library in
// the watched folders, its results following every keystroke. Each query
// runs on a thread of its own and a newer keystroke abandons the older
// one; a background scan keeps the catalog up to date, its progress on a
// line of the window. A row chosen opens its library in the main window
// with that record current; Enter or a double-click plays it. A library
// that cannot be opened for changes is played and extracted from here,
// read-only, as sbxtool reads it.
#pragma once

#include <QThreadPool>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/scan.h"
#include "catalog/search.h"
#include "transfer/transfer.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace sbx::ui {

class MainWindow;

// The updates of the catalog after this program changed a library, one at
// a time on a thread of their own, in the order of the changes: the
// window never waits for the catalog. A failure leaves the change to the
// next scan.
class CatalogNotes {
 public:
  CatalogNotes();
  ~CatalogNotes();
  CatalogNotes(const CatalogNotes&) = delete;
  CatalogNotes& operator=(const CatalogNotes&) = delete;

  // done runs on the update's thread once the catalog has it (or failed).
  void library_changed(const std::string& path, const std::function<void()>& done = {});
  // Waits for the updates queued so far.
  void wait();

 private:
  QThreadPool pool_;
};

// Plays the .WAV file at a path, over owner, until the person is done.
using Player = std::function<void(QWidget* owner, const std::string& wave_path)>;

class CatalogWindow : public QWidget {
  Q_OBJECT

 public:
  explicit CatalogWindow(MainWindow& main);
  ~CatalogWindow() override;

  // Starts a scan of the watched folders in the background, unless one runs.
  void start_scan();
  [[nodiscard]] bool scanning() const { return scanning_; }
  // Runs the search for the text now in the field again.
  void search_again();

  // Waits for the queries and the scan that run, then delivers what they
  // left to the window: for the tests.
  bool wait_idle(int milliseconds);
  // Called on a query's thread before it runs, with its text: a test seam
  // that holds a query back.
  void set_query_gate(std::function<void(const std::string& text)> gate) { gate_ = std::move(gate); }
  void set_player(Player player) { player_ = std::move(player); }

  [[nodiscard]] QLineEdit* search_field() const { return field_; }
  [[nodiscard]] QTableWidget* results() const { return table_; }
  [[nodiscard]] QLabel* progress_line() const { return progress_; }
  // How many records the rows show, or why none.
  [[nodiscard]] QLabel* count_line() const { return count_; }
  [[nodiscard]] QPushButton* play_button() const { return play_; }
  [[nodiscard]] QPushButton* extract_button() const { return extract_; }
  // The records shown, in the order of the rows.
  [[nodiscard]] const std::vector<catalog::FoundRecord>& shown() const { return shown_; }
  // The text whose results the rows show.
  [[nodiscard]] const QString& shown_text() const { return shown_text_; }

  // The columns of the results.
  enum Column { description, key_words, library, format, length, columns };

 signals:
  // Each line the progress line shows, as it shows it.
  void progress_shown(const QString& line);
  // The rows now show the results for text.
  void results_shown(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Enter in the field or on the table plays the current row.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void query(const QString& text);
  void deliver(std::uint64_t number, const QString& text, const catalog::SearchQuery::Result& result);
  void show_progress(const catalog::ScanProgress& progress);
  void set_progress(const QString& line);
  void scan_ended(const QString& line);
  // The row chosen: its library opened in the main window, that record
  // current (and played, with listen).
  void choose(int row, bool listen);
  // Read-only: the record expanded from the library as sbxtool reads it,
  // into path; false after a box saying why not.
  bool extract_read_only(const catalog::FoundRecord& record, const std::string& path,
                         ExportCreation creation);
  void play_read_only(const catalog::FoundRecord& record);
  void extract_chosen();
  [[nodiscard]] const catalog::FoundRecord* current_record() const;

  MainWindow& main_;
  std::string catalog_path_;
  QLineEdit* field_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* progress_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* play_ = nullptr;
  QPushButton* extract_ = nullptr;
  // A click is taken once no double-click follows it.
  QTimer* click_timer_ = nullptr;
  int clicked_row_ = -1;
  std::vector<catalog::FoundRecord> shown_;
  QString shown_text_;

  QThreadPool queries_;
  std::shared_ptr<catalog::SearchQuery> running_;
  std::uint64_t last_query_ = 0;
  std::function<void(const std::string&)> gate_;

  QThreadPool scans_;
  std::atomic<bool> stop_scan_{false};
  bool scanning_ = false;
  Player player_;
};

// Whether the file at path (its bytes) may not be written by this program:
// no write permission for us, or none at all, as the choosers judge it.
bool read_only_file(const std::string& path);

// A figure with its thousands grouped: 2,000.
QString grouped(std::int64_t number);

}  // namespace sbx::ui
