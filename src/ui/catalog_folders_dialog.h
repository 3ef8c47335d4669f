// "Catalog folders": the folders whose libraries the catalog holds, kept as
// a setting in the user's configuration folder. A folder is added through
// the folder chooser and removed from the list; a scan of them all runs in
// the background of the catalog window.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;

namespace sbx::ui {

class CatalogFoldersDialog : public QDialog {
  Q_OBJECT

 public:
  // scan: what Scan now starts.
  CatalogFoldersDialog(QWidget* owner, std::function<void()> scan);

  // Reads the folders from the setting again.
  void load();
  void add_folder();
  void remove_folder();

  [[nodiscard]] QListWidget* list() const { return list_; }
  [[nodiscard]] QPushButton* add_button() const { return add_; }
  [[nodiscard]] QPushButton* remove_button() const { return remove_; }
  [[nodiscard]] QPushButton* scan_button() const { return scan_; }

 private:
  bool save(const std::vector<std::string>& folders);

  std::vector<std::string> folders_;
  QListWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* scan_ = nullptr;
  std::function<void()> start_scan_;
};

}  // namespace sbx::ui
