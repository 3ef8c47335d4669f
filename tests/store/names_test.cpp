/*
 * Checks the conversions between stored values and text: shortening file names, changing between
 * Latin-1 and UTF-8, and describing a record's header for display. The first two are tested with
 * fixed pairs of input and result. The record tests build a header with record_of, pass it to
 * describe_record, and compare the strings with literals or with what printf makes of the same
 * number. Many of the values are impossible for a real recording, because such headers must still
 * give a text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

#include "store/library.h"
#include "store/record_text.h"
#include "store/text.h"

namespace sbx {
namespace {

TEST(ShortenName, KeepsTheExtensionAndWholeCharacters) {
  struct Case {
    std::string name;
    std::string shortened;
  };
  // The limit counts bytes, not characters. "twenty-bytes-long.ab" has 20, so the stem loses one
  // and ".ab" stays. Five three-byte notes and ".wav" make exactly 19; six make 22, so one whole
  // note goes. ".extension" is not kept: that name is simply cut at 19.
  const Case cases[] = {
      {"SHORT.WAV", "SHORT.WAV"},
      {"exactly-nineteen.ab", "exactly-nineteen.ab"},
      {"twenty-bytes-long.ab", "twenty-bytes-lon.ab"},
      {"no extension at all in this name", "no extension at all"},
      {"name.with.a.very.long.extension", "name.with.a.very.lo"},
      {"\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA.wav",
       "\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA.wav"},
      {"\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA.wav",
       "\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA.wav"},
      // Not UTF-8: any byte boundary will do.
      {"caf\xE9-caf\xE9-caf\xE9-caf\xE9.wav", "caf\xE9-caf\xE9-caf\xE9-.wav"},
  };
  for (const Case& c : cases) {
    const std::string got = shorten_name(c.name, 19);
    EXPECT_EQ(got, c.shortened) << c.name;
    EXPECT_LE(got.size(), 19U);
  }
}

TEST(Text, Latin1AndUtf8) {
  EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(utf8_to_latin1("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(utf8_to_latin1("\xE2\x82\xAC"), std::nullopt);  // the euro sign is not Latin-1
  // A lone E9 opens a three-byte UTF-8 sequence that never follows, so the input is malformed and
  // is refused.
  EXPECT_EQ(utf8_to_latin1("\xE9"), std::nullopt);
  // One question mark stands for a whole character, whether it took three bytes or four. Input
  // that is not UTF-8 comes back unchanged, as the next check shows.
  EXPECT_EQ(utf8_to_latin1_replacing("\xE2\x82\xAC caf\xC3\xA9 \xF0\x9F\x8E\xB5"), "? caf\xE9 ?");
  EXPECT_EQ(utf8_to_latin1_replacing("caf\xE9"), "caf\xE9");
  EXPECT_EQ(name_to_utf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(name_to_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // E9 becomes C9, 32 lower, but F7 is the division sign and FF has no capital in Latin-1, so both
  // must stay.
  EXPECT_EQ(latin1_capitals("dog, caf\xE9 \xF7 \xFF"), "DOG, CAF\xC9 \xF7 \xFF");
}

// The size shown is the RIFF size plus 8, so callers pass 8 less than the file size they want.
RecordHeader record_of(std::int32_t riff, std::int32_t packed, std::int16_t channels, std::int16_t bits,
                       std::int32_t rate, std::int32_t data) {
  RecordHeader record;
  WaveHeader wave;
  wave.set_riff_size(riff);
  wave.set_channels(channels);
  wave.set_bits_per_sample(bits);
  wave.set_sample_rate(rate);
  wave.set_data_size(data);
  record.set_wave(wave);
  record.set_packed_size(packed);
  return record;
}

TEST(RecordTexts, WhatThePanelShows) {
  // 1000036 + 8 gives the size, and 500018 of that is 50%. A second takes 44100 x 2 x 2 = 176400
  // bytes, so 1000000 bytes last 5.67 seconds, shown as 5.7.
  const RecordTexts t = describe_record(record_of(1000036, 500018, 2, 16, 44100, 1000000));
  EXPECT_EQ(t.size, "1000044 bytes");
  EXPECT_EQ(t.compressed, "500018 bytes (50%)");
  EXPECT_EQ(t.channels, "stereo");
  EXPECT_EQ(t.bits, "16");
  EXPECT_EQ(t.rate, "44.100 kHz");
  EXPECT_EQ(t.length, "5.7 seconds");

  EXPECT_EQ(describe_record(record_of(100, 10, 1, 8, 11025, 11025)).length, "1.0 seconds");
  EXPECT_EQ(describe_record(record_of(100, 10, 1, 8, 11025, 11025)).channels, "mono");
  EXPECT_EQ(describe_record(record_of(100, 10, 3, 8, 11025, 11025)).channels, "stereo");
}

TEST(RecordTexts, DefaultsShowOnTheSecondLook) {
  RecordHeader record = record_of(100, 10, 0, 0, 0, 88200);
  // Zero fields are shown as they are, while the length is already worked out with the defaults.
  // Only after apply_wave_defaults has written them into the record do the rate and bits show
  // them.
  const RecordTexts first = describe_record(record);
  EXPECT_EQ(first.rate, "0.000 kHz");
  EXPECT_EQ(first.channels, "stereo");
  EXPECT_EQ(first.bits, "0");
  EXPECT_EQ(first.length, "1.0 seconds");  // 44100 x 2 x 1 bytes a second
  apply_wave_defaults(record);
  const RecordTexts second = describe_record(record);
  EXPECT_EQ(second.rate, "44.100 kHz");
  EXPECT_EQ(second.bits, "8");
}

TEST(RecordTexts, ImpossibleFieldsShowWithoutStopping) {
  // Four bits are less than a byte a sample, and -1 channels make a negative byte rate; neither
  // gives a playing time.
  EXPECT_EQ(describe_record(record_of(100, 10, 1, 4, 11025, 100)).length, "unknown");
  EXPECT_EQ(describe_record(record_of(100, 10, -1, 8, 11025, 100)).length, "unknown");
  // A RIFF size of -8 means a file of 0 bytes, so the percentage is left out instead of dividing
  // by zero.
  EXPECT_EQ(describe_record(record_of(-8, 10, 1, 8, 11025, 100)).compressed, "10 bytes");
  // Adding 8 to the largest 32-bit value wraps round to -2147483641, and that is what is shown.
  EXPECT_EQ(describe_record(record_of(0x7FFFFFFF, 10, 1, 8, 11025, 100)).size, "-2147483641 bytes");
}

// The texts are printf patterns; whatever prints them must round as printf
// does: to the nearest, halves to even, a minus sign on a negative number
// that rounds to zero.
std::string printed(const char* pattern, double value) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

TEST(RecordTexts, NumbersAsPrintfPrintsThem) {
  // Percentages that land on halves (1 of 200 is 0.5 %) and on either side.
  for (const std::int32_t file_size : {1, 2, 3, 7, 8, 200, 400, 1000, 2250, 65536, INT32_MAX}) {
    for (std::int32_t packed = -450; packed <= 450; ++packed) {
      const RecordTexts t = describe_record(record_of(file_size - 8, packed, 1, 8, 11025, 0));
      // The expected value divides first and then multiplies by 100, since another order can round
      // to the other side of a half. With 1 of 200 the share is 0.5 and prints as 0; with -1 it
      // prints as -0.
      EXPECT_EQ(t.compressed, std::to_string(packed) + " bytes (" +
                                  printed("%1.0f", packed / static_cast<double>(file_size) * 100.0) + "%)")
          << packed << " of " << file_size;
    }
  }
  // Rates from the lowest to the highest a header can hold.
  for (const std::int32_t rate : {INT32_MIN, -44100, -1000, -1, 0, 1, 499, 500, 999, 1000, 1001, 8000, 11025,
                                  22050, 44100, 96000, INT32_MAX}) {
    EXPECT_EQ(describe_record(record_of(100, 10, 1, 8, rate, 0)).rate,
              printed("%1.3f", rate / 1000.0) + " kHz")
        << rate;
  }
  // Playing times at eight bytes a second land on every quarter second.
  for (std::int32_t data = -40; data <= 40; ++data) {
    // Two bytes are 0.25 seconds, an exact tie that goes to the even 0.2; six are 0.75 and give
    // 0.8.
    EXPECT_EQ(describe_record(record_of(100, 10, 1, 8, 8, data)).length,
              printed("%1.1f", data / 8.0) + " seconds")
        << data;
  }
  // Here a second takes 22050 x 2 x 2 = 88200 bytes. With -1 byte the time rounds to zero but
  // keeps its sign, as "-0.0 seconds".
  for (const std::int32_t data : {INT32_MIN, -1, 1, 11025, 22050, 33075, 1000000, INT32_MAX}) {
    const RecordTexts t = describe_record(record_of(100, 10, 2, 16, 22050, data));
    EXPECT_EQ(t.length, printed("%1.1f", data / 88200.0) + " seconds") << data;
  }
}

}  // namespace
}  // namespace sbx
