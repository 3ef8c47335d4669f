// Files that the tools on this machine write, made at test time: sox's
// extensible 24-bit and float files and its multichannel ones, espeak-ng's
// speech, and flac's decoded files. Each test is skipped where its tool is
// missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "recording/format.h"
#include "recording/samples.h"
#include "support/chunks.h"
#include "support/temp_dir.h"

namespace sbx::testing {
namespace {

using namespace sbx::recording;

// The shell's own lookup, which goes by its PATH. Its exit status is 0 only when it finds the
// name.
bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// True only when the command ends with status 0. What it prints is thrown away, so a failure has
// to be looked into by running the command by hand.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Reads a file the way a whole recording is known: the fixed-size header from its first bytes, and
// the walk over all of them. The header starts out as zeros and takes no more bytes than the file
// has, so a short file leaves zeros at its end.
Recording known_file(const std::string& path) {
  const Bytes file = read_bytes(path);
  WaveHeader::Bytes stored{};
  std::copy_n(file.begin(), std::min(file.size(), stored.size()), stored.begin());
  return know_recording(WaveHeader(stored), file, WalkMode::whole);
}

TEST(ToolFiles, SoxFilesOfEveryLayout) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  const TempDir dir;
  // The masks are speaker bits: 0x3 is front left and right, 0x33 adds the back pair, and 0x3F is
  // the six speakers of 5.1. The other rows expect a mask of 0.
  const struct {
    const char* name;
    std::string options;
    int channels;
    int bits;
    const char* sample_format;
    int rate;
    double seconds;
    std::uint32_t mask;
  } rows[] = {
      {"24-bit stereo 48 kHz", "-r 48000 -b 24 -c 2", 2, 24, "pcm", 48000, 2.0, 0x3},
      {"32-bit float mono 48 kHz", "-r 48000 -e floating-point -b 32 -c 1", 1, 32, "float", 48000, 2.0, 0},
      {"64-bit float stereo", "-r 44100 -e floating-point -b 64 -c 2", 2, 64, "float", 44100, 2.0, 0},
      {"16-bit, four channels", "-r 44100 -b 16 -c 4", 4, 16, "pcm", 44100, 2.0, 0x33},
      {"32-bit, six channels", "-r 48000 -b 32 -c 6", 6, 32, "pcm", 48000, 2.0, 0x3F},
      {"8-bit mono", "-r 11025 -b 8 -c 1", 1, 8, "pcm", 11025, 2.0, 0},
      {"mu-law", "-r 8000 -e u-law -b 8 -c 1", 1, 8, "mu-law", 8000, 2.0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same name in each round, so each file replaces the one before it.
    const std::string path = dir.file("out.wav");
    ASSERT_TRUE(run("sox -n " + row.options + " " + path + " synth 2.0 sine 440"));
    const Recording known = known_file(path);
    ASSERT_TRUE(known.layout.ok()) << fault_text(known.layout.fault);
    EXPECT_EQ(known.format.channels, row.channels);
    EXPECT_EQ(known.format.bits_per_sample, row.bits);
    EXPECT_EQ(known.format.sample_format, row.sample_format);
    EXPECT_EQ(known.format.sample_rate, row.rate);
    EXPECT_NEAR(known.format.seconds, row.seconds, 1e-3);
    EXPECT_EQ(known.format.channel_mask, row.mask);
    const SampleConverter converter(known.format);
    // The walk knows mu-law, but the converter does not take it. The text is made a std::string
    // because comparing two plain character pointers would compare addresses and not letters.
    EXPECT_EQ(converter.ready(), std::string(row.sample_format) != "mu-law");
  }
}

// The sine sox writes at 0.5 of full scale: what the converter makes of
// each format peaks at half the 16-bit scale, within the rounding.
TEST(ToolFiles, SoxSinesPeakAtHalfScaleInEveryFormat) {
  if (!have("sox")) GTEST_SKIP() << "sox is not installed";
  const TempDir dir;
  for (const std::string options :
       {"-b 16", "-b 24", "-b 32", "-e floating-point -b 32", "-e floating-point -b 64", "-b 24 -c 6"}) {
    SCOPED_TRACE(options);
    const std::string path = dir.file("sine.wav");
    // 100 Hz at 8000 Hz is 80 samples to a period. A sample is then at most half a step, 2.25
    // degrees, from the peak, which costs about 13 of 16384 and stays well inside the 40 allowed
    // below.
    ASSERT_TRUE(run(std::string("sox -n -r 8000 ")
                        .append(options)
                        .append(" ")
                        .append(path)
                        .append(" synth 0.5 sine 100 vol 0.5")));
    const Bytes file = read_bytes(path);
    const Recording known = known_file(path);
    ASSERT_TRUE(known.layout.ok());
    const SampleConverter converter(known.format);
    ASSERT_TRUE(converter.ready());
    // Only the data chunk's own bytes are converted. Header bytes, or a chunk behind the samples,
    // would be read as sound and could spoil the peaks.
    const auto samples = std::span(file).subspan(static_cast<std::size_t>(known.layout.data_offset),
                                                 static_cast<std::size_t>(known.format.data_size));
    // Bytes divided by the frame size give the frames, and each frame takes two values. For six
    // channels at 24 bits, 4000 frames are 72000 bytes, and 72000 / 18 * 2 is 8000 values.
    std::vector<std::int16_t> out(samples.size() / static_cast<std::size_t>(converter.frame_bytes()) * 2);
    converter.to_stereo(samples, out);
    const auto [low, high] = std::minmax_element(out.begin(), out.end());
    // Half of 32768. The row with six channels must reach it too: the same sine is on all of them,
    // and the downmix gains of a side add up to 1.
    EXPECT_NEAR(*high, 16384, 40);
    EXPECT_NEAR(*low, -16384, 40);
  }
}

TEST(ToolFiles, EspeakSpeech) {
  if (!have("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  const TempDir dir;
  const std::string path = dir.file("speech.wav");
  ASSERT_TRUE(run("espeak-ng -w " + path + " 'the quick brown fox'"));
  const Bytes file = read_bytes(path);
  const Recording known = known_file(path);
  ASSERT_TRUE(known.layout.ok()) << fault_text(known.layout.fault);
  EXPECT_EQ(known.format.channels, 1);
  EXPECT_EQ(known.format.bits_per_sample, 16);
  EXPECT_EQ(known.format.sample_format, "pcm");
  EXPECT_GT(known.format.sample_rate, 8000);
  // The samples must reach exactly to the end of the file, which checks the data size against the
  // file's real length and not against a number from its header.
  EXPECT_EQ(known.format.data_size, static_cast<std::int64_t>(file.size()) - known.layout.data_offset);
  EXPECT_GT(known.format.seconds, 0.5);
}

TEST(ToolFiles, FlacDecodedFiles) {
  // Both tools are needed: sox makes the FLAC file and flac decodes it.
  if (!have("flac") || !have("sox")) GTEST_SKIP() << "flac or sox is not installed";
  const TempDir dir;
  const struct {
    const char* options;
    int channels;
    int bits;
  } rows[] = {{"-r 44100 -b 16 -c 1", 1, 16}, {"-r 48000 -b 24 -c 2", 2, 24}, {"-r 48000 -b 16 -c 3", 3, 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    const std::string flac = dir.file("in.flac");
    const std::string wav = dir.file("out.wav");
    ASSERT_TRUE(run(std::string("sox -n ") + row.options + " " + flac + " synth 1.0 sine 300"));
    // -d decodes and -s keeps it quiet. -f lets it write over the out.wav of the row before;
    // without it flac refuses a file that exists, and the second row would fail.
    ASSERT_TRUE(run(std::string("flac -s -f -d ").append(flac).append(" -o ").append(wav)));
    const Recording known = known_file(wav);
    ASSERT_TRUE(known.layout.ok()) << fault_text(known.layout.fault);
    EXPECT_EQ(known.format.channels, row.channels);
    EXPECT_EQ(known.format.bits_per_sample, row.bits);
    EXPECT_EQ(known.format.sample_format, "pcm");
    EXPECT_NEAR(known.format.seconds, 1.0, 1e-3);
    EXPECT_TRUE(SampleConverter(known.format).ready());
  }
}

}  // namespace
}  // namespace sbx::testing
