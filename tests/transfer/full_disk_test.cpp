// A full disk, made real with a file-size limit in a child process: an
// import that cannot be written leaves the library exactly as it was and
// says "Insuffient disk space."; an export that cannot be written leaves no
// partial file behind.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

// What a child returns when the operation under test gave the wrong result. It differs from the
// small codes 2, 3 and 4, which mark the other steps, so a failing child can be told apart by its
// status.
constexpr int kWrongResult = 10;

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, path_,
                 {{"FIRST", "a", {.samples = test_samples(12000, 1)}},
                  {"SECOND", "b", {.channels = 2, .bits = 16, .samples = test_samples(30001, 2)}}});
    close_library(engine);
    before_ = read_bytes(path_);
    // The bytes after the samples make the comparison cover the whole file, not just its sound.
    wave_ = make_wave({.samples = test_samples(45000, 3), .trailing = to_bytes("LIST....tail")});
    write_bytes(wave_path_, wave_);
  }

  // The length the library has after a successful import of the wave.
  std::int64_t length_after_import() {
    // Works on a copy, so that measuring the length leaves the library at path_ untouched.
    const std::string copy = dir_.file("COPY.SBX");
    write_bytes(copy, before_);
    Engine engine;
    EXPECT_TRUE(open_library(engine, copy, "COPY.SBX").ok());
    EXPECT_TRUE(add_record(engine, wave_path_, "THIRD", "").ok());
    const std::int64_t length = engine.library.handle.length();
    close_library(engine);
    remove_file(copy);
    return length;
  }

  // Exports the record of that description, added from wave, in a child
  // whose files may grow to each room in turn: whole where it fits, else
  // "Insuffient disk space." with no file left under the name.
  void expect_export_whole_or_nothing(const std::string& description, const Bytes& wave,
                                      const std::vector<std::int64_t>& rooms) {
    const auto full = static_cast<std::int64_t>(wave.size());
    const std::string out = dir_.file("OUT.WAV");
    for (const std::int64_t room : rooms) {
      SCOPED_TRACE("room " + std::to_string(room));
      remove_file(out);
      const int status = run_in_child([&] {
        Engine engine;
        if (!open_library(engine, path_, "L.SBX").ok()) return 2;
        for (int p = 0; p < engine.library.match_count; ++p) {
          select_position(engine.library, p);
          if (engine.library.current.description() == description) break;
        }
        ExportOpen open = open_export_file(engine, out);
        if (open.status.failed()) return 3;
        limit_file_size(room);
        const Status result = export_current(engine, open.file, {});
        if (room >= full) return result.ok() ? 0 : kWrongResult;
        return result.text == text::kInsufficientDiskSpace && result.cause == Cause::write_failed
                   ? 0
                   : kWrongResult;
      });
      EXPECT_TRUE(exited_with(status, 0)) << status;
      if (room >= full) {
        EXPECT_EQ(read_bytes(out), wave);
      } else {
        EXPECT_EQ(file_exists(out), FileExists::no);
      }
    }
  }

  // Must stay ahead of the two paths: members are initialised in the order of declaration, and
  // both paths call dir_.file().
  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
  std::string wave_path_ = dir_.file("IN.WAV");
  Bytes before_;
  Bytes wave_;
};

TEST_F(FullDiskTest, AnImportThatDoesNotFitLeavesTheLibraryAsItWas) {
  const auto old_length = static_cast<std::int64_t>(before_.size());
  const std::int64_t new_length = length_after_import();
  // Makes sure the wave is big enough for the rooms below: the largest fixed one is 20000, so none
  // of them can hold the whole record by accident.
  ASSERT_GT(new_length, old_length + 20256);
  // Room for nothing, for part of the header, for the header alone, for part
  // of the first buffer of data, for all but the last byte.
  for (const std::int64_t room :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256}, std::int64_t{257},
        std::int64_t{10255}, std::int64_t{10256}, std::int64_t{20000}, new_length - old_length - 1}) {
    SCOPED_TRACE("room " + std::to_string(room));
    // Puts the library back for each round, so that one failure cannot carry over into the next.
    write_bytes(path_, before_);
    // The limit is set inside the child, which leaves the parent free to write the library again
    // for the next round.
    const int status = run_in_child([&] {
      Engine engine;
      if (!open_library(engine, path_, "L.SBX").ok()) return 2;
      // A copy rather than a reference, since the import changes the current record and the check
      // below needs the earlier one.
      const RecordHeader current = engine.library.current;
      // The limit counts from the start of the file, so the room comes on top of the length the
      // library already has.
      limit_file_size(old_length + room);
      const Status result = add_record(engine, wave_path_, "THIRD", "");
      if (result.text != text::kInsufficientDiskSpace || result.cause != Cause::write_failed)
        return kWrongResult;
      // The state in memory is the one from before the import.
      if (engine.library.loaded_count != 2 || !(engine.library.current == current)) return 3;
      // Looks at the length through the child's own open handle; the parent compares the bytes
      // once the child has ended.
      if (engine.library.handle.length() != old_length) return 4;
      return 0;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_bytes(path_), before_);
  }
}

// The same engine fails once and then succeeds, so nothing the failed import leaves in memory or
// on disk may get in the way of the next.
TEST_F(FullDiskTest, AfterAFailedImportTheNextOneWorks) {
  const auto old_length = static_cast<std::int64_t>(before_.size());
  const std::int64_t new_length = length_after_import();
  const int status = run_in_child([&] {
    Engine engine;
    if (!open_library(engine, path_, "L.SBX").ok()) return 2;
    limit_file_size(old_length + 5000);
    if (add_record(engine, wave_path_, "THIRD", "").ok()) return kWrongResult;
    // Exactly the length a single import needs. If part of the failed record were still in the
    // file and the new one were written after it, the second import would run over this limit and
    // fail.
    limit_file_size(new_length);
    return add_record(engine, wave_path_, "THIRD", "").ok() ? 0 : 3;
  });
  ASSERT_TRUE(exited_with(status, 0)) << status;
  Engine engine;
  ASSERT_TRUE(open_library(engine, path_, "L.SBX").ok());
  EXPECT_EQ(engine.library.loaded_count, 3);
  EXPECT_FALSE(engine.library.damaged());
  EXPECT_EQ(engine.library.handle.length(), new_length);
}

TEST_F(FullDiskTest, AnExportThatDoesNotFitLeavesNoFile) {
  const auto full = static_cast<std::int64_t>(wave_.size());
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, "L.SBX").ok());
    ASSERT_TRUE(add_record(engine, wave_path_, "THIRD", "").ok());
  }
  expect_export_whole_or_nothing("THIRD", wave_, {0, 1, 43, 44, 45, 10000, 10044, full - 1, full});
}

// A record that starts and ends in silence: its buffers of zeros are
// passed over, so the disk fills only where the sound is written, or where
// the file is given its length at the end; either way nothing is left.
TEST_F(FullDiskTest, AnExportBetweenSilencesThatDoesNotFitLeavesNoFile) {
  Bytes samples(25000, 0);
  const Bytes sound = test_samples(10000, 4);
  samples.insert(samples.end(), sound.begin(), sound.end());
  samples.resize(samples.size() + 25000, 0);
  const Bytes wave = make_wave({.samples = samples});
  write_bytes(wave_path_, wave);
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, "L.SBX").ok());
    ASSERT_TRUE(add_record(engine, wave_path_, "QUIET", "").ok());
  }
  const auto full = static_cast<std::int64_t>(wave.size());
  expect_export_whole_or_nothing("QUIET", wave, {44, 20044, 30043, 40044, full - 1, full});
}

// Each room is below the 256 bytes that come before the first record, 255 by a single byte, so the
// library's own header can never be written whole. The engine must not count as open afterwards
// either.
TEST_F(FullDiskTest, ALibraryThatCannotBeCreatedLeavesNoFile) {
  for (const std::int64_t room : {0, 100, 255}) {
    const std::string path = dir_.file("NEW" + std::to_string(room) + ".SBX");
    const int status = run_in_child([&] {
      Engine engine;
      limit_file_size(room);
      const Status result = create_library(engine, path, "NEW.SBX");
      return result.text == text::kCannotCreateLibrary && !engine.library.is_open() ? 0 : kWrongResult;
    });
    EXPECT_TRUE(exited_with(status, 0)) << room;
    EXPECT_EQ(file_exists(path), FileExists::no) << room;
  }
}

}  // namespace
}  // namespace sbx::testing
