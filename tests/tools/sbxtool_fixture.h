// sbxtool run as a person runs it, for the tests: arguments in, exit code,
// standard output and standard error out, in a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace sbx::testing {

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (const char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class SbxtoolTest : public ::testing::Test {
 protected:
  // prefix: shell words run before sbxtool in the same shell, such as limits.
  ToolRun sbxtool(const std::vector<std::string>& args, const std::string& prefix = "") {
    return run_program(SBXTOOL_PATH, args, prefix);
  }

  ToolRun run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& prefix = "") {
    std::string command = prefix + " exec " + quoted(program);
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " >" + quoted(dir_.file("stdout")) + " 2>" + quoted(dir_.file("stderr"));
    const int status = std::system(command.c_str());
    ToolRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes out = read_bytes(dir_.file("stdout"));
    const Bytes err = read_bytes(dir_.file("stderr"));
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    return run;
  }

  std::string wave(const std::string& name, const WaveSpec& spec) {
    write_bytes(dir_.file(name), make_wave(spec));
    return dir_.file(name);
  }

  TempDir dir_;
  std::string library_ = dir_.file("L.SBX");
};

}  // namespace sbx::testing
