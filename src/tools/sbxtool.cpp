// sbxtool: the command-line companion of the desktop program. Every command
// runs the same engine operations, so the files it writes are the files the
// desktop program would write.
#include <cerrno>
#include <exception>
#include <iostream>

#include "tools/arguments.h"
#include "tools/command.h"

namespace sbx::tool {
namespace {

int run_command(Engine& engine, const CommandLine& line) {
  const Options& o = line.options;
  switch (line.command) {
    case Command::new_library:
      return run_new(engine, o);
    case Command::add:
      return run_add(engine, o);
    case Command::list:
      return run_list(engine, o);
    case Command::info:
      return run_info(engine, o);
    case Command::extract:
      return run_extract(engine, o);
    case Command::extract_all:
      return run_extract_all(engine, o);
    case Command::edit:
      return run_edit(engine, o);
    case Command::remove:
      return run_delete(engine, o);
    case Command::recall:
      return run_recall(engine, o);
    case Command::pack:
      return run_pack(engine, o);
    case Command::verify:
      return run_verify(engine, o);
    case Command::salvage:
      return run_salvage(o);
    case Command::compress:
      return run_stream(engine, o, true);
    case Command::expand:
      return run_stream(engine, o, false);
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
