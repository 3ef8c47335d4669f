// sbxtool with sound files of other kinds: add takes them, with their own
// tags where no texts are given, and says why of one it cannot read;
// extract writes a record as FLAC that the FLAC tools give back as the
// record's .WAV, and refuses, or in --all writes as .WAV, what FLAC cannot
// hold.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "formats/material.h"
#include "platform/file.h"
#include "tools/sbxtool_fixture.h"

namespace sbx::testing {
namespace {

class SoundFilesTest : public SbxtoolTest {
 protected:
  void SetUp() override { ASSERT_EQ(sbxtool({"new", library_}).code, 0); }

  std::string in(const std::string& name) { return quoted_path(dir_.file(name)); }
  // Runs a shell command line in the scratch folder.
  void make(const std::string& command) { must_run("cd " + quoted_path(dir_.path()) + " && " + command); }

  // The records' lines of list, each cut to its offset, description, key
  // words and file name.
  std::vector<std::string> listed() {
    std::vector<std::string> lines;
    std::string text = sbxtool({"list", library_}).out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      std::size_t cut = 0;
      for (int tab = 0; tab < 4 && cut != std::string::npos; ++tab) cut = line.find('\t', cut + 1);
      lines.push_back(line.substr(line.find('\t') + 1, cut - line.find('\t') - 1));
      at = end + 1;
    }
    return lines;
  }
};

TEST_F(SoundFilesTest, AddTakesSoundFilesWithTheirOwnTagsAsTexts) {
  make_noise_wave(dir_.file("in.wav"), 2, 16, 44100, 0.5);
  make("flac -s -T 'TITLE=Thunder, far off' -T GENRE=Weather -T KEYWORDS=storm in.wav -o tagged.flac");
  make("flac -s in.wav -o plain.flac");
  make("oggenc -Q -t 'Gulls' in.wav -o gulls.ogg");
  // A picture of 600 kB in front of the sound.
  make(
      "{ printf '\\211PNG\\r\\n\\032\\n'; head -c 600000 /dev/urandom; } > cover.png && "
      "lame --silent --ti cover.png --tt 'Harbour' in.wav picture.mp3");
  ASSERT_EQ(sbxtool({"add", library_, dir_.file("tagged.flac"), dir_.file("plain.flac"),
                     dir_.file("gulls.ogg"), dir_.file("picture.mp3")})
                .code,
            0);
  ASSERT_EQ(
      sbxtool({"add", "--description", "given", "--keywords", "mine", library_, dir_.file("tagged.flac")})
          .code,
      0);
  const std::vector<std::string> expected = {"THUNDER, FAR OFF\tSTORM WEATHER\ttagged.WAV",
                                             "PLAIN\t\tplain.WAV", "GULLS\t\tgulls.WAV",
                                             "HARBOUR\t\tpicture.WAV", "GIVEN\tMINE\ttagged.WAV"};
  std::vector<std::string> got = listed();
  std::sort(got.begin(), got.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);
  // The MP3's record holds its half second of sound, not its picture's length.
  EXPECT_NE(sbxtool({"list", library_}).out.find("HARBOUR\t\tpicture.WAV\t88244 bytes"), std::string::npos);
}

// A file that cannot be read names itself and the reason, and the library
// is unchanged, whatever the other files given with it.
TEST_F(SoundFilesTest, WhatCannotBeReadIsNamedWithTheReason) {
  make_noise_wave(dir_.file("in.wav"), 1, 16, 22050, 0.5);
  make(
      "flac -s in.wav -o good.flac && head -c 9000 good.flac > cut.flac && echo 'no sound here' > junk.flac");
  ASSERT_EQ(sbxtool({"add", library_, dir_.file("good.flac")}).code, 0);
  const Bytes before = read_bytes(library_);
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"junk.flac", "Not a sound file this program can read."},
      {"cut.flac", "The FLAC file ends before its last sample."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = sbxtool({"add", library_, dir_.file("good.flac"), dir_.file(c.name)});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, dir_.file(c.name) + ": " + c.error + "\n");
    EXPECT_EQ(read_bytes(library_), before);
  }
}

// The FLAC decodes to the record's own .WAV: byte for byte with the FLAC
// tools' --keep-foreign-metadata, its chunks behind the samples included,
// and to the same samples with a plain flac -d; its texts are its tags.
TEST_F(SoundFilesTest, ExtractAsFlacGivesTheRecordBack) {
  const Bytes record = make_wave({.channels = 2,
                                  .bits = 16,
                                  .rate = 44100,
                                  .samples = test_samples(60000, 3),
                                  .trailing = chunk("LIST", to_bytes("INFOISFT\4\0\0\0abc"))});
  write_bytes(dir_.file("song.wav"), record);
  ASSERT_EQ(
      sbxtool({"add", "--description", "Song", "--keywords", "loud", library_, dir_.file("song.wav")}).code,
      0);
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"extract", library_, "256", dir_.file("out.flac")}, "out.flac"},
      {{"extract", "--format", "flac", library_, "256", dir_.file("out.bin")}, "out.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const ToolRun run = sbxtool(c.args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    make("flac -s -f -d --keep-foreign-metadata " + c.out + " -o kept.wav && flac -s -f -d " + c.out +
         " -o plain.wav && metaflac --export-tags-to=tags.txt " + c.out);
    EXPECT_EQ(read_bytes(dir_.file("kept.wav")), record);
    EXPECT_EQ(wave_parts(read_bytes(dir_.file("plain.wav"))).data, wave_parts(record).data);
    const Bytes tags = read_bytes(dir_.file("tags.txt"));
    EXPECT_EQ(std::string(tags.begin(), tags.end()), "TITLE=SONG\nKEYWORDS=LOUD\n");
  }
  // Asked for a .WAV under a .flac name, it is the .WAV; to a pipe, the FLAC.
  ASSERT_EQ(sbxtool({"extract", "--format", "wav", library_, "256", dir_.file("wave.flac")}).code, 0);
  EXPECT_EQ(read_bytes(dir_.file("wave.flac")), record);
  make(quoted_path(SBXTOOL_PATH) + " extract --format flac " + quoted_path(library_) +
       " 256 - 2>err.txt | flac -s -d -c - 2>/dev/null > piped.wav");
  EXPECT_EQ(wave_parts(read_bytes(dir_.file("piped.wav"))).data, wave_parts(record).data);
  // Standard output on a file: written from where it stands, whole; open
  // for appending, refused with the file untouched.
  make(quoted_path(SBXTOOL_PATH) + " extract --format flac " + quoted_path(library_) +
       " 256 - > shell.flac && flac -s -f -d --keep-foreign-metadata shell.flac -o shell.wav 2>/dev/null");
  EXPECT_EQ(read_bytes(dir_.file("shell.wav")), record);
  write_bytes(dir_.file("append.flac"), to_bytes("before"));
  EXPECT_NE(shell("cd " + quoted_path(dir_.path()) + " && " + quoted_path(SBXTOOL_PATH) +
                  " extract --format flac " + quoted_path(library_) + " 256 - >> append.flac 2>err.txt"),
            0);
  EXPECT_EQ(read_bytes(dir_.file("append.flac")), to_bytes("before"));
  const Bytes err = read_bytes(dir_.file("err.txt"));
  EXPECT_EQ(
      std::string(err.begin(), err.end()),
      "A FLAC file cannot be written to a file open for appending (>>): write it to a file of its own or a "
      "pipe.\n");
}

TEST_F(SoundFilesTest, WhatFlacCannotHoldIsRefusedOrInAllWrittenAsWave) {
  const Bytes samples = test_samples(4000, 8);
  const Bytes floating = riff(joined({fmt_chunk(3, 1, 44100, 32), chunk("data", samples)}));
  const Bytes alaw = riff(joined({fmt_chunk(6, 1, 8000, 8), chunk("data", samples)}));
  const Bytes pcm = make_wave({.bits = 16, .samples = samples});
  write_bytes(dir_.file("float.wav"), floating);
  write_bytes(dir_.file("alaw.wav"), alaw);
  write_bytes(dir_.file("pcm.wav"), pcm);
  ASSERT_EQ(
      sbxtool({"add", library_, dir_.file("float.wav"), dir_.file("pcm.wav"), dir_.file("alaw.wav")}).code,
      0);
  write_bytes(dir_.file("there.flac"), to_bytes("kept"));
  const ToolRun refused = sbxtool({"extract", library_, "256", dir_.file("there.flac")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(
      refused.err,
      "This record cannot be written as FLAC: its samples are floating point. Extract it as a .WAV file.\n");
  EXPECT_EQ(read_bytes(dir_.file("there.flac")), to_bytes("kept"));
  EXPECT_EQ(sbxtool({"extract", "--format", "flac", library_, "256", dir_.file("new.flac")}).code, 1);
  EXPECT_FALSE(file_exists(dir_.file("new.flac")) == FileExists::yes);

  // Refused only once its samples are met: the file it was to replace stays.
  Bytes low_bits = samples;
  low_bits.resize(low_bits.size() / 3 * 3);
  const Bytes twenty = riff(joined({fmt_chunk(1, 1, 44100, 24, true, 4, 20), chunk("data", low_bits)}));
  write_bytes(dir_.file("twenty.wav"), twenty);
  ASSERT_EQ(sbxtool({"add", library_, dir_.file("twenty.wav")}).code, 0);
  const std::string listing = sbxtool({"list", library_}).out;
  const std::size_t line = listing.rfind('\n', listing.find("twenty.wav")) + 1;
  const std::string twenty_at = listing.substr(line, listing.find('\t', line) - line);
  const ToolRun late = sbxtool({"extract", library_, twenty_at, dir_.file("there.flac")});
  EXPECT_EQ(late.code, 1);
  EXPECT_NE(late.err.find("This record cannot be written as FLAC"), std::string::npos) << late.err;
  EXPECT_EQ(read_bytes(dir_.file("there.flac")), to_bytes("kept"));

  ASSERT_EQ(::mkdir(dir_.file("all").c_str(), 0755), 0);
  const ToolRun all = sbxtool({"extract", "--all", dir_.file("all"), "--format", "flac", library_});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_NE(
      all.err.find("The record at offset 256 cannot be written as FLAC: its samples are floating point. "
                   "It is written as float.wav.\n"),
      std::string::npos)
      << all.err;
  EXPECT_NE(all.err.find("cannot be written as FLAC: its samples are compressed (format 0x0006). It is "
                         "written as alaw.wav.\n"),
            std::string::npos)
      << all.err;
  // Met only in its samples: written as .WAV all the same, and said so.
  EXPECT_NE(
      all.err.find("The record at offset " + twenty_at +
                   " cannot be written as FLAC: its samples use more bits than its format chunk says are "
                   "valid. It is written as twenty.wav.\n"),
      std::string::npos)
      << all.err;
  EXPECT_EQ(read_bytes(dir_.file("all/twenty.wav")), twenty);
  EXPECT_EQ(names_in(dir_.file("all")),
            (std::set<std::string>{"alaw.wav", "float.wav", "pcm.flac", "twenty.wav"}));
  EXPECT_EQ(read_bytes(dir_.file("all/float.wav")), floating);
  EXPECT_EQ(read_bytes(dir_.file("all/alaw.wav")), alaw);
  make("flac -s -d all/pcm.flac -o pcm-back.wav");
  EXPECT_EQ(read_bytes(dir_.file("pcm-back.wav")), pcm);
}

}  // namespace
}  // namespace sbx::testing
