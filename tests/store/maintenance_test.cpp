/*
 * Checks what adding, deleting, editing, recalling and packing do to a library file, byte by byte.
 * Each test builds a library, through the engine or from raw bytes, runs an operation, and
 * compares the whole file or chosen bytes of it with an image made apart from that operation. Most
 * also look at the engine's index, because counts and the current record must follow the file.
 * Where the image derives from the old file, that file has to be read before the operation runs.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

// GoogleTest makes a new fixture for each test, so no library file or engine state passes from one
// test to the next.
class MaintenanceTest : public ::testing::Test {
 protected:
  // Writes the library image directly, so a test can choose marks and sizes itself, such as a mark
  // of 2. It returns void because ASSERT_TRUE needs that; a failure there leaves this helper, not
  // the calling test.
  void open_raw(const Bytes& file) {
    write_bytes(path_, file);
    ASSERT_TRUE(open_library(engine_, path_, "L.SBX").ok());
  }
  // Uses EXPECT_TRUE because the ASSERT macros cannot be used in a function that returns a value.
  // Each line is copied into a string, so the list does not depend on the view after the callback
  // returns.
  std::vector<std::string> pack() {
    std::vector<std::string> lines;
    EXPECT_TRUE(pack_library(engine_, [&](std::string_view line) { lines.emplace_back(line); }));
    return lines;
  }
  // The empty callback also covers a pack that has nobody to report progress to.
  bool pack_quietly() { return pack_library(engine_, {}); }
  Bytes file() const { return read_bytes(path_); }

  // Declaration order matters: path_ is built from dir_, and destruction runs in reverse, so
  // engine_ goes before the folder that holds its file.
  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
  Engine engine_;
};

// Bytes wrap at 256, so the pattern repeats every 256 bytes; seed 1 gives 1, 14, 27 and so on.
// Different seeds keep the records' data apart, so a chunk taken from the wrong record shows up.
Bytes data_of(std::size_t size, int seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(seed));
  return b;
}

TEST_F(MaintenanceTest, AddAppendsTheRecordByteForByte) {
  fill_library(engine_, dir_, path_, {{"FIRST", "A B", {.samples = test_samples(3000, 1)}}});
  const Bytes before = file();
  // The 12 bytes after the samples form a LIST chunk. They are in the wave from byte 44 on, so the
  // expected stream must carry them as well as the samples.
  const Bytes wave = make_wave({.channels = 2,
                                .bits = 16,
                                .rate = 22050,
                                .samples = test_samples(20001, 2),
                                .trailing = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 'd'}});
  write_bytes(dir_.file("SECOND.WAV"), wave);
  ASSERT_TRUE(add_record(engine_, dir_.file("SECOND.WAV"), "SECOND", "KEY WORDS").ok());

  // The stream, made independently of the import.
  write_bytes(dir_.file("rest"), Bytes(wave.begin() + 44, wave.end()));
  File in = File::open_read(dir_.file("rest"));
  File out = File::create_truncate(dir_.file("stream"));
  CodecContext codec;
  compress_stream(codec, {}, in, out, 0);
  out.close();
  const Bytes stream = read_bytes(dir_.file("stream"));

  Bytes expected = before;
  // The new record starts where the old file ended, so the old length is the offset its header
  // must have. The first 44 bytes of the wave go into that header and the rest only into the
  // stream.
  const Bytes header = raw_header({.wave = Bytes(wave.begin(), wave.begin() + 44),
                                   .file_name = "SECOND.WAV",
                                   .description = "SECOND",
                                   .key_words = "KEY WORDS",
                                   .data = stream},
                                  static_cast<std::int32_t>(before.size()));
  expected.insert(expected.end(), header.begin(), header.end());
  expected.insert(expected.end(), stream.begin(), stream.end());
  EXPECT_EQ(file(), expected);
  EXPECT_EQ(engine_.library.current.description(), "SECOND");
  EXPECT_EQ(engine_.library.current.offset(), static_cast<std::int32_t>(before.size()));
}

TEST_F(MaintenanceTest, DeleteRewritesOnlyTheMark) {
  fill_library(engine_, dir_, path_, {{"A", "", {}}, {"B", "", {}}});
  ASSERT_EQ(engine_.library.current.description(), "B");  // the record just added
  const Bytes before = file();
  const std::int32_t offset = engine_.library.current.offset();
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  Bytes expected = before;
  // The mark is the first byte of the record's header, so the record's offset is also the position
  // of the one byte that may change.
  expected[static_cast<std::size_t>(offset)] = 1;
  EXPECT_EQ(file(), expected);
  EXPECT_EQ(engine_.library.live_count, 1);
  // A deleted record stays loaded and leaves only the live count, which is what lets a recall
  // bring it back.
  EXPECT_EQ(engine_.library.loaded_count, 2);
  EXPECT_EQ(engine_.library.current.description(), "A");  // the first match is current
}

TEST_F(MaintenanceTest, EditWritesTextAndTerminatorOnly) {
  fill_library(engine_, dir_, path_, {{"LONG DESCRIPTION", "DOG CAT", {}}});
  const Bytes before = file();
  LibraryState& library = engine_.library;
  library.current.set_description("SHORT");
  library.current.set_key_words("OWL");
  ASSERT_TRUE(commit_current_edit(engine_).ok());
  Bytes expected = before;
  // The first header is at 256, with the description 74 bytes in and the key words 114 bytes in.
  // Copying 6 and 4 bytes includes the terminating zero. "LONG D" is overwritten and "ESCRIPTION"
  // stays behind the terminator.
  std::copy_n("SHORT", 6, expected.begin() + 256 + 74);
  std::copy_n("OWL", 4, expected.begin() + 256 + 114);
  EXPECT_EQ(file(), expected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expected[256 + 74 + 6]), 10), "ESCRIPTION");
}

TEST_F(MaintenanceTest, RecallClearsEveryMarkOfOneAndKeepsTheCurrentRecord) {
  open_raw(raw_library({{.deleted = 1, .description = "A"},
                        {.deleted = 2, .description = "B"},
                        {.deleted = 0, .description = "C"},
                        {.deleted = 1, .description = "D"}}));
  LibraryState& library = engine_.library;
  EXPECT_EQ(match_descriptions(library), (std::vector<std::string>{"B", "C"}));  // 2 is live to the index
  // Position 1 among the matches B and C is C. After the recall C sits at position 2, so the
  // current record must be kept by identity and not by position.
  select_position(library, 1);
  ASSERT_TRUE(recall_deleted(engine_).ok());
  EXPECT_EQ(match_descriptions(library), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(library.current.description(), "C");
  const Bytes after = file();
  // With no data the headers lie 256 bytes apart: A at 256, B at 512, C at 768 and D at 1024.
  EXPECT_EQ(after[256], 0);
  EXPECT_EQ(after[512], 2);  // a mark other than 1 is left alone
  EXPECT_EQ(after[1024], 0);
}

TEST_F(MaintenanceTest, PackWithoutDeletedRecordsChangesNoByte) {
  fill_library(
      engine_, dir_, path_,
      {{"A", "", {.samples = test_samples(30000, 1)}}, {"B", "", {.samples = test_samples(500, 2)}}});
  const Bytes before = file();
  const std::vector<std::string> lines = pack();
  EXPECT_EQ(file(), before);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "100% complete");
}

TEST_F(MaintenanceTest, PackDropsDeletedRecordsAndMovesTheRestInChunks) {
  const Bytes kept1 = data_of(25000, 1);
  const Bytes kept2 = data_of(10000, 2);
  const Bytes odd = data_of(7, 4);
  // The cases are a deleted record in front, so that all the others move, data longer than one
  // chunk, a length that is no round number, and a record without data.
  open_raw(raw_library({{.deleted = 1, .description = "GONE", .data = data_of(1000, 3)},
                        {.description = "KEPT1", .key_words = "K", .data = kept1},
                        {.deleted = 2, .description = "SHOWN", .data = odd},
                        {.description = "EMPTY"},
                        {.description = "KEPT2", .data = kept2}}));
  // Has to be read before the pack shortens the file, since the shares are of the old length.
  const double length = static_cast<double>(file().size());
  const std::vector<std::string> lines = pack();

  // A mark other than 1 is live to the index, so it is kept, mark and all.
  const Bytes expected = raw_library({{.description = "KEPT1", .key_words = "K", .data = kept1},
                                      {.deleted = 2, .description = "SHOWN", .data = odd},
                                      {.description = "EMPTY"},
                                      {.description = "KEPT2", .data = kept2}});
  EXPECT_EQ(file(), expected);
  // 25000 bytes go as 10000, 10000 and 5000, then 7; the empty record sends
  // nothing; 10000 go in one chunk. Shares are of the length before the pack.
  std::vector<std::string> want;
  // Each end is a position in the packed file: the 256-byte library header, the record headers so
  // far, and the data so far. The last is 1280 + 35007 = 36287 of 37543 bytes, about 96.7%, so
  // this pack does not end on a full share.
  for (double end : {512.0 + 10000, 512.0 + 20000, 512.0 + 25000, 768.0 + 25007, 256.0 * 5 + 35007}) {
    want.push_back(progress_line(end, length));
  }
  EXPECT_EQ(lines, want);
  EXPECT_EQ(engine_.library.loaded_count, 4);
  EXPECT_EQ(engine_.library.current.description(), "EMPTY");
}

TEST_F(MaintenanceTest, PackOfOnlyDeletedRecordsLeavesTheBareHeader) {
  open_raw(raw_library({{.deleted = 1, .data = data_of(20000, 1)}, {.deleted = 1, .data = data_of(5, 1)}}));
  // No data is moved, so no progress line is sent, even though the file shrinks.
  EXPECT_TRUE(pack().empty());
  EXPECT_EQ(file(), raw_library({}));
  EXPECT_EQ(engine_.library.loaded_count, 0);
}

TEST_F(MaintenanceTest, AFileUnderTheJournalsNameIsNeverTouched) {
  const Bytes library = raw_library({{.deleted = 1, .data = data_of(20000, 1)}, {.data = data_of(30000, 2)}});
  const Bytes theirs = to_bytes("someone's notes, not a journal");
  // The neighbour file is there before the library is first opened, so the open, the pack, the
  // reopening and the creation below all run beside it.
  write_bytes(path_ + ".packing", theirs);
  open_raw(library);
  // The pack keeps its state inside the library: the file is not in the way.
  EXPECT_TRUE(pack_quietly());
  EXPECT_EQ(file(), raw_library({{.data = data_of(30000, 2)}}));
  EXPECT_EQ(read_bytes(path_ + ".packing"), theirs);
  close_library(engine_);
  ASSERT_TRUE(open_library(engine_, path_, "L.SBX").ok());
  close_library(engine_);
  // Clears the library's own name, so the creation starts with only the neighbour file present.
  remove_file(path_);
  ASSERT_TRUE(create_library(engine_, path_, "L.SBX").ok());
  EXPECT_EQ(read_bytes(path_ + ".packing"), theirs);
}

}  // namespace
}  // namespace sbx::testing
