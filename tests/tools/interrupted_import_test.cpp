// Imports stopped at spread moments, as people stop them: the sbxtool
// process killed (SIGKILL), or interrupted and terminated (SIGINT, SIGTERM),
// and the desktop program's Add record killed or its session ended. The
// next open finds exactly the library from before, or the one with the
// whole new record; it is sound, and takes the next import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "store/verify.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

struct Outcome {
  int status = 0;
  std::string err;
};

class InterruptedImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, library_,
                 {{"FIRST", "a", {.samples = test_samples(20000, 1)}},
                  {"SECOND", "b", {.channels = 2, .bits = 16, .samples = test_samples(30000, 2)}}});
    close_library(engine);
    before_ = read_bytes(library_);
    // Long enough that the import takes some tens of milliseconds.
    write_bytes(wave_, make_wave({.bits = 16, .samples = test_samples(4'000'000, 3)}));
    const std::string copy = dir_.file("COPY.SBX");
    write_bytes(copy, before_);
    EXPECT_TRUE(open_library(engine, copy, "COPY.SBX").ok());
    EXPECT_TRUE(add_record(engine, wave_, "KILLED", "").ok());
    close_library(engine);
    after_ = read_bytes(copy);
    remove_file(copy);
  }

  // Runs program with args, sends signal delay_us after it said it was
  // ready (ready_fd given: the child writes a byte there) or after it
  // started, and waits for it.
  Outcome interrupt(const std::string& program, std::vector<std::string> args, int signal, int delay_us,
                    bool announces_ready) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    if (announces_ready) args.push_back(std::to_string(ready[1]));
    const std::string err_path = dir_.file("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const int out = ::open("/dev/null", O_WRONLY);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    if (announces_ready) {
      char byte = 0;
      EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, signal);
    Outcome outcome;
    ::waitpid(child, &outcome.status, 0);
    const Bytes err = read_bytes(err_path);
    outcome.err.assign(err.begin(), err.end());
    return outcome;
  }

  // Opens the library as the next run of either program would, and checks
  // it is the one from before or the one with the whole record.
  void expect_before_or_after(const std::string& moment) {
    SCOPED_TRACE(moment);
    Engine engine;
    const Status opened = open_library(engine, library_, "LIB.SBX");
    ASSERT_TRUE(opened.ok()) << opened.text;
    const LibraryReport report = verify_library(engine);
    EXPECT_TRUE(report.sound());
    close_library(engine);
    const Bytes now = read_bytes(library_);
    EXPECT_TRUE(now == before_ || now == after_) << "neither the library from before nor the one after";
    ++(now == after_ ? finished_ : undone_);
  }

  // After an interruption the next import works as ever.
  void expect_next_import_works() {
    Engine engine;
    ASSERT_TRUE(open_library(engine, library_, "LIB.SBX").ok());
    const int loaded = engine.library.loaded_count;
    write_bytes(dir_.file("small.wav"), make_wave({.samples = test_samples(3000, 9)}));
    ASSERT_TRUE(add_record(engine, dir_.file("small.wav"), "NEXT", "").ok());
    EXPECT_EQ(engine.library.loaded_count, loaded + 1);
    EXPECT_FALSE(engine.library.damaged());
  }

  TempDir dir_;
  std::string library_ = dir_.file("LIB.SBX");
  std::string wave_ = dir_.file("LONG.WAV");
  Bytes before_;
  Bytes after_;
  int finished_ = 0;
  int undone_ = 0;
  int ended_ = 0;
};

TEST_F(InterruptedImportTest, SbxtoolStoppedAtAnyMomentLeavesTheLibraryAsItWasOrWithTheWholeRecord) {
  struct Stop {
    int signal;
    int exit_code;  // when it undid the import itself
  };
  for (const Stop stop : {Stop{SIGKILL, 137}, Stop{SIGINT, 130}, Stop{SIGTERM, 143}}) {
    for (int delay_us = 0; delay_us <= 90000; delay_us += 9000) {
      write_bytes(library_, before_);
      const std::string moment = std::to_string(stop.signal) + " after " + std::to_string(delay_us) + " us";
      const Outcome outcome = interrupt(SBXTOOL_PATH, {"add", library_, wave_, "--description", "killed"},
                                        stop.signal, delay_us, false);
      if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) {
        EXPECT_EQ(read_bytes(library_), after_) << moment;  // it had finished
      } else if (WIFSIGNALED(outcome.status)) {
        // Killed, or stopped before it could watch for the signal.
        EXPECT_EQ(WTERMSIG(outcome.status), stop.signal) << moment;
      } else {
        // It undid the import itself, before it exited.
        ASSERT_TRUE(WIFEXITED(outcome.status)) << moment;
        EXPECT_EQ(WEXITSTATUS(outcome.status), stop.exit_code) << moment;
        EXPECT_NE(outcome.err.find("The import was cancelled; the library is unchanged."), std::string::npos)
            << moment << ": " << outcome.err;
        EXPECT_EQ(read_bytes(library_), before_) << moment;
      }
      expect_before_or_after(moment);
    }
  }
  std::printf("[ kill ] sbxtool add: %d found with the record, %d as before\n", finished_, undone_);
  EXPECT_GT(undone_, 0);
  expect_next_import_works();
}

// A FLAC decoded inside the add, stopped at spread moments, the decoding
// among them: the library is as it was or has the whole record (the same
// record the .WAV gives), and the decoded .WAV, which no name ever led to,
// has left nothing in the folder.
TEST_F(InterruptedImportTest, SbxtoolStoppedWhileAddingAFlacLeavesTheLibraryAsItWasOrWithTheWholeRecord) {
  const std::string flac = dir_.file("LONG.flac");
  ASSERT_EQ(std::system(("flac -s -f '" + wave_ + "' -o '" + flac + "'").c_str()), 0);
  // The folder's names but the one the child's standard error goes to,
  // which a kill before it is opened leaves out.
  const auto names_but_stderr = [&] {
    std::set<std::string> names = names_in(dir_.path());
    names.erase("stderr");
    return names;
  };
  const std::set<std::string> names = names_but_stderr();
  for (const int signal : {SIGKILL, SIGTERM}) {
    for (int delay_us = 0; delay_us <= 120000; delay_us += 15000) {
      write_bytes(library_, before_);
      const std::string moment = std::to_string(signal) + " after " + std::to_string(delay_us) + " us";
      const Outcome outcome = interrupt(SBXTOOL_PATH, {"add", library_, flac, "--description", "killed"},
                                        signal, delay_us, false);
      if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) {
        EXPECT_EQ(read_bytes(library_), after_) << moment;
      } else if (WIFEXITED(outcome.status)) {
        EXPECT_EQ(WEXITSTATUS(outcome.status), 143) << moment << ": " << outcome.err;
        EXPECT_EQ(read_bytes(library_), before_) << moment;
      }
      expect_before_or_after(moment);
      EXPECT_EQ(names_but_stderr(), names) << moment;
    }
  }
  std::printf("[ kill ] sbxtool add of a FLAC: %d found with the record, %d as before\n", finished_, undone_);
  EXPECT_GT(undone_, 0);
}

// Several files added side by side, stopped at spread moments: the next
// open finds the library from before or the one with every new record, and
// nothing but the library and the recordings in the folder.
TEST_F(InterruptedImportTest, SbxtoolStoppedDuringAnAddOfSeveralFilesLeavesAllOrNone) {
  const std::vector<std::string> waves = {wave_, dir_.file("MID.WAV"), dir_.file("SHORT.WAV")};
  write_bytes(waves[1], make_wave({.channels = 2, .samples = test_samples(1'500'000, 4)}));
  write_bytes(waves[2], make_wave({.samples = test_samples(300'000, 5)}));
  const std::string copy = dir_.file("COPY.SBX");
  write_bytes(copy, before_);
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, copy, "COPY.SBX").ok());
    for (const std::string& w : waves) ASSERT_TRUE(add_record(engine, w, "KILLED", "").ok());
    close_library(engine);
  }
  const Bytes all = read_bytes(copy);
  remove_file(copy);
  write_bytes(library_, before_);
  const std::set<std::string> names = names_in(dir_.path());

  struct Stop {
    int signal;
    int exit_code;  // when it undid the import itself
  };
  int with_all = 0;
  int as_before = 0;
  for (const Stop stop : {Stop{SIGKILL, 137}, Stop{SIGINT, 130}, Stop{SIGTERM, 143}}) {
    for (int delay_us = 0; delay_us <= 64000; delay_us += 4000) {
      write_bytes(library_, before_);
      const std::string moment = std::to_string(stop.signal) + " after " + std::to_string(delay_us) + " us";
      SCOPED_TRACE(moment);
      std::vector<std::string> args = {"add", library_};
      args.insert(args.end(), waves.begin(), waves.end());
      args.insert(args.end(), {"--description", "killed"});
      const Outcome outcome = interrupt(SBXTOOL_PATH, args, stop.signal, delay_us, false);
      if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) {
        EXPECT_EQ(read_bytes(library_), all);
      } else if (WIFSIGNALED(outcome.status)) {
        EXPECT_EQ(WTERMSIG(outcome.status), stop.signal);
      } else {
        ASSERT_TRUE(WIFEXITED(outcome.status));
        EXPECT_EQ(WEXITSTATUS(outcome.status), stop.exit_code);
        EXPECT_EQ(outcome.err, "The import was cancelled; the library is unchanged.\n");
        EXPECT_EQ(read_bytes(library_), before_);
      }
      Engine engine;
      const Status opened = open_library(engine, library_, "LIB.SBX");
      ASSERT_TRUE(opened.ok()) << opened.text;
      EXPECT_TRUE(verify_library(engine).sound());
      close_library(engine);
      const Bytes now = read_bytes(library_);
      EXPECT_TRUE(now == before_ || now == all) << "neither the library from before nor the one after";
      ++(now == all ? with_all : as_before);
      std::set<std::string> left = names_in(dir_.path());
      left.erase("stderr");
      EXPECT_EQ(left, names);
    }
  }
  std::printf("[ kill ] sbxtool add of three: %d found with all records, %d as before\n", with_all,
              as_before);
  EXPECT_GT(as_before, 0);
  expect_next_import_works();
}

TEST_F(InterruptedImportTest, TheDesktopProgramKilledOrEndedDuringAddRecordLosesNothing) {
  for (const int signal : {SIGKILL, SIGTERM, SIGHUP}) {
    for (int delay_us = 0; delay_us <= 100000; delay_us += 10000) {
      write_bytes(library_, before_);
      const std::string moment = std::to_string(signal) + " after " + std::to_string(delay_us) + " us";
      const Outcome outcome = interrupt(IMPORT_DRIVER_PATH, {library_, wave_}, signal, delay_us, true);
      if (WIFEXITED(outcome.status)) {
        // Finished first, or ended as a person closing it would: the import
        // stopped and undone before the next open had anything to mend.
        EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << moment;
        const Bytes now = read_bytes(library_);
        EXPECT_TRUE(now == before_ || now == after_) << moment;
        if (signal != SIGKILL && now == before_) ++ended_;
      } else {
        // Killed, or the signal came as the program was already ending.
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal) << moment;
      }
      expect_before_or_after(moment);
    }
  }
  std::printf("[ kill ] desktop Add record: %d found with the record, %d as before, %d ended by itself\n",
              finished_, undone_, ended_);
  EXPECT_GT(undone_, 0);
  EXPECT_GT(ended_, 0);
  expect_next_import_works();
}

// What earlier versions left when an import was killed: the last header with
// packed_size 0 and the partial data behind it to the end of the file. The
// next open cuts it off; a library that merely ends in an empty record, or
// whose bytes behind such a record hold a trustworthy header, stays as it is.
TEST(EarlierVersionsImport, AnImportTheyLeftUnfinishedIsCutOffByTheNextOpen) {
  TempDir dir;
  const std::string path = dir.file("OLD.SBX");
  const Bytes sound = raw_library({{.description = "KEEP", .data = test_samples(3000, 1)}});
  const Bytes wave = make_wave({});
  const Bytes wave_header(wave.begin(), wave.begin() + 44);
  RawRecord partial{.wave = wave_header, .description = "PARTIAL", .packed_size = 0};
  Bytes left = raw_library({{.description = "KEEP", .data = test_samples(3000, 1)}, partial});
  const Bytes data = test_samples(7000, 2);
  left.insert(left.end(), data.begin(), data.end());

  write_bytes(path, left);
  Engine engine;
  ASSERT_TRUE(open_library(engine, path, "OLD.SBX").ok());
  EXPECT_TRUE(engine.library.mended);
  EXPECT_FALSE(engine.library.damaged());
  EXPECT_EQ(engine.library.loaded_count, 1);
  close_library(engine);
  EXPECT_EQ(read_bytes(path), sound);

  // An empty last record is a record like any other.
  const Bytes empty_last = raw_library({{.description = "KEEP"}, {.description = "EMPTY"}});
  write_bytes(path, empty_last);
  ASSERT_TRUE(open_library(engine, path, "OLD.SBX").ok());
  EXPECT_FALSE(engine.library.mended);
  close_library(engine);
  EXPECT_EQ(read_bytes(path), empty_last);

  // Behind the empty record, something that reads as a record: not the
  // evidence of an unfinished import, so it opens as damaged.
  Bytes doubtful = raw_library({{.description = "KEEP"}, {.description = "EMPTY"}});
  const Bytes junk = test_samples(300, 3);
  doubtful.insert(doubtful.end(), junk.begin(), junk.end());
  const RawRecord real{.wave = wave_header, .description = "REAL", .data = test_samples(100, 4)};
  const Bytes header = raw_header(real, static_cast<std::int32_t>(doubtful.size()));
  doubtful.insert(doubtful.end(), header.begin(), header.end());
  doubtful.insert(doubtful.end(), real.data.begin(), real.data.end());
  write_bytes(path, doubtful);
  ASSERT_TRUE(open_library(engine, path, "OLD.SBX").ok());
  EXPECT_FALSE(engine.library.mended);
  EXPECT_TRUE(engine.library.damaged());
  close_library(engine);
  EXPECT_EQ(read_bytes(path), doubtful);
}

}  // namespace
}  // namespace sbx::testing
