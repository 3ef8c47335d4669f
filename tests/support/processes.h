// Tests that run a body in a forked child (to kill it, or to give it limits
// of its own), the write seam of the file layer and the allocation seam of
// the batch import and export.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "support/wave.h"
#include "transfer/batch.h"

namespace sbx::testing {

// Runs body in a forked child and returns its wait status. The child ends
// with body's result as exit code, never returning into the test runner.
int run_in_child(const std::function<int()>& body);
// Starts body in a forked child and returns its pid at once.
pid_t start_child(const std::function<int()>& body);

bool exited_with(int status, int code);
bool killed_by(int status, int signal);

// Installs a write gate for the scope's lifetime.
class WriteGateScope {
 public:
  explicit WriteGateScope(WriteGate gate) { set_write_gate(std::move(gate)); }
  ~WriteGateScope() { set_write_gate({}); }
  WriteGateScope(const WriteGateScope&) = delete;
  WriteGateScope& operator=(const WriteGateScope&) = delete;
};

// Installs an allocation gate of the batch import and export for the
// scope's lifetime.
class AllocationGateScope {
 public:
  explicit AllocationGateScope(AllocationGate gate) { set_allocation_gate(std::move(gate)); }
  ~AllocationGateScope() { set_allocation_gate({}); }
  AllocationGateScope(const AllocationGateScope&) = delete;
  AllocationGateScope& operator=(const AllocationGateScope&) = delete;
};

// Makes the file layer act, for the scope's lifetime, as on a file system
// that cannot make files without a name.
class WithoutUnnamedFiles {
 public:
  explicit WithoutUnnamedFiles(bool without = true) { set_unnamed_files_unavailable(without); }
  ~WithoutUnnamedFiles() { set_unnamed_files_unavailable(false); }
  WithoutUnnamedFiles(const WithoutUnnamedFiles&) = delete;
  WithoutUnnamedFiles& operator=(const WithoutUnnamedFiles&) = delete;
};

// Limits the size of every file the process writes to bytes (RLIMIT_FSIZE,
// with SIGXFSZ ignored, so a write beyond it fails as on a full disk).
void limit_file_size(std::int64_t bytes);

// Counts the gated writes and truncations of one pack of the library, made
// in dir.
long count_pack_writes(const TempDir& dir, const Bytes& library);

}  // namespace sbx::testing
