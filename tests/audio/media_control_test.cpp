/*
 * Drives the sound control with text commands and typed calls, and checks the error numbers they
 * give, the frames that reach the device and the ends that are reported. The usual path is to
 * write a wave file, open it under an alias, play it, wait for the end and close it. SDL's disk
 * driver stores what a device would have played, and the tests read it back and compare it with
 * the source samples scaled by the left and right levels. Each fixture holds its own device file,
 * volume and control, and the volume is shared with the control, so that a level set in the test
 * reaches the sound.
 */
#include "audio/media_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "support/chunks.h"
#include "support/sound.h"

namespace sbx::audio {
namespace {

using testing::DiskAudio;
using testing::Ends;
using testing::Frame;
using testing::Tone;

// The word notify makes the callback handed to send count: the same play without it reports no
// end.
constexpr char kPlay[] = "play sounds from 0 notify";
constexpr char kClose[] = "close sounds";

// The path goes in without quotes and may hold spaces, so where it ends has to be found from the
// keywords behind it.
std::string open_command(const std::string& path) { return "open " + path + " type waveaudio alias sounds"; }

TEST(OutputVolume, LevelsPackLeftLowRightHigh) {
  // The left level fills the low 16 bits and the right level the high 16, so 0x1234 and 0xABCD
  // give 0xABCD1234. Unequal values show a swap of the sides.
  EXPECT_EQ(pack_levels(0x1234, 0xABCD), 0xABCD1234u);
  EXPECT_EQ(left_level(0xABCD1234u), 0x1234);
  EXPECT_EQ(right_level(0xABCD1234u), 0xABCD);
  const OutputVolume volume;
  // A new volume starts at three quarters of full level on both sides: 65535 * 3 / 4 = 49151.25,
  // cut to 49151.
  EXPECT_EQ(volume.left(), 49151);
  EXPECT_EQ(volume.right(), 49151);
}

TEST(OutputVolume, ScalesSamplesTowardZero) {
  struct Case {
    std::int16_t sample;
    std::uint16_t level;
    std::int16_t expected;
  };
  // The expected values are sample * level / 65535 with the fraction dropped toward zero. For
  // -32768 at 32767 the quotient is -16383.75, which gives -16383, where rounding down would give
  // -16384. Dividing by 65535 and not 65536 is what keeps 32767 unchanged at full level.
  const Case cases[] = {
      {32767, 65535, 32767}, {-32768, 65535, -32768}, {12345, 0, 0},        {-32768, 0, 0},
      {32767, 32767, 16383}, {-32768, 32767, -16383}, {1000, 49151, 749},   {-1000, 49151, -749},
      {1, 65534, 0},         {-1, 65534, 0},          {20000, 16383, 4999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scale_sample(c.sample, c.level), c.expected) << c.sample << " at " << c.level;
  }
}

// The members are built in the order they are declared: volume_ has to stand before media_, which
// is built from it and follows its levels while a sound plays.
class MediaControlTest : public ::testing::Test {
 protected:
  // Keeps the samples of the last tone written in samples_, so that a test can work out the frames
  // it expects. A second call replaces them, and with the same name it replaces the file too.
  std::string write_tone(const Tone& tone, const std::string& name = "tone.wav") {
    samples_ = testing::tone_samples(tone);
    std::string path = disk_.file(name);
    testing::write_bytes(path, testing::wave_file(tone, samples_));
    return path;
  }

  DiskAudio disk_;
  OutputVolume volume_;
  MediaControl media_{volume_};
  Ends ends_;
  std::vector<std::uint8_t> samples_;
};

TEST_F(MediaControlTest, BadCommandsGiveErrorNumbers) {
  const std::string wave = write_tone({});
  const std::string not_wave = disk_.file("text.wav");
  testing::write_bytes(not_wave, {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::string command;
    std::uint32_t error;
  };
  // Where an open names the readable wave file, the fault lies in the rest of the command, so the
  // number tells which check refused it. A missing alias or path is a missing parameter, while a
  // repeated type or an unknown word is an unrecognized keyword. With nothing open, a well-formed
  // play or close gives an unknown alias.
  const Case cases[] = {
      {"", kMissingParameter},
      {"   ", kMissingParameter},
      {"stop sounds", kUnrecognizedCommand},
      {"play sounds from 0 notify", kUnknownAlias},
      {"close sounds", kUnknownAlias},
      {"play", kMissingParameter},
      {"close", kMissingParameter},
      {"open " + disk_.file("missing.wav") + " type waveaudio alias sounds", kFileNotReadable},
      {open_command(not_wave), kFileNotReadable},
      {open_command(disk_.dir()), kFileNotReadable},
      {"open " + wave + " type cdaudio alias sounds", kUnsupportedDeviceType},
      {"open " + wave + " type waveaudio", kMissingParameter},
      {"open " + wave + " alias sounds shareable", kUnrecognizedKeyword},
      {"open type waveaudio alias sounds", kMissingParameter},
      {"open " + wave + " type waveaudio type waveaudio", kUnrecognizedKeyword},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_.send(c.command), c.error) << c.command;
  }
  // None of the refused opens may leave the alias behind.
  EXPECT_FALSE(media_.is_open("sounds"));
}

TEST_F(MediaControlTest, PlayArgumentsAreChecked) {
  ASSERT_EQ(media_.send(open_command(write_tone({}))), 0u);
  EXPECT_EQ(media_.send("play sounds from"), kMissingParameter);
  EXPECT_EQ(media_.send("play sounds from zero"), kBadInteger);
  EXPECT_EQ(media_.send("play sounds from -1"), kBadInteger);
  // Twenty nines exceed even an unsigned 64-bit integer, so this is no integer to the parser,
  // unlike the next position.
  EXPECT_EQ(media_.send("play sounds from 99999999999999999999"), kBadInteger);
  // 4000000000 still fits in 32 unsigned bits and is read as a number. It is refused because, in
  // milliseconds, it lies some 46 days into a short tone.
  EXPECT_EQ(media_.send("play sounds from 4000000000"), kOutOfRange);
  EXPECT_EQ(media_.send("play sounds loudly"), kUnrecognizedKeyword);
  EXPECT_EQ(media_.send("close sounds now"), kUnrecognizedKeyword);
  // A refused play or close changes nothing: the sound is still open and the plain close below
  // succeeds.
  EXPECT_TRUE(media_.is_open("sounds"));
  EXPECT_EQ(media_.send(kClose), 0u);
}

TEST_F(MediaControlTest, AliasIsTakenUntilClosed) {
  const std::string wave = write_tone({});
  ASSERT_EQ(media_.send(open_command(wave)), 0u);
  EXPECT_EQ(media_.send(open_command(wave)), kAliasInUse);
  // Aliases are compared without regard to case, so SOUNDS collides with the sounds already open.
  EXPECT_EQ(media_.send("open " + wave + " type waveaudio alias SOUNDS"), kAliasInUse);
  EXPECT_EQ(media_.send(kClose), 0u);
  EXPECT_EQ(media_.send(kClose), kUnknownAlias);
  EXPECT_EQ(media_.send(kPlay), kUnknownAlias);
  // The alias is free again once closed, and the same file opens a second time.
  EXPECT_EQ(media_.send(open_command(wave)), 0u);
  EXPECT_EQ(media_.send("CLOSE Sounds"), 0u);
}

// The path is taken literally: spaces, quotes around it, words of the
// command and shell characters inside it are all part of the name.
TEST_F(MediaControlTest, PathsWithSpacesAndOddCharactersOpen) {
  // The second name holds a whole tail of keywords. A parser that ended the path at the first type
  // would look for a file named x, so the last keywords have to be the ones that count. The spaces
  // of the last name follow the directory's slash and belong to the name.
  const std::string names[] = {"with space.wav", "x type waveaudio alias other.wav", "a;b $(false) `x`.wav",
                               "  leading.wav"};
  for (const std::string& name : names) {
    const std::string path = write_tone({}, name);
    EXPECT_EQ(media_.send(open_command(path)), 0u) << name;
    EXPECT_TRUE(media_.is_open("sounds"));
    EXPECT_FALSE(media_.is_open("other"));
    EXPECT_EQ(media_.send(kClose), 0u);
    // Quotes around the path are taken off, and the keywords may come in either order.
    EXPECT_EQ(media_.send("open \"" + path + "\" alias sounds type waveaudio"), 0u) << name;
    EXPECT_EQ(media_.send(kClose), 0u);
  }
}

// The typed commands beneath the texts: a path taken as it stands, aliases
// in any case, and the same error numbers as the texts give.
TEST_F(MediaControlTest, TypedCommandsOpenPlayAndClose) {
  const Tone tone{2, 16, 22050, 3000};
  // The quotes and keywords are part of the file's name here. The typed open does no parsing, so
  // it must neither strip the quotes nor read an alias out of the name.
  const std::string path = write_tone(tone, "\"quoted\" type waveaudio alias other.wav");
  EXPECT_EQ(media_.open("", "sounds"), kMissingParameter);
  EXPECT_EQ(media_.open(path, ""), kMissingParameter);
  // A std::string can carry a zero byte, but a C file call stops reading the name there and would
  // open the existing file. The path with the extra byte names no file and has to be refused.
  EXPECT_EQ(media_.open(path + std::string(1, '\0'), "sounds"), kFileNotReadable);
  EXPECT_EQ(media_.open(disk_.file("missing.wav"), "sounds"), kFileNotReadable);
  EXPECT_EQ(media_.play("sounds"), kUnknownAlias);
  EXPECT_EQ(media_.close("sounds"), kUnknownAlias);

  ASSERT_EQ(media_.open(path, "Sounds"), 0u);
  EXPECT_TRUE(media_.is_open("sounds"));
  EXPECT_FALSE(media_.is_open("other"));
  EXPECT_EQ(media_.open(path, "SOUNDS"), kAliasInUse);
  // The refused position leaves the sound open, so the play below starts it without another open.
  EXPECT_EQ(media_.play("sounds", 4000000000u), kOutOfRange);
  // The typed play has no notify word: handing over a callback is enough for the end to be
  // reported.
  ASSERT_EQ(media_.play("sounds", 0, ends_.callback()), 0u);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.close("SOUNDS"), 0u);
  // Closing after the sound has run out adds no second end: finished stays the single report.
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::finished});
  EXPECT_FALSE(media_.is_open("sounds"));
  const std::vector<Frame> played = testing::played_frames(disk_.output());
  const std::vector<Frame> source = testing::tone_frames(tone, samples_);
  // The output may be longer than the source, because the device goes on writing silence behind
  // the sound.
  ASSERT_GE(played.size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    ASSERT_EQ(played[i], testing::at_levels(source[i], volume_.levels())) << "frame " << i;
  }
}

// What the output cannot play is refused at open: more than 8 channels,
// samples packed into other than whole bytes, compressed formats, and
// sizes of sample no encoding has.
TEST_F(MediaControlTest, FormatsTheOutputCannotPlayAreRefused) {
  using testing::chunk;
  using testing::fmt_body;
  using testing::fmt_plain;
  using testing::fmt_with_extra_count;
  using testing::riff_file;
  const testing::Bytes samples(4800, 0x40);
  // The four bytes are little-endian 0x12C0 = 4800, the number of samples that 4800 bytes hold in
  // the one-byte mono formats below.
  const testing::Bytes fact = chunk("fact", {0xC0, 0x12, 0, 0});
  struct Case {
    const char* name;
    testing::Bytes file;
  };
  // Each file has chunks that can be walked, so the refusal comes from the format alone. The
  // 12-bit row agrees with itself: two samples of 12 bits make a frame of 3 bytes, and 8000 frames
  // a second make 24000 bytes.
  const Case cases[] = {
      {"nine channels", riff_file({chunk("fmt ", fmt_plain(1, 9, 8000, 16)), chunk("data", samples)})},
      {"12-bit packed stereo",
       riff_file({chunk("fmt ", fmt_body(1, 2, 8000, 12, 3, 24000)), chunk("data", samples)})},
      {"ADPCM", riff_file({chunk("fmt ", fmt_body(2, 1, 8000, 4, 256, 4096)), fact, chunk("data", samples)})},
      {"mu-law",
       riff_file({chunk("fmt ", fmt_with_extra_count(7, 1, 8000, 8)), fact, chunk("data", samples)})},
      {"a-law",
       riff_file({chunk("fmt ", fmt_with_extra_count(6, 1, 8000, 8)), fact, chunk("data", samples)})},
      {"16-bit float", riff_file({chunk("fmt ", fmt_plain(3, 1, 8000, 16)), chunk("data", samples)})},
      {"40-bit integer", riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 40)), chunk("data", samples)})},
  };
  for (const Case& c : cases) {
    const std::string path = disk_.file("refused.wav");
    testing::write_bytes(path, c.file);
    // A wave file that is understood but cannot be played gives an unsupported format, apart from
    // the unreadable file that broken chunks give further down.
    EXPECT_EQ(media_.send(open_command(path)), kUnsupportedFormat) << c.name;
    EXPECT_FALSE(media_.is_open("sounds")) << c.name;
  }
  // A file whose chunks cannot be walked is no sound at all.
  const std::string path = disk_.file("unwalkable.wav");
  // Two fmt chunks leave it open which one describes the samples, so the file is refused as
  // unreadable although both say the same.
  testing::write_bytes(path, riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)),
                                        chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", samples)}));
  EXPECT_EQ(media_.send(open_command(path)), kFileNotReadable);
}

// Hostile chunk layouts (sizes past the end, 0xFFFFFFFF, fmt after the
// data, two fmt chunks, a LIST that nests wrongly, ...) are refused at
// open, never played as noise; the control goes on working.
TEST_F(MediaControlTest, HostileLayoutsAreRefused) {
  for (const testing::HostileCase& c : testing::hostile_layouts()) {
    const std::string path = disk_.file("hostile.wav");
    testing::write_bytes(path, c.file);
    EXPECT_EQ(media_.send(open_command(path)), kFileNotReadable) << c.name;
    EXPECT_FALSE(media_.is_open("sounds")) << c.name;
  }
  // An ordinary tone must still open under the same alias after all the refusals.
  ASSERT_EQ(media_.send(open_command(write_tone({}))), 0u);
  EXPECT_EQ(media_.send(kClose), 0u);
}

// Float samples beyond full scale are clipped, infinities too, and a NaN
// is silence; in a mix of more than two channels a NaN channel adds
// nothing.
TEST_F(MediaControlTest, FloatSamplesOutOfRangeAreClippedAndNaNIsSilence) {
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          0.5F,
                          3.0F,
                          -3.0F};
  testing::Bytes samples;
  for (const float value : values) {
    std::uint32_t raw = 0;
    // Copying the bytes keeps the exact bit pattern of the NaN and the infinities, and is the
    // permitted way to read a float as an integer.
    std::memcpy(&raw, &value, sizeof raw);
    testing::append32(samples, raw);
  }
  // Repeated, so that the sound lasts some buffers.
  testing::Bytes data;
  // 500 rounds of the six values are 3000 mono frames, 0.375 s at 8000 Hz.
  for (int i = 0; i < 500; ++i) data.insert(data.end(), samples.begin(), samples.end());
  const std::string path = disk_.file("float.wav");
  testing::write_bytes(path, testing::riff_file({testing::chunk("fmt ", testing::fmt_plain(3, 1, 8000, 32)),
                                                 testing::chunk("data", data)}));
  // Different levels show the clipping and the scaling at once: the left side passes unchanged and
  // the right comes out at about half.
  volume_.set(pack_levels(65535, 32767));
  ASSERT_EQ(media_.send(open_command(path)), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);
  // The first frame is silence (NaN), which the driver's own lead of
  // silence hides: the frames are compared from the second on.
  const std::vector<Frame> played = testing::played_frames(disk_.output());
  ASSERT_GE(played.size(), std::size_t{6} * 500 - 1);
  // These stand for the five values behind the NaN. For example, 0.5 becomes 16384 on the left,
  // and 16384 * 32767 / 65535 = 8191.9 is cut to 8191 on the right.
  const Frame expected[] = {
      {32767, 16383}, {-32768, -16383}, {16384, 8191}, {32767, 16383}, {-32768, -16383}};
  constexpr std::size_t kFrames = std::size_t{6} * 500;
  for (std::size_t i = 0; i + 1 < kFrames; ++i) {
    // played[0] is the source's second frame, so the place in the group of six is shifted by one:
    // i = 0 gives k = 1, the first expected entry. When k comes round to 0 the frame is a NaN and
    // silence is wanted.
    const std::size_t k = (i + 1) % 6;
    const Frame want = k == 0 ? Frame{} : expected[k - 1];
    ASSERT_NEAR(played[i].left, want.left, 1) << "frame " << i + 1;
    ASSERT_NEAR(played[i].right, want.right, 1) << "frame " << i + 1;
  }
}

// Files sox writes (extensible above 16 bits), played as sox itself reads
// them at 16 bits without dither: each side within 1 of sox's sample.
// Skipped where sox is missing.
TEST_F(MediaControlTest, SoxFilesPlayAsSoxReadsThem) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const struct {
    const char* name;
    const char* options;
    int channels;
  } rows[] = {
      {"24-bit stereo", "-r 48000 -b 24 -c 2", 2},
      {"32-bit integer stereo", "-r 44100 -b 32 -c 2", 2},
      {"32-bit float mono", "-r 48000 -e floating-point -b 32 -c 1", 1},
      {"64-bit float stereo", "-r 22050 -e floating-point -b 64 -c 2", 2},
      {"8-bit mono", "-r 11025 -b 8 -c 1", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = disk_.file("sox.wav");
    const std::string reference = disk_.file("sox.raw");
    std::string make = "sox -n ";
    make += row.options;
    make += " " + path;
    // The two sines differ, so that a swap of left and right would show, and gain -1 keeps the
    // peaks below full scale.
    make += " synth 0.25 sine 440 sine 660 gain -1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string read = "sox " + path;
    // The -D option turns dither off. The random noise it adds would make the reference differ
    // from the source samples. The raw output has no header, so the file is nothing but 16-bit
    // samples.
    read += " -D -t raw -e signed-integer -b 16 " + reference;
    read += " >/dev/null 2>&1";
    ASSERT_EQ(std::system(read.c_str()), 0);
    const testing::Bytes raw = testing::read_bytes(reference);
    const auto frames = raw.size() / (2 * static_cast<std::size_t>(row.channels));
    // Guards against an empty reference, with which the comparison below would pass without
    // comparing a frame. The shortest row has about 2756 frames, 0.25 s at 11025 Hz.
    ASSERT_GT(frames, 1000u);

    // Each row gets its own record of ends, so that the end of an earlier row is not taken for
    // this one's.
    Ends ends;
    // At full level scaling leaves a sample as it is, so the output can be held against sox's
    // samples directly.
    volume_.set(pack_levels(65535, 65535));
    ASSERT_EQ(media_.send(open_command(path)), 0u);
    ASSERT_EQ(media_.send(kPlay, ends.callback()), 0u);
    ASSERT_TRUE(ends.wait_for(1));
    EXPECT_EQ(media_.send(kClose), 0u);
    // The disk driver's file holds the whole sound; its start is not cut,
    // whatever the first frames hold.
    std::vector<Frame> played;
    {
      const testing::Bytes out = testing::read_bytes(disk_.output());
      // A frame is four bytes, left then right, each with its low byte first. The condition leaves
      // out an incomplete frame at the tail.
      for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        played.push_back({static_cast<std::int16_t>(out[i] | (out[i + 1] << 8)),
                          static_cast<std::int16_t>(out[i + 2] | (out[i + 3] << 8))});
      }
    }
    // The silence SDL wrote before the sound started, less the file's own.
    const auto sample = [&raw](std::size_t index) {
      return static_cast<std::int16_t>(raw[2 * index] | (raw[2 * index + 1] << 8));
    };
    // Counts all the silent frames at the start of the output, both the device's own and those the
    // sound itself begins with. The latter are counted in the reference below and taken off again.
    std::size_t lead = 0;
    while (lead < played.size() && played[lead] == Frame{}) ++lead;
    std::size_t first = 0;
    // Looks at the first and the last channel of a frame, which covers both sides in stereo and is
    // the same sample twice in mono.
    const auto silent = [&](std::size_t f) {
      const std::size_t at = f * static_cast<std::size_t>(row.channels);
      return sample(at) == 0 && sample(at + static_cast<std::size_t>(row.channels) - 1) == 0;
    };
    while (first < frames && silent(first)) ++first;
    // The counts are unsigned, so without this check the subtraction could wrap to a huge offset.
    // With 1025 silent frames in the output and one in the reference, the sound starts at frame
    // 1024.
    ASSERT_GE(lead, first);
    lead -= first;
    ASSERT_GE(played.size(), lead + frames);
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t at = f * static_cast<std::size_t>(row.channels);
      const int left = sample(at);
      // A mono sample has to reach both sides.
      const int right = row.channels == 2 ? sample(at + 1) : left;
      ASSERT_LE(std::abs(played[lead + f].left - left), 1) << "frame " << f;
      ASSERT_LE(std::abs(played[lead + f].right - right), 1) << "frame " << f;
    }
  }
}

struct LayoutCase {
  testing::SoundLayout layout;
  std::uint32_t levels;
};

// GoogleTest finds this by its name and argument type and shows the layout's name in messages,
// instead of the bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.layout.name; }

// GoogleTest does not take spaces or punctuation in the name of a parameterized test, so they are
// dropped: "24-bit mono" becomes 24bitmono. Two rows must still differ after that, since the names
// have to be unique.
std::string layout_case_name(const ::testing::TestParamInfo<LayoutCase>& param) {
  std::string name;
  for (const char ch : param.param.layout.name) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) name += ch;
  }
  return name;
}

class LayoutPlayback : public MediaControlTest, public ::testing::WithParamInterface<LayoutCase> {};

// Every layout the output plays reaches the device 16-bit stereo at the
// record's rate, each side within 1 of the record's own sample (mixed
// down from more than two channels) times its level, then silence.
TEST_P(LayoutPlayback, PlaysWithinOneOfTheSamplesAtTheLevels) {
  const LayoutCase& c = GetParam();
  const testing::LayoutSound sound = testing::layout_sound(c.layout);
  const std::string path = disk_.file("layout.wav");
  testing::write_bytes(path, sound.file);
  volume_.set(c.levels);
  ASSERT_EQ(media_.send(open_command(path)), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::finished});

  const std::vector<Frame> played = testing::played_frames(disk_.output());
  // The sides are the record's own samples, already mixed down to left and right but not yet
  // scaled by the levels.
  ASSERT_GE(played.size(), sound.sides.size());
  const double left = left_level(c.levels) / 65535.0;
  const double right = right_level(c.levels) / 65535.0;
  for (std::size_t i = 0; i < sound.sides.size(); ++i) {
    ASSERT_NEAR(played[i].left, sound.sides[i][0] * left, 1.0) << "frame " << i;
    ASSERT_NEAR(played[i].right, sound.sides[i][1] * right, 1.0) << "frame " << i;
  }
  // Whatever the device wrote behind the sound has to be silence, so a stale or repeated buffer
  // would show here.
  for (std::size_t i = sound.sides.size(); i < played.size(); ++i)
    ASSERT_EQ(played[i], Frame{}) << "frame " << i;
}

// The speakers' shares, before they are evened out: k = 1/sqrt(2).
constexpr double kK = 0.70710678118654752440;
const std::array<double, 2> kLeft{1, 0};
const std::array<double, 2> kRight{0, 1};
// The centre goes to both sides at k, which splits its power evenly: k * k + k * k = 1.
const std::array<double, 2> kCentre{kK, kK};
// The low-frequency channel is left out of the mix entirely.
const std::array<double, 2> kLowFrequency{0, 0};
// Speakers behind or beside the listener are heard on their own side alone, at k. The rows below
// use this pair for side speakers too.
const std::array<double, 2> kBackLeft{kK, 0};
const std::array<double, 2> kBackRight{0, kK};

// Builds one row of the table. The gains hold a left and right share for each channel, in the
// order of the channels in the file, and are left out for mono and stereo, which need no mixing
// down.
LayoutCase layout_row(const char* name, std::uint16_t tag, bool extensible, int channels, int bits,
                      std::uint32_t mask, int rate, std::uint32_t levels,
                      std::vector<std::array<double, 2>> gains = {}) {
  testing::SoundLayout layout;
  layout.name = name;
  layout.tag = tag;
  layout.extensible = extensible;
  layout.channels = channels;
  layout.bits = bits;
  layout.mask = mask;
  layout.rate = rate;
  layout.gains = std::move(gains);
  return {layout, levels};
}

// The mask counts for extensible rows, and the others pass 0. In 0x3F the last two of the six
// speakers are the back pair and in 0x60F the side pair, with the same shares expected. Rows with
// more than two channels and no mask check the layout assumed from the count alone. Unequal levels
// in some rows show a swap of the sides.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutPlayback,
    ::testing::Values(
        layout_row("8-bit mono", 1, false, 1, 8, 0, 11025, pack_levels(65535, 65535)),
        layout_row("16-bit stereo extensible", 1, true, 2, 16, 0x3, 22050, pack_levels(49151, 16383)),
        layout_row("24-bit mono", 1, false, 1, 24, 0, 48000, pack_levels(65535, 65535)),
        layout_row("24-bit stereo extensible", 1, true, 2, 24, 0x3, 48000, pack_levels(49151, 49151)),
        layout_row("32-bit integer stereo", 1, false, 2, 32, 0, 44100, pack_levels(65535, 30000)),
        layout_row("32-bit float mono", 3, false, 1, 32, 0, 48000, pack_levels(65535, 65535)),
        layout_row("32-bit float stereo extensible", 3, true, 2, 32, 0x3, 44100, pack_levels(40000, 65535)),
        layout_row("64-bit float stereo", 3, false, 2, 64, 0, 96000, pack_levels(49151, 49151)),
        layout_row("three channels, 16-bit", 1, false, 3, 16, 0, 8000, pack_levels(65535, 65535),
                   {kLeft, kRight, kCentre}),
        layout_row("four channels, 16-bit", 1, false, 4, 16, 0, 8000, pack_levels(49151, 65535),
                   {kLeft, kRight, kBackLeft, kBackRight}),
        layout_row("5.1 float extensible", 3, true, 6, 32, 0x3F, 48000, pack_levels(65535, 65535),
                   {kLeft, kRight, kCentre, kLowFrequency, kBackLeft, kBackRight}),
        layout_row("5.1 24-bit, side speakers", 1, true, 6, 24, 0x60F, 44100, pack_levels(65535, 20000),
                   {kLeft, kRight, kCentre, kLowFrequency, kBackLeft, kBackRight}),
        layout_row("7.1 32-bit integer, no speakers named", 1, false, 8, 32, 0, 48000,
                   pack_levels(65535, 65535),
                   {kLeft, kRight, kCentre, kLowFrequency, kBackLeft, kBackRight, kBackLeft, kBackRight})),
    layout_case_name);

// A sound the device cannot play in real time is refused at open, so that
// nothing is left playing whose close would wait for its buffers to drain
// (at 1 Hz, half an hour). Every rate that opens plays to its end and
// closes, with device buffers no longer than 1024 frames at 44100 Hz.
TEST_F(MediaControlTest, OnlyRatesPlayableInRealTimeOpen) {
  struct Case {
    int rate;
    bool plays;
  };
  // The cases stand on both sides of each limit: 1000 and 384000 Hz are the first and last rates
  // that open, 999 and 384001 the nearest that do not.
  const Case cases[] = {{1, false},    {999, false},   {1000, true},    {1001, true},
                        {44100, true}, {384000, true}, {384001, false}, {2000000000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Tone tone{1, 16, c.rate, 3000};
    const std::string path = write_tone(tone);
    if (!c.plays) {
      EXPECT_EQ(media_.send(open_command(path)), kUnsupportedFormat);
      EXPECT_FALSE(media_.is_open("sounds"));
      // The refused open left no alias, so there is nothing to play or to close.
      EXPECT_EQ(media_.send(kPlay), kUnknownAlias);
      EXPECT_EQ(media_.send(kClose), kUnknownAlias);
      continue;
    }
    const std::uint16_t frames = device_buffer_frames(c.rate);
    EXPECT_EQ(frames & (frames - 1), 0) << frames;  // a power of two
    // The buffer may last no longer than 1024 frames at 44100 Hz, about 23 ms. Multiplying across
    // avoids a division that would round. At 1000 Hz 16 frames pass, as 16 * 44100 = 705600 is not
    // above 1024000.
    EXPECT_LE(std::int64_t{frames} * 44100, std::int64_t{1024} * c.rate);
    // Twice the size would last too long, so the buffer is the largest power of two that fits: at
    // 1000 Hz, 32 * 44100 = 1411200 is above 1024000.
    EXPECT_GT(std::int64_t{frames} * 2 * 44100, std::int64_t{1024} * c.rate);

    Ends ends;
    ASSERT_EQ(media_.send(open_command(path)), 0u);
    ASSERT_EQ(media_.send(kPlay, ends.callback()), 0u);
    ASSERT_TRUE(ends.wait_for(1));
    EXPECT_EQ(media_.send(kClose), 0u);
    EXPECT_EQ(ends.seen(), std::vector{PlaybackEnd::finished});
    const std::vector<Frame> played = testing::played_frames(disk_.output());
    const std::vector<Frame> source = testing::tone_frames(tone, samples_);
    ASSERT_GE(played.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      ASSERT_EQ(played[i], testing::at_levels(source[i], volume_.levels())) << "frame " << i;
    }
  }
}

struct LevelCase {
  const char* name;
  Tone tone;
  std::uint32_t levels;
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

// The names are handed to GoogleTest unchanged, so a new case needs a unique name of letters,
// digits and underscores.
std::string case_name(const ::testing::TestParamInfo<LevelCase>& param) { return param.param.name; }

class PlaybackLevels : public MediaControlTest, public ::testing::WithParamInterface<LevelCase> {};

// What reaches the device is the recording at the two levels, frame by
// frame, then silence; the end is reported once.
TEST_P(PlaybackLevels, PlaysTheSamplesAtTheLevels) {
  const LevelCase& c = GetParam();
  volume_.set(c.levels);
  ASSERT_EQ(media_.send(open_command(write_tone(c.tone))), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::finished});

  const std::vector<Frame> played = testing::played_frames(disk_.output());
  const std::vector<Frame> source = testing::tone_frames(c.tone, samples_);
  ASSERT_GE(played.size(), source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Compared exactly, without the tolerance of one that the layouts get: the 8-bit and 16-bit
    // samples here go through the integer scaling alone.
    ASSERT_EQ(played[i], testing::at_levels(source[i], c.levels)) << "frame " << i;
  }
  for (std::size_t i = source.size(); i < played.size(); ++i) ASSERT_EQ(played[i], Frame{}) << "frame " << i;
}

// A tone is given as channels, bits, rate and frames. The mono rows with unequal levels check that
// one sample is scaled separately for each side, and the last row that a level of 0 silences one
// side while the other plays on.
INSTANTIATE_TEST_SUITE_P(
    Formats, PlaybackLevels,
    ::testing::Values(LevelCase{"mono16_start", {1, 16, 11025, 3000}, pack_levels(49151, 49151)},
                      LevelCase{"mono16_unlocked", {1, 16, 22050, 3000}, pack_levels(65535, 16383)},
                      LevelCase{"mono8_unlocked", {1, 8, 11025, 2500}, pack_levels(16383, 65535)},
                      LevelCase{"stereo16_locked", {2, 16, 44100, 3000}, pack_levels(32767, 32767)},
                      LevelCase{"stereo16_unlocked", {2, 16, 44100, 3000}, pack_levels(65535, 9830)},
                      LevelCase{"stereo8_right_silent", {2, 8, 11025, 3000}, pack_levels(45874, 0)}),
    case_name);

// A long sound on a slow disk device, so that the test can act mid-way.
class SlowPlayback : public ::testing::Test {
 protected:
  // 61440 frames, about 5.6 s at 11025 Hz: long enough that a test can act well before the end.
  static constexpr Tone kLong{2, 16, 11025, std::size_t{1024} * 60};

  // Waits until the device has written some of the sound itself.
  void wait_until_playing() {
    // Polls the device's file, and gives up after 2000 waits of 2 ms, at least 4 s.
    for (int i = 0; i < 2000; ++i) {
      if (testing::played_frames(disk_.output()).size() >= 1024) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A fatal failure leaves this helper alone, and the test that called it runs on.
    FAIL() << "playback did not start";
  }

  DiskAudio disk_{10};
  OutputVolume volume_;
  MediaControl media_{volume_};
  Ends ends_;
  std::vector<std::uint8_t> samples_ = testing::tone_samples(kLong);
};

// A level set while the sound plays holds from then on: every frame is at
// the old levels up to one point and at the new ones after it.
TEST_F(SlowPlayback, LevelsChangedDuringPlaybackApplyFromThenOn) {
  const std::string path = disk_.file("long.wav");
  testing::write_bytes(path, testing::wave_file(kLong, samples_));
  // The levels a new volume starts with. The test does not set them, so the two have to stay the
  // same.
  const std::uint32_t before = pack_levels(49151, 49151);
  const std::uint32_t after = pack_levels(16383, 65535);
  ASSERT_EQ(media_.send(open_command(path)), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  wait_until_playing();
  volume_.set(after);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);

  const std::vector<Frame> played = testing::played_frames(disk_.output());
  const std::vector<Frame> source = testing::tone_frames(kLong, samples_);
  ASSERT_GE(played.size(), source.size());
  std::size_t switch_at = 0;
  // Walks over the frames still at the old levels. A quiet frame that comes out the same at both
  // levels may move the point a little further, which does no harm, as it fits the new levels as
  // well.
  while (switch_at < source.size() && played[switch_at] == testing::at_levels(source[switch_at], before)) {
    ++switch_at;
  }
  // At least 1024 frames had been written at the old levels before the new ones were set.
  EXPECT_GE(switch_at, 1024u);
  // If no frame differed, the change came too late or had no effect, and the loop below would
  // check nothing.
  EXPECT_LT(switch_at, source.size());
  for (std::size_t i = switch_at; i < source.size(); ++i) {
    ASSERT_EQ(played[i], testing::at_levels(source[i], after)) << "frame " << i;
  }
}

// Closing stops at once, reports the stop once, and frees the alias and
// the file.
TEST_F(SlowPlayback, CloseStopsAtOnce) {
  const std::string path = disk_.file("long.wav");
  testing::write_bytes(path, testing::wave_file(kLong, samples_));
  ASSERT_EQ(media_.send(open_command(path)), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  wait_until_playing();
  EXPECT_EQ(media_.send(kClose), 0u);
  // Read without waiting: the stop has to be reported by the time the close returns.
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::stopped});
  const std::size_t played = testing::played_frames(disk_.output()).size();
  EXPECT_LT(played, kLong.frames);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The output must not grow after the close, so nothing may still be feeding the device.
  EXPECT_EQ(testing::played_frames(disk_.output()).size(), played);
  EXPECT_EQ(ends_.seen().size(), 1u);
  EXPECT_TRUE(std::filesystem::remove(path));
  EXPECT_FALSE(media_.is_open("sounds"));
}

// Playing again while playing reports the first playback as stopped.
TEST_F(SlowPlayback, PlayAgainReplacesTheRunningPlayback) {
  const std::string path = disk_.file("long.wav");
  testing::write_bytes(path, testing::wave_file(kLong, samples_));
  ASSERT_EQ(media_.send(open_command(path)), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  // The second play reports the first one's stop before it returns, so no wait is needed here.
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::stopped});
  EXPECT_EQ(media_.send(kClose), 0u);
  // The close adds the stop of the second playback. The extra parentheses keep the comma inside
  // the braces from splitting the macro's argument.
  EXPECT_EQ(ends_.seen(), (std::vector{PlaybackEnd::stopped, PlaybackEnd::stopped}));
}

TEST_F(MediaControlTest, PlayWithoutNotifyReportsNothing) {
  ASSERT_EQ(media_.send(open_command(write_tone({}))), 0u);
  // The callback is handed over, but the command lacks the word notify, so neither an end while
  // the test sleeps nor the close may call it.
  ASSERT_EQ(media_.send("play sounds", ends_.callback()), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(media_.send(kClose), 0u);
  EXPECT_TRUE(ends_.seen().empty());
}

TEST_F(MediaControlTest, PlayFromAPositionSkipsTheStart) {
  const Tone tone{1, 16, 11025, 3000};
  ASSERT_EQ(media_.send(open_command(write_tone(tone))), 0u);
  // Positions are in milliseconds: 100 * 11025 / 1000 = 1102.5, cut to whole frames.
  ASSERT_EQ(media_.send("play sounds from 100 notify", ends_.callback()), 0u);  // 1102 frames in
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);
  const std::vector<Frame> played = testing::played_frames(disk_.output());
  const std::vector<Frame> source = testing::tone_frames(tone, samples_);
  // 3000 - 1102 = 1898 frames are left to play.
  ASSERT_GE(played.size(), source.size() - 1102);
  EXPECT_EQ(played[0], testing::at_levels(source[1102], volume_.levels()));
}

// With a driver that cannot start, play fails with an error number and no
// notification; the file stays open until closed, and a later play on a
// working device succeeds.
TEST_F(MediaControlTest, PlayFailsWithoutAWorkingDevice) {
  ASSERT_EQ(media_.send(open_command(write_tone({}))), 0u);
  // The driver is changed after the open has succeeded, so the failure shows that the device is
  // opened by play and not by open.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  EXPECT_EQ(media_.send(kPlay, ends_.callback()), kHardware);
  EXPECT_TRUE(media_.is_open("sounds"));
  setenv("SDL_AUDIODRIVER", "disk", 1);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);
  // One end in all: the failed play was given the callback too and must not have called it.
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::finished});
}

// The dummy driver stands for a machine without sound hardware.
TEST_F(MediaControlTest, DummyDevicePlaysToTheEnd) {
  // This driver keeps no output to compare, so the test checks that the sound runs to its end and
  // reports it.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(media_.send(open_command(write_tone({}))), 0u);
  ASSERT_EQ(media_.send(kPlay, ends_.callback()), 0u);
  ASSERT_TRUE(ends_.wait_for(1));
  EXPECT_EQ(media_.send(kClose), 0u);
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::finished});
}

TEST_F(MediaControlTest, DestroyingTheControlClosesWhatIsOpen) {
  // 200000 frames last about 18 s at 11025 Hz, so the sound is still playing when the control goes
  // out of scope.
  const std::string path = write_tone({1, 16, 11025, 200000});
  {
    MediaControl media(volume_);
    ASSERT_EQ(media.send(open_command(path)), 0u);
    ASSERT_EQ(media.send(kPlay, ends_.callback()), 0u);
  }
  // The destructor has to report the stop before it returns, just as a close does.
  EXPECT_EQ(ends_.seen(), std::vector{PlaybackEnd::stopped});
}

}  // namespace
}  // namespace sbx::audio
