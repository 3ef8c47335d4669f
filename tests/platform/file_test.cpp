// The file layer on its own: copies inside a file by the kernel and by
// hand alike, outputs that appear under their name only when whole, reads
// that tell a failure from the end of the file, and locks that turn from
// shared to exclusive without letting anyone in.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/output_file.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

TEST(FileCopyRange, CopiesInsideTheFileAsTheTestSeamsSeeIt) {
  TempDir dir;
  const std::string path = dir.file("f");
  const Bytes start = test_samples(3 << 20, 4);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "through reads and writes" : "in the kernel");
    write_bytes(path, start);
    std::vector<FileChange> changes;
    if (watched) set_file_observer([&](const FileChange& change) { changes.push_back(change); });
    File file = File::open_read_write(path);
    // Down, up, and past the end: each stretch as it was before the copy.
    ASSERT_TRUE(file.copy_range(2'000'000, 100, 700'000));
    ASSERT_TRUE(file.copy_range(0, 2'500'000, 50'000));
    ASSERT_TRUE(file.copy_range(10, static_cast<std::int64_t>(start.size()) + 5, 1'200'000));
    set_file_observer({});
    Bytes expected = start;
    std::copy_n(start.begin() + 2'000'000, 700'000, expected.begin() + 100);
    const Bytes after_first = expected;
    std::copy_n(after_first.begin(), 50'000, expected.begin() + 2'500'000);
    expected.resize(start.size() + 5 + 1'200'000, 0);
    std::copy_n(after_first.begin() + 10, 1'200'000, expected.begin() + static_cast<long>(start.size()) + 5);
    EXPECT_EQ(read_bytes(path), expected);
    if (watched) {
      ASSERT_FALSE(changes.empty());
      EXPECT_EQ(changes.front().kind, FileChange::Kind::write);  // seen as the writes it stands for
    }
  }
}

TEST(OutputFiles, AppearUnderTheirNameOnlyWhenWhole) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  write_bytes(path, to_bytes("old"));
  ::chmod(path.c_str(), 0604);
  {
    OutputFile out = OutputFile::open(path, OutputFile::Mode::replace);
    ASSERT_TRUE(out.is_open());
    ASSERT_TRUE(out.file().write(to_bytes("new, and longer").data(), 15));
    EXPECT_EQ(read_bytes(path), to_bytes("old"));  // not yet
    ASSERT_TRUE(out.commit());
  }
  EXPECT_EQ(read_bytes(path), to_bytes("new, and longer"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604U);
  {
    // Abandoned, or dropped without a commit: the old file stays, nothing else.
    OutputFile out = OutputFile::open(path, OutputFile::Mode::replace);
    ASSERT_TRUE(out.file().write("x", 1));
  }
  EXPECT_EQ(read_bytes(path), to_bytes("new, and longer"));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1U);

  // A name that must be new: taken before the open, or meanwhile.
  EXPECT_EQ(OutputFile::open(path, OutputFile::Mode::create_new).failure(), OutputFile::Failure::name_taken);
  const std::string fresh = dir.file("fresh.wav");
  OutputFile late = OutputFile::open(fresh, OutputFile::Mode::create_new);
  ASSERT_TRUE(late.is_open());
  write_bytes(fresh, to_bytes("someone else's"));
  EXPECT_FALSE(late.commit());
  EXPECT_EQ(late.error(), EEXIST);
  EXPECT_EQ(read_bytes(fresh), to_bytes("someone else's"));
}

// A read that fails is told as -1, whatever came in before it; a count short
// of the size asked for means the file ended.
TEST(FileReadFully, TellsAFailedReadFromTheEndOfTheFile) {
  TempDir dir;
  const std::string path = dir.file("f");
  const Bytes start = test_samples(100, 9);
  write_bytes(path, start);
  struct Case {
    const char* name;
    std::size_t ask;
    ReadGate gate;
    std::int64_t expected;
  };
  int reads = 0;
  const Case cases[] = {
      {"the whole file", 100, {}, 100},
      {"past the end", 150, {}, 100},
      {"a few bytes at a time", 100, [](std::int64_t, std::size_t) -> std::int64_t { return 7; }, 100},
      {"every read failing", 100, [](std::int64_t, std::size_t) -> std::int64_t { return -1; }, -1},
      {"the second read failing", 100,
       [&reads](std::int64_t, std::size_t) -> std::int64_t { return ++reads == 1 ? 10 : -1; }, -1},
      {"failing at the end of the file", 150,
       [](std::int64_t position, std::size_t size) -> std::int64_t {
         return position >= 100 ? -1 : static_cast<std::int64_t>(size);
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads = 0;
    File file = File::open_read(path);
    ASSERT_TRUE(file.is_open());
    Bytes got(c.ask, 0);
    set_read_gate(c.gate);
    errno = 0;
    const std::int64_t count = file.read_fully(got.data(), got.size());
    const int error = errno;
    set_read_gate({});
    EXPECT_EQ(count, c.expected);
    if (c.expected < 0) {
      EXPECT_EQ(error, EIO);
    } else {
      got.resize(static_cast<std::size_t>(count));
      EXPECT_EQ(got, start);
    }
  }
}

TEST(FileLocks, TurnBetweenSharedAndExclusiveWithoutAGap) {
  TempDir dir;
  const std::string path = dir.file("lib");
  write_bytes(path, to_bytes("library"));
  File holder = File::open_read_write(path);
  File other = File::open_read_write(path);
  ASSERT_TRUE(holder.try_lock(File::Lock::shared));
  EXPECT_TRUE(other.try_lock(File::Lock::shared));       // readers together
  EXPECT_FALSE(holder.try_lock(File::Lock::exclusive));  // not while another reads
  EXPECT_TRUE(holder.try_lock(File::Lock::shared));      // and the refused change kept the shared lock
  EXPECT_FALSE(other.try_lock(File::Lock::exclusive));
  other.close();
  EXPECT_TRUE(holder.try_lock(File::Lock::exclusive));
  File third = File::open_read(path);
  EXPECT_FALSE(third.try_lock(File::Lock::shared));
  EXPECT_TRUE(holder.try_lock(File::Lock::shared));  // back to shared: readers welcome again
  EXPECT_TRUE(third.try_lock(File::Lock::shared));
}

}  // namespace
}  // namespace sbx::testing
