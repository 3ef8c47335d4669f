// One library, one program: while one process has a library open, another
// that opens it is refused with the in-use cause, and gets it once the
// first has let go.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/fixtures.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, path_, {{"ONE", "", {.samples = test_samples(3000, 1)}}});
    close_library(engine);
  }

  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
};

// A child that opens the library, says so through a pipe and waits until
// the pipe back to it closes.
struct HoldingChild {
  pid_t pid = -1;
  int done = -1;
};

HoldingChild hold_in_child(const std::string& path, Sharing sharing = Sharing::alone) {
  int ready[2];
  int done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) return {};
  const pid_t pid = start_child([&] {
    ::close(ready[0]);
    ::close(done[1]);
    Engine engine;
    engine.sharing = sharing;
    const char opened = open_library(engine, path, "L.SBX").ok() ? 'y' : 'n';
    if (::write(ready[1], &opened, 1) != 1) return 2;
    char byte;
    while (::read(done[0], &byte, 1) > 0) {
    }
    return 0;
  });
  ::close(ready[1]);
  ::close(done[0]);
  char opened = 0;
  const bool ok = ::read(ready[0], &opened, 1) == 1 && opened == 'y';
  ::close(ready[0]);
  return {ok ? pid : -1, done[1]};
}

TEST_F(LockTest, AnotherProcessIsRefusedWhileTheLibraryIsOpen) {
  const HoldingChild child = hold_in_child(path_);
  ASSERT_GT(child.pid, 0);
  Engine engine;
  const Status status = open_library(engine, path_, "L.SBX");
  EXPECT_EQ(status.text, text::kCannotOpenLibrary);
  EXPECT_EQ(status.cause, Cause::in_use);
  EXPECT_FALSE(engine.library.is_open());

  ::close(child.done);
  int wait_status = 0;
  ::waitpid(child.pid, &wait_status, 0);
  EXPECT_TRUE(exited_with(wait_status, 0));
  EXPECT_TRUE(open_library(engine, path_, "L.SBX").ok());
}

TEST_F(LockTest, AnotherProcessIsRefusedWhileThisOneHasTheLibrary) {
  Engine engine;
  ASSERT_TRUE(open_library(engine, path_, "L.SBX").ok());
  const int status = run_in_child([&] {
    Engine other;
    const Status refused = open_library(other, path_, "L.SBX");
    return refused.text == text::kCannotOpenLibrary && refused.cause == Cause::in_use ? 0 : 1;
  });
  EXPECT_TRUE(exited_with(status, 0));
  close_library(engine);
  EXPECT_TRUE(exited_with(run_in_child([&] {
                            Engine other;
                            return open_library(other, path_, "L.SBX").ok() ? 0 : 1;
                          }),
                          0));
}

TEST_F(LockTest, ALibraryJustCreatedIsHeldToo) {
  Engine engine;
  const std::string path = dir_.file("NEW.SBX");
  ASSERT_TRUE(create_library(engine, path, "NEW.SBX").ok());
  const int status = run_in_child([&] {
    Engine other;
    return open_library(other, path, "NEW.SBX").cause == Cause::in_use ? 0 : 1;
  });
  EXPECT_TRUE(exited_with(status, 0));
}

TEST_F(LockTest, AKilledHolderLetsGo) {
  const HoldingChild child = hold_in_child(path_);
  ASSERT_GT(child.pid, 0);
  ::kill(child.pid, SIGKILL);
  int wait_status = 0;
  ::waitpid(child.pid, &wait_status, 0);
  ::close(child.done);
  Engine engine;
  EXPECT_TRUE(open_library(engine, path_, "L.SBX").ok());
}

TEST_F(LockTest, TheRefusedOpenChangesNothing) {
  const Bytes before = read_bytes(path_);
  const HoldingChild child = hold_in_child(path_);
  ASSERT_GT(child.pid, 0);
  Engine engine;
  (void)open_library(engine, path_, "L.SBX");
  ::close(child.done);
  ::waitpid(child.pid, nullptr, 0);
  EXPECT_EQ(read_bytes(path_), before);
}

// The desktop program keeps its library open and welcomes readers: sbxtool
// lists, checks and extracts from it meanwhile, and a program that would
// change it is refused.
TEST_F(LockTest, ReadersGetInWhileTheDesktopProgramHasTheLibrary) {
  const HoldingChild desktop = hold_in_child(path_, Sharing::readers_welcome);
  ASSERT_GT(desktop.pid, 0);
  Engine reader;
  reader.sharing = Sharing::reading;
  ASSERT_TRUE(open_library(reader, path_, "L.SBX").ok());
  EXPECT_EQ(reader.library.live_count, 1);
  ExportOpen out = open_export_file(reader, dir_.file("out.wav"));
  ASSERT_TRUE(out.status.ok());
  EXPECT_TRUE(export_current(reader, out.file, {}).ok());
  EXPECT_EQ(read_bytes(dir_.file("out.wav")), make_wave({.samples = test_samples(3000, 1)}));
  EXPECT_EQ(mark_current_deleted(reader).cause, Cause::in_use);  // a reader changes nothing
  close_library(reader);

  Engine changer;
  EXPECT_EQ(open_library(changer, path_, "L.SBX").cause, Cause::in_use);
  ::close(desktop.done);
  ::waitpid(desktop.pid, nullptr, 0);
}

// While a reader has it, the desktop program's change waits for it; a
// program changing the library keeps out readers and the desktop program.
TEST_F(LockTest, AChangeWaitsForReadersAndKeepsEveryoneOut) {
  Engine desktop;
  desktop.sharing = Sharing::readers_welcome;
  ASSERT_TRUE(open_library(desktop, path_, "L.SBX").ok());
  {
    // A reader that lets go after a while: the delete waits, then happens.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t reader = start_child([&] {
      Engine engine;
      engine.sharing = Sharing::reading;
      const char opened = open_library(engine, path_, "L.SBX").ok() ? 'y' : 'n';
      if (::write(ready[1], &opened, 1) != 1) return 2;
      ::usleep(300000);
      return 0;
    });
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 'y');
    EXPECT_TRUE(mark_current_deleted(desktop).ok());
    ::waitpid(reader, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  {
    // A reader that keeps it: the change gives up, saying why.
    const HoldingChild reader = hold_in_child(path_, Sharing::reading);
    ASSERT_GT(reader.pid, 0);
    const Status recalled = recall_deleted(desktop);
    EXPECT_EQ(recalled.cause, Cause::in_use);
    EXPECT_TRUE(desktop.library.is_open());
    ::close(reader.done);
    ::waitpid(reader.pid, nullptr, 0);
    EXPECT_TRUE(recall_deleted(desktop).ok());
  }
  close_library(desktop);

  const HoldingChild writer = hold_in_child(path_, Sharing::alone);
  ASSERT_GT(writer.pid, 0);
  for (const Sharing sharing : {Sharing::readers_welcome, Sharing::reading}) {
    Engine engine;
    engine.sharing = sharing;
    EXPECT_EQ(open_library(engine, path_, "L.SBX").cause, Cause::in_use);
  }
  ::close(writer.done);
  ::waitpid(writer.pid, nullptr, 0);
}

}  // namespace
}  // namespace sbx::testing
