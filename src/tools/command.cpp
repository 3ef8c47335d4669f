/*
 * Takes a command from its typed arguments to an open library with a current record, turning each
 * failure on the way into a CommandError that carries the text to show. A changing command checks
 * its typed texts first, then holds an OpenLibrary until it returns, and may then call
 * select_offset, which searches the match list of the library just opened.
 */
#include "tools/command.h"

#include <cstring>

#include "store/text.h"

namespace sbx::tool {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string reason(int error) { return error != 0 ? std::string(" ") + std::strerror(error) + "." : ""; }

void fail_on(const Status& status) {
  if (status.failed()) throw CommandError{std::string(status.text)};
}

std::string typed_text(const std::string& utf8, const char* what) {
  const std::optional<std::string> latin1 = utf8_to_latin1(utf8);
  if (!latin1) throw CommandError{std::string(what) + " must be Latin-1 text.", kUsage};
  // Measured after the conversion: an é is two bytes in UTF-8 but counts once here.
  if (latin1->size() > layout::kMaxTypedText) {
    throw CommandError{std::string(what) + " is longer than 39 characters.", kUsage};
  }
  return latin1_capitals(*latin1);
}

OpenLibrary::OpenLibrary(Engine& engine, const std::string& path, Use use) : engine_(engine) {
  // A command that only looks never writes: it reads the library as the
  // next read-write open will leave it, put right in memory only.
  engine.sharing = use == Use::look ? Sharing::reading : Sharing::alone;
  const Status status =
      open_library(engine, path, base_name(path), use == Use::look ? Access::read_only : Access::read_write);
  if (status.failed()) {
    std::string text(status.text);
    if (status.cause == Cause::in_use) text += " The library is in use by another program.";
    if (status.cause == Cause::read_only) text += " The library is read-only.";
    if (status.cause == Cause::not_regular) text += " " + path + " is not a file.";
    throw CommandError{text};
  }
}

OpenLibrary::~OpenLibrary() { close_library(engine_); }

// The loop walks match_list, whose entries are slot numbers; select_position is given the place in
// that list, not the slot. An offset outside the list ends in the error.
void select_offset(Engine& engine, std::int64_t offset) {
  LibraryState& library = engine.library;
  for (int p = 0; p < library.match_count; ++p) {
    if (library.slot(library.match_list[static_cast<std::size_t>(p)]).offset() == offset) {
      select_position(library, p);
      return;
    }
  }
  throw CommandError{"No live record at offset " + std::to_string(offset) + "."};
}

}  // namespace sbx::tool
