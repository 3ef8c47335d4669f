// An open for looking never writes: it reads the library through a view in
// memory, put right there as the next read-write open will put it right on
// the disk. An open cuts only what the program's own marks prove
// unfinished. A pending slot that does not fit the file is never acted on:
// the library opens as damaged and nothing is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <map>

#include "crash_states.h"
#include "legacy_journal.h"
#include "store/mend.h"
#include "store/pack_journal.h"
#include "store/pending.h"
#include "store/salvage.h"
#include "store/verify.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

constexpr char kLibrary[] = "LIB.SBX";

// What an open of a library gives: its records, what each live one
// extracts to, and whether it is damaged.
struct Seen {
  std::string failure;  // the open's text when it failed
  std::vector<std::string> records;
  std::map<std::int32_t, Bytes> extracted;
  bool damaged = false;
  bool sound = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::string show(const Seen& seen) {
  std::string out = seen.failure.empty() ? "" : "failed: " + seen.failure + "; ";
  for (const std::string& r : seen.records) out += r + "; ";
  return out + (seen.damaged ? "damaged" : "not damaged") + (seen.sound ? ", sound" : ", not sound");
}

Seen look_at(const std::string& path, Access access, MendResult* mend = nullptr) {
  Seen seen;
  Engine engine;
  engine.sharing = access == Access::read_only ? Sharing::reading : Sharing::alone;
  const Status status = open_library(engine, path, kLibrary, access);
  if (status.failed()) {
    seen.failure = std::string(status.text);
    return seen;
  }
  if (mend != nullptr) *mend = engine.library.mend;
  const TempDir out;
  for (int i = 0; i < engine.library.loaded_count; ++i) {
    const RecordHeader header = engine.library.slot(i);
    seen.records.push_back(std::string(header.description()) + " at " + std::to_string(header.offset()) +
                           " size " + std::to_string(header.packed_size()) + " deleted " +
                           std::to_string(header.deleted()) + " mark " +
                           std::to_string(header.data()[layout::kImportMark]));
    if (header.is_deleted()) continue;
    engine.library.current = header;
    ExportOpen file = open_export_file(engine, out.file("OUT.WAV"));
    if (!file.status.ok()) continue;
    (void)export_current(engine, file.file, {});
    seen.extracted[header.offset()] = read_bytes(out.file("OUT.WAV"));
  }
  seen.damaged = engine.library.damaged();
  seen.sound = verify_library(engine).sound();
  close_library(engine);
  return seen;
}

// Counts every change the file layer makes to the files of one folder (by
// identity, or by name for the changes to names).
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) : folder_(folder + "/") {
    for (const auto& [name, bytes] : read_files(folder)) {
      FileIdentity identity;
      if (identity_of(folder_ + name, identity)) files_.push_back(identity);
    }
    set_file_observer([this](const FileChange& change) {
      const bool ours = std::find(files_.begin(), files_.end(), change.file) != files_.end() ||
                        change.path.starts_with(folder_) || change.to.starts_with(folder_) ||
                        change.path + "/" == folder_;
      if (ours) ++changes_;
    });
  }
  ~FolderWatch() { set_file_observer({}); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  [[nodiscard]] int changes() const { return changes_; }

 private:
  std::string folder_;
  std::vector<FileIdentity> files_;
  int changes_ = 0;
};

// Looks at the library at dir/kLibrary the read-only way and checks that
// nothing in dir changed; then opens it read-write and checks that it gives
// what the look gave. Returns what is wrong, "" for nothing.
std::string look_then_open(const std::string& dir, Seen* looked_out = nullptr) {
  const std::string path = dir + "/" + kLibrary;
  const FileSet before = read_files(dir);
  Seen looked;
  int changes = 0;
  {
    const FolderWatch watch(dir);
    looked = look_at(path, Access::read_only);
    changes = watch.changes();
  }
  if (changes != 0) return "the look made " + std::to_string(changes) + " changes";
  if (read_files(dir) != before) return "the look changed the folder";
  const Seen opened = look_at(path, Access::read_write);
  if (looked_out != nullptr) *looked_out = looked;
  if (!(looked == opened)) return "looked: " + show(looked) + "\nopened: " + show(opened);
  return "";
}

// Records of a library made through the real operations, their recordings
// kept.
class ViewTest : public ::testing::Test {
 protected:
  void build(const std::vector<std::pair<std::string, std::size_t>>& records, bool delete_first = false) {
    Engine engine;
    ASSERT_TRUE(create_library(engine, path_, kLibrary).ok());
    bool first = true;
    for (const auto& [description, samples] : records) {
      const std::string wave = waves_.file("W" + std::to_string(++seed_) + ".WAV");
      write_bytes(wave, make_wave({.samples = test_samples(samples, seed_)}));
      ASSERT_TRUE(add_record(engine, wave, description, "").ok());
      if (first && delete_first) {
        ASSERT_TRUE(mark_current_deleted(engine).ok());
      }
      first = false;
    }
    close_library(engine);
  }

  void select(Engine& engine, std::string_view description) {
    for (int p = 0; p < engine.library.match_count; ++p) {
      select_position(engine.library, p);
      if (engine.library.current.description() == description) return;
    }
    FAIL() << "no record " << description;
  }

  // Runs operation with its changes recorded, then lays down every crash
  // state and checks it with look_then_open; with salvage, also that
  // salvage keeps every record the read-write open shows.
  void check_crash_states(const std::function<void()>& operation, bool salvage = false,
                          std::size_t max_points = 40) {
    const Snapshot snapshot = take_snapshot(dir_.path(), {kLibrary});
    std::vector<RecordedChange> changes;
    {
      const ChangeRecorder recorder;
      operation();
      changes = recorder.changes();
    }
    ASSERT_FALSE(changes.empty());
    int failures = 0;
    std::size_t states = 0;
    for_each_crash_state(snapshot, changes, {.random_subsets = 1, .max_tears = 2, .max_points = max_points},
                         [&](const CrashState& s) {
                           ++states;
                           const TempDir folder;
                           write_files(folder.path(), s.files);
                           Seen looked;
                           std::string wrong = look_then_open(folder.path(), &looked);
                           if (wrong.empty() && salvage && looked.failure.empty()) {
                             const SalvageResult saved = salvage_library(folder.path() + "/" + kLibrary,
                                                                         folder.path() + "/SAVED.SBX");
                             // Every record, in its place (nothing lies between them), and each
                             // extracts as the open gives it.
                             const Seen kept = look_at(folder.path() + "/SAVED.SBX", Access::read_only);
                             if (saved.kept != static_cast<int>(looked.records.size()) ||
                                 kept.records != looked.records || kept.extracted != looked.extracted) {
                               wrong = "salvage kept " + std::to_string(saved.kept) + " of " +
                                       std::to_string(looked.records.size()) + ": " + show(kept);
                             }
                           }
                           if (!wrong.empty() && failures++ < 3) {
                             ADD_FAILURE() << "crash point " << s.point << " (" << s.how << "): " << wrong;
                           }
                         });
    EXPECT_EQ(failures, 0) << "of " << states << " states";
  }

  TempDir dir_;
  TempDir waves_;
  std::string path_ = dir_.file(kLibrary);
  std::uint32_t seed_ = 0;
};

// ---------------------------------------------------------------------------
// 1. Only the program's own marks may cut.

// An empty record, then a record whose header has one flipped bit in its
// offset: not an import an earlier version left, whatever its size 0 says.
TEST_F(ViewTest, AnEmptyRecordBesideADamagedHeaderLosesNothing) {
  for (const bool empty_first : {true, false}) {
    SCOPED_TRACE(empty_first ? "empty first" : "empty second");
    TempDir dir;
    const std::string path = dir.file(kLibrary);
    path_ = path;
    if (empty_first) {
      build({{"EMPTY", 0}, {"LONG", 60000}, {"BEHIND", 3000}});
    } else {
      build({{"FIRST", 3000}, {"EMPTY", 0}, {"LONG", 60000}, {"BEHIND", 3000}});
    }
    Bytes file = read_bytes(path);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path, kLibrary).ok());
    std::int32_t long_at = 0;
    for (int i = 0; i < engine.library.loaded_count; ++i) {
      if (engine.library.slot(i).description() == "LONG") long_at = engine.library.slot(i).offset();
    }
    close_library(engine);
    ASSERT_GT(long_at, 0);
    for (int bit = 0; bit < 32; bit += 7) {
      SCOPED_TRACE(bit);
      Bytes damaged = file;
      damaged[static_cast<std::size_t>(long_at) + layout::kOffset + bit / 8] ^=
          static_cast<std::uint8_t>(1u << (bit % 8));
      write_bytes(path, damaged);
      const std::string saved_before = dir.file("BEFORE.SBX");
      std::remove(saved_before.c_str());
      const SalvageResult pristine = salvage_library(path, saved_before);
      ASSERT_GE(pristine.kept, 2);

      const Seen looked = look_at(path, Access::read_only);
      EXPECT_TRUE(looked.damaged);
      EXPECT_FALSE(looked.sound);
      EXPECT_EQ(read_bytes(path), damaged);
      const Seen opened = look_at(path, Access::read_write);
      EXPECT_TRUE(opened.damaged);
      EXPECT_EQ(looked, opened) << show(looked) << "\n" << show(opened);
      EXPECT_EQ(read_bytes(path), damaged);

      const std::string saved = dir.file("SAVED.SBX");
      std::remove(saved.c_str());
      const SalvageResult after = salvage_library(path, saved);
      EXPECT_EQ(after.kept, pristine.kept);
    }
  }
}

// The cases that decide what an open makes of a last header of size 0 with
// bytes behind it that are no record.
TEST(UnfinishedImportRule, OnlyAPartialStreamBehindAnEmptyHeaderIsCut) {
  const Bytes wave = make_wave({});
  const Bytes wave_header(wave.begin(), wave.begin() + 44);
  const RawRecord kept{.wave = wave_header, .description = "KEPT", .data = Bytes(500, 0x11)};
  const RawRecord empty{.wave = wave_header, .description = "EMPTY", .packed_size = 0};
  const Bytes base = raw_library({kept, empty});
  const auto empty_at = static_cast<std::int64_t>(raw_library({kept}).size());
  const auto behind = [&](const Bytes& tail) {
    Bytes file = base;
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
  };
  // A record's header at P + 256 whose offset lies.
  RawRecord lying{.offset = 12345, .wave = wave_header, .description = "LIAR", .data = Bytes(100, 0x22)};
  Bytes lying_record = raw_header(lying, 0);
  lying_record.insert(lying_record.end(), lying.data.begin(), lying.data.end());
  // Junk, then a whole header that names its own place further on.
  Bytes junk_then_record(3000, 0x33);
  {
    const auto at = static_cast<std::int32_t>(base.size() + junk_then_record.size());
    RawRecord inner{.wave = wave_header, .description = "INNER", .data = Bytes(10, 0x44)};
    const Bytes header = raw_header(inner, at);
    junk_then_record.insert(junk_then_record.end(), header.begin(), header.end());
    junk_then_record.insert(junk_then_record.end(), inner.data.begin(), inner.data.end());
  }
  struct Case {
    const char* name;
    Bytes file;
    UnfinishedImport::Kind kind;
    std::int64_t position;
  };
  const Case cases[] = {
      {"a partial stream, no wave header where a record's would be", behind(Bytes(3000, 0x55)),
       UnfinishedImport::Kind::cut, empty_at},
      {"fewer bytes than a header, not the start of one", behind(Bytes(100, 0x55)),
       UnfinishedImport::Kind::cut, empty_at},
      {"a record whose offset lies", behind(lying_record), UnfinishedImport::Kind::none, 0},
      {"a wave header where a record's would be", behind(Bytes(10, 0x55)) /* placeholder, replaced */,
       UnfinishedImport::Kind::none, 0},
      {"a trusted header further on", behind(junk_then_record), UnfinishedImport::Kind::none, 0},
      {"nothing behind the empty record", base, UnfinishedImport::Kind::none, 0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "a wave header where a record's would be") {
      Bytes tail(3000, 0x55);
      std::copy_n("RIFF", 4, tail.begin() + static_cast<std::ptrdiff_t>(layout::kWave));
      c.file = behind(tail);
    }
    TempDir dir;
    const std::string path = dir.file(kLibrary);
    write_bytes(path, c.file);
    {
      File file = File::open_read(path);
      const UnfinishedImport found = unfinished_import(file);
      EXPECT_EQ(found.kind, c.kind);
      if (c.kind != UnfinishedImport::Kind::none) {
        EXPECT_EQ(found.position, c.position);
      }
    }
    // The look says what the open will do, and the open does it.
    MendResult mend;
    const Seen looked = look_at(path, Access::read_only, &mend);
    EXPECT_EQ(read_bytes(path), c.file);
    EXPECT_EQ(mend.cut_at, c.kind == UnfinishedImport::Kind::cut ? c.position : -1);
    const Seen opened = look_at(path, Access::read_write);
    EXPECT_EQ(looked, opened);
    const Bytes now = read_bytes(path);
    if (c.kind == UnfinishedImport::Kind::cut) {
      EXPECT_EQ(now, Bytes(c.file.begin(), c.file.begin() + c.position));
      EXPECT_EQ(mend.cut_bytes, static_cast<std::int64_t>(c.file.size()) - c.position);
    } else {
      EXPECT_EQ(now, c.file);
    }
  }
}

// ---------------------------------------------------------------------------
// 2. Commands that only look never write, and see what the next open leaves.

TEST_F(ViewTest, EveryStateAnEditLeavesLooksAsItWillOpen) {
  build({{"ONE", 2000}, {"TWO", 3000}});
  check_crash_states([&] {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    select(engine, "TWO");
    engine.library.current.set_description("EDITED");
    ASSERT_TRUE(commit_current_edit(engine).ok());
    close_library(engine);
  });
}

TEST_F(ViewTest, EveryStateARecallLeavesLooksAsItWillOpen) {
  build({{"ONE", 2000}, {"TWO", 3000}, {"THREE", 1000}});
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    select(engine, "ONE");
    ASSERT_TRUE(mark_current_deleted(engine).ok());
    select(engine, "THREE");
    ASSERT_TRUE(mark_current_deleted(engine).ok());
    close_library(engine);
  }
  check_crash_states([&] {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    ASSERT_TRUE(recall_deleted(engine).ok());
    close_library(engine);
  });
}

TEST_F(ViewTest, EveryStateAnImportLeavesLooksAsItWillOpen) {
  build({{"ONE", 2000}});
  const std::string wave = waves_.file("NEW.WAV");
  write_bytes(wave, make_wave({.samples = test_samples(20000, 77)}));
  check_crash_states([&] {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    ASSERT_TRUE(add_record(engine, wave, "NEW", "").ok());
    close_library(engine);
  });
}

// Killed at any step of a pack, the library is looked at and salvaged as
// the next open will finish it: every record, the one in mid-move too.
TEST_F(ViewTest, EveryStateAPackLeavesLooksAndSalvagesAsItWillOpen) {
  build({{"GONE", 30000}, {"A", 40000}, {"B", 2000}, {"C", 25000}, {"D", 9000}}, true);
  check_crash_states(
      [&] {
        Engine engine;
        ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
        ASSERT_TRUE(pack_library(engine, {}));
        close_library(engine);
      },
      true, 0);
}

// A record that moves by less than its own size goes window by window
// through the copy area behind the file.
TEST_F(ViewTest, EveryStateAPackThroughTheCopyAreaLeavesLooksAndSalvagesAsItWillOpen) {
  build({{"GONE", 100}, {"A", 400000}, {"B", 3000}, {"C", 300000}, {"D", 2000}}, true);
  check_crash_states(
      [&] {
        Engine engine;
        ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
        ASSERT_TRUE(pack_library(engine, {}));
        close_library(engine);
      },
      true, 0);
}

// The same with kills: the child is killed right before its n-th write, or
// (torn) after half of it. Salvage and a read-only open of what it left
// give every record whole, as the next read-write open does.
TEST_F(ViewTest, APackKilledAtAnyWriteIsSalvagedWhole) {
  build({{"GONE", 3000}, {"A", 200000}, {"B", 3000}, {"C", 150000}, {"D", 2000}}, true);
  const Bytes library = read_bytes(path_);
  const long total = count_pack_writes(dir_, library);
  ASSERT_GT(total, 0);
  int failures = 0;
  for (const bool torn : {false, true}) {
    for (long n = 1; n <= total + 1; ++n) {
      SCOPED_TRACE((torn ? "torn write " : "before write ") + std::to_string(n));
      const TempDir folder;
      const std::string path = folder.file(kLibrary);
      write_bytes(path, library);
      const int status = run_in_child([&] {
        Engine engine;
        if (!open_library(engine, path, kLibrary).ok()) ::_exit(3);
        long count = 0;
        set_write_gate([n, torn, &count](std::size_t size) -> std::size_t {
          ++count;
          if (count == n && torn) return size / 2;
          if (count == n || (torn && count == n + 1)) ::raise(SIGKILL);
          return size;
        });
        (void)pack_library(engine, {});
        ::_exit(0);
        return 0;
      });
      ASSERT_TRUE(killed_by(status, SIGKILL) || exited_with(status, 0)) << status;
      // Salvaged as the child left it, in a folder of its own.
      const TempDir again;
      write_files(again.path(), read_files(folder.path()));
      Seen looked;
      std::string wrong = look_then_open(folder.path(), &looked);
      if (wrong.empty()) {
        const SalvageResult saved = salvage_library(again.file(kLibrary), again.file("SAVED.SBX"));
        const Seen kept = look_at(again.file("SAVED.SBX"), Access::read_only);
        if (kept.records != looked.records || kept.extracted != looked.extracted) {
          wrong =
              "salvage kept " + std::to_string(saved.kept) + " of " + std::to_string(looked.records.size());
        }
      }
      if (!wrong.empty() && failures++ < 3) ADD_FAILURE() << wrong;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(ViewTest, AJournalAnEarlierVersionLeftIsReadNotWritten) {
  build({{"GONE", 30000}, {"A", 40000}, {"B", 2000}}, true);
  const Bytes library = read_bytes(path_);
  write_bytes(pack_journal_path(path_), legacy_pack_journal(library));
  Seen looked;
  MendResult mend;
  {
    const FolderWatch watch(dir_.path());
    looked = look_at(path_, Access::read_only, &mend);
    EXPECT_EQ(watch.changes(), 0);
  }
  EXPECT_TRUE(mend.finished_pack);
  EXPECT_EQ(looked.records.size(), 2u);
  EXPECT_EQ(file_exists(pack_journal_path(path_)), FileExists::yes);
  EXPECT_EQ(read_bytes(path_), library);
  const SalvageResult saved = salvage_library(path_, dir_.file("SAVED.SBX"));
  EXPECT_EQ(saved.kept, 2);
  EXPECT_EQ(look_then_open(dir_.path()), "");
  EXPECT_EQ(file_exists(pack_journal_path(path_)), FileExists::no);
}

// Another open of the same file reads through the same view: what the
// batch export and the waveform read.
TEST_F(ViewTest, ASecondOpenSharesTheView) {
  build({{"ONE", 2000}});
  Bytes file = read_bytes(path_);
  const Bytes tail(300, 0x55);  // what an import of an earlier version left, an empty header first
  RawRecord empty{
      .wave = Bytes(file.begin() + 256 + 10, file.begin() + 256 + 54), .description = "E", .packed_size = 0};
  const Bytes header = raw_header(empty, static_cast<std::int32_t>(file.size()));
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), tail.begin(), tail.end());
  write_bytes(path_, file);
  Engine engine;
  engine.sharing = Sharing::reading;
  ASSERT_TRUE(open_library(engine, path_, kLibrary, Access::read_only).ok());
  EXPECT_TRUE(engine.library.handle.has_view());
  EXPECT_EQ(engine.library.handle.length(), static_cast<std::int64_t>(file.size() - 556));
  File again = File::open_read_sharing_view(path_, engine.library.handle);
  EXPECT_EQ(again.length(), engine.library.handle.length());
  EXPECT_FALSE(again.write_at(0, "x", 1));  // frozen
  close_library(engine);
  EXPECT_EQ(read_bytes(path_), file);
}

// ---------------------------------------------------------------------------
// 3. A slot that does not fit the file never makes an open write.

struct HostileSlot {
  const char* name;
  PendingChange change;
};

std::vector<HostileSlot> hostile_slots(std::int64_t length) {
  constexpr std::int64_t kCopy = std::int64_t{8} << 20;
  PendingChange window;
  window.kind = PendingKind::pack;
  window.pack.stage = PendingPack::Stage::window;
  window.pack.old_length = length;
  window.pack.final_length = length - 1000;
  window.pack.has_header = true;
  window.pack.to = 256;
  window.pack.data_from = 256 + 1000 + 256;
  window.pack.data_size = length - window.pack.data_from;
  window.pack.window = 256;
  window.pack.window_size = 1000;
  std::vector<HostileSlot> slots;
  auto with = [&](const char* name, auto change) {
    PendingChange c = window;
    change(c);
    slots.push_back({name, c});
  };
  with("copy area near 2^63, no copy", [&](PendingChange& c) {
    c.pack.copy_capacity = kCopy;
    c.pack.copy_at = INT64_MAX - kCopy;
  });
  with("copy area near 2^63, a copy", [&](PendingChange& c) {
    c.pack.copy = true;
    c.pack.copy_capacity = kCopy;
    c.pack.copy_at = INT64_MAX - kCopy;
  });
  with("negative copy position", [&](PendingChange& c) {
    c.pack.copy_capacity = 4096;
    c.pack.copy_at = -4096;
  });
  with("copy capacity beyond the limit", [&](PendingChange& c) {
    c.pack.copy_capacity = 2 * kCopy;
    c.pack.copy_at = length;
  });
  with("window and size overflow", [&](PendingChange& c) {
    c.pack.window = INT64_MAX - 10;
    c.pack.window_size = 100;
  });
  with("negative data size", [&](PendingChange& c) { c.pack.data_size = -5000; });
  with("data beyond the file", [&](PendingChange& c) { c.pack.data_from = INT64_MAX - 100; });
  with("old length beyond 2 GiB", [&](PendingChange& c) { c.pack.old_length = std::int64_t{1} << 40; });
  with("begin with an old length past the file", [&](PendingChange& c) {
    c.pack.stage = PendingPack::Stage::begin;
    c.pack.old_length = length + 5000;
  });
  with("cut to a negative length", [&](PendingChange& c) {
    c.pack.stage = PendingPack::Stage::cut;
    c.pack.final_length = -5;
  });
  with("cut beyond the old length", [&](PendingChange& c) {
    c.pack.stage = PendingPack::Stage::cut;
    c.pack.final_length = length + 10;
    c.pack.old_length = 300;
  });
  PendingChange patch;
  patch.kind = PendingKind::patch;
  patch.patch.length = 20;
  patch.patch.bytes.fill('X');
  patch.patch.position = INT64_MAX - 10;
  slots.push_back({"patch whose end overflows", patch});
  patch.patch.position = length + 100;
  slots.push_back({"patch beyond the file", patch});
  patch.patch.position = 0;
  slots.push_back({"patch over the library header", patch});
  return slots;
}

TEST_F(ViewTest, ASlotThatDoesNotFitLeavesTheLibraryDamagedAndUnwritten) {
  build({{"GONE", 400}, {"KEPT", 30000}, {"MORE", 2000}}, true);
  const Bytes clean = read_bytes(path_);
  for (const HostileSlot& slot : hostile_slots(static_cast<std::int64_t>(clean.size()))) {
    SCOPED_TRACE(slot.name);
    write_bytes(path_, clean);
    {
      File file = File::open_read_write(path_);
      PendingChange change = slot.change;
      ASSERT_TRUE(write_pending(file, change));
    }
    const Bytes crafted = read_bytes(path_);
    int writes = 0;
    set_write_gate([&](std::size_t) -> std::size_t {
      ++writes;
      return 0;
    });
    for (const Access access : {Access::read_only, Access::read_write}) {
      Engine engine;
      const Status status = open_library(engine, path_, kLibrary, access);
      ASSERT_TRUE(status.ok()) << status.text;
      EXPECT_TRUE(engine.library.damaged());
      EXPECT_EQ(engine.library.loaded_count, 3);
      EXPECT_EQ(can_add_record(engine).text, text::kLibraryDamaged);
      const LibraryReport report = verify_library(engine);
      EXPECT_FALSE(report.sound());
      EXPECT_TRUE(report.slot_unfit);
      if (access == Access::read_write) {
        // Nothing is changed in a library whose slots are not the program's.
        select_position(engine.library, 0);
        engine.library.current.set_description("EDITED");
        EXPECT_EQ(commit_current_edit(engine).text, text::kLibraryDamaged);
        EXPECT_EQ(mark_current_deleted(engine).text, text::kLibraryDamaged);
        EXPECT_EQ(recall_deleted(engine).text, text::kLibraryDamaged);
        Status packed;
        EXPECT_FALSE(pack_library(engine, {}, &packed));
        EXPECT_EQ(packed.text, text::kLibraryDamaged);
      }
      close_library(engine);
    }
    set_write_gate({});
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(read_bytes(path_), crafted);
    const std::string saved = dir_.file("SAVED.SBX");
    std::remove(saved.c_str());
    const SalvageResult result = salvage_library(path_, saved);
    EXPECT_EQ(result.kept, 3);
  }
}

}  // namespace
}  // namespace sbx::testing
