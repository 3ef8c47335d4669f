// Where sbxtool's outputs go: standard output, as a pipe or as a file the
// shell opened, written straight through; and outputs stopped by a kill at
// spread moments, which leave nothing in the folder but whole files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sbxtool_fixture.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

using FileSet = std::map<std::string, Bytes>;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Every name in folder and what it holds.
FileSet contents_of(const std::string& folder) {
  FileSet files;
  for (const std::string& name : names_in(folder)) files[name] = read_bytes(path_in(folder, name));
  return files;
}

class ToolOutputTest : public SbxtoolTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(sbxtool({"new", library_}).code, 0);
    record_ = make_wave({.channels = 2, .bits = 16, .samples = test_samples(6000, 1)});
    write_bytes(dir_.file("in.wav"), record_);
    ASSERT_EQ(sbxtool({"add", library_, dir_.file("in.wav")}).code, 0);
  }

  // Runs a shell command and reads its standard output through a pipe.
  static Bytes read_through_pipe(const std::string& command, int& status) {
    FILE* pipe = ::popen(command.c_str(), "r");
    Bytes bytes;
    if (pipe == nullptr) return bytes;
    std::uint8_t buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    status = ::pclose(pipe);
    return bytes;
  }

  std::string tool() const { return "exec " + sbx::testing::quoted(SBXTOOL_PATH); }

  Bytes record_;
};

TEST_F(ToolOutputTest, ExtractWritesStraightThroughStandardOutput) {
  const std::string err = dir_.file("err");
  for (const std::string output : {"-", "/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(output);
    // A pipe, read here: no free space is asked of it.
    int status = -1;
    const Bytes piped =
        read_through_pipe(tool() + " extract " + sbx::testing::quoted(library_) + " 256 " +
                              sbx::testing::quoted(output) + " 2>" + sbx::testing::quoted(err),
                          status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(read_bytes(err));
    EXPECT_EQ(piped, record_);

    // Another descriptor's pipe, named by its /dev/fd name.
    const Bytes other =
        read_through_pipe("{ " + tool() + " extract " + sbx::testing::quoted(library_) +
                              " 256 /dev/fd/3 3>&1 >/dev/null 2>" + sbx::testing::quoted(err) + "; }",
                          status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(read_bytes(err));
    EXPECT_EQ(other, record_);

    // A regular file the shell opened.
    const ToolRun run = sbxtool({"extract", library_, "256", output});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), record_);

    // The same, opened for appending: written from where it stands, and
    // what the file held stays.
    const std::string appended = dir_.file("appended.wav");
    write_bytes(appended, to_bytes("HEAD"));
    const std::string command = tool() + " extract " + sbx::testing::quoted(library_) + " 256 " +
                                sbx::testing::quoted(output) + " >>" + sbx::testing::quoted(appended) +
                                " 2>" + sbx::testing::quoted(err);
    EXPECT_EQ(std::system(command.c_str()), 0) << text_of(read_bytes(err));
    Bytes expected = to_bytes("HEAD");
    expected.insert(expected.end(), record_.begin(), record_.end());
    EXPECT_EQ(read_bytes(appended), expected);
  }

  // Standard output open on the library itself is refused, whatever names it.
  const Bytes library = read_bytes(library_);
  for (const std::string output : {"-", "/dev/stdout"}) {
    const std::string command = tool() + " extract " + sbx::testing::quoted(library_) + " 256 " +
                                sbx::testing::quoted(output) + " >>" + sbx::testing::quoted(library_) +
                                " 2>" + sbx::testing::quoted(err);
    EXPECT_NE(std::system(command.c_str()), 0) << output;
    EXPECT_EQ(text_of(read_bytes(err)), "Cannot open wave file. " + output + " is the library itself.\n");
    EXPECT_EQ(read_bytes(library_), library);
  }
}

TEST_F(ToolOutputTest, CompressAndExpandWriteToStandardOutputToo) {
  const Bytes input = test_samples(40000, 2);
  write_bytes(dir_.file("raw"), input);
  ASSERT_EQ(sbxtool({"compress", dir_.file("raw"), dir_.file("z")}).code, 0);
  const Bytes stream = read_bytes(dir_.file("z"));
  int status = -1;
  EXPECT_EQ(read_through_pipe(tool() + " compress " + sbx::testing::quoted(dir_.file("raw")) + " -", status),
            stream);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      read_through_pipe(tool() + " expand " + sbx::testing::quoted(dir_.file("z")) + " /dev/stdout", status),
      input);
  EXPECT_EQ(status, 0);
  const ToolRun run = sbxtool({"expand", dir_.file("z"), "-"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), input);
}

// Killed at spread moments: the folder holds each output whole, or the file
// it was to replace as it was, or nothing under its name; nothing else.
class InterruptedOutputTest : public SbxtoolTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(sbxtool({"new", library_}).code, 0);
    for (int i = 0; i < 4; ++i) {
      const std::string name = "N0" + std::to_string(i) + ".WAV";
      const Bytes wave = make_wave({.channels = 2, .bits = 16, .samples = test_samples(2'500'000, 10 + i)});
      write_bytes(waves_.file(name), wave);
      ASSERT_EQ(sbxtool({"add", library_, waves_.file(name)}).code, 0);
      wholes_[name] = wave;
    }
  }

  // Runs sbxtool with args and kills it delay_us after it started.
  static int killed_after(std::vector<std::string> args, int delay_us) {
    const std::string program = SBXTOOL_PATH;
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }

  // Every name in folder is one of the outputs, whole, or the old file. (A
  // kill between the two steps that replace a file can leave the whole new
  // one under its temporary name, ".NAME.partial-XXXXXX", for the next run
  // to remove.)
  static void expect_only_whole(const std::string& folder, const FileSet& wholes, const FileSet& olds,
                                const std::string& moment) {
    for (const std::string& name : names_in(folder)) {
      SCOPED_TRACE(std::string(moment).append(": ").append(name));
      const Bytes bytes = read_bytes(path_in(folder, name));
      std::string target = name;
      if (const std::size_t mark = name.find(".partial-");
          name.starts_with(".") && mark != std::string::npos) {
        target = name.substr(1, mark - 1);
      }
      const bool whole = wholes.contains(target) && bytes == wholes.at(target);
      const bool old = olds.contains(name) && bytes == olds.at(name);
      EXPECT_TRUE(whole || old) << bytes.size() << " bytes";
    }
  }

  TempDir waves_;
  FileSet wholes_;  // by the name extract --all gives each record
};

TEST_F(InterruptedOutputTest, ExtractAllKilledAtAnyMomentLeavesOnlyWholeFiles) {
  const TempDir out;
  FileSet olds;
  olds["N01.WAV"] = to_bytes("an old file of a record's name");
  int cut_short = 0;
  for (int delay_us = 0; delay_us < 24000; delay_us += 1000) {
    for (const auto& [name, bytes] : olds) write_bytes(out.file(name), bytes);
    const std::string moment = "killed after " + std::to_string(delay_us) + " us";
    const int status = killed_after({"extract", library_, "--all", out.path(), "--jobs", "2"}, delay_us);
    expect_only_whole(out.path(), wholes_, olds, moment);
    if (WIFSIGNALED(status) && contents_of(out.path()) != wholes_) ++cut_short;
    for (const std::string& name : names_in(out.path())) remove_file(out.file(name));
  }
  std::printf("[ kill ] sbxtool extract --all: %d of 24 killed before every file was whole\n", cut_short);
  EXPECT_GT(cut_short, 0);
  ASSERT_EQ(sbxtool({"extract", library_, "--all", out.path()}).code, 0);
  EXPECT_EQ(contents_of(out.path()), wholes_);
}

TEST_F(InterruptedOutputTest, ExtractCompressAndExpandKilledLeaveOnlyWholeFiles) {
  const TempDir out;
  const Bytes old = to_bytes("the old output");
  ASSERT_EQ(sbxtool({"compress", waves_.file("N00.WAV"), waves_.file("z")}).code, 0);
  struct Command {
    std::vector<std::string> args;
    Bytes whole;
  };
  const Command commands[] = {
      {{"extract", library_, "256", out.file("OUT")}, wholes_["N00.WAV"]},
      {{"compress", waves_.file("N00.WAV"), out.file("OUT")}, read_bytes(waves_.file("z"))},
      {{"expand", waves_.file("z"), out.file("OUT")}, wholes_["N00.WAV"]},
  };
  for (const Command& command : commands) {
    for (const bool replacing : {false, true}) {
      int cut_short = 0;
      for (int delay_us = 0; delay_us <= 20000; delay_us += 2000) {
        const std::string moment = command.args[0] + (replacing ? " over a file" : "") + ", killed after " +
                                   std::to_string(delay_us) + " us";
        if (replacing) write_bytes(out.file("OUT"), old);
        const int status = killed_after(command.args, delay_us);
        expect_only_whole(out.path(), {{"OUT", command.whole}}, replacing ? FileSet{{"OUT", old}} : FileSet{},
                          moment);
        if (WIFSIGNALED(status) && (file_exists(out.file("OUT")) == FileExists::no ||
                                    read_bytes(out.file("OUT")) != command.whole)) {
          ++cut_short;
        }
        for (const std::string& name : names_in(out.path())) remove_file(out.file(name));
      }
      EXPECT_GT(cut_short, 0) << command.args[0];
    }
  }
}

}  // namespace
}  // namespace sbx::testing
