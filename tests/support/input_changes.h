// What another program may do to a recording while it is being added, and
// a read gate that does it at a chosen point of the reading, on the
// reading thread before the read, so that it lands there every time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file.h"

namespace sbx::testing {

enum class InputChange {
  cut,        // truncated to a third of its length
  grown,      // bytes appended
  replaced,   // another file of the same length renamed over its name
  rewritten,  // bytes of its header and its samples overwritten, its length kept
};
std::string name_of(InputChange change);

// Sets the file's modification time back by a year, as a recording made
// long ago has it: a rewrite now shows in it whatever the clock's tick.
void make_old(const std::string& path);
// Does change to the file at path; throws where it cannot.
void change_input(const std::string& path, InputChange change);

// Lets every read through, except that the first one (on any thread) to
// reach beyond byte reach of its file runs before_read first.
ReadGate at_first_read_past(std::int64_t reach, std::function<void()> before_read);
// Lets every read through, except that reads find the end of the file at
// byte reach, once: as a file system that cuts a read short would have it.
// The file itself stays as it is.
ReadGate end_early_past(std::int64_t reach);

// Installs a read gate for the scope's lifetime.
class ReadGateScope {
 public:
  explicit ReadGateScope(ReadGate gate) { set_read_gate(std::move(gate)); }
  ~ReadGateScope() { set_read_gate({}); }
  ReadGateScope(const ReadGateScope&) = delete;
  ReadGateScope& operator=(const ReadGateScope&) = delete;
};

}  // namespace sbx::testing
