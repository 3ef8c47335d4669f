/*
 * Searches the catalog as the user types, scans the catalogued folders, and opens, plays or
 * extracts the record of a chosen row. Searches and scans run on thread pools and hand their
 * outcome back as queued calls, so widgets and shown_ are touched only on the window's thread.
 * query numbers each search and deliver drops an outdated one; a scan ends in scan_ended, which
 * searches again. Row i of the table is shown_[i], and choose sends the record to the main window
 * or, to play from a read-only library, through a temporary copy.
 */
#include "ui/catalog_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <optional>

#include "catalog/catalog.h"
#include "catalog/places.h"
#include "catalog/scan.h"
#include "store/text.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"
#include "ui/main_window.h"
#include "ui/platform.h"

namespace sbx::ui {

namespace {

// The rows a query shows at most; a search that finds more says so.
constexpr std::int64_t kMostRows = 1000;
// An abandoned query holds its thread until its run returns; with more than one thread the newest
// query need not wait behind it.
constexpr int kQueryThreads = 4;
// A name found free can be taken before the listening copy is made.
constexpr int kNameAttempts = 100;

QString utf8(const std::string& text) { return QString::fromStdString(text); }

// Without a channel count the whole text is empty, while missing bits or rate only leave out their
// part: 2 channels, 16 bits and 44100 give "2 ch, 16 bits, 44100 Hz", and without the bits "2 ch,
// 44100 Hz".
QString format_text(const catalog::FoundRecord& record) {
  if (!record.channels) return {};
  QString text = CatalogWindow::tr("%1 ch").arg(*record.channels);
  if (record.bits) text += CatalogWindow::tr(", %1 bits").arg(*record.bits);
  if (record.rate) text += CatalogWindow::tr(", %1 Hz").arg(*record.rate);
  return text;
}

QString length_text(const catalog::FoundRecord& record) {
  if (!record.seconds) return {};
  const double seconds = std::max(0.0, *record.seconds);
  // Rounded to tenths before it is split, so that a carry reaches the minutes: 59.96 s becomes 600
  // tenths and "1:00.0", not "0:60.0". 75.26 s becomes 753 tenths: 753 / 600 = 1, 75 % 60 = 15 and
  // 753 % 10 = 3 give "1:15.3".
  const auto tenths = static_cast<std::int64_t>(std::llround(seconds * 10.0));
  return QStringLiteral("%1:%2.%3")
      .arg(tenths / 600)
      .arg((tenths / 10) % 60, 2, 10, QLatin1Char('0'))
      .arg(tenths % 10);
}

QString no_folders_text() {
  return CatalogWindow::tr("No libraries are catalogued yet: add their folders with File > Catalog folders.");
}

// A path without a slash is returned whole.
std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void error_box(QWidget* owner, const QString& text) {
  message_box(owner, text, box_caption(), kMbOk | kMbIconHand);
}

// For the texts of a Status, which are Latin-1, unlike the catalog's UTF-8. The size is passed
// along because a string_view need not end in a zero byte.
QString latin1_text(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The library at path opened for looking only, as sbxtool's extract opens
// it, with the record at offset current.
struct ReadOnlyLibrary {
  Engine engine;
  Status status;

  ReadOnlyLibrary(const std::string& path, std::int64_t offset) {
    engine.sharing = Sharing::reading;
    // The criteria are set before the library is opened, as the loop below looks for the record
    // only among the matches.
    engine.criteria.channels_text = "all";
    engine.criteria.bits_text = "all";
    engine.criteria.rate_text = "all";
    status = open_library(engine, path, file_name_of(path), Access::read_only);
    if (status.failed()) return;
    LibraryState& library = engine.library;
    for (int position = 0; position < library.match_count; ++position) {
      // The catalog's offset can be older than the library. A record is taken only if its header
      // says this very offset; otherwise the status becomes a failure, though the library is open,
      // and the destructor closes it.
      if (library.slot(library.match_list[static_cast<std::size_t>(position)]).offset() == offset) {
        select_position(library, position);
        return;
      }
    }
    status = Status::failure(text::kNoMatchingRecords);
  }
  ~ReadOnlyLibrary() {
    if (engine.library.is_open()) close_library(engine);
  }
  // The destructor closes the library, so it has to have a single owner.
  ReadOnlyLibrary(const ReadOnlyLibrary&) = delete;
  ReadOnlyLibrary& operator=(const ReadOnlyLibrary&) = delete;
};

}  // namespace

QString grouped(std::int64_t number) {
  QString digits = QString::number(number < 0 ? -number : number);
  // Works from the right, so an inserted comma does not shift the places still to come: 1234567
  // becomes 1234,567 at 4, then 1,234,567 at 1. The sign is put on last, or -123456 would be
  // counted with one digit too many.
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(','));
  return number < 0 ? QLatin1Char('-') + digits : digits;
}

bool read_only_file(const std::string& path) {
  const QFileInfo file(QFile::decodeName(QByteArray::fromStdString(path)));
  // The permission bits are looked at too, because isWritable can be true for a superuser even
  // where no one has the right to write.
  return !file.isWritable() ||
         (file.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther)) == 0;
}

// ---- the catalog's updates ------------------------------------------------

CatalogNotes::CatalogNotes() { pool_.setMaxThreadCount(1); }

// Waits for the updates already queued, so that none is cut short.
CatalogNotes::~CatalogNotes() { pool_.waitForDone(); }

// Returns at once; the catalog is updated on the pool's one thread, so updates run one after
// another in the order they came. done is called on that thread, not the caller's, and not at all
// for an empty path.
void CatalogNotes::library_changed(const std::string& path, const std::function<void()>& done) {
  if (path.empty()) return;
  pool_.start([path, done] {
    catalog::note_library_changed(path);
    if (done) done();
  });
}

void CatalogNotes::wait() { pool_.waitForDone(); }

// ---- the window -------------------------------------------------------------

CatalogWindow::CatalogWindow(MainWindow& main)
    : QWidget(&main, Qt::Window), main_(main), catalog_path_(catalog::catalog_file()) {
  setObjectName(QStringLiteral("catalog_window"));
  setWindowTitle(tr("Find in all libraries"));
  // Closing only hides the window: it keeps its rows and its scan, and is deleted with the main
  // window, its parent.
  setAttribute(Qt::WA_DeleteOnClose, false);
  queries_.setMaxThreadCount(kQueryThreads);
  scans_.setMaxThreadCount(1);

  field_ = new QLineEdit(this);
  field_->setPlaceholderText(tr("Words of a description, key words or file name"));
  field_->setClearButtonEnabled(true);
  table_ = new QTableWidget(0, columns, this);
  table_->setHorizontalHeaderLabels(
      {tr("Description"), tr("Key words"), tr("Library"), tr("Format"), tr("Length")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  count_ = new QLabel(this);
  progress_ = new QLabel(this);
  play_ = new QPushButton(tr("&Play"), this);
  extract_ = new QPushButton(tr("E&xtract..."), this);
  auto* scan = new QPushButton(tr("&Scan now"), this);
  play_->setEnabled(false);
  extract_->setEnabled(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(count_, 1);
  buttons->addWidget(play_);
  buttons->addWidget(extract_);
  buttons->addWidget(scan);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(field_);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  layout->addWidget(progress_);
  resize(720, 420);

  connect(field_, &QLineEdit::textChanged, this, &CatalogWindow::query);
  click_timer_ = new QTimer(this);
  click_timer_->setSingleShot(true);
  connect(click_timer_, &QTimer::timeout, this, [this] { choose(clicked_row_, false); });
  connect(table_, &QTableWidget::cellClicked, this, [this](int row, int) {
    clicked_row_ = row;
    // A click may be the first half of a double click, so opening the record waits for the
    // system's double-click time. A double click stops the timer and plays the record instead.
    click_timer_->start(QApplication::doubleClickInterval());
  });
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    click_timer_->stop();
    choose(row, true);
  });
  // Enter is caught here before the field or the table handles it itself.
  field_->installEventFilter(this);
  table_->installEventFilter(this);
  connect(table_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    play_->setEnabled(row >= 0);
    extract_->setEnabled(row >= 0);
  });
  connect(play_, &QPushButton::clicked, this, [this] { choose(table_->currentRow(), true); });
  connect(extract_, &QPushButton::clicked, this, &CatalogWindow::extract_chosen);
  connect(scan, &QPushButton::clicked, this, &CatalogWindow::start_scan);
  // Comes last, since query may write to the table and the count at once.
  query(QString());
}

// The tasks of both pools use this, so they have to end before the members go. The flag and
// abandon come before the waits, which would otherwise last as long as the whole scan or search.
CatalogWindow::~CatalogWindow() {
  stop_scan_.store(true);
  if (running_) running_->abandon();
  queries_.waitForDone();
  scans_.waitForDone();
}

// Abandons the search only; a scan under way goes on behind the closed window.
void CatalogWindow::closeEvent(QCloseEvent* event) {
  if (running_) running_->abandon();
  event->accept();
}

void CatalogWindow::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && table_->currentRow() >= 0) {
    choose(table_->currentRow(), true);
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool CatalogWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && table_->currentRow() >= 0) {
      choose(table_->currentRow(), true);
      // The key is used up here, so that keyPressEvent does not choose the same record a second
      // time.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CatalogWindow::search_again() { query(field_->text()); }

// Each keystroke: the query before is abandoned, and what it may still
// deliver is not shown; the new one runs on a thread of the pool.
void CatalogWindow::query(const QString& text) {
  if (running_) running_->abandon();
  // No catalog yet: nothing to search, and no empty file made in its place.
  if (!QFileInfo::exists(QFile::decodeName(QByteArray::fromStdString(catalog_path_)))) {
    // The number is raised although no search starts, so that the result of an earlier one still
    // on its way is not shown over this hint.
    ++last_query_;
    running_.reset();
    shown_.clear();
    shown_text_ = text;
    table_->setRowCount(0);
    count_->setText(no_folders_text());
    return;
  }
  catalog::SearchRequest request;
  request.words = {text.toStdString()};
  // One row more than is shown: 1001 records found mean that there are more than the 1000 listed,
  // without counting them all.
  request.limit = kMostRows + 1;
  auto query = std::make_shared<catalog::SearchQuery>(catalog_path_, std::move(request));
  running_ = query;
  const std::uint64_t number = ++last_query_;
  const std::string words = text.toStdString();
  // The task gets its own copy and does not read gate_ from another thread.
  const std::function<void(const std::string&)> gate = gate_;
  // The task shares ownership of the query, which therefore outlives its run even when running_
  // has moved on to a newer one.
  queries_.start([this, query, number, text, words, gate] {
    if (gate) gate(words);
    auto result = std::make_shared<catalog::SearchQuery::Result>(query->run());
    QMetaObject::invokeMethod(
        this, [this, number, text, result] { deliver(number, text, *result); }, Qt::QueuedConnection);
  });
}

void CatalogWindow::deliver(std::uint64_t number, const QString& text,
                            const catalog::SearchQuery::Result& result) {
  // If query 6 was started while 5 still ran, 5 arrives with a number other than last_query_. The
  // abandoned flag is needed besides, since closeEvent abandons a query without raising the
  // number.
  if (number != last_query_ || result.abandoned) return;  // a newer query replaced it
  running_.reset();
  if (!result.error.empty()) {
    count_->setText(tr("The catalog cannot be searched: %1").arg(utf8(result.error)));
    // The rows of the search before stay, and results_shown is not emitted.
    return;
  }
  shown_ = result.records;
  const bool more = static_cast<std::int64_t>(shown_.size()) > kMostRows;
  if (more) shown_.resize(static_cast<std::size_t>(kMostRows));
  shown_text_ = text;
  // Going through zero rows removes the old cells and the current row, which belonged to the
  // earlier records. The table must not be sorted on its own: choose and current_record use the
  // row as an index into shown_.
  table_->setRowCount(0);
  table_->setRowCount(static_cast<int>(shown_.size()));
  const QColor grayed = palette().color(QPalette::Disabled, QPalette::Text);
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const catalog::FoundRecord& record = shown_[i];
    const QStringList cells{utf8(record.description), utf8(record.key_words), utf8(record.library),
                            format_text(record), length_text(record)};
    for (int column = 0; column < columns; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      // Offline goes before damaged, so a record that is both gets only the offline tip.
      if (record.offline) {
        item->setForeground(grayed);
        item->setToolTip(tr("Offline: the library's folder is missing or on another drive."));
      } else if (record.damaged) {
        item->setToolTip(tr("The library is damaged: its records are listed up to the damage."));
      }
      table_->setItem(static_cast<int>(i), column, item);
    }
  }
  // The folders setting is read only when nothing was found, to tell a catalog without folders
  // from words without a match.
  if (shown_.empty() && catalog::load_folders(catalog::folders_file()).empty()) {
    count_->setText(no_folders_text());
  } else if (shown_.empty()) {
    count_->setText(tr("No matching records found."));
  } else if (more) {
    count_->setText(tr("The first %1 records found").arg(grouped(kMostRows)));
  } else {
    count_->setText(shown_.size() == 1
                        ? tr("1 record found")
                        : tr("%1 records found").arg(grouped(static_cast<std::int64_t>(shown_.size()))));
  }
  // No row is chosen in the new list; currentCellChanged enables both buttons again.
  play_->setEnabled(false);
  extract_->setEnabled(false);
  emit results_shown(text);
}

bool CatalogWindow::wait_idle(int milliseconds) {
  const bool done = queries_.waitForDone(milliseconds) && scans_.waitForDone(milliseconds);
  // Idle pools are not enough: their results still wait as queued calls to this window and are
  // delivered here. The time limit holds for each pool by itself, so the call can take up to twice
  // as long. A scan's end delivered here starts a new search, which may need another wait.
  QCoreApplication::sendPostedEvents(this);
  return done;
}

// ---- the scan ---------------------------------------------------------------

void CatalogWindow::start_scan() {
  // scanning_ is set and cleared on the window's thread alone, and cleared only in scan_ended, so
  // a second click is ignored until the end has been shown.
  if (scanning_) return;
  scanning_ = true;
  stop_scan_.store(false);
  set_progress(tr("Looking for libraries…"));
  const std::string path = catalog_path_;
  scans_.start([this, path] {
    QString ended;
    // An exception must not leave the task: scan_ended has to be queued in either case, or
    // scanning_ would stay true and no further scan could start.
    try {
      const std::vector<std::string> folders = catalog::load_folders(catalog::folders_file());
      catalog::Catalog catalog = catalog::Catalog::open(path);
      catalog::LibraryReader reader;
      catalog::ScanOptions options;
      // The scan reads the flag through this pointer; the destructor waits for the pool, so the
      // flag outlives it.
      options.stop = &stop_scan_;
      options.progress = [this](const catalog::ScanProgress& progress) {
        // progress is copied into the queued call, as the scan goes on while the window shows it.
        QMetaObject::invokeMethod(
            this, [this, progress] { show_progress(progress); }, Qt::QueuedConnection);
      };
      catalog::ScanReport report = catalog::scan_headers(catalog, folders, reader, options);
      // The texts are searchable at once, before the records' bytes are looked at.
      QMetaObject::invokeMethod(
          this, [this] { search_again(); }, Qt::QueuedConnection);
      // The slower second pass, over the libraries of the same report; a scan that was stopped
      // leaves it out.
      if (!report.stopped) catalog::analyse(catalog, reader, options, report);
      ended = report.found == 1 ? tr("1 library catalogued.")
                                : tr("%1 libraries catalogued.").arg(grouped(report.found));
      if (report.offline > 0) ended += tr(" %1 offline.").arg(grouped(report.offline));
    } catch (const std::exception& failure) {
      ended = tr("The scan failed: %1").arg(utf8(failure.what()));
    }
    QMetaObject::invokeMethod(
        this, [this, ended] { scan_ended(ended); }, Qt::QueuedConnection);
  });
}

void CatalogWindow::show_progress(const catalog::ScanProgress& progress) {
  switch (progress.phase) {
    case catalog::ScanProgress::Phase::walking:
      // No total here: it is not known until the walk has ended.
      set_progress(tr("Looking for libraries… %1 found").arg(grouped(progress.done)));
      break;
    case catalog::ScanProgress::Phase::headers:
      set_progress(tr("Scanning %1 of %2 libraries…").arg(grouped(progress.done), grouped(progress.total)));
      break;
    case catalog::ScanProgress::Phase::analysis:
      set_progress(tr("Analysing %1 of %2 libraries…").arg(grouped(progress.done), grouped(progress.total)));
      break;
  }
}

void CatalogWindow::set_progress(const QString& line) {
  progress_->setText(line);
  emit progress_shown(line);
}

void CatalogWindow::scan_ended(const QString& line) {
  scanning_ = false;
  set_progress(line);
  // The second search of a scan, so that the rows also show what the analysis added.
  search_again();
}

// ---- the rows chosen ----------------------------------------------------------

const catalog::FoundRecord* CatalogWindow::current_record() const {
  // The pointer leads into shown_ and is good only until deliver puts in the next result.
  const int row = table_->currentRow();
  if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
  return &shown_[static_cast<std::size_t>(row)];
}

void CatalogWindow::choose(int row, bool listen) {
  if (row < 0 || row >= static_cast<int>(shown_.size())) return;
  // A copy, because a message box runs the event loop, where a new result can replace shown_ while
  // the record is still in use.
  const catalog::FoundRecord record = shown_[static_cast<std::size_t>(row)];
  const QString name = utf8(record.library);
  if (record.offline) {
    error_box(this, tr("%1\n\nThis library is offline: its folder is missing or on another drive. "
                       "Connect the drive and scan again.")
                        .arg(name));
    return;
  }
  // Only playing takes this way round; a record chosen without listening goes to the main window
  // even when its library is read-only.
  if (listen && read_only_file(record.library)) {
    play_read_only(record);
    return;
  }
  main_.open_catalog_record(record.library, static_cast<std::int32_t>(record.offset), listen);
}

// Opens the library anew for this one record and closes it again on every return, through source's
// destructor. The main window's open library is not involved. Each failure is shown here, so
// callers need only the result.
bool CatalogWindow::extract_read_only(const catalog::FoundRecord& record, const std::string& path,
                                      ExportCreation creation) {
  ReadOnlyLibrary source(record.library, record.offset);
  if (source.status.failed()) {
    error_box(this, latin1_text(source.status.text));
    return false;
  }
  ExportOpen output = open_export_file(source.engine, path, creation);
  if (output.status.failed()) {
    error_box(this, latin1_text(output.status.text));
    return false;
  }
  Status exported;
  {
    // The block ends the wait cursor before an error box can appear.
    const WaitCursor hourglass;
    exported = export_current(source.engine, output.file, {});
  }
  if (exported.failed()) {
    error_box(this, latin1_text(exported.text));
    return false;
  }
  return true;
}

void CatalogWindow::extract_chosen() {
  const catalog::FoundRecord* chosen = current_record();
  if (chosen == nullptr) return;
  // Copied before the file chooser opens, since searches can deliver new rows while it is up.
  const catalog::FoundRecord record = *chosen;
  if (record.offline) {
    // For an offline record choose only shows its message and returns, so the wording is kept in
    // one place.
    choose(table_->currentRow(), false);
    return;
  }
  const std::optional<ChosenFile> file = run_file_chooser(
      this, kChooseWaveToWrite, kOfnHideReadOnly | kOfnOverwritePrompt | kOfnNoReadOnlyReturn,
      record.file_name, tr("Extract Sonabox Record"), kPathCapacity);
  if (!file) return;
  (void)extract_read_only(record, file->path, ExportCreation::replace);
}

void CatalogWindow::play_read_only(const catalog::FoundRecord& record) {
  // Without a player no copy is made.
  if (!player_) return;
  std::string path;
  // Ends with the first name that is still free, when no name is offered, or after 100 tries; the
  // last two leave path empty.
  for (int attempt = 0; attempt < kNameAttempts && path.empty(); ++attempt) {
    const std::optional<std::string> name = make_listening_path();
    if (!name) break;
    if (!QFileInfo::exists(QFile::decodeName(QByteArray::fromStdString(*name)))) path = *name;
  }
  if (path.empty()) {
    error_box(this, latin1_text(text::kCannotOpenWave));
    return;
  }
  // create_new makes the export fail if the name was taken since the test above, so another
  // program's file is not overwritten.
  if (!extract_read_only(record, path, ExportCreation::create_new)) return;
  player_(this, path);
  // The copy is discarded as soon as player_ returns, so player_ must not return before it is done
  // with the file.
  discard_listening_copy(path);
}

}  // namespace sbx::ui
