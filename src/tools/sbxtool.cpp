// sbxtool: the command-line companion of the desktop program. Every command
// runs the same engine operations, so the files it writes are the files the
// desktop program would write.
#include <cerrno>
#include <exception>
#include <iostream>

#include "catalog/catalog.h"
#include "tools/arguments.h"
#include "tools/command.h"

namespace sbx::tool {
namespace {

// What changed a library is told to the catalog.
int changed(int code, const Options& o) {
  if (code == kSuccess) catalog::note_library_changed(o.library);
  return code;
}

int run_command(Engine& engine, const CommandLine& line) {
  const Options& o = line.options;
  switch (line.command) {
    case Command::new_library:
      return changed(run_new(engine, o), o);
    case Command::add:
      return changed(run_add(engine, o), o);
    case Command::list:
      return run_list(engine, o);
    case Command::info:
      return run_info(engine, o);
    case Command::extract:
      return run_extract(engine, o);
    case Command::extract_all:
      return run_extract_all(engine, o);
    case Command::edit:
      return changed(run_edit(engine, o), o);
    case Command::remove:
      return changed(run_delete(engine, o), o);
    case Command::recall:
      return changed(run_recall(engine, o), o);
    case Command::pack:
      return changed(run_pack(engine, o), o);
    case Command::verify:
      return run_verify(engine, o);
    case Command::salvage:
      return run_salvage(o);
    case Command::compress:
      return run_stream(engine, o, true);
    case Command::expand:
      return run_stream(engine, o, false);
    case Command::catalog_add:
      return run_catalog_add(o);
    case Command::catalog_remove:
      return run_catalog_remove(o);
    case Command::catalog_list:
      return run_catalog_list();
    case Command::catalog_scan:
      return run_catalog_scan();
    case Command::find:
      return run_find(o);
    case Command::find_duplicates:
      return run_find_duplicates(o);
  }
  return kUsage;
}

int run(int argc, char** argv) {
  const CommandLine line = parse_command_line(argc, argv);
  if (line.exit_code) return *line.exit_code;
  // Made only now: help, the version and a usage error need none of it.
  Engine engine;
  try {
    return run_command(engine, line);
  } catch (const CommandError& error) {
    std::cerr << error.text << '\n';
    return error.code;
  }
}

}  // namespace
}  // namespace sbx::tool

int main(int argc, char** argv) {
  int code = 1;
  try {
    code = sbx::tool::run(argc, argv);
  } catch (const std::exception& error) {
    // Nothing the commands expect ends here; what does is said, not hidden.
    std::cerr << "sbxtool: " << error.what() << '\n';
    return 1;
  }
  // What a command printed must have got out: a full disk under standard
  // output is a failure too.
  std::cout.flush();
  if (!std::cout.good()) {
    std::cerr << "Cannot write to standard output." << sbx::tool::reason(errno) << '\n';
    return code == 0 ? 1 : code;
  }
  return code;
}
