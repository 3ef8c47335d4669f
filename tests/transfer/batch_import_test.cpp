// Several recordings imported side by side: the library is byte for byte
// the one that adding them one after another makes, whatever the number of
// workers and whether a stream stays in memory or goes into a file of no
// name; and any failure, or a stop, leaves it exactly as it was, with
// nothing left behind in its folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "support/fixtures.h"
#include "support/processes.h"
#include "transfer/batch.h"

namespace sbx::testing {
namespace {

constexpr char kLibrary[] = "LIB.SBX";

struct Recording {
  std::string name;
  WaveSpec spec;
};

// Different sizes and formats: a 44-byte wave, short and long ones, a
// trailing chunk, 8 and 16 bits, mono and stereo; more of them than most
// worker counts below.
std::vector<Recording> recordings() {
  return {
      {"A.WAV", {.samples = test_samples(5000, 1)}},
      {"EMPTY.WAV", {}},
      {"B.WAV", {.channels = 2, .bits = 16, .rate = 44100, .samples = test_samples(90001, 2)}},
      {"C.WAV", {.samples = test_samples(7, 3)}},
      {"D.WAV", {.bits = 16, .samples = test_samples(300000, 4), .trailing = to_bytes("LIST\4\0\0\0tail")}},
      {"E.WAV", {.channels = 2, .samples = Bytes(40000, 0x80)}},
      {"F.WAV", {.rate = 22050, .samples = test_samples(20000, 5)}},
  };
}

class BatchImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, path_,
                 {{"OLD ONE", "x", {.samples = test_samples(3000, 10)}},
                  {"OLD TWO", "y", {.channels = 2, .bits = 16, .samples = test_samples(4000, 11)}}});
    close_library(engine);
    before_ = read_bytes(path_);
    for (const Recording& r : recordings()) {
      write_bytes(waves_.file(r.name), make_wave(r.spec));
      paths_.push_back(waves_.file(r.name));
    }
    // The same files added one after another, with the lines each stream
    // reports (a repeat of the line before left out).
    const std::string copy = other_.file(kLibrary);
    write_bytes(copy, before_);
    ASSERT_TRUE(open_library(engine, copy, kLibrary).ok());
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      std::vector<std::string>& lines = sequential_lines_.emplace_back();
      ASSERT_TRUE(add_record(engine, paths_[i], description(i), "NEW", [&](std::string_view line) {
                    if (lines.empty() || lines.back() != line) lines.emplace_back(line);
                  }).ok());
    }
    sequential_current_ = engine.library.current;
    close_library(engine);
    after_ = read_bytes(copy);
    folder_names_ = names_in(dir_.path());
  }

  static std::string description(std::size_t i) { return "NEW " + std::to_string(i); }

  // Opens the library and prepares an import of each of paths.
  std::vector<ImportStart> begin_all(Engine& engine, const std::vector<std::string>& paths) {
    EXPECT_TRUE(open_library(engine, path_, kLibrary).ok());
    std::vector<ImportStart> imports;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      ImportStart start = begin_import(engine, paths[i], paths[i].substr(paths[i].rfind('/') + 1));
      EXPECT_TRUE(start.status.ok()) << paths[i];
      start.header.set_description(description(i));
      start.header.set_key_words("NEW");
      imports.push_back(std::move(start));
    }
    return imports;
  }

  // After a failure: the library in memory and on the disk as before, and
  // nothing new in its folder.
  void expect_unchanged(Engine& engine) {
    EXPECT_EQ(engine.library.loaded_count, 2);
    ASSERT_GE(engine.library.current_index, 0);
    EXPECT_TRUE(engine.library.current == engine.library.slot(engine.library.current_index));
    EXPECT_EQ(engine.library.handle.length(), static_cast<std::int64_t>(before_.size()));
    close_library(engine);
    EXPECT_EQ(read_bytes(path_), before_);
    EXPECT_EQ(names_in(dir_.path()), folder_names_);
  }

  TempDir dir_;
  TempDir waves_;
  TempDir other_;
  std::string path_ = dir_.file(kLibrary);
  std::vector<std::string> paths_;
  Bytes before_;
  Bytes after_;
  RecordHeader sequential_current_;
  std::vector<std::vector<std::string>> sequential_lines_;
  std::set<std::string> folder_names_;
};

TEST_F(BatchImportTest, WritesByteForByteWhatImportsOneAfterAnotherWrite) {
  struct Case {
    unsigned workers;
    std::size_t memory;
  };
  // One worker and several, every stream in memory, some of them in files
  // of no name, and all of them there.
  const Case cases[] = {{1, kBatchMemory}, {2, kBatchMemory}, {3, 100000}, {0, 100000}, {4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, memory " + std::to_string(c.memory));
    write_bytes(path_, before_);
    std::vector<std::vector<std::string>> lines(paths_.size());
    std::vector<std::size_t> appended;
    std::vector<std::size_t> heard;  // the file of each line, in order
    std::set<std::string> spill_folders;
    std::atomic<int> spills{0};
    set_file_observer([&](const FileChange& change) {
      if (change.kind == FileChange::Kind::create_unnamed) {
        ++spills;
        spill_folders.insert(change.path);
      }
    });
    Engine engine;
    std::vector<ImportStart> imports = begin_all(engine, paths_);
    BatchProgress progress;
    progress.line = [&](std::size_t file, std::string_view line) {
      lines[file].emplace_back(line);
      heard.push_back(file);
    };
    progress.appended = [&](std::size_t file) { appended.push_back(file); };
    const BatchResult result = finish_batch_import(engine, imports, progress, {c.workers, c.memory});
    set_file_observer({});
    ASSERT_TRUE(result.status.ok()) << result.status.text;

    EXPECT_EQ(engine.library.loaded_count, 2 + static_cast<int>(paths_.size()));
    EXPECT_TRUE(engine.library.current == sequential_current_);
    close_library(engine);
    EXPECT_EQ(read_bytes(path_), after_);
    EXPECT_EQ(lines, sequential_lines_);
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << "lines of a file came after the next one's";
    EXPECT_EQ(appended, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    // Streams larger than the memory go into files in the library's folder,
    // and leave nothing there.
    if (c.memory == kBatchMemory) {
      EXPECT_EQ(spills.load(), 0);
    } else {
      EXPECT_GT(spills.load(), 0);
      EXPECT_EQ(spill_folders, std::set<std::string>{dir_.path()});
    }
    EXPECT_EQ(names_in(dir_.path()), folder_names_);
  }
}

// Every write of the batch in turn fails (all of it, or all but its last
// byte): the library is as it was, also in memory, and the failure names
// the file and says why.
TEST_F(BatchImportTest, AFailedWriteAnywhereLeavesTheLibraryAsItWas) {
  // The writes a batch of the first four files makes, all in memory, so
  // that the count holds from run to run (the workers write side by side,
  // so their order may change).
  const std::vector<std::string> four(paths_.begin(), paths_.begin() + 4);
  std::atomic<long> writes = 0;
  {
    Engine engine;
    std::vector<ImportStart> imports = begin_all(engine, four);
    const WriteGateScope gate([&](std::size_t size) {
      if (size > 0) ++writes;  // an empty write writes nothing that could fail
      return size;
    });
    ASSERT_TRUE(finish_batch_import(engine, imports, {}, {2, kBatchMemory}).status.ok());
    close_library(engine);
  }
  ASSERT_GE(writes, 7);  // the first header, data and headers, the last write
  for (const bool short_by_one : {false, true}) {
    for (long fail_at = 1; fail_at <= writes.load(); ++fail_at) {
      SCOPED_TRACE("write " + std::to_string(fail_at) + (short_by_one ? " short by one" : " refused"));
      write_bytes(path_, before_);
      Engine engine;
      std::vector<ImportStart> imports = begin_all(engine, four);
      std::atomic<long> seen = 0;
      BatchResult result;
      {
        const WriteGateScope gate([&](std::size_t size) {
          if (size == 0 || ++seen != fail_at) return size;
          return short_by_one ? size - 1 : 0;
        });
        result = finish_batch_import(engine, imports, {}, {2, kBatchMemory});
      }
      EXPECT_EQ(result.status.text, text::kInsufficientDiskSpace);
      EXPECT_EQ(result.status.cause, Cause::write_failed);
      EXPECT_NE(result.status.error, 0);
      EXPECT_LT(result.file, four.size());
      expect_unchanged(engine);
    }
  }
}

TEST_F(BatchImportTest, AFailingStreamOrAStopLeavesTheLibraryAsItWas) {
  struct Case {
    std::string name;
    std::size_t memory;
    // Set up before the batch; returns what the batch must say.
    std::function<void(Engine&, std::atomic<bool>&)> arrange;
    std::string_view text;
    Cause cause;
  };
  const Case cases[] = {
      {"the streams into files of no name cannot be written", 1,
       [](Engine&, std::atomic<bool>&) {
         set_write_gate([](std::size_t size) { return size == kTransferSize ? 0 : size; });
       },
       text::kInsufficientDiskSpace, Cause::write_failed},
      {"a recording cannot be read", kBatchMemory,
       [](Engine&, std::atomic<bool>&) {
         set_read_gate([](std::int64_t position, std::size_t size) {
           return position >= 44 && size > 256 ? -1 : static_cast<std::int64_t>(size);
         });
       },
       text::kCannotOpenWave, Cause::read_failed},
      {"stopped before it began", kBatchMemory,
       [](Engine& engine, std::atomic<bool>& stop) {
         stop = true;
         engine.codec.stop_request = &stop;
       },
       text::kCannotAddRecord, Cause::cancelled},
      {"stopped while it runs", 1,
       [](Engine& engine, std::atomic<bool>& stop) {
         engine.codec.stop_request = &stop;
         set_write_gate([&stop](std::size_t size) {
           stop = true;  // at the first write of any stream
           return size;
         });
       },
       text::kCannotAddRecord, Cause::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path_, before_);
    Engine engine;
    std::vector<ImportStart> imports = begin_all(engine, paths_);
    std::atomic<bool> stop{false};
    c.arrange(engine, stop);
    const BatchResult result = finish_batch_import(engine, imports, {}, {3, c.memory});
    set_write_gate({});
    set_read_gate({});
    engine.codec.stop_request = nullptr;
    EXPECT_EQ(result.status.text, c.text);
    EXPECT_EQ(result.status.cause, c.cause);
    for (const ImportStart& import : imports) EXPECT_FALSE(import.wave.is_open());
    expect_unchanged(engine);
  }
}

// A worker that cannot get its memory leaves its files to the others, and
// when no thread can be started the caller's thread does the work; with
// nobody left to do it, the add fails and the library is as it was.
TEST_F(BatchImportTest, WorkersWithoutMemoryLeaveTheirFilesToOthersOrFailCleanly) {
  struct Case {
    std::string name;
    unsigned workers;
    // Refuses what a site asks for; ask counts the asks of that site, from 1.
    std::function<bool(AllocationSite site, int ask)> refuses;
    bool added;
  };
  const Case cases[] = {
      {"three workers of four get no memory", 4,
       [](AllocationSite site, int ask) { return site == AllocationSite::import_worker && ask <= 3; }, true},
      {"every other worker gets no memory", 4,
       [](AllocationSite site, int ask) { return site == AllocationSite::import_worker && ask % 2 == 1; },
       true},
      {"no thread: the caller's thread compresses them", 3,
       [](AllocationSite site, int) { return site == AllocationSite::thread; }, true},
      {"no thread after the first", 3,
       [](AllocationSite site, int ask) { return site == AllocationSite::thread && ask > 1; }, true},
      {"no worker gets memory", 3,
       [](AllocationSite site, int) { return site == AllocationSite::import_worker; }, false},
      {"no thread, and no memory for the caller's thread", 3,
       [](AllocationSite site, int) {
         return site == AllocationSite::thread || site == AllocationSite::import_caller;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path_, before_);
    Engine engine;
    std::vector<ImportStart> imports = begin_all(engine, paths_);
    std::mutex mutex;
    std::map<AllocationSite, int> asks;
    int refusals = 0;
    BatchResult result;
    {
      const AllocationGateScope gate([&](AllocationSite site) {
        const std::lock_guard lock(mutex);
        const bool refused = c.refuses(site, ++asks[site]);
        refusals += refused ? 1 : 0;
        return !refused;
      });
      result = finish_batch_import(engine, imports, {}, {c.workers, kBatchMemory});
    }
    EXPECT_GT(refusals, 0);
    for (const ImportStart& import : imports) EXPECT_FALSE(import.wave.is_open());
    if (c.added) {
      ASSERT_TRUE(result.status.ok()) << result.status.text;
      EXPECT_TRUE(engine.library.current == sequential_current_);
      close_library(engine);
      EXPECT_EQ(read_bytes(path_), after_);
      EXPECT_EQ(names_in(dir_.path()), folder_names_);
    } else {
      EXPECT_EQ(result.status.text, text::kCannotAddRecord);
      EXPECT_EQ(result.status.cause, Cause::none);
      EXPECT_EQ(result.status.error, ENOMEM);
      expect_unchanged(engine);
    }
  }
}

TEST_F(BatchImportTest, RefusesWhatTheLibraryCannotTake) {
  // A damaged library: nothing may go behind the break.
  Bytes damaged = before_;
  damaged.resize(damaged.size() - 1);
  write_bytes(path_, damaged);
  Engine engine;
  ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
  ASSERT_TRUE(engine.library.damaged());
  std::vector<ImportStart> imports;
  for (const std::string& path : paths_) imports.push_back(begin_import(engine, path, "X.WAV"));
  BatchResult result = finish_batch_import(engine, imports, {});
  EXPECT_EQ(result.status.text, text::kLibraryDamaged);
  close_library(engine);
  EXPECT_EQ(read_bytes(path_), damaged);

  // More records than the 100 a library holds.
  write_bytes(path_, before_);
  ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
  imports.clear();
  for (int i = 0; i < kMaxRecords - 1; ++i) imports.push_back(begin_import(engine, paths_[0], "X.WAV"));
  result = finish_batch_import(engine, imports, {});
  EXPECT_EQ(result.status.text, text::kOutOfRecordSpace);
  close_library(engine);
  EXPECT_EQ(read_bytes(path_), before_);
}

}  // namespace
}  // namespace sbx::testing
