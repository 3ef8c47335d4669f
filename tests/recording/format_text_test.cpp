// The texts the panel, the record list and the listing show for a
// recording's true format, for the layouts of the table and the odd counts
// and encodings that only the chunks can tell.
#include "recording/format_text.h"

#include <gtest/gtest.h>

#include "support/chunks.h"

namespace sbx::testing {
namespace {

using namespace sbx::recording;

TEST(FormatText, EachLayoutShowsItsChannelsBitsRateAndLength) {
  struct Case {
    const char* layout;  // a row of recording_layouts()
    FormatTexts texts;
  };
  const Case cases[] = {
      {"plain 16-bit PCM", {"mono", "16", "44.100 kHz", "1.0 seconds"}},
      {"24-bit stereo 48 kHz extensible", {"stereo", "24", "48.000 kHz", "2.0 seconds"}},
      {"32-bit float mono 48 kHz with a fact chunk", {"mono", "32 float", "48.000 kHz", "2.0 seconds"}},
      {"four channels, 16-bit", {"4 channels", "16", "44.100 kHz", "1.0 seconds"}},
      {"5.1 float extensible, PAD and FLLR before data",
       {"6 channels", "32 float", "48.000 kHz", "0.5 seconds"}},
      {"12-bit samples in 16-bit containers", {"mono", "12", "8.000 kHz", "1.0 seconds"}},
      {"20 valid bits in 24, extensible", {"mono", "20", "96.000 kHz", "1.0 seconds"}},
      {"mu-law with a fact chunk", {"mono", "8 mu-law", "8.000 kHz", "1.0 seconds"}},
  };
  const std::vector<LayoutCase> rows = recording_layouts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const LayoutCase& r) { return r.name == c.layout; });
    ASSERT_NE(row, rows.end());
    const WaveLayout layout = walk_wave(row->file, row->whole ? WalkMode::whole : WalkMode::head,
                                        static_cast<std::int64_t>(row->file.size()));
    ASSERT_TRUE(layout.ok());
    const FormatTexts texts = describe_format(format_from_layout(layout));
    EXPECT_EQ(texts.channels, c.texts.channels);
    EXPECT_EQ(texts.bits, c.texts.bits);
    EXPECT_EQ(texts.rate, c.texts.rate);
    EXPECT_EQ(texts.length, c.texts.length);
  }
}

// Counts of channels other than one and two are shown as they are, from
// the chunks or the stored header; the stored header's bits stay a plain
// number whatever its format tag says.
TEST(FormatText, OddCountsAndStoredHeaders) {
  EXPECT_EQ(channels_text(0), "0 channels");
  EXPECT_EQ(channels_text(1), "mono");
  EXPECT_EQ(channels_text(2), "stereo");
  EXPECT_EQ(channels_text(3), "3 channels");
  EXPECT_EQ(channels_text(9), "9 channels");
  EXPECT_EQ(channels_text(65535), "65535 channels");
  WaveHeader stored;
  stored.set_channels(0);
  stored.set_bits_per_sample(24);
  stored.set_sample_rate(22050);
  const FormatTexts texts = describe_format(format_from_stored_header(stored, WalkFault::two_formats));
  EXPECT_EQ(texts.channels, "0 channels");
  EXPECT_EQ(texts.bits, "24");
  EXPECT_EQ(texts.rate, "22.050 kHz");
}

}  // namespace
}  // namespace sbx::testing
