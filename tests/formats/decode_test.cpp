// Sound files of every kind decoded into .WAV recordings: the samples of
// lossless sources against the reference tools' own decoding, lossy ones
// for their rate, channels and length, and the files that cannot be read.
#include "formats/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "material.h"
#include "store/headers.h"

namespace sbx::testing {
namespace {

using formats::DecodeOptions;
using formats::SoundKind;

// One row of the lossless table. The channels, bits and rate describe in.wav and are also what the
// decoded .WAV must show. A floating row expects subformat 3 in place of 1.
struct LosslessCase {
  const char* name;
  int channels;
  int bits;
  int rate;
  SoundKind kind;
  // Makes source from the .WAV in, and ref, the reference tool's decoding of
  // source. The names are replaced: {in}, {src}, {ref}.
  const char* encode;
  const char* reference;
  bool floating = false;
};

// Fills in a command template. The sound file is called plain "source", without an extension, so
// its kind cannot be learned from the name; for the same reason the sox commands state the type
// with -t.
std::string filled(std::string command, const TempDir& dir) {
  for (const auto& [word, name] :
       {std::pair{"{in}", "in.wav"}, std::pair{"{src}", "source"}, std::pair{"{ref}", "ref.wav"}}) {
    // After a replacement the search starts again at the front, so a word that stands twice in a
    // command is replaced both times. This ends because the path put in does not hold the word
    // itself.
    for (std::size_t at = command.find(word); at != std::string::npos; at = command.find(word)) {
      command.replace(at, std::string(word).size(), quoted_path(dir.file(name)));
    }
  }
  return command;
}

class LosslessDecodeTest : public ::testing::TestWithParam<LosslessCase> {};

// Two decodings of one source are compared: ours, read back from the open temporary file, and the
// reference tool's ref.wav. The original in.wav serves only to make the source.
TEST_P(LosslessDecodeTest, SamplesEqualTheReferenceDecodersAtTheSourcesOwnDepth) {
  const LosslessCase& c = GetParam();
  TempDir dir;
  make_noise_wave(dir.file("in.wav"), c.channels, c.bits, c.rate, 0.4);
  // The order matters: the first command makes the source that the second one reads.
  must_run(filled(c.encode, dir));
  must_run(filled(c.reference, dir));

  std::vector<std::string> lines;
  DecodeOptions options;
  // Each line is copied into a string of its own, since a string_view does not keep its text alive
  // after the call.
  options.progress = [&](std::string_view line) { lines.emplace_back(line); };
  formats::TemporaryWave decoded = formats::decode_to_temporary_wave(dir.file("source"), dir.path(), options);
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  EXPECT_EQ(decoded.result.kind, c.kind);
  ASSERT_TRUE(decoded.file.is_open());
  // The caller can read the recording from its start without seeking first.
  EXPECT_EQ(decoded.file.position(), 0);
  // The temporary recording is still open here, yet the folder lists only the three files the test
  // made, so the recording must have no name there.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.wav", "source", "ref.wav"}));

  Bytes wave(static_cast<std::size_t>(decoded.file.length()));
  ASSERT_EQ(decoded.file.read_fully_at(0, wave.data(), wave.size()), static_cast<std::int64_t>(wave.size()));
  EXPECT_EQ(decoded.result.wave_size, static_cast<std::int64_t>(wave.size()));
  const WaveParts ours = wave_parts(wave);
  const WaveParts reference = wave_parts(read_bytes(dir.file("ref.wav")));
  EXPECT_EQ(ours.channels, c.channels);
  EXPECT_EQ(ours.rate, static_cast<std::uint32_t>(c.rate));
  EXPECT_EQ(ours.bits, c.bits);
  // Format tag 1 is enough for integer samples of up to 16 bits in one or two channels. Anything
  // beyond that needs the extensible tag 0xFFFE, with the real format in the subformat:
  // flac_stereo_24_96k has 24 bits, so it expects 0xFFFE and subformat 1.
  const bool extensible = c.floating || c.bits > 16 || c.channels > 2;
  EXPECT_EQ(ours.format_tag, extensible ? 0xFFFE : 1);
  if (extensible) {
    EXPECT_EQ(ours.subformat, c.floating ? 3 : 1);
    EXPECT_EQ(ours.channel_mask, formats::default_channel_mask(static_cast<unsigned>(c.channels)));
  }
  // The RIFF size and the fixed fields the program reads agree with the file.
  EXPECT_EQ(le::get32(&wave[4]) + 8U, wave.size());
  // These offsets hold only if the format chunk comes straight after the 12 bytes of the RIFF
  // header: 8 bytes of chunk header and 2 of format tag put the channels at 22 and the rate at 24.
  // Another chunk in front would move them.
  EXPECT_EQ(le::get16(&wave[22]), c.channels);
  EXPECT_EQ(le::get32(&wave[24]), static_cast<std::uint32_t>(c.rate));
  // Without this check, two empty decodings would count as equal.
  ASSERT_FALSE(reference.data.empty());
  // The comparison is made inside EXPECT_TRUE so that a failure prints the two sizes and not the
  // whole contents of both vectors.
  EXPECT_TRUE(ours.data == reference.data) << ours.data.size() << " bytes against " << reference.data.size();
  // back() must not be called on an empty vector, so this check has to stop the test first.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "100% complete");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LosslessDecodeTest,
    ::testing::Values(LosslessCase{"flac_mono_16_8k", 1, 16, 8000, SoundKind::flac,
                                   "flac -s -f {in} -o {src}", "flac -s -d -f {src} -o {ref}"},
                      LosslessCase{"flac_stereo_24_96k", 2, 24, 96000, SoundKind::flac,
                                   "flac -s -f {in} -o {src}", "flac -s -d -f {src} -o {ref}"},
                      LosslessCase{"flac_mono_8_11k", 1, 8, 11025, SoundKind::flac,
                                   "flac -s -f {in} -o {src}", "flac -s -d -f {src} -o {ref}"},
                      LosslessCase{"flac_six_24_48k", 6, 24, 48000, SoundKind::flac,
                                   "flac -s -f {in} -o {src}", "flac -s -d -f {src} -o {ref}"},
                      LosslessCase{"aiff_stereo_16_22k", 2, 16, 22050, SoundKind::aiff,
                                   "sox {in} -t aiff {src}", "sox -t aiff {src} {ref}"},
                      LosslessCase{"aiff_mono_24_44k", 1, 24, 44100, SoundKind::aiff,
                                   "sox {in} -t aiff {src}", "sox -t aiff {src} {ref}"},
                      LosslessCase{"aifc_stereo_16_48k", 2, 16, 48000, SoundKind::aifc,
                                   "sox {in} -t aifc {src}", "sox -t aifc {src} {ref}"},
                      LosslessCase{"w64_stereo_24_44k", 2, 24, 44100, SoundKind::w64, "sox {in} -t w64 {src}",
                                   "sox -t w64 {src} {ref}"},
                      LosslessCase{"aifc_mono_8_8k", 1, 8, 8000, SoundKind::aifc, "sox {in} -t aifc {src}",
                                   "sox -t aifc {src} {ref}"},
                      LosslessCase{"aifc_float_stereo_44k", 2, 32, 44100, SoundKind::aifc,
                                   "sox {in} -t aifc -e floating-point -b 32 {src}",
                                   "sox -t aifc {src} -e floating-point -b 32 {ref}", true}),
    [](const ::testing::TestParamInfo<LosslessCase>& param) { return std::string(param.param.name); });

// RF64, which the tools here do not write: the .WAV's own fmt and data
// behind the ds64 chunk that holds the 64-bit sizes.
TEST(Rf64DecodeTest, SamplesComeOutAsTheyWentIn) {
  TempDir dir;
  make_noise_wave(dir.file("in.wav"), 2, 16, 44100, 0.3);
  const WaveParts in = wave_parts(read_bytes(dir.file("in.wav")));
  Bytes ds64;
  // Appends a 64-bit number with its lowest byte first, as RIFF files store numbers.
  const auto put64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) ds64.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const Bytes fmt = fmt_chunk(1, 2, 44100, 16);
  // A 32-bit size of 0xFFFFFFFF tells the reader to take the real size from ds64.
  const Bytes data_header = {'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", the ds64 chunk with 8
  // bytes of header and 28 of contents, the format chunk, the 8 bytes of the data header and the
  // samples. The 28 bytes are three 64-bit numbers and one 32-bit number.
  put64(4 + (8 + 28) + fmt.size() + 8 + in.data.size());
  put64(in.data.size());
  // The third number counts frames, and a frame of two 16-bit channels takes 4 bytes: 52920 bytes
  // of data would be 13230 frames.
  put64(in.data.size() / 4);
  // A table length of zero: no other chunk has a 64-bit size here.
  ds64.insert(ds64.end(), 4, 0);
  Bytes file = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
  const Bytes ds = chunk("ds64", ds64);
  file.insert(file.end(), ds.begin(), ds.end());
  file.insert(file.end(), fmt.begin(), fmt.end());
  file.insert(file.end(), data_header.begin(), data_header.end());
  file.insert(file.end(), in.data.begin(), in.data.end());
  write_bytes(dir.file("in.rf64"), file);

  formats::TemporaryWave decoded = formats::decode_to_temporary_wave(dir.file("in.rf64"), dir.path(), {});
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  EXPECT_EQ(decoded.result.kind, SoundKind::rf64);
  Bytes wave(static_cast<std::size_t>(decoded.file.length()));
  decoded.file.read_fully_at(0, wave.data(), wave.size());
  // Stereo at 16 bits fits the plain 44-byte header, so the ds64 chunk leaves no trace in the
  // result.
  EXPECT_EQ(wave.size(), 44 + in.data.size());
  EXPECT_TRUE(wave_parts(wave).data == in.data);
}

struct LossyCase {
  const char* name;
  int channels;
  int rate;          // of the .WAV the encoder is given
  int decoded_rate;  // of what comes out: Opus decodes at one of its own rates
  SoundKind kind;
  const char* encode;
};

class LossyDecodeTest : public ::testing::TestWithParam<LossyCase> {};

// Lossy samples cannot be compared byte by byte, so the test checks the header exactly and the
// sound only roughly: its length, and that enough of it is loud.
TEST_P(LossyDecodeTest, DecodesTo16BitsAtTheDecodedRateAndAboutTheLength) {
  const LossyCase& c = GetParam();
  TempDir dir;
  constexpr double kSeconds = 1.5;
  make_noise_wave(dir.file("in.wav"), c.channels, 16, c.rate, kSeconds);
  must_run(filled(c.encode, dir));
  formats::TemporaryWave decoded = formats::decode_to_temporary_wave(dir.file("source"), dir.path(), {});
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  EXPECT_EQ(decoded.result.kind, c.kind);
  Bytes wave(static_cast<std::size_t>(decoded.file.length()));
  decoded.file.read_fully_at(0, wave.data(), wave.size());
  const WaveParts ours = wave_parts(wave);
  // At 16 bits, only a channel count above two calls for the extensible tag.
  EXPECT_EQ(ours.format_tag, c.channels > 2 ? 0xFFFE : 1);
  EXPECT_EQ(ours.channels, c.channels);
  EXPECT_EQ(ours.bits, 16);
  EXPECT_EQ(ours.rate, static_cast<std::uint32_t>(c.decoded_rate));
  EXPECT_EQ(le::get32(&wave[4]) + 8U, wave.size());
  // Encoders add a little delay and padding, at low rates up to a fifth of a second.
  const double seconds = static_cast<double>(ours.data.size()) / (2.0 * c.channels * c.decoded_rate);
  // The length is worked out at the decoded rate: 288000 bytes of stereo at 48000 Hz are 288000 /
  // (2 * 2 * 48000) = 1.5 seconds. Both a cut and a padded result fail once they are more than 0.2
  // seconds off.
  EXPECT_NEAR(seconds, kSeconds, 0.2);
  // Noise at half scale decodes to loud samples, not silence.
  std::int64_t loud = 0;
  for (std::size_t i = 0; i + 1 < ours.data.size(); i += 2) {
    // The two bytes are joined low byte first, and the cast to 16 bits restores the sign; without
    // it, negative samples would appear as large positive numbers.
    loud += std::abs(static_cast<std::int16_t>(ours.data[i] | ours.data[i + 1] << 8)) > 1000 ? 1 : 0;
  }
  // Two bytes make a sample, so an eighth of the bytes is a quarter of the samples: of 144000
  // samples in 288000 bytes, more than 36000 must be loud.
  EXPECT_GT(loud, static_cast<std::int64_t>(ours.data.size() / 8));
}

// Only opus_stereo_44k changes its rate: 44100 is not a rate Opus decodes at, so 48000 comes out,
// while 8000 is one and stays.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LossyDecodeTest,
    ::testing::Values(
        LossyCase{"vorbis_mono_22k", 1, 22050, 22050, SoundKind::ogg_vorbis, "oggenc -Q {in} -o {src}"},
        LossyCase{"vorbis_stereo_44k", 2, 44100, 44100, SoundKind::ogg_vorbis, "oggenc -Q {in} -o {src}"},
        LossyCase{"opus_stereo_44k", 2, 44100, 48000, SoundKind::ogg_opus, "opusenc --quiet {in} {src}"},
        LossyCase{"opus_mono_8k", 1, 8000, 8000, SoundKind::ogg_opus, "opusenc --quiet {in} {src}"},
        LossyCase{"mp3_stereo_44k", 2, 44100, 44100, SoundKind::mpeg, "lame --quiet {in} {src}"},
        LossyCase{"mp3_mono_8k", 1, 8000, 8000, SoundKind::mpeg, "lame --quiet {in} {src}"}),
    [](const ::testing::TestParamInfo<LossyCase>& param) { return std::string(param.param.name); });

// Vorbis and Opus put the centre second; the .WAV has it third.
TEST(LossyChannelOrderTest, ThreeChannelsComeOutInTheWaveOrder) {
  // Two nearly silent channels and a loud third one make in.wav, so a channel that lands in the
  // wrong place shows up as energy where silence should be.
  TempDir dir;
  const std::string silent = quoted_path(dir.file("silent.wav"));
  const std::string centre = quoted_path(dir.file("centre.wav"));
  must_run("sox -n -r 44100 -b 16 " + silent + " synth 1 sine 440 gain -100");
  must_run("sox -n -r 44100 -b 16 " + centre + " synth 1 sine 440 gain -3");
  must_run("sox -M " + silent + " " + silent + " " + centre + " " + quoted_path(dir.file("in.wav")));
  must_run("oggenc -Q " + quoted_path(dir.file("in.wav")) + " -o " + quoted_path(dir.file("in.ogg")));
  must_run("opusenc --quiet " + quoted_path(dir.file("in.wav")) + " " + quoted_path(dir.file("in.opus")));
  for (const char* name : {"in.ogg", "in.opus"}) {
    formats::TemporaryWave decoded = formats::decode_to_temporary_wave(dir.file(name), dir.path(), {});
    ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
    Bytes wave(static_cast<std::size_t>(decoded.file.length()));
    decoded.file.read_fully_at(0, wave.data(), wave.size());
    const WaveParts parts = wave_parts(wave);
    // The lowest three bits of the mask are front left, front right and front centre.
    EXPECT_EQ(parts.channel_mask, 0x7U) << name;
    std::array<double, 3> energy{};
    // A frame is three samples of 2 bytes. The bound i + 6 leaves out an incomplete frame at the
    // end.
    for (std::size_t i = 0; i + 6 <= parts.data.size(); i += 6) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double v = static_cast<std::int16_t>(parts.data[i + 2 * c] | parts.data[i + 2 * c + 1] << 8);
        energy[c] += v * v;
      }
    }
    // Lossy coding leaves a little sound in the silent channels, hence a ratio instead of zero.
    // The added 1 makes a completely silent result fail too, since 0 is not greater than 1000.
    EXPECT_GT(energy[2], 1000 * (energy[0] + energy[1] + 1)) << name;
  }
}

class DecodeFailureTest : public ::testing::Test {
 protected:
  // Decodes path and expects the failure, with nothing left in the folder
  // and the source as it was.
  formats::DecodeResult expect_failure(const std::string& path, const DecodeOptions& options = {}) {
    // The contents and the folder's names are taken before decoding, so a test must have written
    // its files before it calls this.
    const Bytes before = read_bytes(path);
    const std::set<std::string> names = names_in(dir_.path());
    formats::TemporaryWave decoded = formats::decode_to_temporary_wave(path, dir_.path(), options);
    EXPECT_FALSE(decoded.result.ok());
    EXPECT_FALSE(decoded.file.is_open());
    EXPECT_EQ(names_in(dir_.path()), names);
    EXPECT_EQ(read_bytes(path), before);
    return decoded.result;
  }
  // Leaves in.wav in the folder beside the FLAC file. Both are there before expect_failure takes
  // its list of names, so they do not count as leftovers.
  void make_flac(const std::string& name, double seconds) {
    make_noise_wave(dir_.file("in.wav"), 2, 16, 44100, seconds);
    must_run("flac -s -f " + quoted_path(dir_.file("in.wav")) + " -o " + quoted_path(dir_.file(name)));
  }

  TempDir dir_;
};

TEST_F(DecodeFailureTest, WhatIsNoSoundFileIsNamedSo) {
  write_bytes(dir_.file("junk.flac"), test_samples(5000, 7));
  write_bytes(dir_.file("empty.flac"), {});
  write_bytes(dir_.file("ogg-of-nothing.ogg"), to_bytes("OggS and then no codec anyone knows"));
  // One MP3 frame header in front of anything else.
  Bytes lone_header = {0xFF, 0xFB, 0x90, 0x64};
  // A single frame header can turn up in any data by chance, so it must not be enough to make a
  // file an MP3.
  const Bytes rest = test_samples(3000, 8);
  lone_header.insert(lone_header.end(), rest.begin(), rest.end());
  write_bytes(dir_.file("lone-header.mp3"), lone_header);
  for (const char* name : {"junk.flac", "empty.flac", "ogg-of-nothing.ogg", "lone-header.mp3"}) {
    const formats::DecodeResult result = expect_failure(dir_.file(name));
    EXPECT_EQ(result.error, formats::text::kNotASoundFile) << name;
  }
}

TEST_F(DecodeFailureTest, AFileThatCannotBeOpenedSaysSo) {
  // expect_failure is not used here because it reads the source first, and there is none.
  const formats::TemporaryWave decoded =
      formats::decode_to_temporary_wave(dir_.file("missing.flac"), dir_.path(), {});
  EXPECT_EQ(decoded.result.error, formats::text::kCannotOpenSoundFile);
}

TEST_F(DecodeFailureTest, ATruncatedFlacGivesTheReason) {
  make_flac("whole.flac", 1.0);
  Bytes cut = read_bytes(dir_.file("whole.flac"));
  // Multiplying first matters, as 6 / 10 alone would be 0 in integers. The cut falls among the
  // audio frames, while the header at the front still promises the full number of samples.
  cut.resize(cut.size() * 6 / 10);
  write_bytes(dir_.file("cut.flac"), cut);
  const formats::DecodeResult result = expect_failure(dir_.file("cut.flac"));
  EXPECT_EQ(result.cause, Cause::damaged);
  EXPECT_EQ(result.error, "The FLAC file ends before its last sample.");
}

TEST_F(DecodeFailureTest, ADamagedFlacGivesTheReason) {
  make_flac("whole.flac", 1.0);
  Bytes damaged = read_bytes(dir_.file("whole.flac"));
  // XOR with a value other than zero is certain to change the byte. The middle of the file lies
  // among the audio frames, which carry checksums.
  damaged[damaged.size() / 2] ^= 0x55;
  write_bytes(dir_.file("damaged.flac"), damaged);
  const formats::DecodeResult result = expect_failure(dir_.file("damaged.flac"));
  EXPECT_EQ(result.cause, Cause::damaged);
  // rfind from position 0 finds the text only at the very start, so this tests the prefix and
  // leaves the detail after it open.
  EXPECT_EQ(result.error.rfind("The FLAC file is damaged: ", 0), 0U) << result.error;
}

TEST_F(DecodeFailureTest, ARiffFileIsLeftToTheImport) {
  make_noise_wave(dir_.file("in.wav"), 1, 16, 8000, 0.1);
  // For a RIFF file the result is ok but no file is open. A caller must therefore look at the
  // kind, or at the file, before reading a recording from it.
  const formats::TemporaryWave decoded =
      formats::decode_to_temporary_wave(dir_.file("in.wav"), dir_.path(), {});
  EXPECT_TRUE(decoded.result.ok());
  EXPECT_EQ(decoded.result.kind, SoundKind::wave);
  EXPECT_FALSE(decoded.file.is_open());
}

TEST_F(DecodeFailureTest, TheSizeLimitIsCheckedBeforeAnythingIsWritten) {
  make_flac("in.flac", 1.0);  // 176400 bytes of samples
  DecodeOptions options;
  int lines = 0;
  options.progress = [&](std::string_view) { ++lines; };
  // The limit counts the header as well as the samples: the recording takes 44 + 44100 * 2 * 2 =
  // 176444 bytes, and 176443 is one too few.
  options.size_limit = 44 + 176400 - 1;
  const formats::DecodeResult result = expect_failure(dir_.file("in.flac"), options);
  EXPECT_EQ(result.error, formats::text::kTooLarge);
  EXPECT_EQ(result.cause, Cause::too_large);
  // No progress line means the refusal came before decoding got under way. This is checked before
  // the second decoding, which adds lines of its own.
  EXPECT_EQ(lines, 0);
  // A recording of exactly the limit is accepted.
  options.size_limit = 44 + 176400;
  EXPECT_TRUE(formats::decode_to_temporary_wave(dir_.file("in.flac"), dir_.path(), options).result.ok());
}

TEST_F(DecodeFailureTest, ALengthNotKnownAheadIsHeldToTheLimitWhileDecoding) {
  // A FLAC written to a pipe cannot go back to give its length.
  make_noise_wave(dir_.file("in.wav"), 1, 16, 8000, 2.0);
  // Raw samples have no header, so the options for flac must repeat the channels, depth and rate
  // of in.wav.
  must_run("sox " + quoted_path(dir_.file("in.wav")) +
           " -t raw - | flac -s --force-raw-format --endian=little "
           "--sign=signed --channels=1 --bps=16 --sample-rate=8000 -c - > " +
           quoted_path(dir_.file("pipe.flac")));
  DecodeOptions options;
  // Both decodings below add to this list, so the single line expected at the end also shows that
  // the failed one reported nothing.
  std::vector<std::string> lines;
  options.progress = [&](std::string_view line) { lines.emplace_back(line); };
  // The samples take 2 * 8000 * 2 = 32000 bytes, so the limit is passed only partway through.
  options.size_limit = 20000;
  const formats::DecodeResult result = expect_failure(dir_.file("pipe.flac"), options);
  EXPECT_EQ(result.cause, Cause::too_large) << result.error;
  options.size_limit = 0x7FFFFFFF;
  const formats::TemporaryWave whole =
      formats::decode_to_temporary_wave(dir_.file("pipe.flac"), dir_.path(), options);
  ASSERT_TRUE(whole.result.ok()) << whole.result.error;
  EXPECT_EQ(whole.result.frames, 16000);
  // With no length to count against, the only line is the last.
  EXPECT_EQ(lines, std::vector<std::string>{"100% complete"});
}

TEST_F(DecodeFailureTest, AStopRequestEndsTheDecoding) {
  make_flac("in.flac", 3.0);
  std::atomic<bool> stop{false};
  DecodeOptions options;
  options.stop = &stop;
  // The request is made from the first progress line, so it arrives while decoding is under way.
  // The source must be long enough to report a line before it is finished.
  options.progress = [&](std::string_view) { stop = true; };
  const formats::DecodeResult result = expect_failure(dir_.file("in.flac"), options);
  EXPECT_EQ(result.error, formats::text::kStopped);
  EXPECT_EQ(result.cause, Cause::cancelled);
}

}  // namespace
}  // namespace sbx::testing
