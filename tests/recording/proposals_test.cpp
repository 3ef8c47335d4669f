// The description and key words a file proposes, fitted as typed text is:
// Latin-1, capitals, at most 39 bytes, key words cut between words; and
// which of the file's texts wins.
#include "recording/proposals.h"

#include <gtest/gtest.h>

#include "support/chunks.h"

namespace sbx::testing {
namespace {

using namespace sbx::recording;

// Tables of raw and expected texts drive the two fitting functions, and the 39-byte limit is
// checked for each row apart from its expected text. The broadcast description is first stripped
// of recorder notes, with its letters left as they are. The last test joins these parts: it builds
// wave files in memory, walks them whole and lets propose_texts choose and fit the texts found in
// the chunks.
TEST(Proposals, DescriptionsAreFittedAsTheFieldTakesTypedText) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"capitals", "Rain on the roof", "RAIN ON THE ROOF"},
      {"UTF-8 into Latin-1", "Caf\xC3\xA9 cr\xC3\xA8me", "CAF\xC9 CR\xC8ME"},
      {"beyond Latin-1", "\xE2\x82\xAC 5 \xE6\x97\xA5", "? 5 ?"},
      {"Latin-1 as it stands", "Caf\xE9", "CAF\xC9"},
      {"a C1 byte", "a\x85z", "A?Z"},
      {"line ends and tabs", "  two\r\nlines\tand  gaps  ", "TWO LINES AND GAPS"},
      {"the division sign keeps",
       "3\xF7"
       "4",
       "3\xF7"
       "4"},
      {"cut to 39 bytes", std::string(50, 'a'), std::string(39, 'A')},
      {"no trailing space after the cut", std::string(38, 'a') + " bcd", std::string(38, 'A')},
      {"nothing", " \r\n ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A character beyond Latin-1 becomes one question mark, not one for each of its UTF-8 bytes. A
    // lone E9 is not valid UTF-8 and so stands as Latin-1. In the row of 38 letters and " bcd" the
    // cut at 39 would end on the space, which is dropped, leaving 38.
    const std::string fitted = fit_description(row.in);
    EXPECT_EQ(fitted, row.out);
    EXPECT_LE(fitted.size(), 39U);
  }
}

TEST(Proposals, KeyWordsAreJoinedAndCutBetweenWords) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"semicolons, as INFO writes them", "Seattle; aerial view; scenery", "SEATTLE, AERIAL VIEW, SCENERY"},
      {"commas", "dog,bark , night", "DOG, BARK, NIGHT"},
      {"spaces alone", "dog  bark", "DOG BARK"},
      {"empty groups", ";; dog ;", "DOG"},
      {"a word that does not fit whole is left out", "thunderstorm; lightning; heavy rain; downpour",
       "THUNDERSTORM, LIGHTNING, HEAVY RAIN"},
      {"a cut right at a separator", std::string(39, 'a') + ", b", std::string(39, 'A')},
      {"a single word too long is cut", std::string(45, 'x'), std::string(39, 'X')},
      {"UTF-8", "m\xC3\xB6we", "M\xD6WE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The thunderstorm row takes 12 + 2 + 9 + 2 + 10 = 35 bytes; ", DOWNPOUR" would make it 45, so
    // that word is left out whole. Words parted by spaces alone get no commas.
    const std::string fitted = fit_key_words(row.in);
    EXPECT_EQ(fitted, row.out);
    EXPECT_LE(fitted.size(), 39U);
  }
}

TEST(Proposals, RecorderNotesInTheBroadcastDescriptionAreNoTitle) {
  // Lines of the form sNAME=value are dropped. An equals sign inside prose, as in the third text,
  // does not make a line a note.
  EXPECT_EQ(broadcast_description_text("sSPEED=025.000-ND\r\nsTAKE=01\r\nsUBITS=$12345678\r\n"), "");
  EXPECT_EQ(broadcast_description_text("Wind in the pines\r\nsTAKE=3"), "Wind in the pines");
  EXPECT_EQ(broadcast_description_text("a = b is prose"), "a = b is prose");
}

// Puts the given chunks between a format chunk and ten bytes of samples, in the order given, so
// that a row holds just the text chunks it is about.
WaveLayout walked(const std::vector<Bytes>& chunks) {
  std::vector<Bytes> all = {chunk("fmt ", fmt_plain(1, 1, 8000, 8))};
  all.insert(all.end(), chunks.begin(), chunks.end());
  all.push_back(chunk("data", sample_bytes(10)));
  return walk_wave(riff_file(all), WalkMode::whole);
}

// The chunks stand in the file in the reverse of their rank, so the first row shows that rank
// decides and not place. Title and key words are chosen apart: in the second row the title comes
// from bext while the key words come from iXML.
TEST(Proposals, TheTitleComesFromINAMThenBextThenTheiXMLNote) {
  const Bytes ixml =
      chunk("iXML", to_bytes("<BWFXML><NOTE>the note</NOTE><KEYWORDS>k1;k2</KEYWORDS></BWFXML>"));
  const Bytes bext = chunk("bext", bext_body({.description = "the description"}));
  const Bytes recorder_bext = chunk("bext", bext_body({.description = "sTAKE=1\r\nsSCENE=2"}));
  const Bytes info = info_list({{"INAM", "the title"}, {"IKEY", "a;b"}});
  const Bytes blank_info = info_list({{"INAM", "   "}, {"ICMT", "c"}});
  const struct {
    const char* name;
    std::vector<Bytes> chunks;
    std::string description;
    std::string key_words;
  } rows[] = {
      {"all three", {ixml, bext, info}, "THE TITLE", "A, B"},
      {"bext and iXML", {ixml, bext}, "THE DESCRIPTION", "K1, K2"},
      {"iXML alone", {ixml}, "THE NOTE", "K1, K2"},
      {"a blank INAM gives way", {blank_info, bext}, "THE DESCRIPTION", ""},
      {"a bext of recorder notes gives way", {recorder_bext, ixml}, "THE NOTE", "K1, K2"},
      {"none", {}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const WaveLayout layout = walked(row.chunks);
    ASSERT_TRUE(layout.ok());
    const TextProposals proposals = propose_texts(layout);
    EXPECT_EQ(proposals.description, row.description);
    EXPECT_EQ(proposals.key_words, row.key_words);
  }
}

}  // namespace
}  // namespace sbx::testing
