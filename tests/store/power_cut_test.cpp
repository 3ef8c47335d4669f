// A power cut at any moment of an operation that writes leaves, after the
// next open, the library exactly as it was before the operation or as the
// operation made it, with every live record whole; an extracted file is the
// old one (or none) or the whole new one. Each operation runs once with its
// changes recorded; every crash state that the record allows is then laid
// down in a folder of its own and opened as the next run would open it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "crash_states.h"
#include "store/verify.h"
#include "support/fixtures.h"
#include "support/processes.h"
#include "transfer/batch.h"

namespace sbx::testing {
namespace {

constexpr char kLibrary[] = "LIB.SBX";
// The first failing states of an operation are told in full.
constexpr int kFailuresTold = 4;

// ---------------------------------------------------------------------------
// The harness itself, on sequences made by hand.

RecordedChange write_change(const FileIdentity& file, std::int64_t offset, std::size_t size, char fill) {
  RecordedChange change;
  change.kind = FileChange::Kind::write;
  change.file = file;
  change.offset = offset;
  change.bytes.assign(size, static_cast<std::uint8_t>(fill));
  return change;
}

RecordedChange sync_change(const FileIdentity& file) {
  RecordedChange change;
  change.kind = FileChange::Kind::sync;
  change.file = file;
  return change;
}

Bytes filled(std::initializer_list<std::pair<std::size_t, char>> runs) {
  Bytes out;
  for (const auto& [count, fill] : runs) out.insert(out.end(), count, static_cast<std::uint8_t>(fill));
  return out;
}

// The new states each crash point gives, as the files hold them.
std::map<std::size_t, std::set<FileSet>> states_by_point(const Snapshot& snapshot,
                                                         const std::vector<RecordedChange>& changes,
                                                         CrashSummary& summary) {
  std::map<std::size_t, std::set<FileSet>> states;
  summary = for_each_crash_state(snapshot, changes, {}, [&](const CrashState& state) {
    EXPECT_TRUE(states[state.point].insert(state.files).second) << "given twice: " << state.how;
  });
  return states;
}

TEST(CrashStateTest, AWriteASyncAndTwoWritesGiveTheStatesADiskCouldLeave) {
  const FileIdentity f{1, 1};
  Snapshot snapshot;
  snapshot.folder = "/lib";
  snapshot.files["F"] = {f, filled({{700, 'a'}})};
  // 600 bytes over the start, a sync, 10 bytes inside the first sector, and
  // 600 bytes from 600 on, which make the file 1200 bytes long.
  const std::vector<RecordedChange> changes = {write_change(f, 0, 600, 'b'), sync_change(f),
                                               write_change(f, 100, 10, 'c'), write_change(f, 600, 600, 'd')};
  CrashSummary summary;
  const auto states = states_by_point(snapshot, changes, summary);

  const Bytes old = filled({{700, 'a'}});
  const Bytes first = filled({{600, 'b'}, {100, 'a'}});
  const Bytes first_torn = filled({{512, 'b'}, {188, 'a'}});
  const Bytes second = filled({{100, 'b'}, {10, 'c'}, {490, 'b'}, {100, 'a'}});
  const Bytes all = filled({{100, 'b'}, {10, 'c'}, {490, 'b'}, {600, 'd'}});
  const Bytes all_torn = filled({{100, 'b'}, {10, 'c'}, {490, 'b'}, {424, 'd'}});
  const Bytes third_alone = filled({{600, 'b'}, {600, 'd'}});
  const Bytes third_alone_torn = filled({{600, 'b'}, {424, 'd'}});
  const auto only_f = [](const Bytes& bytes) { return FileSet{{"F", bytes}}; };
  const std::map<std::size_t, std::set<FileSet>> expected = {
      {0, {only_f(old)}},
      // The first write landed whole, or its first sector alone.
      {1, {only_f(first), only_f(first_torn)}},
      // After the sync the first write stays; the second lands or not.
      {3, {only_f(second)}},
      // Either of the last two, or both, the last one torn where the file
      // then ends, at 1024.
      {4, {only_f(all), only_f(all_torn), only_f(third_alone), only_f(third_alone_torn)}},
  };
  EXPECT_EQ(states, expected);
  EXPECT_EQ(summary.points, 5u);
  EXPECT_EQ(summary.states, 8u);
  EXPECT_EQ(summary.untracked, 0u);
  EXPECT_EQ(final_files(snapshot, changes), only_f(all));
}

TEST(CrashStateTest, ANameHoldsOnlyOnceItsFolderIsSynced) {
  const FileIdentity old_file{1, 1};
  const FileIdentity new_file{1, 2};
  Snapshot snapshot;
  snapshot.folder = "/out";
  snapshot.files["OUT.WAV"] = {old_file, to_bytes("old")};
  RecordedChange create;
  create.kind = FileChange::Kind::create;
  create.file = new_file;
  create.path = "/out/TMP";
  RecordedChange rename;
  rename.kind = FileChange::Kind::rename;
  rename.path = "/out/TMP";
  rename.to = "/out/OUT.WAV";
  RecordedChange folder_sync;
  folder_sync.kind = FileChange::Kind::sync_folder;
  folder_sync.path = "/out";
  // A file written in the folder of another name does not count.
  RecordedChange elsewhere = create;
  elsewhere.file = {1, 3};
  elsewhere.path = "/elsewhere/TMP";
  const std::vector<RecordedChange> changes = {
      create, write_change(new_file, 0, 3, 'n'), sync_change(new_file), rename, elsewhere, folder_sync};
  CrashSummary summary;
  const auto states = states_by_point(snapshot, changes, summary);

  const FileSet old_only = {{"OUT.WAV", to_bytes("old")}};
  const std::map<std::size_t, std::set<FileSet>> expected = {
      {0, {old_only}},
      // The new name may be there before anything is written to it.
      {1, {{{"OUT.WAV", to_bytes("old")}, {"TMP", {}}}}},
      {2, {{{"OUT.WAV", to_bytes("old")}, {"TMP", to_bytes("nnn")}}}},
      // The rename lands or not, until the folder is synced.
      {4, {{{"OUT.WAV", to_bytes("nnn")}}}},
  };
  EXPECT_EQ(states, expected);
  EXPECT_EQ(summary.states, 4u);
  EXPECT_EQ(final_files(snapshot, changes), (FileSet{{"OUT.WAV", to_bytes("nnn")}}));
}

// ---------------------------------------------------------------------------
// The operations.

struct LibraryRecord {
  std::string description;
  std::string key_words;
  std::size_t samples = 0;
  bool deleted = false;
};

// What one run of an operation left: the files before it, its changes, and
// the folder's files after it.
struct Recorded {
  Snapshot snapshot;
  std::vector<RecordedChange> changes;
  FileSet after;
};

std::string hex_at(const Bytes& bytes, std::size_t at) {
  std::string out;
  char byte[4];
  for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    out += byte;
  }
  return out;
}

// How now differs from an expected file: the lengths, and the stretches of
// bytes that differ (the first few), with the start of each in both.
std::string difference(const Bytes& now, const Bytes& expected, const std::string& name) {
  std::string out = name + " is " + std::to_string(expected.size()) + " bytes long";
  const std::size_t common = std::min(now.size(), expected.size());
  int told = 0;
  for (std::size_t at = 0; at < common && told < 4;) {
    if (now[at] == expected[at]) {
      ++at;
      continue;
    }
    // A stretch ends before 16 equal bytes in a row.
    std::size_t end = at + 1;
    for (std::size_t i = end; i < common && i < end + 16; ++i) {
      if (now[i] != expected[i]) end = i + 1;
    }
    out += "; differs in [" + std::to_string(at) + ", " + std::to_string(end) + "), now " + hex_at(now, at) +
           ".. where " + name + " has " + hex_at(expected, at) + "..";
    ++told;
    at = end;
  }
  return out;
}

std::string describe(const LibraryReport& report) {
  std::string out = "verify: " + std::to_string(report.records) + " records, chain ends at " +
                    std::to_string(report.chain_end) + " of " + std::to_string(report.file_length);
  for (const RecordProblem& p : report.problems) {
    out += "; record at " + std::to_string(p.offset) + " restores " + std::to_string(p.restored) + " of " +
           std::to_string(p.expected) + (p.data_cut ? " (data cut)" : "");
  }
  return out;
}

class PowerCutTest : public ::testing::Test {
 protected:
  // A library made through the real operations, one record for each description given.
  void build_library(const std::vector<LibraryRecord>& records) {
    Engine engine;
    ASSERT_TRUE(create_library(engine, path_, kLibrary).ok());
    for (const LibraryRecord& r : records) add(engine, r);
    close_library(engine);
  }

  void add(Engine& engine, const LibraryRecord& r) {
    const Bytes wave = make_wave({.samples = test_samples(r.samples, ++seed_)});
    const std::string wave_path = waves_.file("W" + std::to_string(seed_) + ".WAV");
    write_bytes(wave_path, wave);
    ASSERT_TRUE(add_record(engine, wave_path, r.description, r.key_words).ok());
    if (r.deleted) {
      ASSERT_TRUE(mark_current_deleted(engine).ok());
    }
    recordings_[r.description] = wave;
  }

  void open_at(Engine& engine, std::string_view description) {
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    for (int p = 0; p < engine.library.match_count; ++p) {
      select_position(engine.library, p);
      if (engine.library.current.description() == description) return;
    }
    FAIL() << "no record " << description;
  }

  // Runs the operation with the recorder on, the named files of the
  // library's folder taken before it.
  Recorded record(const std::vector<std::string>& names, const std::function<void()>& operation) {
    Recorded run;
    run.snapshot = take_snapshot(dir_.path(), names);
    {
      const ChangeRecorder recorder;
      operation();
      run.changes = recorder.changes();
    }
    run.after = read_files(dir_.path());
    return run;
  }

  // Every live record of the library in bytes restores to its recording.
  void expect_records_intact(const Bytes& library) {
    const TempDir scratch;
    const std::string path = scratch.file(kLibrary);
    write_bytes(path, library);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path, kLibrary).ok());
    for (int i = 0; i < engine.library.loaded_count; ++i) {
      const RecordHeader header = engine.library.slot(i);
      if (header.is_deleted()) continue;
      const std::string description(header.description());
      SCOPED_TRACE(description);
      ASSERT_TRUE(recordings_.contains(description));
      engine.library.current = header;
      const std::string out = scratch.file("OUT.WAV");
      ExportOpen output = open_export_file(engine, out);
      ASSERT_TRUE(output.status.ok());
      ASSERT_TRUE(export_current(engine, output.file, {}).ok());
      EXPECT_EQ(read_bytes(out), recordings_[description]);
    }
    close_library(engine);
  }

  // Lays down every crash state of the run in a folder of its own, lets
  // judge say what is wrong with it after the next open ("" for nothing),
  // and prints and checks the count.
  void check_states(const std::string& operation, const Recorded& run, const CrashOptions& options,
                    const std::function<std::string(const std::string& folder)>& judge) {
    SCOPED_TRACE(operation);
    ASSERT_FALSE(run.changes.empty());
    // Replayed to the end, the record gives what the operation left.
    EXPECT_EQ(final_files(run.snapshot, run.changes), run.after);
    std::size_t survived = 0;
    int told = 0;
    const CrashSummary summary =
        for_each_crash_state(run.snapshot, run.changes, options, [&](const CrashState& s) {
          const TempDir folder;
          write_files(folder.path(), s.files);
          const std::string wrong = judge(folder.path());
          if (wrong.empty()) {
            ++survived;
            return;
          }
          if (told++ < kFailuresTold) {
            std::string recent;
            for (std::size_t i = s.point >= 6 ? s.point - 6 : 0; i < s.point; ++i) {
              recent += "\n  " + std::to_string(i) + ": " + testing::describe(run.changes[i]);
            }
            ADD_FAILURE() << operation << ": crash point " << s.point << " of " << run.changes.size() << ", "
                          << s.how << ": " << wrong << "\nlast changes before the cut:" << recent;
          }
        });
    EXPECT_EQ(summary.untracked, 0u);
    std::printf("[ power cut ] %s: %zu crash states, %zu recovered\n", operation.c_str(), summary.states,
                survived);
    EXPECT_EQ(survived, summary.states);
  }

  // What is wrong with the library at path after the next open: that the
  // open fails, that the library is not sound, or that it is byte for byte
  // neither the one before (none, for a new library) nor the one after.
  std::string library_wrong(const std::string& path, const std::optional<Bytes>& before, const Bytes& after) {
    if (file_exists(path) == FileExists::no) return before ? "the library is gone" : "";
    std::string wrong;
    const Status status = open_library(checker_, path, kLibrary);
    if (status.failed()) {
      wrong = "the open failed: " + std::string(status.text) + "; ";
    } else {
      const LibraryReport report = verify_library(checker_);
      close_library(checker_);
      if (!report.sound()) wrong += "not sound, " + describe(report) + "; ";
    }
    const Bytes now = read_bytes(path);
    if (now == after || (before && now == *before)) {
      if (!wrong.empty()) wrong += now == after ? "the file is the one after" : "the file is the one before";
    } else {
      wrong += "the file is " + std::to_string(now.size()) + " bytes long and neither the one before (" +
               (before ? difference(now, *before, "before") : std::string("there was none")) +
               ") nor the one after (" + difference(now, after, "after") + ")";
    }
    return wrong;
  }

  std::function<std::string(const std::string&)> library_judge(const Recorded& run) {
    const std::optional<Bytes> before = run.snapshot.files.contains(kLibrary)
                                            ? std::optional(run.snapshot.files.at(kLibrary).bytes)
                                            : std::nullopt;
    const Bytes after = run.after.at(kLibrary);
    return [this, before, after](const std::string& folder) {
      return library_wrong(folder + "/" + kLibrary, before, after);
    };
  }

  // The whole check of an operation on the library.
  void check_library_operation(const std::string& operation, const Recorded& run,
                               const CrashOptions& options = {}) {
    if (run.snapshot.files.contains(kLibrary)) expect_records_intact(run.snapshot.files.at(kLibrary).bytes);
    ASSERT_TRUE(run.after.contains(kLibrary));
    expect_records_intact(run.after.at(kLibrary));
    check_states(operation, run, options, library_judge(run));
  }

  TempDir dir_;
  TempDir waves_;
  std::string path_ = dir_.file(kLibrary);
  std::map<std::string, Bytes> recordings_;  // by description
  std::uint32_t seed_ = 0;
  Engine checker_;  // opens the crash states
};

TEST_F(PowerCutTest, NewLibrary) {
  Engine engine;
  const Recorded run = record({kLibrary}, [&] { ASSERT_TRUE(create_library(engine, path_, kLibrary).ok()); });
  close_library(engine);
  check_library_operation("new library", run);
}

TEST_F(PowerCutTest, Import) {
  build_library({{"FIRST", "ONE", 3000}, {"SECOND", "TWO", 12000, true}, {"THIRD", "", 700}});
  struct ImportCase {
    std::string name;
    std::size_t samples;
    CrashOptions options;
  };
  const std::vector<ImportCase> cases = {
      {"import of an empty wave", 0, {}},
      {"import of 5000 samples", 5000, {}},
      {"import of 60000 samples", 60000, {}},
      // Long enough for many buffers through the codec's transfer threads.
      {"import of 600000 samples", 600000, {.max_tears = 2, .max_points = 12}},
  };
  const Bytes before = read_bytes(path_);
  for (const ImportCase& c : cases) {
    write_bytes(path_, before);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    const LibraryRecord spec{"NEW " + std::to_string(c.samples), "ADDED", c.samples};
    const Recorded run = record({kLibrary}, [&] { add(engine, spec); });
    close_library(engine);
    check_library_operation(c.name, run, c.options);
  }
}

// Three recordings added side by side, one of them too large for a
// worker's memory and so compressed into a file of no name first: every
// crash state gives the library from before or the one with all three.
TEST_F(PowerCutTest, BatchImport) {
  struct Wave {
    std::string description;
    std::size_t samples;
  };
  const Wave waves[] = {{"NEW SHORT", 5000}, {"NEW EMPTY", 0}, {"NEW LONG", 60000}};
  // The first new header's last write, from its size to its mark, inside
  // one sector, or across a boundary between them, as the size of FIRST
  // before it decides.
  for (const bool straddling : {false, true}) {
    const std::string name = straddling ? "batch import of three, its last write across a sector boundary"
                                        : "batch import of three, its last write inside one sector";
    SCOPED_TRACE(name);
    bool placed = false;
    for (std::size_t samples = 1000; samples < 3000 && !placed; samples += 7) {
      remove_file(path_);
      build_library({{"FIRST", "ONE", samples}, {"SECOND", "TWO", 2000, true}});
      const std::int64_t at = static_cast<std::int64_t>(read_bytes(path_).size());
      const std::int64_t from = at + static_cast<std::int64_t>(layout::kPackedSize);
      const std::int64_t to = at + static_cast<std::int64_t>(layout::kImportMark);
      placed = (from / layout::kSectorSize != to / layout::kSectorSize) == straddling;
    }
    ASSERT_TRUE(placed);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    std::vector<ImportStart> imports;
    for (const Wave& w : waves) {
      const Bytes wave = make_wave({.samples = test_samples(w.samples, ++seed_)});
      const std::string wave_path = waves_.file("B" + std::to_string(seed_) + ".WAV");
      write_bytes(wave_path, wave);
      recordings_[w.description] = wave;
      ImportStart start = begin_import(engine, wave_path, "B.WAV");
      ASSERT_TRUE(start.status.ok());
      start.header.set_description(w.description);
      imports.push_back(std::move(start));
    }
    const Recorded run = record({kLibrary}, [&] {
      ASSERT_TRUE(finish_batch_import(engine, imports, {}, {.workers = 2, .memory = 20000}).status.ok());
    });
    close_library(engine);
    check_library_operation(name, run, {.max_tears = 4});
  }
}

// The header of SECOND lands where the edit below writes inside one sector,
// or across a sector boundary, as the size of FIRST before it decides.
bool edit_straddles(std::int64_t header, const RecordHeader& old_header, const RecordHeader& new_header) {
  std::size_t first = layout::kDescription;
  std::size_t last = layout::kKeyWords + layout::kKeyWordsSize;
  while (old_header.data()[first] == new_header.data()[first]) ++first;
  while (old_header.data()[last - 1] == new_header.data()[last - 1]) --last;
  const std::int64_t from = header + static_cast<std::int64_t>(first);
  const std::int64_t to = header + static_cast<std::int64_t>(last) - 1;
  return from / layout::kSectorSize != to / layout::kSectorSize;
}

TEST_F(PowerCutTest, Edit) {
  for (const bool straddling : {false, true}) {
    const std::string name = straddling ? "edit across a sector boundary" : "edit inside one sector";
    SCOPED_TRACE(name);
    // The size of FIRST that puts SECOND's changed bytes where this case needs them.
    bool placed = false;
    for (std::size_t samples = 1000; samples < 3000 && !placed; samples += 7) {
      remove_file(path_);
      build_library({{"FIRST", "ONE", samples}, {"SECOND", "TWO", 2000}, {"THIRD", "", 500}});
      Engine engine;
      open_at(engine, "SECOND");
      RecordHeader edited = engine.library.current;
      edited.set_description("GAMMA RAY BURST");
      edited.set_key_words("GAMMA RAYS AND MORE");
      if (edit_straddles(engine.library.current.offset(), engine.library.current, edited) != straddling)
        continue;
      placed = true;
      const Recorded run = record({kLibrary}, [&] {
        engine.library.current = edited;
        ASSERT_TRUE(commit_current_edit(engine).ok());
      });
      close_library(engine);
      recordings_["GAMMA RAY BURST"] = recordings_["SECOND"];
      check_library_operation(name, run);
    }
    EXPECT_TRUE(placed);
  }
}

TEST_F(PowerCutTest, Delete) {
  build_library({{"FIRST", "ONE", 3000}, {"SECOND", "TWO", 8000}, {"THIRD", "", 700}});
  Engine engine;
  open_at(engine, "SECOND");
  const Recorded run = record({kLibrary}, [&] { ASSERT_TRUE(mark_current_deleted(engine).ok()); });
  close_library(engine);
  check_library_operation("delete", run);
}

TEST_F(PowerCutTest, Recall) {
  struct RecallCase {
    std::string name;
    std::vector<LibraryRecord> records;
  };
  const std::vector<RecallCase> cases = {
      {"recall of one record", {{"FIRST", "ONE", 3000}, {"SECOND", "TWO", 8000, true}, {"THIRD", "", 700}}},
      {"recall of several records",
       {{"FIRST", "ONE", 3000, true},
        {"SECOND", "TWO", 8000},
        {"THIRD", "", 700, true},
        {"FOURTH", "", 0, true},
        {"FIFTH", "FIVE", 1500}}},
  };
  for (const RecallCase& c : cases) {
    remove_file(path_);
    build_library(c.records);
    Engine engine;
    open_at(engine, c.records.size() > 3 ? "SECOND" : "FIRST");
    const Recorded run = record({kLibrary}, [&] { ASSERT_TRUE(recall_deleted(engine).ok()); });
    close_library(engine);
    check_library_operation(c.name, run);
  }
}

TEST_F(PowerCutTest, Pack) {
  struct PackCase {
    std::string name;
    std::vector<LibraryRecord> records;
  };
  const std::vector<PackCase> cases = {
      // Everything moves by a few hundred bytes, less than a window: each
      // window goes through the copy area first.
      {"pack with a small gap",
       {{"GONE", "", 200, true},
        {"FIRST", "ONE", 40000},
        {"SECOND", "TWO", 150000},
        {"EMPTY", "", 0},
        {"THIRD", "", 6000}}},
      // Everything moves by more than its own length: no copies.
      {"pack with a large gap",
       {{"GONE", "", 300000, true},
        {"FIRST", "ONE", 40000},
        {"SECOND", "TWO", 20000},
        {"ALSO GONE", "", 900, true},
        {"THIRD", "", 10000}}},
  };
  for (const PackCase& c : cases) {
    remove_file(path_);
    build_library(c.records);
    Engine engine;
    open_at(engine, "FIRST");
    const Recorded run = record({kLibrary}, [&] { ASSERT_TRUE(pack_library(engine, {})); });
    close_library(engine);
    check_library_operation(c.name, run);
  }
}

// An export writes a file beside the library and leaves the library as it
// was: after a cut, the library opens sound and unchanged, and the output is
// the old file (or none) or the whole new one. A temporary file that the
// export made beside the output may remain; it is not the output.
class PowerCutExportTest : public PowerCutTest {
 protected:
  void SetUp() override {
    build_library({{"FIRST", "ONE", 3000}, {"SECOND", "TWO", 60000}, {"THIRD", "", 700}});
    library_ = read_bytes(path_);
  }

  void check_export(const std::string& operation, const Recorded& run, const std::string& output,
                    const Bytes& whole) {
    expect_records_intact(library_);
    const std::optional<Bytes> old = run.snapshot.files.contains(output)
                                         ? std::optional(run.snapshot.files.at(output).bytes)
                                         : std::nullopt;
    check_states(operation, run, {}, [&](const std::string& folder) {
      std::string wrong = library_wrong(folder + "/" + kLibrary, library_, library_);
      const std::string path = folder + "/" + output;
      if (file_exists(path) == FileExists::no) {
        if (old) wrong += "the old output is gone";
        return wrong;
      }
      const Bytes now = read_bytes(path);
      if (now != whole && (!old || now != *old)) {
        wrong += output + " is " + std::to_string(now.size()) + " bytes long and neither the old one (" +
                 (old ? difference(now, *old, "old") : std::string("there was none")) +
                 ") nor the whole new one (" + difference(now, whole, "new") + ")";
      }
      return wrong;
    });
  }

  Bytes library_;
};

TEST_F(PowerCutExportTest, Extract) {
  struct ExtractCase {
    std::string name;
    std::optional<Bytes> old;
  };
  const std::vector<ExtractCase> cases = {
      {"extract to a new name", std::nullopt},
      // Longer than the new file, so that none of it may stay behind.
      {"extract over an existing file", make_wave({.samples = test_samples(90000, 77)})},
  };
  const std::string out = dir_.file("OUT.WAV");
  for (const ExtractCase& c : cases) {
    remove_file(out);
    if (c.old) write_bytes(out, *c.old);
    Engine engine;
    open_at(engine, "SECOND");
    const Recorded run = record({kLibrary, "OUT.WAV"}, [&] {
      ExportOpen output = open_export_file(engine, out);
      ASSERT_TRUE(output.status.ok());
      ASSERT_TRUE(export_current(engine, output.file, {}).ok());
    });
    close_library(engine);
    ASSERT_EQ(read_bytes(out), recordings_["SECOND"]);
    check_export(c.name, run, "OUT.WAV", recordings_["SECOND"]);
  }
}

// The listening copy as Listen makes it: a new file under the first free
// name, played (here: nothing) and removed again.
TEST_F(PowerCutExportTest, ListeningCopy) {
  Engine engine;
  open_at(engine, "SECOND");
  const std::optional<std::string> path = make_listening_path(dir_.path());
  ASSERT_TRUE(path);
  const std::string name = path->substr(dir_.path().size() + 1);
  const Recorded run = record({kLibrary}, [&] {
    ExportOpen copy = open_export_file(engine, *path, ExportCreation::create_new);
    ASSERT_TRUE(copy.status.ok());
    ASSERT_TRUE(export_current(engine, copy.file, {}).ok());
    discard_listening_copy(*path);
  });
  close_library(engine);
  check_export("listening copy", run, name, recordings_["SECOND"]);
}

}  // namespace
}  // namespace sbx::testing
