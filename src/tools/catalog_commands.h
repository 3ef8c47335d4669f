// sbxtool's catalog and find commands: the watched folders, the scan, and
// the search over every catalogued record.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sbx {

class CatalogCommands {
 public:
  // Declares the commands on app; their arguments only when the command
  // line names them (as sbxtool's other commands do).
  CatalogCommands(CLI::App& app, int argc, char** argv);

  // The exit code of the command the command line named, if it is one of these.
  std::optional<int> run();

 private:
  int run_add();
  int run_remove();
  int run_list();
  int run_scan();
  int run_find();
  int run_duplicates();

  CLI::App* catalog_ = nullptr;
  CLI::App* add_ = nullptr;
  CLI::App* remove_ = nullptr;
  CLI::App* list_ = nullptr;
  CLI::App* scan_ = nullptr;
  CLI::App* find_ = nullptr;
  std::vector<std::string> folders_;
  std::vector<std::string> words_;
  std::optional<int> channels_;
  std::optional<int> bits_;
  std::optional<int> rate_;
  std::optional<double> longer_;
  std::optional<double> shorter_;
  long long limit_ = 0;
  bool json_ = false;
  bool duplicates_ = false;
};

// After a command changed the library at path: its rows in the catalog are
// read again, when it is catalogued or lies in a watched folder. Never
// fails: the next scan puts right what this could not.
void note_library_changed(const std::string& path);

}  // namespace sbx
