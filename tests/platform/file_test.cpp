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
#include <set>

#include "platform/output_file.h"
#include "support/fixtures.h"
#include "support/processes.h"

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

// A scratch output (a listening copy) is named whole like any other, but
// never waits for the disk: neither its data nor its folder is synced. An
// ordinary one syncs both before it reports the commit.
TEST(OutputFile, AScratchCopyIsNamedWholeWithoutSyncs) {
  for (const bool without_unnamed : {false, true}) {
    const WithoutUnnamedFiles seam(without_unnamed);
    for (const bool scratch : {false, true}) {
      SCOPED_TRACE(std::string(scratch ? "scratch" : "ordinary") +
                   (without_unnamed ? ", without unnamed files" : ""));
      TempDir dir;
      const std::string path = dir.file("copy.wav");
      OutputFile out = OutputFile::open(path, OutputFile::Mode::create_new);
      ASSERT_TRUE(out.is_open());
      if (scratch) out.set_scratch();
      OutputFile moved = std::move(out);  // the setting goes with the output
      ASSERT_TRUE(moved.file().write("whole", 5));
      int syncs = 0;
      int folder_syncs = 0;
      set_file_observer([&](const FileChange& change) {
        syncs += change.kind == FileChange::Kind::sync;
        folder_syncs += change.kind == FileChange::Kind::sync_folder;
      });
      const bool committed = moved.commit();
      set_file_observer({});
      ASSERT_TRUE(committed);
      EXPECT_EQ(read_bytes(path), to_bytes("whole"));
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"copy.wav"});
      EXPECT_EQ(syncs > 0, !scratch);
      EXPECT_EQ(folder_syncs > 0, !scratch);
    }
  }
}

// A read that fails is told as -1, whatever came in before it; a count short
// of the size asked for means the file ended.
TEST(FileSystem, AFileInMemoryIsToldFromOneOnADisk) {
  // /dev/shm is a file system in memory wherever it is there; / is not.
  if (::access("/dev/shm", W_OK) == 0) {
    const std::string path = "/dev/shm/sbx-file-test-" + std::to_string(::getpid());
    File in_memory = File::create_truncate(path);
    ASSERT_TRUE(in_memory.is_open());
    EXPECT_TRUE(in_memory.on_memory_file_system());
    in_memory.close();
    ::unlink(path.c_str());
  }
  File root = File::open_read("/");
  if (root.is_open()) {
    EXPECT_FALSE(root.on_memory_file_system());
  }
  EXPECT_FALSE(File().on_memory_file_system());
}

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

// The names in folder that start with a dot: what an output makes beside
// its target while it writes.
std::set<std::string> hidden_in(const std::string& folder) {
  std::set<std::string> hidden;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(".")) hidden.insert(name);
  }
  return hidden;
}

// Each way of making an output, on a file system with files without a name
// and on one without: while the new file is written no other name leads to
// it there (and only its own temporary name here); once committed, the name
// holds it and nothing else is left; abandoned, nothing is left at all.
TEST(OutputFiles, LeaveNothingBehindButTheWholeFile) {
  struct Case {
    const char* what;
    OutputFile::Mode mode;
    const char* before;  // what is under the name first: "" nothing, "file", "link"
  };
  const Case cases[] = {
      {"replace, a new name", OutputFile::Mode::replace, ""},
      {"replace a file", OutputFile::Mode::replace, "file"},
      {"replace in a folder, a new name", OutputFile::Mode::replace_in_folder, ""},
      {"replace a file in a folder", OutputFile::Mode::replace_in_folder, "file"},
      {"replace a link in a folder", OutputFile::Mode::replace_in_folder, "link"},
      {"create a new name", OutputFile::Mode::create_new, ""},
  };
  for (const bool without_unnamed : {false, true}) {
    const WithoutUnnamedFiles seam(without_unnamed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (without_unnamed ? ", without unnamed files" : ""));
      TempDir dir;
      TempDir outside;
      const std::string path = dir.file("out.wav");
      const std::string precious = outside.file("precious.txt");
      write_bytes(precious, to_bytes("precious"));
      if (std::string_view(c.before) == "file") {
        write_bytes(path, to_bytes("old, and longer than the new"));
        ::chmod(path.c_str(), 0604);
      }
      if (std::string_view(c.before) == "link") {
        ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0);
      }
      const std::set<std::string> names = names_in(dir.path());
      for (const bool commit : {false, true}) {
        OutputFile out = OutputFile::open(path, c.mode);
        ASSERT_TRUE(out.is_open());
        ASSERT_TRUE(out.file().write("new", 3));
        const std::set<std::string> hidden = hidden_in(dir.path());
        if (without_unnamed) {
          ASSERT_EQ(hidden.size(), 1U);
          EXPECT_TRUE(hidden.begin()->starts_with(".out.wav.partial-")) << *hidden.begin();
        } else {
          EXPECT_TRUE(hidden.empty());
        }
        if (!commit) {
          out.abandon();
          EXPECT_EQ(names_in(dir.path()), names);
          continue;
        }
        ASSERT_TRUE(out.commit());
        std::set<std::string> expected = names;
        expected.insert("out.wav");
        EXPECT_EQ(names_in(dir.path()), expected);
        EXPECT_EQ(read_bytes(path), to_bytes("new"));
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        if (std::string_view(c.before) == "file") {
          EXPECT_EQ(info.st_mode & 07777, 0604U);
        }
      }
      EXPECT_EQ(read_bytes(precious), to_bytes("precious"));
    }
  }
}

// A name the program chose: a link put there after the output was opened
// is not followed either; and a name that had to be new fails when someone
// took it meanwhile, with a link just as with a file.
TEST(OutputFiles, NeverWriteThroughALinkThatCameLater) {
  for (const bool without_unnamed : {false, true}) {
    SCOPED_TRACE(without_unnamed ? "without unnamed files" : "with unnamed files");
    const WithoutUnnamedFiles seam(without_unnamed);
    TempDir dir;
    TempDir outside;
    const std::string precious = outside.file("precious.txt");
    write_bytes(precious, to_bytes("precious"));
    for (const bool existing : {false, true}) {
      const std::string path = dir.file(existing ? "old.wav" : "new.wav");
      if (existing) write_bytes(path, to_bytes("old"));
      OutputFile out = OutputFile::open(path, OutputFile::Mode::replace_in_folder);
      ASSERT_TRUE(out.is_open());
      remove_file(path);
      ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0);
      ASSERT_TRUE(out.file().write("new", 3));
      ASSERT_TRUE(out.commit());
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(read_bytes(path), to_bytes("new"));
    }
    const std::string fresh = dir.file("fresh.wav");
    OutputFile late = OutputFile::open(fresh, OutputFile::Mode::create_new);
    ASSERT_TRUE(late.is_open());
    ASSERT_EQ(::symlink(precious.c_str(), fresh.c_str()), 0);
    ASSERT_TRUE(late.file().write("new", 3));
    EXPECT_FALSE(late.commit());
    EXPECT_EQ(late.error(), EEXIST);
    EXPECT_EQ(read_bytes(precious), to_bytes("precious"));
    EXPECT_TRUE(hidden_in(dir.path()).empty());
    // A folder under the name is refused, before anything is made.
    ASSERT_EQ(::mkdir(dir.file("folder.wav").c_str(), 0755), 0);
    for (const OutputFile::Mode mode : {OutputFile::Mode::replace, OutputFile::Mode::replace_in_folder}) {
      EXPECT_EQ(OutputFile::open(dir.file("folder.wav"), mode).failure(), OutputFile::Failure::not_regular);
    }
    EXPECT_TRUE(hidden_in(dir.path()).empty());
  }
}

// What an interrupted output left under one of its temporary names goes
// with the next whole output to the same name, and only when every byte of
// it is a beginning of that output: anything else stays.
TEST(OutputFiles, RemoveWhatAnInterruptedOutputToTheSameNameLeft) {
  const Bytes whole = test_samples(200'000, 3);
  const Bytes start(whole.begin(), whole.begin() + 70'000);
  Bytes changed = start;
  changed[69'999] ^= 1;
  Bytes longer = whole;
  longer.push_back(0);
  struct Left {
    std::string name;
    Bytes bytes;
    bool removed;
  };
  const std::vector<Left> left = {
      {".out.wav.partial-Ab3dE9", start, true},
      {".out.wav.partial-000000", {}, true},
      {".out.wav.partial-zzzzzz", whole, true},
      {".out.wav.partial-Xx0001", changed, false},
      {".out.wav.partial-Xx0002", longer, false},
      {".out.wav.partial-Xx00033", start, false},  // not one of its names
      {".out.wav.partial-Xx003", start, false},
      {".other.wav.partial-Xx0004", start, false},
      {"out.wav.partial-Xx0005", start, false},
      {".out.wav.Xx0006", start, false},
  };
  for (const bool without_unnamed : {false, true}) {
    for (const OutputFile::Mode mode :
         {OutputFile::Mode::replace, OutputFile::Mode::replace_in_folder, OutputFile::Mode::create_new}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) +
                   (without_unnamed ? " without unnamed files" : ""));
      const WithoutUnnamedFiles seam(without_unnamed);
      TempDir dir;
      TempDir outside;
      for (const Left& l : left) write_bytes(dir.file(l.name), l.bytes);
      // A link under one of its names, to a beginning of the output: it
      // stays, and so does what it leads to.
      write_bytes(outside.file("start"), start);
      ASSERT_EQ(::symlink(outside.file("start").c_str(), dir.file(".out.wav.partial-Link01").c_str()), 0);
      OutputFile out = OutputFile::open(dir.file("out.wav"), mode);
      ASSERT_TRUE(out.is_open());
      ASSERT_TRUE(out.file().write(whole.data(), whole.size()));
      ASSERT_TRUE(out.commit());
      std::set<std::string> expected = {"out.wav", ".out.wav.partial-Link01"};
      for (const Left& l : left) {
        if (!l.removed) expected.insert(l.name);
      }
      EXPECT_EQ(names_in(dir.path()), expected);
      for (const Left& l : left) {
        if (!l.removed) {
          EXPECT_EQ(read_bytes(dir.file(l.name)), l.bytes) << l.name;
        }
      }
      EXPECT_EQ(read_bytes(dir.file("out.wav")), whole);
      EXPECT_EQ(read_bytes(outside.file("start")), start);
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
