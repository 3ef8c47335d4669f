// The tags of sound files as proposals for a record's description and key
// words: files tagged by the tools here, and the tag layouts they do not
// write, built by hand.
#include "formats/tags.h"

#include <gtest/gtest.h>

#include "formats/decode.h"
#include "material.h"

namespace sbx::testing {
namespace {

using formats::SoundTags;

// The encode command must hold both placeholders, as the test replaces each one without checking
// that it was found. The values of expected stand in the order title, description, comment, genre,
// key words. The name becomes part of the test's name, where GoogleTest takes only letters, digits
// and underscores.
struct TaggedCase {
  const char* name;
  const char* encode;  // {in}: a .WAV; {src}: the tagged file
  SoundTags expected;
  const char* description;
  const char* key_words;
};

class TaggedFileTest : public ::testing::TestWithParam<TaggedCase> {};

// Goes the whole way from a tool's output to the proposals. The tagged file is called "source"
// without an extension, so its name gives no hint of the kind of sound in it.
TEST_P(TaggedFileTest, TheDecodingReadsTheTagsAsProposals) {
  const TaggedCase& c = GetParam();
  TempDir dir;
  make_noise_wave(dir.file("in.wav"), 1, 16, 22050, 0.3);
  std::string command = c.encode;
  for (const auto& [word, name] : {std::pair{"{in}", "in.wav"}, std::pair{"{src}", "source"}}) {
    const std::size_t at = command.find(word);
    // Only the first place of each word is replaced, and the path goes in already quoted, so the
    // commands leave the placeholders bare.
    command.replace(at, std::string(word).size(), quoted_path(dir.file(name)));
  }
  must_run(command);
  const formats::TemporaryWave decoded =
      formats::decode_to_temporary_wave(dir.file("source"), dir.path(), {});
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  EXPECT_EQ(decoded.result.tags, c.expected);
  EXPECT_EQ(decoded.result.tags.proposed_description(), c.description);
  EXPECT_EQ(decoded.result.tags.proposed_key_words(), c.key_words);
}

// The cases fix the order of the proposals. For the description the title goes before the
// description field, and a comment serves when it stands alone; for the key words the keywords
// field comes first and the genre follows after a space, as in "RAIN Field". The artist shows up
// nowhere, and an untagged file proposes empty strings.
INSTANTIATE_TEST_SUITE_P(
    Files, TaggedFileTest,
    ::testing::Values(
        TaggedCase{
            "flac_every_field",
            "flac -s -T TITLE=Thunder -T DESCRIPTION=Storm -T COMMENT=Far -T GENRE=Field -T KEYWORDS=RAIN "
            "-T ARTIST=Nobody {in} -o {src}",
            {"Thunder", "Storm", "Far", "Field", "RAIN"},
            "Thunder",
            "RAIN Field"},
        TaggedCase{"flac_description_and_genre",
                   "flac -s -T description=Storm -T genre=Field {in} -o {src}",
                   {"", "Storm", "", "Field", ""},
                   "Storm",
                   "Field"},
        TaggedCase{"flac_untagged", "flac -s {in} -o {src}", {}, "", ""},
        TaggedCase{"vorbis",
                   "oggenc -Q -t 'Sea shore' -G Ambience -c KEYWORDS=WAVES {in} -o {src}",
                   {"Sea shore", "", "", "Ambience", "WAVES"},
                   "Sea shore",
                   "WAVES Ambience"},
        TaggedCase{"opus",
                   "opusenc --quiet --comment COMMENT=Birds --comment KEYWORDS=DAWN {in} {src}",
                   {"", "", "Birds", "", "DAWN"},
                   "Birds",
                   "DAWN"},
        TaggedCase{"mp3",
                   "lame --quiet --tt 'Door slam' --tc 'Take two' {in} {src}",
                   {"Door slam", "", "Take two", "", ""},
                   "Door slam",
                   ""},
        TaggedCase{"aiff_untagged", "sox {in} -t aiff {src}", {}, "", ""}),
    [](const ::testing::TestParamInfo<TaggedCase>& param) { return std::string(param.param.name); });

TEST(LargeTagTest, AnMp3BehindALargePictureDecodesWithItsTitle) {
  TempDir dir;
  make_noise_wave(dir.file("in.wav"), 1, 16, 22050, 1.0);
  // A picture of 1.5 MB: the PNG signature and noise.
  Bytes picture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const Bytes noise = test_samples(1500000, 3);
  picture.insert(picture.end(), noise.begin(), noise.end());
  write_bytes(dir.file("cover.png"), picture);
  // lame's --ti puts the picture into the ID3v2 tag, which stands in front of the first sound
  // frame.
  must_run("lame --quiet --ti " + quoted_path(dir.file("cover.png")) +
           " --tt 'Behind the picture' --tc Later " + quoted_path(dir.file("in.wav")) + " " +
           quoted_path(dir.file("big.mp3")));
  std::vector<std::string> lines;
  formats::DecodeOptions options;
  // The view does not own its text, so each line is copied to be looked at after the decoding.
  options.progress = [&](std::string_view line) { lines.emplace_back(line); };
  const formats::TemporaryWave decoded =
      formats::decode_to_temporary_wave(dir.file("big.mp3"), dir.path(), options);
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  EXPECT_EQ(decoded.result.kind, formats::SoundKind::mpeg);
  EXPECT_EQ(decoded.result.tags.title, "Behind the picture");
  EXPECT_EQ(decoded.result.tags.comment, "Later");
  // Read by the frames' walk itself, which passes over the picture unread.
  File mp3 = File::open_read(dir.file("big.mp3"));
  const SoundTags own = formats::read_tags(mp3, formats::SoundKind::mpeg);
  EXPECT_EQ(own.title, "Behind the picture");
  EXPECT_EQ(own.comment, "Later");
  // MP3 sound comes in whole frames with padding from the encoder, so the count is only near the
  // 22050 of one second: 17640 to 26460 pass.
  EXPECT_NEAR(static_cast<double>(decoded.result.frames), 22050.0, 22050.0 * 0.2);
  // The picture's bytes are not taken for sound: the progress moves on the
  // way, rather than jumping to the end.
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines.back(), "100% complete");
}

// The title is only in the ID3 tag and the genre only in the FLAC's own comments, so finding both
// shows that neither source hides the other.
TEST(LargeTagTest, AFlacBehindAnId3TagDecodesWithTheTagsOfBoth) {
  TempDir dir;
  make_noise_wave(dir.file("in.wav"), 1, 16, 8000, 0.2);
  must_run("flac -s -T GENRE=Hiss " + quoted_path(dir.file("in.wav")) + " -o " +
           quoted_path(dir.file("plain.flac")));
  // A text frame: the id, a big-endian size of 4, two flag bytes, then the body, which is the
  // encoding byte 0 and three letters.
  const Bytes title = {'T', 'I', 'T', '2', 0, 0, 0, 4, 0, 0, 0, 'H', 'u', 'm'};
  // Version 2.3 without flags. The tag's size has seven bits to a byte; 14 is below 128, so the
  // last byte holds it alone.
  Bytes file = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(title.size())};
  file.insert(file.end(), title.begin(), title.end());
  const Bytes flac = read_bytes(dir.file("plain.flac"));
  file.insert(file.end(), flac.begin(), flac.end());
  write_bytes(dir.file("tagged.flac"), file);
  const formats::TemporaryWave decoded =
      formats::decode_to_temporary_wave(dir.file("tagged.flac"), dir.path(), {});
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  // FLAC keeps every sample, so the count is exact: 8000 a second for 0.2 seconds.
  EXPECT_EQ(decoded.result.frames, 1600);
  EXPECT_EQ(decoded.result.tags.title, "Hum");
  EXPECT_EQ(decoded.result.tags.genre, "Hiss");
}

TEST(AiffNameTest, TheNameAndAnnotationChunksAreTheTitleAndComment) {
  TempDir dir;
  make_noise_wave(dir.file("in.wav"), 2, 16, 44100, 0.2);
  must_run("sox " + quoted_path(dir.file("in.wav")) + " -t aiff " + quoted_path(dir.file("plain.aiff")));
  Bytes aiff = read_bytes(dir.file("plain.aiff"));
  // Chunks of odd length with their pad bytes, put in front of the others.
  const Bytes chunks = {'N', 'A', 'M', 'E', 0,   0, 0, 5, 'C', 'r', 0xE8, 'm', 'e',
                        0,   'A', 'N', 'N', 'O', 0, 0, 0, 3,   'F', 'a',  'r', 0};
  // Offset 12 is behind "FORM", its size and the form type, where the first chunk starts.
  aiff.insert(aiff.begin() + 12, chunks.begin(), chunks.end());
  // The FORM size is big-endian and has to grow by the 26 bytes put in: 8 + 5 + 1 for the name and
  // 8 + 3 + 1 for the annotation. Otherwise the last chunks would lie outside the form.
  const std::uint32_t form =
      (static_cast<std::uint32_t>(aiff[4]) << 24 | aiff[5] << 16 | aiff[6] << 8 | aiff[7]) +
      static_cast<std::uint32_t>(chunks.size());
  for (int i = 0; i < 4; ++i)
    aiff[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(form >> (24 - 8 * i));
  write_bytes(dir.file("named.aiff"), aiff);
  const formats::TemporaryWave decoded =
      formats::decode_to_temporary_wave(dir.file("named.aiff"), dir.path(), {});
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error;
  // The name's byte 0xE8 is read as Latin-1 and comes out as the two bytes of UTF-8.
  EXPECT_EQ(decoded.result.tags.title, "Cr\xC3\xA8me");
  EXPECT_EQ(decoded.result.tags.comment, "Far");
}

// Builds the body of a Vorbis comment: a vendor string, the number of fields, then each field
// behind its little-endian length. The count is given apart from the fields so that a test can
// announce more than there are.
Bytes vorbis_block(std::initializer_list<std::string> fields, std::uint32_t count) {
  Bytes out = {6, 0, 0, 0, 'v', 'e', 'n', 'd', 'o', 'r'};
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(count);
  for (const std::string& field : fields) {
    put32(static_cast<std::uint32_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

// The first block announces 9 fields and holds 5, and what is there still counts. The first title
// wins whatever the case of its name, spaces around a value go, a field without an equals sign is
// passed over, and a byte that is not UTF-8 becomes U+FFFD.
TEST(VorbisCommentTest, NamesInAnyCaseFirstValuesAndABlockCutShort) {
  SoundTags tags;
  Bytes block =
      vorbis_block({"title=One", "TITLE=Two", "Genre= Drums ", "NOEQUALS", "KEYWORDS=bad \xFF byte"}, 9);
  formats::read_vorbis_comments(block, tags);
  EXPECT_EQ(tags.title, "One");
  EXPECT_EQ(tags.genre, "Drums");
  EXPECT_EQ(tags.keywords, "bad \xEF\xBF\xBD byte");

  SoundTags cut;
  block = vorbis_block({"TITLE=Whole", "COMMENT=Cut off here"}, 2);
  // The comment field announces 20 bytes and now has 16, so it is dropped whole rather than taken
  // in part.
  block.resize(block.size() - 4);
  formats::read_vorbis_comments(block, cut);
  EXPECT_EQ(cut.title, "Whole");
  EXPECT_EQ(cut.comment, "");
  SoundTags none;
  // A vendor length of 0x7FFFFFFF with a single byte behind it must leave the tags untouched.
  formats::read_vorbis_comments(Bytes{0xFF, 0xFF, 0xFF, 0x7F, 'x'}, none);
  EXPECT_EQ(none, SoundTags{});
}

// An ID3v2 tag of the given version holding frames, each given whole.
Bytes id3(std::uint8_t version, std::uint8_t flags, const Bytes& frames) {
  // The size leaves out these ten header bytes and is written in four groups of seven bits: 213
  // becomes 0, 0, 1, 85.
  Bytes out = {'I', 'D', '3', version, 0, flags};
  const auto size = static_cast<std::uint32_t>(frames.size());
  for (int shift = 21; shift >= 0; shift -= 7)
    out.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}
// The length of the id picks the layout: three letters are version 2.2, with a size of three bytes
// and no flags; four letters have a size of four bytes and two flag bytes. The syncsafe choice,
// which version 2.4 needs, matters only for the latter.
Bytes frame(std::string_view id, const Bytes& body, bool syncsafe) {
  Bytes out(id.begin(), id.end());
  const auto size = static_cast<std::uint32_t>(body.size());
  if (id.size() == 3) {
    for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  } else {
    for (int shift = 24; shift >= 0; shift -= 8) {
      // The shifts 24, 16, 8, 0 turn into 21, 14, 7, 0 for syncsafe sizes. A body of 203 bytes is
      // written 0, 0, 1, 75 that way and 0, 0, 0, 203 plainly; sizes below 128 look the same in
      // both.
      out.push_back(static_cast<std::uint8_t>(syncsafe ? (size >> (shift / 8 * 7)) & 0x7F : size >> shift));
    }
    out.push_back(0);
    out.push_back(0);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The tag's bytes with a zero behind every 0xFF, as the scheme writes them.
Bytes unsynchronised(const Bytes& bytes) {
  Bytes out;
  for (const std::uint8_t b : bytes) {
    out.push_back(b);
    if (b == 0xFF) out.push_back(0);
  }
  return out;
}

TEST(Id3Test, TitlesAndCommentsInEveryVersionAndEncoding) {
  struct Case {
    const char* name;
    Bytes tag;
    // Null stands for the long title of the 2.4 case, which is put together in the loop below.
    const char* title;
    const char* comment;
  };
  // The first byte of a body names its encoding: 0 is Latin-1, 1 is UTF-16 with a byte order mark,
  // 3 is UTF-8.
  const Bytes latin1_title = {0, 'C', 'a', 'f', 0xE9};
  // After the little-endian mark and "Ok" comes the surrogate pair D83D DE00, which has to join
  // into one character of four UTF-8 bytes; the two zeros at the end are a terminator and not part
  // of the title.
  const Bytes utf16_title = {1, 0xFF, 0xFE, 'O', 0, 'k', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};  // with U+1F600
  // A comment body has a three-letter language after the encoding, then a description ended by a
  // zero, then the text. Here the description is iTunNORM, a player's own data that must not
  // become the comment.
  const Bytes itunes = {0, 'e', 'n', 'g', 'i', 'T', 'u', 'n', 'N', 'O', 'R', 'M', 0, '1', '2'};
  const Bytes plain_comment = {3, 'e', 'n', 'g', 0, 'M', 'i', 'n', 'e'};
  // Described as "note". It stands before the plain comment in its case, yet the one with an empty
  // description is expected to win.
  const Bytes described = {0, 'e', 'n', 'g', 'n', 'o', 't', 'e', 0, 'N', 'o', 't', 'e', 'd'};
  // The 2.4 title is 203 bytes long so that its syncsafe size differs from a plain one: read
  // plainly it would be 331 and run past the tag. The unsynchronised case adds its zeros before
  // id3 measures the frames, so the tag's size counts them while the frame's own size does not.
  // The last frame claims 256 bytes where 2 are left, and gives nothing.
  const Case cases[] = {
      {"2.3 Latin-1",
       id3(3, 0, joined({frame("TIT2", latin1_title, false), frame("COMM", plain_comment, false)})),
       "Caf\xC3\xA9", "Mine"},
      {"2.3 UTF-16 and a player's comment first",
       id3(3, 0,
           joined({frame("COMM", itunes, false), frame("TIT2", utf16_title, false),
                   frame("COMM", described, false), frame("COMM", plain_comment, false)})),
       "Ok\xF0\x9F\x98\x80", "Mine"},
      {"2.4 UTF-8 with syncsafe sizes",
       id3(4, 0, frame("TIT2", joined({Bytes{3}, to_bytes(std::string(200, 'x') + "\xC3\xA9")}), true)),
       nullptr, ""},
      {"2.2", id3(2, 0, joined({frame("TT2", latin1_title, false), frame("COM", plain_comment, false)})),
       "Caf\xC3\xA9", "Mine"},
      {"2.3 unsynchronised", id3(3, 0x80, unsynchronised(frame("TIT2", Bytes{0, 0xFF, 'a'}, false))),
       "\xC3\xBF"
       "a",
       ""},
      {"a frame running past the tag", id3(3, 0, Bytes{'T', 'I', 'T', '2', 0, 0, 1, 0, 0, 0, 0, 'x'}), "",
       ""},
  };
  for (const Case& c : cases) {
    // Fresh tags for each case, since values already found could keep later ones out.
    SoundTags tags;
    formats::read_id3v2(c.tag, tags);
    const std::string title = c.title != nullptr ? c.title : std::string(200, 'x') + "\xC3\xA9";
    EXPECT_EQ(tags.title, title) << c.name;
    EXPECT_EQ(tags.comment, c.comment) << c.name;
  }
}

}  // namespace
}  // namespace sbx::testing
