// Library files this program never writes: broken chains, lying offsets and
// sizes, too many records. Whatever they hold, every operation ends, stays
// inside the table and never writes into the library header.
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace sbx::testing {
namespace {

// One case of the suite below. The name becomes part of the test's name, so it must be unique and
// hold letters, digits or underscores alone; the content goes to disk as it stands.
struct HostileFile {
  const char* name;
  Bytes content;
  int loaded;  // headers the index can load
};

// Takes the file by value and extends the copy, so the same good library can serve several cases.
Bytes with_tail(Bytes file, const Bytes& tail) {
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

// A header whose offset disagrees with its place is not counted, which leaves 1 for the LIAR
// cases. A header in its right place counts even if its size is nonsense, so A and CUT give 2.
std::vector<HostileFile> hostile_files() {
  const Bytes good = raw_library({{.description = "GOOD", .data = Bytes(100, 0x80)}});
  // One record more than the index takes in: 101 are written and 100 load.
  std::vector<RawRecord> many(101, RawRecord{.description = "MANY"});
  // The negative size sends whoever adds it to a position backwards, so a walk without a check
  // could go round forever.
  Bytes looping =
      raw_library({{.description = "A", .data = Bytes(10, 1)}, {.description = "LOOP", .packed_size = -512}});
  return {
      {"ChainLoopsBack", looping, 2},
      {"OffsetPointsAtTheLibraryHeader", with_tail(good, raw_header({.offset = 0, .description = "LIAR"}, 0)),
       1},
      {"OffsetDisagreesWithPosition", with_tail(good, raw_header({.offset = 9999, .description = "LIAR"}, 0)),
       1},
      {"SizeRunsPastTheEnd",
       raw_library({{.description = "A", .data = Bytes(10, 1)},
                    {.description = "CUT", .packed_size = 5000, .data = Bytes(70, 3)}}),
       2},
      {"NegativeSize", raw_library({{.description = "NEG", .packed_size = -1}}), 1},
      {"HugeSize", raw_library({{.description = "HUGE", .packed_size = 0x7FFFFFFF}}), 1},
      {"MoreThanAHundredHeaders", raw_library(many), 100},
      {"HeaderCutShort", with_tail(good, Bytes(100, 0)), 1},
      {"GarbageBehindTheHeader", with_tail(raw_library({}), Bytes(1000, 0xFF)), 0},
  };
}

class HostileFiles : public ::testing::TestWithParam<HostileFile> {
 protected:
  // The size comes first because std::equal would read past a shorter vector. A failed ASSERT
  // leaves this helper only; the calling test goes on.
  void expect_header_intact() const {
    const Bytes now = read_bytes(path_);
    ASSERT_GE(now.size(), 256U);
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 256, GetParam().content.begin()));
  }

  // Members are initialised in the order they stand, and path_ needs dir_ to be ready.
  TempDir dir_;
  std::string path_ = dir_.file("H.SBX");
  Engine engine_;
};

TEST_P(HostileFiles, EveryOperationEndsAndKeepsTheLibraryHeader) {
  const HostileFile& hostile = GetParam();
  write_bytes(path_, hostile.content);
  ASSERT_TRUE(open_library(engine_, path_, "H.SBX").ok());
  LibraryState& library = engine_.library;
  EXPECT_EQ(library.loaded_count, hostile.loaded);
  // Damage is expected in all nine cases, even for the 101 records, which are too many rather than
  // malformed.
  EXPECT_EQ(library.damaged(), true);

  // Browse with varied criteria, and back and forth.
  for (const std::int16_t channels : {std::int16_t{0}, std::int16_t{1}, std::int16_t{2}}) {
    engine_.criteria.set(channels, 0, 0, "");
    rebuild_index(engine_, library.current.offset());
    // The loop ends only when select_next returns false, so a match list that ran in a circle
    // would hang the test here.
    while (select_next(library)) {
    }
    while (select_previous(library)) {
    }
  }
  engine_.criteria.set(0, 0, 0, "");
  rebuild_index(engine_, 0);

  // Export every record: what can be restored, nothing read past the file.
  for (int p = 0; p < library.match_count; ++p) {
    select_position(library, p);
    ExportOpen out = open_export_file(engine_, dir_.file("out.wav"));
    ASSERT_TRUE(out.status.ok());
    // A size that lies is no failure of the export: CUT claims 5000 bytes, has 70 and still
    // exports with success.
    EXPECT_TRUE(export_current(engine_, out.file, {}).ok());
  }
  // A damaged library takes no new record, yet the edit, delete and recall that follow must
  // succeed.
  EXPECT_EQ(can_add_record(engine_).ok(), false);

  // GarbageBehindTheHeader loads no header, so there is no record to edit or delete.
  if (library.has_current()) {
    library.current.set_description("EDITED");
    ASSERT_TRUE(commit_current_edit(engine_).ok());
    expect_header_intact();
    ASSERT_TRUE(mark_current_deleted(engine_).ok());
    expect_header_intact();
  }
  ASSERT_TRUE(recall_deleted(engine_).ok());
  expect_header_intact();

  // Pack compacts what it can read and keeps the rest behind it.
  const std::size_t before = read_bytes(path_).size();
  ASSERT_TRUE(pack_library(engine_, {}));
  expect_header_intact();
  EXPECT_LE(read_bytes(path_).size(), before);
  EXPECT_LE(library.loaded_count, kMaxRecords);
  close_library(engine_);
  EXPECT_TRUE(open_library(engine_, path_, "H.SBX").ok());
}

INSTANTIATE_TEST_SUITE_P(Library, HostileFiles, ::testing::ValuesIn(hostile_files()),
                         [](const ::testing::TestParamInfo<HostileFile>& param) { return param.param.name; });

// GONE and its 300 bytes vanish and KEPT takes their place. The LIAR header cannot be read as a
// record, so it must follow KEPT byte for byte instead of being dropped.
TEST(HostileFile, PackKeepsUnreadableBytesBehindTheCompactedRecords) {
  TempDir dir;
  const Bytes tail = raw_header({.offset = 1, .description = "LIAR"}, 0);
  write_bytes(dir.file("H.SBX"),
              with_tail(raw_library({{.deleted = 1, .description = "GONE", .data = Bytes(300, 9)},
                                     {.description = "KEPT", .data = Bytes(40, 7)}}),
                        tail));
  Engine engine;
  ASSERT_TRUE(open_library(engine, dir.file("H.SBX"), "H.SBX").ok());
  ASSERT_TRUE(pack_library(engine, {}));
  EXPECT_EQ(read_bytes(dir.file("H.SBX")),
            with_tail(raw_library({{.description = "KEPT", .data = Bytes(40, 7)}}), tail));
}

TEST(HostileFile, ARecordCutShortExportsWhatExists) {
  TempDir dir;
  write_bytes(dir.file("H.SBX"),
              raw_library({{.description = "CUT", .packed_size = 5000, .data = {0x41, 0x00, 0x42, 0x00}}}));
  Engine engine;
  ASSERT_TRUE(open_library(engine, dir.file("H.SBX"), "H.SBX").ok());
  ASSERT_TRUE(engine.library.has_current());
  ExportOpen out = open_export_file(engine, dir.file("out.wav"));
  ASSERT_TRUE(export_current(engine, out.file, {}).ok());
  const Bytes restored = read_bytes(dir.file("out.wav"));
  // The four bytes that exist become 16 behind the 44-byte WAV header. Each pair yields 8, so the
  // first pair's 0x41 stands at 44 and the second pair's 0x42 at 52.
  EXPECT_EQ(restored.size(), 44U + 16U);
  EXPECT_EQ(restored[44], 0x41);
  EXPECT_EQ(restored[52], 0x42);
}

}  // namespace
}  // namespace sbx::testing
