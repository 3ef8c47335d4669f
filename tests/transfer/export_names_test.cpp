// The names records get when they are all written into one folder: the
// stored name where it is a plain file name, a made-up one where it is
// not, and a number where an earlier record took the name.
#include <gtest/gtest.h>

#include "transfer/batch.h"

namespace sbx::testing {
namespace {

// The names are handed out in list order, so each row depends on which record comes first. In the
// row with a numbered name taken already, SONG-2.WAV and SONG.WAV keep their names; the third
// record finds SONG.WAV gone, then SONG-2.WAV gone, and gets SONG-3.WAV. A made-up name carries
// the record's position counted from one, so ".." in second place asks for RECORD-2.WAV.
TEST(ExportNamesTest, StoredNamesPlainUniqueAndSafe) {
  struct Case {
    std::string what;
    std::vector<std::string> stored;
    std::vector<std::string> names;
    // True only where the stored name was no plain file name. A number added to a good name leaves
    // it false, as in the last record of the RECORD-2 row.
    std::vector<bool> made_up;
  };
  const Case cases[] = {
      {"plain names stay",
       {"SONG.WAV", "song.wav", "A"},
       {"SONG.WAV", "song.wav", "A"},
       {false, false, false}},
      {"a number before the extension",
       {"SONG.WAV", "SONG.WAV", "SONG.WAV"},
       {"SONG.WAV", "SONG-2.WAV", "SONG-3.WAV"},
       {false, false, false}},
      {"at the end without one",
       {"NOEXT", "NOEXT", ".hidden", ".hidden"},
       {"NOEXT", "NOEXT-2", ".hidden", ".hidden-2"},
       {false, false, false, false}},
      {"the extension is the last dot's", {"A.B.WAV", "A.B.WAV"}, {"A.B.WAV", "A.B-2.WAV"}, {false, false}},
      {"a numbered name taken already",
       {"SONG-2.WAV", "SONG.WAV", "SONG.WAV"},
       {"SONG-2.WAV", "SONG.WAV", "SONG-3.WAV"},
       {false, false, false}},
      {"no plain file name",
       {"", ".", "..", "../UP.WAV", "a/b", "TAB\tX", "BELL\x07", "DEL\x7F"},
       {"RECORD-1.WAV", "RECORD-2.WAV", "RECORD-3.WAV", "RECORD-4.WAV", "RECORD-5.WAV", "RECORD-6.WAV",
        "RECORD-7.WAV", "RECORD-8.WAV"},
       std::vector<bool>(8, true)},
      {"a made-up name taken by a stored one",
       {"RECORD-2.WAV", "..", "RECORD-2.WAV"},
       {"RECORD-2.WAV", "RECORD-2-2.WAV", "RECORD-2-3.WAV"},
       {false, true, false}},
      {"names that only look odd",
       {"...", "-rf", "caf\xE9.wav", " "},
       {"...", "-rf", "caf\xE9.wav", " "},
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordHeader> records(c.stored.size());
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      // Copies the characters alone, with no check of length and no closing zero, so a name added
      // to the table must be short enough for the field.
      std::copy(c.stored[i].begin(), c.stored[i].end(), records[i].file_name_field());
    }
    const std::vector<ExportName> got = export_names(records);
    // Has to stop the test on a mismatch, since the loop below uses got's size to index the
    // expected lists.
    ASSERT_EQ(got.size(), c.names.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.names[i]) << i;
      EXPECT_EQ(got[i].made_up, c.made_up[i]) << i;
    }
  }
}

}  // namespace
}  // namespace sbx::testing
