/*
 * Checks how the records of a library are sorted, filtered and kept current in memory. The tests
 * that need records write them through the fixture, change engine_.criteria or the current record,
 * and read the match list from engine_.library. New criteria need a call to rebuild_index before
 * the matches are read, while commit_current_edit brings the list up to date itself. The key word
 * tests need no file and hand a SearchCriteria and a RecordHeader straight to key_words_match.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/fixtures.h"

namespace sbx::testing {
namespace {

class IndexTest : public ::testing::Test {
 protected:
  // Leaves the library open in engine_, ready for the test. Each spec gives the description, the
  // key words and the wave format, in this order.
  void fill(const std::vector<RecordSpec>& records) {
    fill_library(engine_, dir_, dir_.file("L.SBX"), records);
  }

  TempDir dir_;
  Engine engine_;
};

// With no live record the result is -1, which differs from the 0 returned when live records exist
// but none passes.
TEST_F(IndexTest, EmptyLibrary) {
  ASSERT_TRUE(create_library(engine_, dir_.file("L.SBX"), "L.SBX").ok());
  EXPECT_EQ(rebuild_index(engine_, 0), -1);
  EXPECT_EQ(engine_.library.loaded_count, 0);
  EXPECT_EQ(engine_.library.match_position, -1);
}

// The order goes by byte value, not by alphabet: 'B' (0x42) comes before 'a' (0x61), so "B" stands
// between "Alpha" and "alpha".
TEST_F(IndexTest, SortsByAllFortyDescriptionBytes) {
  fill({{"beta", "", {}}, {"alpha", "", {}}, {"Alpha", "", {}}, {"B", "", {}}});
  EXPECT_EQ(match_descriptions(engine_.library), (std::vector<std::string>{"Alpha", "B", "alpha", "beta"}));
}

TEST_F(IndexTest, BytesBehindTheTerminatorTakePartInTheSort) {
  fill({{"B", "", {}}, {"B", "", {}}});
  LibraryState& library = engine_.library;
  select_position(library, 0);
  // Both descriptions read "B", so the offset is the one way to tell which record moved.
  const std::int32_t edited = library.current.offset();
  // Copies B, the terminator and two z. A comparison that stopped at the terminator would see a
  // tie; here the edited record moves from position 0 to 1.
  std::memcpy(library.current.description_field(), "B\0zz", 4);
  ASSERT_TRUE(commit_current_edit(engine_).ok());
  EXPECT_EQ(library.match_position, 1);
  EXPECT_EQ(library.current.offset(), edited);
  EXPECT_EQ(library.slot(library.match_list[0]).description_field()[2], 0);
}

TEST_F(IndexTest, FiltersByChannelsBitsAndRate) {
  fill({{"MONO8", "", {.channels = 1, .bits = 8, .rate = 11025}},
        {"STEREO16", "", {.channels = 2, .bits = 16, .rate = 44100}},
        {"MONO16", "", {.channels = 1, .bits = 16, .rate = 22050}}});
  struct Case {
    std::int16_t channels, bits;
    std::int32_t rate;
    std::vector<std::string> expected;
  };
  // Zero means any value, and all the conditions must hold for the same record. The last case asks
  // for 1, 16 and 44100: each occurs somewhere, but MONO16 runs at 22050 and the 44100 record is
  // stereo, so nothing matches.
  const Case cases[] = {
      {0, 0, 0, {"MONO16", "MONO8", "STEREO16"}}, {1, 0, 0, {"MONO16", "MONO8"}}, {2, 0, 0, {"STEREO16"}},
      {0, 16, 0, {"MONO16", "STEREO16"}},         {0, 0, 22050, {"MONO16"}},      {1, 16, 44100, {}},
  };
  for (const Case& c : cases) {
    engine_.criteria.set(c.channels, c.bits, c.rate, "");
    const int result = rebuild_index(engine_, 0);
    EXPECT_EQ(match_descriptions(engine_.library), c.expected)
        << c.channels << " " << c.bits << " " << c.rate;
    EXPECT_EQ(result, static_cast<int>(c.expected.size()));
    EXPECT_EQ(engine_.library.live_count, 3);  // filtered-out records are still live
  }
}

TEST_F(IndexTest, KeyWordRule) {
  struct Case {
    const char* criteria;
    const char* key_words;
    bool passes;
  };
  // The record's words are looked for inside the criteria, not the other way round: "bar" is found
  // in "dog bark", "barking" is not. One word found is enough, and case counts. Criteria that are
  // empty or start with a space or 0x80 let the record pass, but a lone comma does not. The
  // literal after \x80 is split because the d of dog would otherwise be read as a hex digit.
  const Case cases[] = {
      {"dog bark", "bar", true},
      {"dog bark", "barking", false},
      {"dog bark", "cat,dog", true},
      {"dog", "Dog", false},
      {" dog", "cat", true},
      {"", "cat", true},
      {",", "cat", false},
      {"dog", "", false},
      {"dog", ", ,", false},
      {"\x80"
       "dog",
       "cat", true},
      {"catdog", "x  ,dog", true},
      {"DOG", "CAT DOG", true},
  };
  for (const Case& c : cases) {
    SearchCriteria criteria;
    criteria.set(0, 0, 0, c.criteria);
    RecordHeader record;
    record.set_key_words(c.key_words);
    EXPECT_EQ(key_words_match(criteria, record), c.passes)
        << '"' << c.criteria << "\" / \"" << c.key_words << '"';
  }
}

TEST_F(IndexTest, KeyWordsWithoutTerminatorReadAsFortyCharacters) {
  SearchCriteria criteria;
  const std::string forty(40, 'K');
  RecordHeader record;
  std::memcpy(record.key_words_field(), forty.data(), 40);
  criteria.set(0, 0, 0, std::string(39, 'K'));
  EXPECT_FALSE(key_words_match(criteria, record));  // the word is 40 long
  // Goes round set, which keeps 39 characters at most, to fill the field with no terminator. Now
  // the 40-character word fits into the criteria.
  std::memcpy(criteria.key_words.data(), forty.data(), 40);
  EXPECT_TRUE(key_words_match(criteria, record));
}

TEST_F(IndexTest, KeepsTheRecordCurrentByItsOffsetAcrossAnEdit) {
  fill({{"A", "X", {}}, {"C", "X", {}}, {"E", "Y", {}}});
  engine_.criteria.set(0, 0, 0, "X");
  rebuild_index(engine_, 0);
  LibraryState& library = engine_.library;
  // E has other key words, so the matches are A and C, and position 1 is C. Its new description
  // starts with '0', which sorts before 'A', so its position drops to 0 while its offset stays.
  select_position(library, 1);
  const std::int32_t offset = library.current.offset();
  library.current.set_description("0 FIRST NOW");
  ASSERT_TRUE(commit_current_edit(engine_).ok());
  EXPECT_EQ(library.current.offset(), offset);
  EXPECT_EQ(library.match_position, 0);
  EXPECT_EQ(library.current.description(), "0 FIRST NOW");

  // An edit that drops it out of the matches makes the first match current.
  library.current.set_key_words("Y");
  ASSERT_TRUE(commit_current_edit(engine_).ok());
  EXPECT_EQ(match_descriptions(library), std::vector<std::string>{"A"});
  EXPECT_EQ(library.current.description(), "A");
}

TEST_F(IndexTest, NothingPassingLeavesCurrentAsItWas) {
  fill({{"A", "", {}}});
  const RecordHeader before = engine_.library.current;
  engine_.criteria.set(2, 0, 0, "");
  EXPECT_EQ(rebuild_index(engine_, before.offset()), 0);
  // The old header stays readable in current, so the index of -1, not the header's content, tells
  // that no record is selected.
  EXPECT_EQ(engine_.library.current_index, -1);
  EXPECT_EQ(engine_.library.match_position, -1);
  EXPECT_EQ(engine_.library.current, before);
}

TEST_F(IndexTest, CriteriaTexts) {
  SearchCriteria criteria;
  EXPECT_EQ(criteria.channels_text, "all");
  criteria.set(1, 16, 22050, std::string(45, 'W'));
  EXPECT_EQ(criteria.channels_text, "mono");
  EXPECT_EQ(criteria.bits_text, "16");
  EXPECT_EQ(criteria.rate_text, "22.050 kHz");
  // The 45 characters are cut to 39, which leaves the last of the field's forty bytes for the
  // terminator.
  EXPECT_EQ(criteria.key_words_text().size(), 39U);
  criteria.set(2, 0, 0, "");
  EXPECT_EQ(criteria.channels_text, "stereo");
  EXPECT_EQ(criteria.bits_text, "all");
  EXPECT_EQ(criteria.rate_text, "all");
}

}  // namespace
}  // namespace sbx::testing
