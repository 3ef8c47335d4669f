// The ways found to lose a user's data, each closed: a failed header write
// reported, with the index in memory still the file's; an extract that fails
// over an existing file leaving it as it was; the open library refused as
// an output under any name; a stream too long for the library's sizes
// stopped; outputs that are devices, FIFOs or links never removed; a pack
// through a link finished through the real name, and one on a disk with no
// room to grow; FIFOs where files belong refused without waiting; and every
// change on the disk before it is reported done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>

#include "store/pack_journal.h"
#include "support/fixtures.h"
#include "support/processes.h"
#include "support/reference_pack.h"

namespace sbx::testing {
namespace {

// Every slot of the index holds what the file holds at its offset.
void expect_memory_is_the_file(const LibraryState& library, const std::string& path) {
  const Bytes file = read_bytes(path);
  for (int i = 0; i < library.loaded_count; ++i) {
    const RecordHeader& slot = library.slot(i);
    const auto at = static_cast<std::size_t>(slot.offset());
    ASSERT_LE(at + 256, file.size());
    EXPECT_TRUE(std::equal(slot.bytes().begin(), slot.bytes().end(), file.begin() + static_cast<long>(at)))
        << "slot " << i;
  }
  if (library.has_current()) {
    EXPECT_EQ(library.current, library.slot(library.current_index));
  }
}

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class NothingLostTest : public ::testing::Test {
 protected:
  // Records whose texts lie inside one disk sector, or cross a boundary:
  // the first header is at 256 (texts at 330..409); the second's position
  // is chosen by the first record's size.
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, path_,
                 {{"FIRST", "a", {.samples = test_samples(3000, 1)}},
                  {"SECOND", "b", {.samples = test_samples(5000, 2)}},
                  {"THIRD", "c", {.samples = test_samples(7000, 3)}}});
    close_library(engine);
  }

  void open() { ASSERT_TRUE(open_library(engine_, path_, "L.SBX").ok()); }
  void select(std::string_view description) {
    LibraryState& library = engine_.library;
    for (int p = 0; p < library.match_count; ++p) {
      select_position(library, p);
      if (library.current.description() == description) return;
    }
    FAIL() << "no record " << description;
  }

  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
  Engine engine_;
};

TEST(FailedHeaderWrites, AreReportedAndTheIndexIsStillTheFiles) {
  // Headers at 256, 888 and 2144: the texts of the first and the third lie
  // inside one disk sector, those of the second cross the boundary at 1024.
  TempDir dir;
  const std::string path = dir.file("L.SBX");
  const Bytes live = raw_library({{.description = "FIRST", .data = Bytes(376, 1)},
                                  {.description = "SECOND", .data = Bytes(1000, 2)},
                                  {.description = "THIRD", .data = Bytes(10, 3)}});
  const Bytes one_deleted = raw_library({{.deleted = 1, .description = "FIRST", .data = Bytes(376, 1)},
                                         {.description = "SECOND", .data = Bytes(1000, 2)},
                                         {.description = "THIRD", .data = Bytes(10, 3)}});
  const Bytes all_deleted = raw_library({{.deleted = 1, .description = "FIRST", .data = Bytes(376, 1)},
                                         {.deleted = 1, .description = "SECOND", .data = Bytes(1000, 2)},
                                         {.deleted = 1, .description = "THIRD", .data = Bytes(10, 3)}});
  struct Change {
    const char* name;
    std::string_view text;
    const Bytes* library;
    const char* record;  // made current first, when the change needs one
    std::function<Status(Engine&)> run;
  };
  auto edit = [](Engine& e) {
    e.library.current.set_description("CHANGED");
    e.library.current.set_key_words("NEW,WORDS");
    return commit_current_edit(e);
  };
  auto remove = [](Engine& e) { return mark_current_deleted(e); };
  auto recall = [](Engine& e) { return recall_deleted(e); };
  const Change changes[] = {
      {"delete, one sector", text::kCannotDeleteRecord, &live, "SECOND", remove},
      {"edit, one sector", text::kCannotEditRecord, &live, "FIRST", edit},
      {"edit, across a sector boundary", text::kCannotEditRecord, &live, "SECOND", edit},
      {"recall of one", text::kCannotRecallRecords, &one_deleted, nullptr, recall},
      {"recall of several", text::kCannotRecallRecords, &all_deleted, nullptr, recall},
  };
  for (const Change& change : changes) {
    for (const bool for_good : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (for_good ? ", every write fails" : ", one write fails"));
      write_bytes(path, *change.library);
      Engine engine;
      ASSERT_TRUE(open_library(engine, path, "L.SBX").ok());
      if (change.record != nullptr) {
        for (int p = 0; p < engine.library.match_count; ++p) {
          select_position(engine.library, p);
          if (engine.library.current.description() == change.record) break;
        }
      }
      Status status;
      {
        long writes = 0;
        WriteGateScope gate(
            [&](std::size_t size) -> std::size_t { return ++writes == 1 || for_good ? 0 : size; });
        status = change.run(engine);
      }
      ASSERT_TRUE(status.failed());
      EXPECT_EQ(status.text, change.text);
      if (status.cause == Cause::closed) {
        // Halfway and not undone: closed, for the next open to finish.
        EXPECT_FALSE(engine.library.is_open());
      } else {
        EXPECT_EQ(status.cause, Cause::write_failed);
        EXPECT_EQ(read_bytes(path), *change.library);
        expect_memory_is_the_file(engine.library, path);
      }
      close_library(engine);
      ASSERT_TRUE(open_library(engine, path, "L.SBX").ok());
      expect_memory_is_the_file(engine.library, path);
      EXPECT_EQ(read_bytes(path), *change.library);
      // And the change works once the disk does.
      if (change.record != nullptr) {
        for (int p = 0; p < engine.library.match_count; ++p) {
          select_position(engine.library, p);
          if (engine.library.current.description() == change.record) break;
        }
      }
      EXPECT_TRUE(change.run(engine).ok());
      expect_memory_is_the_file(engine.library, path);
    }
  }
}

TEST_F(NothingLostTest, AFailedExtractOverAFileLeavesItAsItWas) {
  open();
  select("THIRD");
  const std::string out = dir_.file("OUT.WAV");
  const Bytes old = to_bytes("the recording that was here first, and must stay");
  const std::set<std::string> names = [&] {
    write_bytes(out, old);
    ::chmod(out.c_str(), 0640);
    return names_in(dir_.path());
  }();
  const std::int64_t full = 44 + 7000;
  for (const std::int64_t room : {std::int64_t{0}, std::int64_t{44}, std::int64_t{5000}, full - 1, full}) {
    SCOPED_TRACE("room " + std::to_string(room));
    write_bytes(out, old);
    const int status = run_in_child([&] {
      ExportOpen open = open_export_file(engine_, out);
      if (open.status.failed()) return 3;
      limit_file_size(room);
      return export_current(engine_, open.file, {}).ok() ? 0 : 1;
    });
    ASSERT_TRUE(exited_with(status, room >= full ? 0 : 1)) << status;
    if (room < full) {
      EXPECT_EQ(read_bytes(out), old);
    } else {
      EXPECT_EQ(read_bytes(out).size(), static_cast<std::size_t>(full));
      struct stat info {};
      ASSERT_EQ(::stat(out.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0640U);  // the permission bits of the file it replaced
    }
    EXPECT_EQ(names_in(dir_.path()), names);  // no new file left behind
  }
}

TEST_F(NothingLostTest, TheOpenLibraryIsNeverAnOutputWhateverNameLeadsToIt) {
  open();
  select("SECOND");
  const Bytes library = read_bytes(path_);
  ASSERT_EQ(::symlink(path_.c_str(), dir_.file("LINK.WAV").c_str()), 0);
  ASSERT_EQ(::link(path_.c_str(), dir_.file("HARD.WAV").c_str()), 0);
  ::mkdir(dir_.file("sub").c_str(), 0700);
  for (const std::string& name :
       {path_, dir_.file("LINK.WAV"), dir_.file("HARD.WAV"), dir_.file("sub/../L.SBX")}) {
    SCOPED_TRACE(name);
    for (const ExportCreation creation : {ExportCreation::replace, ExportCreation::create_new}) {
      ExportOpen open = open_export_file(engine_, name, creation);
      EXPECT_TRUE(open.status.failed());
      if (creation == ExportCreation::replace) {
        EXPECT_EQ(open.status.cause, Cause::same_file);
      }
    }
  }
  EXPECT_EQ(read_bytes(path_), library);
  EXPECT_TRUE(engine_.library.is_open());
}

TEST_F(NothingLostTest, OutputsThatAreLinksOrFifosAreNeverRemoved) {
  open();
  select("THIRD");
  // A link: the file it leads to is replaced, and the link stays.
  const std::string target = dir_.file("TARGET.WAV");
  write_bytes(target, to_bytes("old"));
  ASSERT_EQ(::symlink(target.c_str(), dir_.file("LINK.WAV").c_str()), 0);
  {
    ExportOpen open = open_export_file(engine_, dir_.file("LINK.WAV"));
    ASSERT_TRUE(open.status.ok());
    ASSERT_TRUE(export_current(engine_, open.file, {}).ok());
  }
  struct stat info {};
  ASSERT_EQ(::lstat(dir_.file("LINK.WAV").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(read_bytes(target).size(), 44U + 7000U);
  // The same link when the write fails: the link and the old file stay.
  write_bytes(target, to_bytes("old"));
  const int failed = run_in_child([&] {
    ExportOpen open = open_export_file(engine_, dir_.file("LINK.WAV"));
    if (open.status.failed()) return 3;
    limit_file_size(100);
    return export_current(engine_, open.file, {}).ok() ? 0 : 1;
  });
  EXPECT_TRUE(exited_with(failed, 1)) << failed;
  ASSERT_EQ(::lstat(dir_.file("LINK.WAV").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(read_bytes(target), to_bytes("old"));

  // A FIFO whose reader goes away: the write fails and the FIFO stays. The
  // record is larger than a pipe holds.
  write_bytes(dir_.file("LARGE.WAV"), make_wave({.samples = test_samples(300000, 4)}));
  ASSERT_TRUE(add_record(engine_, dir_.file("LARGE.WAV"), "LARGE", "").ok());
  const std::string fifo = dir_.file("PIPE.WAV");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t reader = start_child([&] {
    File in = File::open_read(fifo);  // refused: not a regular file, and no wait
    if (in.is_open()) return 5;
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char bytes[100];
    (void)::read(fd, bytes, sizeof bytes);
    return 0;
  });
  const int writer = run_in_child([&] {
    std::signal(SIGPIPE, SIG_IGN);
    ExportOpen open;
    // Wait for the reader to be there; the open never waits itself.
    for (int i = 0; i < 500 && !(open = open_export_file(engine_, fifo)).status.ok(); ++i) ::usleep(2000);
    if (open.status.failed()) return 3;
    return export_current(engine_, open.file, {}).ok() ? 0 : 1;
  });
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_TRUE(exited_with(writer, 1)) << writer;
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(NothingLostTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.file("FIFO");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // As the recording and as the library: refused at once, nothing waits.
  open();
  const Bytes library = read_bytes(path_);
  ImportStart start = begin_import(engine_, fifo, "FIFO");
  EXPECT_EQ(start.status.text, text::kCannotOpenWave);
  close_library(engine_);
  Engine other;
  const Status opened = open_library(other, fifo, "FIFO");
  EXPECT_EQ(opened.text, text::kCannotOpenLibrary);
  EXPECT_EQ(opened.cause, Cause::not_regular);
  ::mkdir(dir_.file("FOLDER.SBX").c_str(), 0700);
  EXPECT_EQ(open_library(other, dir_.file("FOLDER.SBX"), "FOLDER.SBX").cause, Cause::not_regular);

  // Where an earlier version kept its pack journal: left alone, and the
  // library opens and packs.
  const std::string journal = pack_journal_path(path_);
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  open();
  select("FIRST");
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  EXPECT_TRUE(pack_library(engine_, {}));
  close_library(engine_);
  struct stat info {};
  ASSERT_EQ(::lstat(journal.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_NE(read_bytes(path_), library);
}

// A stream that would pass what the library's signed 32-bit sizes hold is
// stopped there, and the library is cut back. The library is made almost
// 2 GiB long cheaply: its one record's data is a hole in the file.
TEST_F(NothingLostTest, ARecordTooLargeForTheLibrarysSizesIsRefusedAndCutBack) {
  const std::string big = dir_.file("BIG.SBX");
  constexpr std::int64_t kLength = INT32_MAX - 5000;
  {
    RawRecord hollow{.description = "HOLLOW", .packed_size = static_cast<std::int32_t>(kLength - 512)};
    write_bytes(big, raw_library({hollow}));
    File file = File::open_read_write(big);
    ASSERT_TRUE(file.truncate(kLength));
  }
  write_bytes(dir_.file("NOISE.WAV"), make_wave({.samples = test_samples(20000, 7)}));
  Engine engine;
  ASSERT_TRUE(open_library(engine, big, "BIG.SBX").ok());
  ASSERT_FALSE(engine.library.damaged());
  const Status added = add_record(engine, dir_.file("NOISE.WAV"), "NOISE", "");
  EXPECT_EQ(added.text, text::kOutOfRecordSpace);
  EXPECT_EQ(added.cause, Cause::too_large);
  EXPECT_EQ(engine.library.handle.length(), kLength);
  close_library(engine);
  ASSERT_TRUE(open_library(engine, big, "BIG.SBX").ok());
  EXPECT_EQ(engine.library.loaded_count, 1);
  EXPECT_FALSE(engine.library.damaged());
}

// A pack that reached the library through a link and was interrupted is
// finished through the real name: what it keeps is in the library itself.
TEST_F(NothingLostTest, APackThroughALinkIsFinishedThroughTheRealName) {
  open();
  select("FIRST");
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  close_library(engine_);
  const Bytes before = read_bytes(path_);
  const std::vector<Bytes> live = live_records(before);
  const Bytes packed = reference_pack(before).file;
  ASSERT_EQ(::symlink(path_.c_str(), dir_.file("SOFT.SBX").c_str()), 0);
  ::mkdir(dir_.file("elsewhere").c_str(), 0700);
  ASSERT_EQ(::link(path_.c_str(), dir_.file("elsewhere/HARD.SBX").c_str()), 0);
  const long total = count_pack_writes(dir_, before);
  for (const std::string& via : {dir_.file("SOFT.SBX"), dir_.file("elsewhere/HARD.SBX")}) {
    for (long n = 1; n <= total; ++n) {
      SCOPED_TRACE(via + " killed at write " + std::to_string(n));
      write_bytes(path_, before);  // keeps the inode: both links still lead here
      const int status = run_in_child([&] {
        Engine engine;
        if (!open_library(engine, via, "LINK.SBX").ok()) return 3;
        long count = 0;
        set_write_gate([&](std::size_t size) -> std::size_t {
          if (++count == n) ::raise(SIGKILL);
          return size;
        });
        (void)pack_library(engine, {});
        return 0;
      });
      ASSERT_TRUE(killed_by(status, SIGKILL) || exited_with(status, 0)) << status;
      Engine engine;
      ASSERT_TRUE(open_library(engine, path_, "L.SBX").ok());
      close_library(engine);
      const Bytes now = read_bytes(path_);
      EXPECT_TRUE(now == before || now == packed);
      EXPECT_EQ(live_records(now), live);
    }
  }
}

// With no room to grow the file (a full disk, or a size limit), a pack
// whose records move by less than a window still runs: it needs no copy.
TEST_F(NothingLostTest, APackWorksWithoutRoomToGrowTheFile) {
  open();
  select("FIRST");
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  close_library(engine_);
  const Bytes before = read_bytes(path_);
  const int status = run_in_child([&] {
    Engine engine;
    if (!open_library(engine, path_, "L.SBX").ok()) return 3;
    limit_file_size(static_cast<std::int64_t>(before.size()));
    return pack_library(engine, {}) ? 0 : 1;
  });
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_EQ(read_bytes(path_), reference_pack(before).file);
}

// Every operation that says it is done has synced what it wrote: each
// write or cut of a file is followed by a sync of that file, each name made,
// renamed or removed by a sync of its folder.
TEST_F(NothingLostTest, WhatIsReportedDoneIsOnTheDisk) {
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  write_bytes(dir_.file("NEW.WAV"), make_wave({.samples = test_samples(30000, 5)}));
  write_bytes(dir_.file("OUT.WAV"), to_bytes("old"));
  const std::vector<Step> steps = {
      {"new",
       [&] {
         ASSERT_TRUE(create_library(engine_, dir_.file("N.SBX"), "N.SBX").ok());
         close_library(engine_);
       }},
      {"import",
       [&] {
         open();
         ASSERT_TRUE(add_record(engine_, dir_.file("NEW.WAV"), "NEW", "").ok());
       }},
      {"edit",
       [&] {
         select("SECOND");
         engine_.library.current.set_description("A LONGER DESCRIPTION THAN BEFORE");
         ASSERT_TRUE(commit_current_edit(engine_).ok());
       }},
      {"delete",
       [&] {
         select("THIRD");
         ASSERT_TRUE(mark_current_deleted(engine_).ok());
       }},
      {"recall", [&] { ASSERT_TRUE(recall_deleted(engine_).ok()); }},
      {"extract",
       [&] {
         select("NEW");
         ExportOpen out = open_export_file(engine_, dir_.file("OUT.WAV"));
         ASSERT_TRUE(out.status.ok());
         ASSERT_TRUE(export_current(engine_, out.file, {}).ok());
       }},
      {"pack",
       [&] {
         select("FIRST");
         ASSERT_TRUE(mark_current_deleted(engine_).ok());
         ASSERT_TRUE(pack_library(engine_, {}));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::mutex mutex;
    std::vector<FileChange> changes;
    set_file_observer([&](const FileChange& change) {
      const std::lock_guard lock(mutex);
      changes.push_back(change);
      changes.back().bytes = {};
    });
    step.run();
    set_file_observer({});
    ASSERT_FALSE(changes.empty());
    std::set<std::pair<std::uint64_t, std::uint64_t>> unsynced_files;
    std::set<std::string> unsynced_folders;
    for (const FileChange& c : changes) {
      const auto file = std::make_pair(c.file.device, c.file.inode);
      switch (c.kind) {
        case FileChange::Kind::write:
        case FileChange::Kind::truncate:
          unsynced_files.insert(file);
          break;
        case FileChange::Kind::sync:
          unsynced_files.erase(file);
          break;
        case FileChange::Kind::create:
        case FileChange::Kind::remove:
          unsynced_folders.insert(folder_of(c.path));
          break;
        case FileChange::Kind::rename:
        case FileChange::Kind::link:
          unsynced_folders.insert(folder_of(c.to));
          break;
        case FileChange::Kind::sync_folder:
          unsynced_folders.erase(c.path);
          break;
        case FileChange::Kind::create_unnamed:
          break;  // no name to put on the disk
      }
    }
    EXPECT_TRUE(unsynced_files.empty());
    // A temporary name that was renamed away needs no sync of its own.
    EXPECT_TRUE(unsynced_folders.empty()) << *unsynced_folders.begin();
  }
}

}  // namespace
}  // namespace sbx::testing
