// The command line of sbxtool: its commands and their arguments.
#pragma once

#include <optional>

#include "tools/command.h"

namespace sbx::tool {

enum class Command {
  new_library,
  add,
  list,
  info,
  extract,
  extract_all,
  edit,
  remove,
  recall,
  pack,
  verify,
  salvage,
  compress,
  expand,
  catalog_add,
  catalog_remove,
  catalog_list,
  catalog_scan,
  find,
  find_duplicates,
};

struct CommandLine {
  Command command = Command::new_library;
  Options options;
  // Set when the command line itself ended the program: help, the version
  // or a usage error, already told on the terminal.
  std::optional<int> exit_code;
};

CommandLine parse_command_line(int argc, char** argv);

}  // namespace sbx::tool
