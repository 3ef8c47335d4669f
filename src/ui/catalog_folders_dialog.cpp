/*
 * Lets the user edit the stored list of catalog folders. Adding and removing both build a changed
 * copy of folders_ and hand it to save, which writes the setting and then has load read it back,
 * so the list shows what was stored and stays as it was when writing fails. Row i of the list is
 * folders_[i]: load fills both together, and remove_folder counts on it.
 */
#include "ui/catalog_folders_dialog.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "catalog/places.h"
#include "ui/platform.h"

namespace sbx::ui {

namespace {

// A folder is kept as the bytes of a file name, so it is decoded as one and not taken for UTF-8.
QString folder_text(const std::string& folder) {
  return QFile::decodeName(QByteArray::fromStdString(folder));
}

}  // namespace

CatalogFoldersDialog::CatalogFoldersDialog(QWidget* owner, std::function<void()> scan)
    : QDialog(owner), start_scan_(std::move(scan)) {
  setObjectName(QStringLiteral("catalog_folders"));
  setWindowTitle(tr("Catalog folders"));
  auto* note = new QLabel(tr("The libraries in these folders, and in the folders inside them, are found by "
                             "Find in all libraries."),
                          this);
  note->setWordWrap(true);
  list_ = new QListWidget(this);
  add_ = new QPushButton(tr("&Add..."), this);
  remove_ = new QPushButton(tr("&Remove"), this);
  scan_ = new QPushButton(tr("&Scan now"), this);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  remove_->setEnabled(false);

  auto* side = new QVBoxLayout;
  side->addWidget(add_);
  side->addWidget(remove_);
  side->addWidget(scan_);
  side->addStretch(1);
  auto* middle = new QHBoxLayout;
  middle->addWidget(list_, 1);
  middle->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(note);
  layout->addLayout(middle, 1);
  layout->addWidget(close);
  resize(480, 260);

  connect(add_, &QPushButton::clicked, this, &CatalogFoldersDialog::add_folder);
  connect(remove_, &QPushButton::clicked, this, &CatalogFoldersDialog::remove_folder);
  connect(scan_, &QPushButton::clicked, this, [this] {
    // An empty std::function would throw when called, so a dialog made without a scan ignores the
    // button.
    if (start_scan_) start_scan_();
  });
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { remove_->setEnabled(row >= 0); });
  // Comes last, as it fills list_ and switches scan_, which have to exist by then.
  load();
}

void CatalogFoldersDialog::load() {
  folders_ = catalog::load_folders(catalog::folders_file());
  list_->clear();
  for (const std::string& folder : folders_) list_->addItem(folder_text(folder));
  scan_->setEnabled(!folders_.empty());
}

bool CatalogFoldersDialog::save(const std::vector<std::string>& folders) {
  const std::string file = catalog::folders_file();
  if (!catalog::make_folder_of(file) || !catalog::save_folders(file, folders)) {
    message_box(this, tr("The catalog folders cannot be saved in %1.").arg(folder_text(file)), box_caption(),
                kMbOk | kMbIconHand);
    return false;
  }
  load();
  return true;
}

void CatalogFoldersDialog::add_folder() {
  const std::optional<std::string> chosen = run_folder_chooser(this, tr("Add Catalog Folder"));
  if (!chosen) return;
  const std::string folder = catalog::absolute_path(*chosen);
  // Compared after absolute_path, in the form the list stores; a folder already there is dropped
  // without a message.
  if (std::find(folders_.begin(), folders_.end(), folder) != folders_.end()) return;
  std::vector<std::string> folders = folders_;
  folders.push_back(folder);
  if (save(folders)) list_->setCurrentRow(list_->count() - 1);
}

void CatalogFoldersDialog::remove_folder() {
  const int row = list_->currentRow();
  // currentRow is -1 while no row is chosen.
  if (row < 0 || row >= static_cast<int>(folders_.size())) return;
  std::vector<std::string> folders = folders_;
  folders.erase(folders.begin() + row);
  (void)save(folders);
}

}  // namespace sbx::ui
