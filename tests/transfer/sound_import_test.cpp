// Sound files of other kinds than .WAV added as records: each becomes the
// .WAV its decoding gives, named after it, with its tags as proposals; one
// that cannot be decoded, a stop and a change leave the library as it was
// with nothing left in its folder; and a batch of them is the library that
// adding them one after another makes.
#include <gtest/gtest.h>

#include <atomic>

#include "formats/material.h"
#include "support/fixtures.h"
#include "transfer/batch.h"

namespace sbx::testing {
namespace {

constexpr char kLibrary[] = "LIB.SBX";

class SoundImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, path_, {{"OLD ONE", "x", {.samples = test_samples(3000, 10)}}});
    close_library(engine);
    before_ = read_bytes(path_);
    names_ = names_in(dir_.path());
  }

  std::string source(const std::string& name) const { return sources_.file(name); }
  std::string quoted(const std::string& name) const { return quoted_path(source(name)); }

  // A .WAV of noise at name, and name.flac made of it by flac with the given options.
  void make_flac(const std::string& name, int channels, int bits, int rate, const std::string& options = "") {
    make_noise_wave(source(name + ".wav"), channels, bits, rate, 0.5);
    must_run("flac -s -f " + options + " " + quoted(name + ".wav") + " -o " + quoted(name + ".flac"));
  }

  // The current record, written out as a .WAV.
  Bytes record_wave(Engine& engine) {
    const std::string out = other_.file("out.wav");
    ExportOpen opened = open_export_file(engine, out);
    EXPECT_TRUE(opened.status.ok());
    EXPECT_TRUE(export_current(engine, opened.file, {}).ok());
    return read_bytes(out);
  }

  void expect_library_unchanged() {
    EXPECT_EQ(read_bytes(path_), before_);
    EXPECT_EQ(names_in(dir_.path()), names_);
  }

  TempDir dir_;
  TempDir sources_;
  TempDir other_;
  std::string path_ = dir_.file(kLibrary);
  Bytes before_;
  std::set<std::string> names_;
};

// Each kind once: the record is the .WAV the reference tool decodes (flac
// -d, sox) for lossless sources, 16 bits at the decoded rate for lossy ones;
// its name is the source's with .WAV; the tags are the proposals, fitted as
// typed text.
TEST_F(SoundImportTest, EachKindBecomesTheWaveItsDecodingGives) {
  struct Case {
    std::string name;
    std::string make;       // makes the file name from in.wav (stereo, 16 bits, 44.1 kHz)
    std::string reference;  // decodes name into ref.wav; empty for lossy sources
    std::string description;
    std::string key_words;
  };
  make_noise_wave(source("in.wav"), 2, 16, 44100, 0.5);
  const std::vector<Case> cases = {
      {"tagged.flac", "flac -s -f -T 'TITLE=Rain on a tin roof' -T GENRE=Weather in.wav -o tagged.flac",
       "flac -s -f -d tagged.flac -o ref.wav", "RAIN ON A TIN ROOF", "WEATHER"},
      {"long title.flac",
       "flac -s -f -T 'TITLE=A title that goes on and on, past what a field holds' in.wav -o 'long "
       "title.flac'",
       "flac -s -f -d 'long title.flac' -o ref.wav", "A TITLE THAT GOES ON AND ON, PAST WHAT ", ""},
      {"sound.aiff", "sox in.wav -b 24 sound.aiff", "sox sound.aiff ref.wav", "", ""},
      {"sound.ogg", "oggenc -Q -t 'Birds' -G Nature in.wav -o sound.ogg", "", "BIRDS", "NATURE"},
      {"sound.opus", "opusenc --quiet --title Wind in.wav sound.opus", "", "WIND", ""},
      {"sound.mp3", "lame --silent --tt 'Café noise' in.wav sound.mp3", "", "CAFÉ NOISE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must_run("cd " + quoted_path(sources_.path()) + " && " + c.make);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    ImportStart start = begin_import(engine, source(c.name), c.name);
    ASSERT_TRUE(start.status.ok()) << start.status.text;
    EXPECT_EQ(utf8_to_latin1_replacing(proposed_description(start)), utf8_to_latin1_replacing(c.description));
    EXPECT_EQ(proposed_key_words(start), c.key_words);
    const std::string stem = c.name.substr(0, c.name.rfind('.'));
    EXPECT_EQ(start.header.file_name(), shorten_name(stem + ".WAV", 19));
    std::vector<std::string> lines;
    ASSERT_TRUE(finish_import(engine, start, [&](std::string_view line) { lines.emplace_back(line); }).ok());
    // The decoding's lines and the compression's make one rise.
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(std::stoi(lines[i - 1]), std::stoi(lines[i]));
    EXPECT_GT(std::stoi(lines.back()), 40);
    const Bytes wave = record_wave(engine);
    const WaveParts parts = wave_parts(wave);
    if (!c.reference.empty()) {
      must_run("cd " + quoted_path(sources_.path()) + " && " + c.reference);
      EXPECT_EQ(parts.data, wave_parts(read_bytes(source("ref.wav"))).data);
    } else {
      EXPECT_EQ(parts.bits, 16);
      EXPECT_EQ(parts.channels, 2);
      EXPECT_GT(parts.data.size(), 0U);
    }
    close_library(engine);
    EXPECT_EQ(names_in(dir_.path()), names_);  // no decoded .WAV left behind
  }
}

// What cannot be added says why, and the library and its folder stay as
// they were.
TEST_F(SoundImportTest, WhatCannotBeDecodedLeavesTheLibraryAsItWas) {
  make_flac("good", 2, 16, 44100);
  const Bytes flac = read_bytes(source("good.flac"));
  write_bytes(source("cut.flac"),
              Bytes(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() / 2)));
  // A STREAMINFO that promises more than 2^35 samples: far more than 2 GiB.
  Bytes huge = flac;
  huge[21] = static_cast<std::uint8_t>(huge[21] | 0x0F);
  write_bytes(source("huge.flac"), huge);
  write_bytes(source("junk.flac"), to_bytes("this is no sound file at all, but some text"));
  write_bytes(source("junk.txt"), to_bytes("this is no sound file at all, but some text"));
  struct Case {
    std::string name;
    std::string begun;     // begin_import's failure, or empty
    std::string finished;  // finish_import's failure
  };
  const std::vector<Case> cases = {
      {"junk.flac", "Not a sound file this program can read.", ""},
      {"junk.txt", "Not a wave file.", ""},
      {"huge.flac", "Decoded, the recording would be larger than the 2 GiB a record can hold.", ""},
      {"cut.flac", "", "The FLAC file ends before its last sample."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    ImportStart start = begin_import(engine, source(c.name), c.name);
    if (!c.begun.empty()) {
      EXPECT_EQ(start.status.text, c.begun);
    } else {
      ASSERT_TRUE(start.status.ok());
      const Status finished = finish_import(engine, start, {});
      EXPECT_EQ(finished.text, c.finished);
    }
    close_library(engine);
    expect_library_unchanged();
  }
}

TEST_F(SoundImportTest, AStopWhileDecodingLeavesTheLibraryAsItWas) {
  make_flac("good", 2, 16, 44100);
  Engine engine;
  ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
  std::atomic<bool> stop{false};
  engine.codec.stop_request = &stop;
  ImportStart start = begin_import(engine, source("good.flac"), "good.flac");
  ASSERT_TRUE(start.status.ok());
  const Status finished = finish_import(engine, start, [&](std::string_view) { stop = true; });
  EXPECT_EQ(finished.cause, Cause::cancelled);
  engine.codec.stop_request = nullptr;
  close_library(engine);
  expect_library_unchanged();
}

// The change check looks at the chosen file, not at the .WAV made of it.
TEST_F(SoundImportTest, ASourceChangedBeforeTheAddIsRefused) {
  make_flac("good", 2, 16, 44100);
  Engine engine;
  ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
  ImportStart start = begin_import(engine, source("good.flac"), "good.flac");
  ASSERT_TRUE(start.status.ok());
  must_run("printf x >> " + quoted("good.flac"));
  EXPECT_EQ(finish_import(engine, start, {}).text, text::kWaveChanged);
  close_library(engine);
  expect_library_unchanged();
}

// Decoded inside the batch's workers, the records are those one add after
// another makes; a bad file among them leaves the library as it was.
TEST_F(SoundImportTest, ABatchOfSoundFilesIsTheLibraryOneAddAfterAnotherMakes) {
  make_flac("a", 2, 16, 44100);
  make_flac("b", 1, 24, 96000, "-T TITLE=Second");
  make_flac("c", 2, 24, 8000);
  make_noise_wave(source("d.wav"), 1, 16, 22050, 0.3);
  must_run("sox " + quoted("d.wav") + " " + quoted("d.aiff"));
  const std::vector<std::string> names = {"a.flac", "b.flac", "c.flac", "d.aiff", "d.wav"};

  const auto add_all = [&](const std::string& library, unsigned workers, std::size_t memory,
                           const std::vector<std::string>& files) {
    Engine engine;
    EXPECT_TRUE(open_library(engine, library, kLibrary).ok());
    std::vector<ImportStart> imports;
    for (const std::string& name : files) {
      imports.push_back(begin_import(engine, source(name), name));
      EXPECT_TRUE(imports.back().status.ok()) << name;
      imports.back().header.set_description(proposed_description(imports.back()));
    }
    BatchOptions options;
    options.workers = workers;
    options.memory = memory;
    const BatchResult result = finish_batch_import(engine, imports, {}, options);
    close_library(engine);
    return result;
  };
  const std::string one_by_one = other_.file(kLibrary);
  write_bytes(one_by_one, before_);
  for (const std::string& name : names) ASSERT_TRUE(add_all(one_by_one, 1, kBatchMemory, {name}).status.ok());
  const Bytes expected = read_bytes(one_by_one);

  for (const std::size_t memory : {kBatchMemory, std::size_t{4096}}) {
    SCOPED_TRACE(memory);
    write_bytes(path_, before_);
    ASSERT_TRUE(add_all(path_, 4, memory, names).status.ok());
    EXPECT_EQ(read_bytes(path_), expected);
    EXPECT_EQ(names_in(dir_.path()), names_);
  }

  const Bytes flac = read_bytes(source("a.flac"));
  write_bytes(source("cut.flac"), Bytes(flac.begin(), flac.end() - 3000));
  write_bytes(path_, before_);
  const BatchResult failed = add_all(path_, 4, kBatchMemory, {"a.flac", "b.flac", "cut.flac", "d.aiff"});
  EXPECT_EQ(failed.file, 2U);
  EXPECT_EQ(failed.status.text, "The FLAC file ends before its last sample.");
  expect_library_unchanged();
}

}  // namespace
}  // namespace sbx::testing
