// Records written as FLAC: back to the same .WAV bytes through the FLAC
// tools' own decoder, the same samples through ours, the tags as Vorbis
// comments, and the records FLAC cannot hold refused with nothing written.
#include "formats/flac_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <random>
#include <string>

#include "formats/decode.h"
#include "material.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

using formats::FlacResult;
using formats::FlacTags;
using formats::FlacWriter;

// The same seed gives the same bytes in each run, as the standard fixes the output of mt19937.
Bytes noise(int size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(static_cast<std::size_t>(size));
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// The record's bytes given as export gives them: its 44 bytes, then the
// stream in pieces of piece bytes.
FlacResult write_flac(const Bytes& wave, const std::string& path, const FlacTags& tags, std::size_t piece) {
  File out = File::create_new(path);
  EXPECT_TRUE(out.is_open());
  FlacWriter writer(out, tags);
  const std::span<const std::uint8_t> all(wave);
  // Keeps the first piece inside a wave shorter than 44 bytes.
  const std::size_t head = std::min<std::size_t>(44, all.size());
  FlacResult result = writer.put(all.first(head));
  // Feeding stops at the first put that fails, and finish is called only when each put went well.
  // A wave of 1545 bytes in pieces of 1000 arrives as 44, 1000 and 501.
  for (std::size_t at = head; at < all.size() && result.ok(); at += piece) {
    result = writer.put(all.subspan(at, std::min(piece, all.size() - at)));
  }
  return result.ok() ? writer.finish() : result;
}

// Runs the command with its output sent to output.txt in the folder and returns that text, line
// ends included. A later call overwrites the file.
std::string output_of(const std::string& command, const TempDir& dir) {
  must_run(command + " > " + quoted_path(dir.file("output.txt")));
  const Bytes bytes = read_bytes(dir.file("output.txt"));
  return {bytes.begin(), bytes.end()};
}

struct RoundTrip {
  const char* name;
  Bytes wave;
  std::size_t piece;
};

// The contents of a LIST chunk; callers add the chunk header. The second text has an odd length of
// 3 bytes, which RIFF evens out with a pad byte.
Bytes info_list() {
  return joined({to_bytes("INFO"), chunk("INAM", to_bytes("A name")), chunk("ICMT", to_bytes("odd"))});
}

// Noise of valid bits at the top of containers of bytes bytes.
Bytes noise_of_depth(int size, int bytes, int valid, std::uint32_t seed) {
  Bytes out = noise(size, seed);
  // The number of unused bits at the bottom of a container: 3 * 8 - 20 = 4 for 20 bits in 3 bytes.
  const int low = bytes * 8 - valid;
  for (std::size_t i = 0; i < out.size(); i += static_cast<std::size_t>(bytes)) {
    // The first byte of a container is its lowest, and only this byte is masked, so at most 8 bits
    // can be unused. With 4 unused bits, 0xAB becomes 0xA0.
    out[i] = static_cast<std::uint8_t>(out[i] & ~((1U << low) - 1));
  }
  return out;
}

// The layouts vary what stands around the samples, and the piece sizes vary where the stream is
// split. A piece of 1 puts a break at each possible place in the headers, the pad byte and the
// list; 997 is no multiple of the 18-byte frame, so pieces end inside frames and samples.
std::vector<RoundTrip> round_trips() {
  return {
      {"canonical_stereo_16",
       riff(joined({fmt_chunk(1, 2, 44100, 16), chunk("data", noise(44100 * 4 / 2, 1))})), 65536},
      {"mono_8_odd_with_a_list_behind",
       riff(joined({fmt_chunk(1, 1, 8000, 8), chunk("data", noise(1001, 2)), chunk("LIST", info_list())})),
       1},
      {"six_24_extensible_with_chunks_around_and_a_large_one_behind",
       riff(joined({chunk("JUNK", noise(27, 3)), fmt_chunk(1, 6, 48000, 24, true, 0x3F),
                    chunk("LIST", info_list()), chunk("data", noise(6 * 3 * 5000, 4)),
                    chunk("cue ", noise(13, 5)), chunk("big ", noise(10000, 6))})),
       997},
      {"mono_32", riff(joined({fmt_chunk(1, 1, 96000, 32, true, 0x4), chunk("data", noise(4 * 20000, 7))})),
       4096},
      {"stereo_20_in_24",
       riff(joined(
           {fmt_chunk(1, 2, 48000, 24, true, 0x3, 20), chunk("data", noise_of_depth(6 * 4000, 3, 20, 14))})),
       3000},
      {"stereo_16_with_a_small_chunk_behind",
       riff(joined(
           {fmt_chunk(1, 2, 22050, 16), chunk("data", noise(4 * 3000, 8)), chunk("id3 ", noise(100, 9))})),
       1000},
  };
}

class FlacRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(FlacRoundTripTest, TheFlacToolsGiveTheSameWaveBackAndOurDecoderTheSameSamples) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  write_bytes(dir.file("in.wav"), c.wave);
  // The title holds letters beyond ASCII as UTF-8, the encoding of Vorbis comments, so the tags
  // must come through without conversion.
  const FlacTags tags{"A TITLE \xC3\x89T\xC3\x89", "RAIN WIND"};
  const FlacResult result = write_flac(c.wave, dir.file("out.flac"), tags, c.piece);
  ASSERT_TRUE(result.ok()) << result.error;
  // An empty text means that nothing of the record was lost, which the byte for byte comparison
  // below then confirms.
  EXPECT_EQ(result.dropped, "");

  // With --keep-foreign-metadata, flac rebuilds the .WAV from the chunks stored in the APPLICATION
  // blocks. Without it, flac would write a header of its own and leave out the other chunks.
  must_run("flac -s -d -f --keep-foreign-metadata " + quoted_path(dir.file("out.flac")) + " -o " +
           quoted_path(dir.file("back.wav")));
  EXPECT_TRUE(read_bytes(dir.file("back.wav")) == c.wave);

  File flac = File::open_read(dir.file("out.flac"));
  File wave = File::create_unnamed(dir.path());
  const formats::DecodeResult decoded = formats::decode_to_wave(flac, formats::SoundKind::flac, wave, {});
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  Bytes ours(static_cast<std::size_t>(wave.length()));
  wave.read_fully_at(0, ours.data(), ours.size());
  // Only the samples are compared, since our decoder writes its own header.
  EXPECT_TRUE(wave_parts(ours).data == wave_parts(c.wave).data);
  EXPECT_EQ(decoded.tags.title, tags.title);
  EXPECT_EQ(decoded.tags.keywords, tags.keywords);

  const std::string exported =
      output_of("metaflac --export-tags-to=- " + quoted_path(dir.file("out.flac")), dir);
  // Cuts the export after the KEYWORDS line, so tags that follow do not matter, but TITLE and
  // KEYWORDS must come first and in this order. If KEYWORDS is missing, the search gives npos,
  // adding 1 makes it 0, and the empty text fails the comparison.
  EXPECT_EQ(exported.substr(0, exported.find('\n', exported.find("KEYWORDS=")) + 1),
            "TITLE=" + tags.title + "\nKEYWORDS=" + tags.keywords + "\n");

  // The tool packs the same .WAV with its chunks kept too, so the two sizes can fairly be
  // compared: ours may not be larger than what level 5 gives.
  must_run("flac -s -f -5 --keep-foreign-metadata " + quoted_path(dir.file("in.wav")) + " -o " +
           quoted_path(dir.file("tool.flac")));
  EXPECT_LE(read_bytes(dir.file("out.flac")).size(), read_bytes(dir.file("tool.flac")).size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlacRoundTripTest, ::testing::ValuesIn(round_trips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& param) {
                           return std::string(param.param.name);
                         });

// seen_in_44_bytes tells whether flac_refusal must give the reason from the first 44 bytes alone.
// Where it is false, an empty text is expected, which means only that those bytes do not settle
// the matter.
struct Refusal {
  const char* name;
  Bytes wave;
  const char* reason;
  bool seen_in_44_bytes;
};

// The plain format tag stands at byte 20, so "float" is recognised early. In "extensible_float"
// that tag is only 0xFFFE, and the subformat begins at 12 + 8 + 24 = 44, just behind the bytes
// given first.
std::vector<Refusal> refusals() {
  const Bytes data = chunk("data", noise(4000, 10));
  return {
      {"float", riff(joined({fmt_chunk(3, 2, 44100, 32), data})), "its samples are floating point", true},
      {"extensible_float", riff(joined({fmt_chunk(3, 2, 44100, 32, true, 3), data})),
       "its samples are floating point", false},
      {"nine_channels", riff(joined({fmt_chunk(1, 9, 44100, 16, true), chunk("data", noise(18 * 100, 11))})),
       "it has 9 channels, more than the 8 FLAC holds", false},
      {"adpcm", riff(joined({fmt_chunk(2, 1, 8000, 4), data})), "its samples are compressed (format 0x0002)",
       true},
      {"no_format_before_the_samples", riff(joined({data, fmt_chunk(1, 2, 44100, 16)})),
       "it has no format chunk before its samples", false},
      {"no_samples", riff(fmt_chunk(1, 2, 44100, 16)), "it has no data chunk of samples", false},
      {"not_riff_wave", joined({to_bytes("RIFFxxxxAVI "), data}), "it is no RIFF WAVE file", true},
  };
}

class FlacRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(FlacRefusalTest, IsRefusedWithTheReasonBeforeAnythingIsWritten) {
  const Refusal& c = GetParam();
  TempDir dir;
  const std::string expected =
      std::string("This record cannot be written as FLAC: ") + c.reason + ". Extract it as a .WAV file.";
  const FlacResult result = write_flac(c.wave, dir.file("out.flac"), {"T", "K"}, 512);
  // refused marks a record that FLAC cannot hold, as opposed to a failure to write.
  EXPECT_TRUE(result.refused);
  EXPECT_EQ(result.error, expected);
  // write_flac creates the file before the writer sees the record, so it exists but must still be
  // empty.
  EXPECT_EQ(read_bytes(dir.file("out.flac")).size(), 0U);
  EXPECT_EQ(formats::flac_refusal(std::span(c.wave).first(44)), c.seen_in_44_bytes ? expected : "");
}

INSTANTIATE_TEST_SUITE_P(Records, FlacRefusalTest, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& param) {
                           return std::string(param.param.name);
                         });

TEST(FlacWriterTest, ALayoutFlacCannotGiveBackKeepsTheSamplesAndSaysWhatIsDropped) {
  TempDir dir;
  const Bytes samples = noise(4 * 2000, 12);
  const Bytes twelve_bits = noise_of_depth(2 * 2000, 2, 12, 15);
  struct Case {
    const char* name;
    Bytes wave;
    Bytes samples;     // as the FLAC tools decode them
    bool chunks_kept;  // the APPLICATION blocks are there, for all but the format's detail
  };
  // The data size in the second case reads 65536, low byte first, though only 8000 bytes follow.
  // In the third, 2 bytes are left over after 2000 whole frames of 4 bytes, and the decoded
  // samples end at the last whole frame.
  const Case cases[] = {
      {"stray bytes behind",
       joined({riff(joined({fmt_chunk(1, 2, 44100, 16), chunk("data", samples)})), {1, 2, 3}}), samples,
       false},
      {"data longer than given",
       riff(joined({fmt_chunk(1, 2, 44100, 16), to_bytes("data"), Bytes{0, 0, 1, 0}, samples})), samples,
       false},
      {"half a frame", riff(joined({fmt_chunk(1, 2, 44100, 16), chunk("data", joined({samples, {9, 9}}))})),
       samples, false},
      {"no samples at all",
       riff(joined({fmt_chunk(1, 2, 44100, 16), chunk("data", {}), chunk("LIST", info_list())})),
       {},
       false},
      {"a plain format chunk of 12 bits",
       riff(joined({fmt_chunk(1, 1, 8000, 12), chunk("data", twelve_bits)})), twelve_bits, true},
  };
  for (const Case& c : cases) {
    const FlacResult result = write_flac(c.wave, dir.file("out.flac"), {}, 1000);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error;
    // A loss must be reported in each case, even in the last one, where the chunks are kept.
    EXPECT_NE(result.dropped, "") << c.name;
    must_run("flac -s -d -f " + quoted_path(dir.file("out.flac")) + " -o " +
             quoted_path(dir.file("back.wav")));
    EXPECT_TRUE(wave_parts(read_bytes(dir.file("back.wav"))).data == c.samples) << c.name;
    const std::string blocks =
        output_of("metaflac --list --block-type=APPLICATION " + quoted_path(dir.file("out.flac")), dir);
    EXPECT_EQ(blocks.empty(), !c.chunks_kept) << c.name;
    // The next case creates out.flac anew under the same name.
    remove_file(dir.file("out.flac"));
  }
}

TEST(FlacWriterTest, AWrongRiffSizeKeepsTheChunksUnderTheSizeTheyAddUpTo) {
  TempDir dir;
  const Bytes right = riff(
      joined({fmt_chunk(1, 2, 44100, 16), chunk("data", noise(4 * 1000, 17)), chunk("LIST", info_list())}));
  Bytes wrong = right;
  wrong[5] = static_cast<std::uint8_t>(wrong[5] + 1);  // 256 bytes too many
  const FlacResult result = write_flac(wrong, dir.file("out.flac"), {}, 700);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.dropped, "the RIFF size its header gives, which the FLAC tools put right");
  must_run("flac -s -d -f --keep-foreign-metadata " + quoted_path(dir.file("out.flac")) + " -o " +
           quoted_path(dir.file("back.wav")));
  // The result is compared with right, not with the wrong input: the size comes back as the sum of
  // the chunks.
  EXPECT_TRUE(read_bytes(dir.file("back.wav")) == right);
}

TEST(FlacWriterTest, SamplesBelowTheirValidBitsStopTheWriting) {
  TempDir dir;
  // With 20 valid bits in 24, the lowest 4 bits of a sample should be zero, but plain noise sets
  // them. The header gives no hint of this, so it shows only once samples arrive.
  const Bytes wave =
      riff(joined({fmt_chunk(1, 1, 48000, 24, true, 0x4, 20), chunk("data", noise(3 * 1000, 16))}));
  const FlacResult result = write_flac(wave, dir.file("out.flac"), {}, 1000);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error,
            "This record cannot be written as FLAC: its samples use more bits than its format chunk says are "
            "valid. "
            "Extract it as a .WAV file.");
}

TEST(FlacWriterTest, AnOutputThatCannotSeekGetsTheSamplesAndTheTags) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string copy = dir.file("copy.flac");
  // A reader that copies what comes through the FIFO to a file.
  const pid_t reader = start_child([&] {
    // Opening a FIFO for reading waits until a writer opens the other end.
    const int in = ::open(fifo.c_str(), O_RDONLY);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::array<char, 65536> buffer{};
    // read returns 0 once the writing end is closed, and that ends the copy.
    for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
      if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) return 1;
    }
    return 0;
  });
  File out;
  // The child may not have opened its end yet, so opening is tried up to 500 times, 10
  // milliseconds apart, for about 5 seconds in all.
  for (int tries = 0; tries < 500 && !out.is_open(); ++tries) {
    out = File::open_device_for_writing(fifo);
    if (!out.is_open()) ::usleep(10000);
  }
  ASSERT_TRUE(out.is_open());
  const Bytes samples = noise(4 * 3000, 18);
  const Bytes wave =
      riff(joined({fmt_chunk(1, 2, 44100, 16), chunk("data", samples), chunk("LIST", info_list())}));
  FlacResult result;
  {
    // The inner block ends the writer's life before the output it writes to is closed.
    FlacWriter writer(out, {"PIPED", "FIFO"});
    result = writer.put(wave);
    if (result.ok()) result = writer.finish();
  }
  // Closing must come before waitpid: the reader waits for the end of the stream, and the test
  // would otherwise wait for the reader forever.
  out.close();
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(exited_with(status, 0));
  ASSERT_TRUE(result.ok()) << result.error;
  // FLAC keeps its metadata in front of the audio, so a LIST chunk that arrives behind the samples
  // has no place left when the output cannot go back.
  EXPECT_NE(result.dropped, "");
  must_run("flac -s -d -f " + quoted_path(copy) + " -o " + quoted_path(dir.file("back.wav")));
  EXPECT_TRUE(wave_parts(read_bytes(dir.file("back.wav"))).data == samples);
  EXPECT_EQ(output_of("metaflac --export-tags-to=- " + quoted_path(copy), dir),
            "TITLE=PIPED\nKEYWORDS=FIFO\n");
}

TEST(FlacWriterTest, AFailedWriteIsReported) {
  TempDir dir;
  const Bytes wave = riff(joined({fmt_chunk(1, 2, 44100, 16), chunk("data", noise(4 * 50000, 13))}));
  // The gate answers 0 whatever size is asked for, and stays in place until the test ends. It must
  // be set before write_flac runs.
  const WriteGateScope gate([](std::size_t) { return std::size_t{0}; });
  const FlacResult result = write_flac(wave, dir.file("out.flac"), {}, 65536);
  EXPECT_FALSE(result.ok());
  // A failed write says nothing about the record itself, so it must not count as a refusal.
  EXPECT_FALSE(result.refused);
  EXPECT_EQ(result.error, "Cannot write the FLAC file.");
}

}  // namespace
}  // namespace sbx::testing
