/*
 * Follows a library file through its life: finding a free name, creating, opening, browsing and
 * closing. Each test acts through an Engine, reads the outcome from the returned Status and from
 * engine_.library, and compares the file's bytes where an operation must leave them alone. An open
 * library is held against a second open, even from the same process, so tests close it before they
 * open it again. The search criteria belong to the Engine rather than to the library and therefore
 * survive a close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fixtures.h"

namespace sbx::testing {
namespace {

// GoogleTest builds a new fixture for each test, so no file, open library or criteria carry over
// from one to the next.
class LibraryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Engine engine_;
};

// The lowest free number wins: with 00 and 01 taken, the proposal is 02. Whether a file can be
// written plays no part.
TEST_F(LibraryTest, ProposesTheFirstFreeName) {
  EXPECT_EQ(propose_library_name(dir_.path()).name, "NONAME00.SBX");
  write_bytes(dir_.file("NONAME00.SBX"), {});
  ::chmod(dir_.file("NONAME00.SBX").c_str(), 0444);  // read-only still counts as taken
  write_bytes(dir_.file("NONAME01.SBX"), {});
  const NameProposal proposal = propose_library_name(dir_.path());
  EXPECT_TRUE(proposal.status.ok());
  EXPECT_EQ(proposal.name, "NONAME02.SBX");
}

TEST_F(LibraryTest, NoProposalWhenEveryNameIsTaken) {
  // Uses up the two-digit numbers 00 to 99, so no name of this form is left.
  for (int n = 0; n < 100; ++n) {
    // The name takes 12 characters and a terminator, 13 of the 16 bytes.
    char name[16];
    std::snprintf(name, sizeof name, "NONAME%02d.SBX", n);
    write_bytes(dir_.file(name), {});
  }
  const NameProposal proposal = propose_library_name(dir_.path());
  EXPECT_TRUE(proposal.status.failed());
  EXPECT_EQ(proposal.status.text, "Cannot create a new Sonabox library.");
  // Still 100 entries, so the failed search left no file of its own behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 100);
}

// A new library is 256 bytes long: the four characters SBX1, then zeros. With no record in it,
// both the index and the match position are -1.
TEST_F(LibraryTest, NewLibraryIsTheBareHeader) {
  ASSERT_TRUE(create_library(engine_, dir_.file("A.SBX"), "A.SBX").ok());
  Bytes expected(256, 0);
  expected[0] = 'S';
  expected[1] = 'B';
  expected[2] = 'X';
  expected[3] = '1';
  EXPECT_EQ(read_bytes(dir_.file("A.SBX")), expected);
  const LibraryState& library = engine_.library;
  EXPECT_TRUE(library.is_open());
  EXPECT_EQ(library.title, "A.SBX");
  EXPECT_EQ(library.live_count, 0);
  EXPECT_EQ(library.loaded_count, 0);
  EXPECT_EQ(library.current_index, -1);
  EXPECT_EQ(library.match_position, -1);
}

// Creating must fail on a name already in use rather than truncate the file, and the engine must
// not be left with a half-open library.
TEST_F(LibraryTest, CreateNeverTouchesAnExistingFile) {
  const Bytes existing = to_bytes("precious");
  write_bytes(dir_.file("A.SBX"), existing);
  const Status status = create_library(engine_, dir_.file("A.SBX"), "A.SBX");
  EXPECT_EQ(status.text, "Cannot create a new Sonabox library.");
  EXPECT_FALSE(engine_.library.is_open());
  EXPECT_EQ(read_bytes(dir_.file("A.SBX")), existing);
}

TEST_F(LibraryTest, OpenRefusesWhatIsNoLibrary) {
  struct Case {
    const char* name;
    Bytes content;
    std::string_view text;
  };
  // Starts with the right characters but is 200 bytes long, 56 short of a full header.
  Bytes short_library = to_bytes("SBX1");
  short_library.resize(200, 0);
  const Case cases[] = {
      {"empty", {}, "Not a Sonabox library."},
      {"two bytes", to_bytes("SB"), "Not a Sonabox library."},
      {"lower case",
       [] {
         Bytes b = to_bytes("sbx1");
         b.resize(256, 0);
         return b;
       }(),
       "Not a Sonabox library."},
      {"shorter than its header", short_library, "Not a Sonabox library."},
  };
  for (const Case& c : cases) {
    write_bytes(dir_.file("X.SBX"), c.content);
    const Status status = open_library(engine_, dir_.file("X.SBX"), "X.SBX");
    EXPECT_EQ(status.text, c.text) << c.name;
    EXPECT_FALSE(engine_.library.is_open()) << c.name;
    // A refused file must come out byte for byte as it went in.
    EXPECT_EQ(read_bytes(dir_.file("X.SBX")), c.content) << c.name;
  }
  // A file that cannot be opened at all gets a different text from one that opens but holds no
  // library.
  EXPECT_EQ(open_library(engine_, dir_.file("missing.SBX"), "missing.SBX").text,
            "Cannot open the Sonabox library.");
}

TEST_F(LibraryTest, AnyFourthByteIsAccepted) {
  Bytes header(256, 0);
  // The fourth byte is not held against a file: SBX9 opens just as SBX1 does.
  std::copy_n("SBX9", 4, header.begin());
  write_bytes(dir_.file("V.SBX"), header);
  EXPECT_TRUE(open_library(engine_, dir_.file("V.SBX"), "V.SBX").ok());
}

TEST_F(LibraryTest, OpenWithNothingMatchingGivesTheNoticeAndNoCurrentRecord) {
  fill_library(engine_, dir_, dir_.file("L.SBX"),
               {{"ONE", "", {.channels = 1}}, {"TWO", "", {.channels = 1}}});
  // Closed first so that the new criteria take effect in the open below, which builds the matches
  // afresh.
  close_library(engine_);
  engine_.criteria.set(2, 0, 0, "");
  const Status status = open_library(engine_, dir_.file("L.SBX"), "L.SBX");
  // A notice is not a failure: the library is open and both records count as live, though the
  // stereo filter lets neither through.
  EXPECT_TRUE(status.has_notice());
  EXPECT_EQ(status.text, "No matching records found.");
  EXPECT_EQ(engine_.library.live_count, 2);
  EXPECT_EQ(engine_.library.match_count, 0);
  EXPECT_EQ(engine_.library.current_index, -1);

  // The criteria outlive the library: a second open sees the same.
  close_library(engine_);
  EXPECT_EQ(engine_.criteria.channels, 2);
  EXPECT_TRUE(open_library(engine_, dir_.file("L.SBX"), "L.SBX").has_notice());
}

// The notice is for live records that the criteria hide. A deleted record still takes up a loaded
// slot, hence 1 loaded and 0 live, and there is nothing to give notice of.
TEST_F(LibraryTest, OpenOfAnEmptyOrAllDeletedLibraryGivesNoNotice) {
  fill_library(engine_, dir_, dir_.file("L.SBX"), {{"ONE", "", {}}});
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  close_library(engine_);
  const Status status = open_library(engine_, dir_.file("L.SBX"), "L.SBX");
  EXPECT_EQ(status.kind, Status::Kind::success);
  EXPECT_EQ(engine_.library.loaded_count, 1);
  EXPECT_EQ(engine_.library.live_count, 0);
}

TEST_F(LibraryTest, CloseForgetsTheRecordsButWritesNothing) {
  fill_library(engine_, dir_, dir_.file("L.SBX"), {{"ONE", "", {}}});
  const Bytes before = read_bytes(dir_.file("L.SBX"));
  // A copy, because closing resets the counts and positions but must leave the header in current
  // as it was.
  const RecordHeader current = engine_.library.current;
  close_library(engine_);
  const LibraryState& library = engine_.library;
  EXPECT_FALSE(library.is_open());
  EXPECT_EQ(library.live_count + library.loaded_count + library.match_count, 0);
  EXPECT_EQ(library.current_index, -1);
  EXPECT_EQ(library.match_position, -1);
  EXPECT_EQ(library.current, current);
  EXPECT_EQ(read_bytes(dir_.file("L.SBX")), before);
}

TEST_F(LibraryTest, NextAndPreviousStopAtTheEnds) {
  fill_library(engine_, dir_, dir_.file("L.SBX"), {{"A", "", {}}, {"B", "", {}}, {"C", "", {}}});
  LibraryState& library = engine_.library;
  select_position(library, 0);
  // A step beyond either end returns false and moves nothing, so the position and the current
  // record stay valid.
  EXPECT_FALSE(select_previous(library));
  EXPECT_EQ(library.current.description(), "A");
  EXPECT_TRUE(select_next(library));
  EXPECT_TRUE(select_next(library));
  EXPECT_EQ(library.current.description(), "C");
  EXPECT_EQ(library.match_position, 2);
  // current is a header of its own beside the loaded slots, and each step must bring the two into
  // agreement.
  EXPECT_EQ(library.current, library.slot(library.current_index));
  EXPECT_FALSE(select_next(library));
  EXPECT_EQ(library.match_position, 2);
  EXPECT_TRUE(select_previous(library));
  EXPECT_EQ(library.current.description(), "B");
}

TEST_F(LibraryTest, ASecondOpenOfAnOpenLibraryIsRefusedAsInUse) {
  ASSERT_TRUE(create_library(engine_, dir_.file("L.SBX"), "L.SBX").ok());
  // A second Engine in the same process must be refused too. Classic POSIX record locks would not
  // do that, since they belong to the process and do not conflict within it.
  Engine other;
  const Status status = open_library(other, dir_.file("L.SBX"), "L.SBX");
  EXPECT_EQ(status.text, "Cannot open the Sonabox library.");
  EXPECT_EQ(status.cause, Cause::in_use);
  close_library(engine_);
  EXPECT_TRUE(open_library(other, dir_.file("L.SBX"), "L.SBX").ok());
}

TEST_F(LibraryTest, LongPathsAndLongTitles) {
  std::string folder = dir_.path();
  // Each round adds 35 characters, so six add 210 and the path passes 200 wherever the temporary
  // folder lies. Each folder name by itself stays short enough for the file system.
  for (int i = 0; i < 6; ++i) folder += "/a-folder-with-a-rather-long-name-" + std::to_string(i);
  std::filesystem::create_directories(folder);
  const std::string title = "a library with a long name.SBX";
  const std::string path = folder + "/" + title;
  ASSERT_GT(path.size(), 200U);
  ASSERT_TRUE(create_library(engine_, path, title).ok());
  // The title is cut to 19 characters but keeps its extension: the first 15, then .SBX. The path
  // is not shortened, as the second open shows.
  EXPECT_EQ(engine_.library.title, "a library with .SBX");
  close_library(engine_);
  EXPECT_TRUE(open_library(engine_, path, title).ok());
  EXPECT_EQ(read_bytes(path).size(), 256U);
}

}  // namespace
}  // namespace sbx::testing
