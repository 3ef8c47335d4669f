/*
 * Takes recordings into a library and back out, and compares what comes out with what went in byte
 * for byte. A .WAV enters through begin_import, or through add_record in one step; it leaves
 * through open_export_file followed by export_current, which needs the file the first call opened.
 * Between the two, the tests read the library file itself to show that a refused or cancelled
 * import writes nothing. The threaded export is measured against a run on one thread, and the last
 * test edits a closed library's bytes to see how a cut stream is reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "codec/codec_internal.h"
#include "codec/stream_shape.h"
#include "support/fixtures.h"
#include "support/sample_data.h"

namespace sbx::testing {
namespace {

// GoogleTest builds a new fixture for each test, so each one starts with an empty library of its
// own and the first record added lies right behind the 256-byte library header.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_library(engine_, library_path_, "L.SBX").ok()); }

  // Extracts the current record to path; returns what the file holds.
  Bytes extract(const std::string& path, std::vector<std::string>* progress = nullptr) {
    ExportOpen open = open_export_file(engine_, path);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns Bytes.
    EXPECT_TRUE(open.status.ok()) << open.status.text;
    // Stays empty when the caller wants no lines; export_current takes an empty sink, as the tests
    // that pass {} also rely on.
    ProgressSink sink;
    if (progress) sink = [progress](std::string_view line) { progress->emplace_back(line); };
    EXPECT_TRUE(export_current(engine_, open.file, sink).ok());
    // The ExportOpen is still alive here, so the export must have the whole file under its name by
    // the time export_current returns, not when the object goes.
    return read_bytes(path);
  }

  // Must stay the first member: library_path_ is made from it, and since members are destroyed in
  // reverse order the engine goes before its folder does.
  TempDir dir_;
  std::string library_path_ = dir_.file("L.SBX");
  Engine engine_;
};

TEST_F(TransferTest, ImportRefusesWhatIsNoWave) {
  struct Case {
    const char* name;
    // No value means that no file is written at all, which is a different case from an empty file.
    std::optional<Bytes> content;
    std::string_view text;
  };
  // Three bytes are one short of the four-byte mark RIFF. The lower-case content is long enough,
  // so only its letters can be the reason for the refusal.
  const Case cases[] = {
      {"missing", std::nullopt, "Cannot open wave file."},
      {"three bytes", to_bytes("RIF"), "Not a wave file."},
      {"lower case", to_bytes("riff and some more bytes to make it long enough.."), "Not a wave file."},
  };
  const Bytes before = read_bytes(library_path_);
  for (const Case& c : cases) {
    const std::string path = dir_.file(c.name);
    if (c.content) write_bytes(path, *c.content);
    ImportStart start = begin_import(engine_, path, c.name);
    EXPECT_EQ(start.status.text, c.text) << c.name;
    // A refused start keeps no file open, so the loop goes on without a cancel_import.
    EXPECT_FALSE(start.wave.is_open()) << c.name;
  }
  EXPECT_EQ(read_bytes(library_path_), before);
}

// What follows the mark is i * i cut to a byte (16 gives 0, 17 gives 33), so the header fields
// hold arbitrary values. All 5004 bytes must still return, which they could not if the sizes in
// those fields decided how much is stored.
TEST_F(TransferTest, AnythingAfterRiffImportsAndComesBackByteForByte) {
  Bytes odd = to_bytes("RIFF");
  for (int i = 0; i < 5000; ++i) odd.push_back(static_cast<std::uint8_t>(i * i));
  write_bytes(dir_.file("ODD.WAV"), odd);
  ASSERT_TRUE(add_record(engine_, dir_.file("ODD.WAV"), "ODD", "").ok());
  EXPECT_EQ(extract(dir_.file("out.wav")), odd);
}

TEST_F(TransferTest, HeaderOnlyWaveGivesAnEmptyRecord) {
  const Bytes wave = make_wave({});
  ASSERT_EQ(wave.size(), 44U);
  write_bytes(dir_.file("EMPTY.WAV"), wave);
  ASSERT_TRUE(add_record(engine_, dir_.file("EMPTY.WAV"), "EMPTY", "").ok());
  // 256 bytes of library header and 256 of record header, with no stream behind them. The 44 bytes
  // of the .WAV header therefore come back from the record header alone.
  EXPECT_EQ(read_bytes(library_path_).size(), 512U);
  EXPECT_EQ(engine_.library.current.packed_size(), 0);
  EXPECT_EQ(extract(dir_.file("out.wav")), wave);
}

TEST_F(TransferTest, CancelRestoresTheCurrentRecordAndWritesNothing) {
  write_bytes(dir_.file("A.WAV"), make_wave({.samples = test_samples(100, 1)}));
  ASSERT_TRUE(add_record(engine_, dir_.file("A.WAV"), "A", "").ok());
  const Bytes before = read_bytes(library_path_);
  // Taken before begin_import, which already puts the new record's header into library.current;
  // cancel_import has to bring this one back.
  const RecordHeader current = engine_.library.current;
  ImportStart start = begin_import(engine_, dir_.file("A.WAV"), "A.WAV");
  ASSERT_TRUE(start.status.ok());
  EXPECT_NE(engine_.library.current, current);
  cancel_import(engine_, start);
  EXPECT_FALSE(start.wave.is_open());
  EXPECT_EQ(engine_.library.current, current);
  EXPECT_EQ(read_bytes(library_path_), before);
}

// 99 records, the last of them marked deleted, and one more make 100 loaded slots. The deleted one
// still takes its slot, so the next add is refused until the pack drops it and leaves 99.
TEST_F(TransferTest, OutOfRecordSpaceCountsDeletedRecordsUntilAPack) {
  write_bytes(dir_.file("A.WAV"), make_wave({}));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(add_record(engine_, dir_.file("A.WAV"), "R", "").ok());
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  ASSERT_TRUE(add_record(engine_, dir_.file("A.WAV"), "R", "").ok());
  EXPECT_EQ(engine_.library.loaded_count, 100);
  EXPECT_EQ(can_add_record(engine_).text, "Out of record space.");
  ASSERT_TRUE(pack_library(engine_, {}));
  EXPECT_TRUE(can_add_record(engine_).ok());
}

TEST_F(TransferTest, FileNamesAreShortenedToFit) {
  write_bytes(dir_.file("w.wav"), make_wave({}));
  struct Case {
    std::string title;
    std::string stored;
  };
  // A name holds at most 19 bytes and keeps its extension, which leaves 15 for the stem: "a rather
  // long r" is exactly 15. In the last case 14 letters and the two-byte accent would make 16, so
  // the accent goes whole and 18 bytes remain.
  const Case cases[] = {
      {"SHORT.WAV", "SHORT.WAV"},
      {"a rather long recording name.wav", "a rather long r.wav"},
      // Never half a character: the two bytes of the accent go together.
      {"aaaaaaaaaaaaaa\xC3\xA9xyz.wav", "aaaaaaaaaaaaaa.wav"},
  };
  for (const Case& c : cases) {
    ImportStart start = begin_import(engine_, dir_.file("w.wav"), c.title);
    ASSERT_TRUE(start.status.ok());
    EXPECT_EQ(engine_.library.current.file_name(), c.stored);
    // A zero byte ends the stored name, also behind the longest one, so the field needs room for
    // 20 bytes.
    EXPECT_EQ(engine_.library.current.file_name_field()[c.stored.size()], 0);
    cancel_import(engine_, start);
  }
}

TEST_F(TransferTest, ExportReplacesAnExistingFileAndRefreshesCurrent) {
  const Bytes wave = make_wave({.channels = 2, .bits = 16, .rate = 44100, .samples = test_samples(60000, 3)});
  write_bytes(dir_.file("A.WAV"), wave);
  ASSERT_TRUE(add_record(engine_, dir_.file("A.WAV"), "A", "").ok());
  // Filled with a byte other than zero, so that anything left of the old file would show in the
  // comparison.
  write_bytes(dir_.file("out.wav"), Bytes(200000, 0x55));
  std::vector<std::string> progress;
  EXPECT_EQ(extract(dir_.file("out.wav"), &progress), wave);
  EXPECT_FALSE(progress.empty());
  const Bytes library = read_bytes(library_path_);
  // After the export the current record equals the header in the library file, which for the first
  // record starts at byte 256.
  EXPECT_TRUE(std::equal(engine_.library.current.bytes().begin(), engine_.library.current.bytes().end(),
                         library.begin() + 256));
}

// Silence goes into a new file as holes where the file system has them:
// the file reads back byte for byte, also when it ends in silence and when
// it replaces a file whose bytes were not zeros.
TEST_F(TransferTest, ExportLeavesSilenceAsHolesAndReadsBackTheSame) {
  // Sound, 400000 zeros, sound again, then 60000 zeros: one silence lies inside the file and one
  // runs to its end, where no later write would set the file's length.
  Bytes samples = test_samples(6000, 5);
  samples.resize(samples.size() + 400000, 0);
  const Bytes sound = test_samples(3000, 9);
  samples.insert(samples.end(), sound.begin(), sound.end());
  samples.resize(samples.size() + 60000, 0);
  const Bytes wave = make_wave({.channels = 2, .bits = 16, .rate = 44100, .samples = samples});
  write_bytes(dir_.file("S.WAV"), wave);
  ASSERT_TRUE(add_record(engine_, dir_.file("S.WAV"), "SILENCE", "").ok());
  write_bytes(dir_.file("old.wav"), Bytes(wave.size() + 5000, 0x55));

  // Whether this file system leaves holes at all.
  const std::string probe = dir_.file("probe");
  {
    // Given a length of 1 MiB but no data; if it takes no blocks, the file system keeps holes.
    // Without this check the block counts below would fail on one that does not.
    File file = File::create_new(probe);
    ASSERT_TRUE(file.truncate(std::int64_t{1} << 20));
  }
  struct stat info {};
  ASSERT_EQ(::stat(probe.c_str(), &info), 0);
  const bool has_holes = info.st_blocks == 0;

  for (const char* name : {"new.wav", "old.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    EXPECT_EQ(extract(path), wave);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    if (has_holes) {
      // st_blocks counts units of 512 bytes. Of the 460000 zeros more than 300000 must take no
      // space, which leaves a margin for zeros that share a block with sound.
      EXPECT_LT(static_cast<std::int64_t>(info.st_blocks) * 512,
                static_cast<std::int64_t>(wave.size()) - 300000);
    }
  }
}

TEST_F(TransferTest, ExportNeedsAVolumeThatCanBeQueried) {
  write_bytes(dir_.file("A.WAV"), make_wave({}));
  ASSERT_TRUE(add_record(engine_, dir_.file("A.WAV"), "A", "").ok());
  const std::string path = dir_.file("no such folder/out.wav");
  ExportOpen open = open_export_file(engine_, path);
  EXPECT_EQ(open.status.text, "Insuffient disk space.");
  EXPECT_EQ(file_exists(path), FileExists::no);
  // The file does not exist yet: the query works for a name still to be made, as long as its
  // folder is there.
  EXPECT_GT(drive_free_bytes(dir_.file("out.wav")), 0);
}

TEST_F(TransferTest, ListeningCopyNamesTakeTheFirstFreeName) {
  EXPECT_EQ(make_listening_path(dir_.path()), dir_.file("SBAA.AAA"));
  write_bytes(dir_.file("SBAA.AAA"), {});
  EXPECT_EQ(make_listening_path(dir_.path()), dir_.file("SBAA.AAB"));
  // With AAA to AAZ all taken, the last letter starts again at A and the one before it moves on,
  // giving ABA.
  for (char c = 'B'; c <= 'Z'; ++c) write_bytes(dir_.file(std::string("SBAA.AA") + c), {});
  EXPECT_EQ(make_listening_path(dir_.path()), dir_.file("SBAA.ABA"));
}

TEST_F(TransferTest, ListeningCopyIsNeverCreatedOverAFile) {
  write_bytes(dir_.file("A.WAV"), make_wave({}));
  ASSERT_TRUE(add_record(engine_, dir_.file("A.WAV"), "A", "").ok());
  write_bytes(dir_.file("SBAA.AAA"), to_bytes("mine"));
  // create_new fails on a taken name, while the default used by extract replaces the file. The
  // separate cause name_taken lets a caller tell this from other failures.
  ExportOpen open = open_export_file(engine_, dir_.file("SBAA.AAA"), ExportCreation::create_new);
  EXPECT_TRUE(open.status.failed());
  EXPECT_EQ(open.status.cause, Cause::name_taken);
  EXPECT_EQ(read_bytes(dir_.file("SBAA.AAA")), to_bytes("mine"));
  // Deletes whatever lies at the path, here a file no export made, so it must only be given the
  // path of a copy that was really created.
  discard_listening_copy(dir_.file("SBAA.AAA"));
  EXPECT_EQ(file_exists(dir_.file("SBAA.AAA")), FileExists::no);
}

TEST_F(TransferTest, RealRecordingsRoundTrip) {
  const std::filesystem::path folder = "/usr/share/sounds/alsa";
  if (!std::filesystem::exists(folder)) GTEST_SKIP() << "alsa-utils is not installed";
  std::vector<std::pair<std::string, Bytes>> waves;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".wav") continue;
    waves.emplace_back(entry.path().filename().string(), read_bytes(entry.path().string()));
    ASSERT_TRUE(add_record(engine_, entry.path().string(), entry.path().stem().string(), "").ok());
  }
  ASSERT_FALSE(waves.empty());
  close_library(engine_);
  ASSERT_TRUE(open_library(engine_, library_path_, "L.SBX").ok());
  ASSERT_EQ(engine_.library.match_count, static_cast<int>(waves.size()));
  for (int p = 0; p < engine_.library.match_count; ++p) {
    select_position(engine_.library, p);
    const std::string name(engine_.library.current.file_name());
    // Looked up by name, since the match list need not follow the order in which the folder was
    // read. This needs names of at most 19 bytes, as longer ones are stored shortened.
    const auto it = std::find_if(waves.begin(), waves.end(), [&](const auto& w) { return w.first == name; });
    ASSERT_NE(it, waves.end()) << name;
    EXPECT_EQ(extract(dir_.file("out.wav")), it->second) << name;
    EXPECT_LT(engine_.library.current.packed_size(), static_cast<std::int32_t>(it->second.size())) << name;
  }
}

TEST_F(TransferTest, ExportOnThreadsWritesWhatOneThreadWrites) {
  // The decoder's threads writing the new file themselves, under a new name
  // and over an old file (replaced once the new one is whole): the same
  // file, the same progress lines, the silence left as holes as one thread
  // leaves it.
  Bytes samples = test_samples(60000, 11);
  samples.resize(samples.size() + 300000, 0);
  const Bytes sound = test_samples(40000, 12);
  samples.insert(samples.end(), sound.begin(), sound.end());
  const Bytes wave = make_wave({.channels = 2, .bits = 16, .rate = 44100, .samples = samples});
  write_bytes(dir_.file("M.WAV"), wave);
  ASSERT_TRUE(add_record(engine_, dir_.file("M.WAV"), "MIXED", "").ok());

  std::vector<std::string> one_thread;
  // The run on one thread comes first: its lines and block count are the measure for all the
  // others.
  engine_.codec.decode_threads = 1;
  ASSERT_EQ(extract(dir_.file("one.wav"), &one_thread), wave);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("one.wav").c_str(), &info), 0);
  const std::int64_t one_blocks = info.st_blocks;

  // Set so that a recording this small is decoded in segments by several threads; otherwise the
  // loop could pass without testing them.
  engine_.codec.state().parallel_decode_from = 0;
  engine_.codec.state().decode_segment_size = 16384;
  for (const int threads : {2, 4, 8}) {
    SCOPED_TRACE(threads);
    engine_.codec.decode_threads = threads;
    for (const char* name : {"new.wav", "old.wav"}) {
      SCOPED_TRACE(name);
      const std::string path = dir_.file(name);
      if (std::string(name) == "old.wav") write_bytes(path, Bytes(wave.size() + 3000, 0x55));
      std::vector<std::string> lines;
      EXPECT_EQ(extract(path, &lines), wave);
      EXPECT_EQ(lines, one_thread);
      {
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // As many holes, or more where a segment's end leaves part of a
        // transfer buffer of zeros unwritten.
        EXPECT_LE(info.st_blocks, one_blocks) << "silence written that one thread leaves out";
      }
      // Makes new.wav a new name again for the next number of threads, instead of a file to be
      // replaced.
      remove_file(path);
    }
  }
}

TEST(ExportOfACutStream, WritesWhatCanBeRestoredAndSaysSo) {
  // A record whose stream ends in the middle of a block code, with a
  // header and a file that agree on its size: only a walk over the codes
  // tells it from a whole one. Short streams are walked after the decoding,
  // long ones beside it.
  struct Case {
    const char* name;
    std::size_t samples;
  };
  // Random bytes hardly pack, so the long case keeps a stream of at least 1 MiB; the check on
  // packed below fails if it ever falls short.
  const Case cases[] = {{"short", 6000}, {"long", 1'500'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    Engine engine;
    const std::string library = dir.file("L.SBX");
    ASSERT_TRUE(create_library(engine, library, "L.SBX").ok());
    const Bytes wave = make_wave({.samples = random_bytes(c.samples, 7)});
    write_bytes(dir.file("in.wav"), wave);
    ASSERT_TRUE(add_record(engine, dir.file("in.wav"), "CUT", "").ok());
    close_library(engine);

    // Cut the last few bytes off the record's stream, and off the file
    // with them, until what is left ends among a code's literals.
    const Bytes whole_file = read_bytes(library);
    // The only record's stream starts behind both headers and runs to the end of the file, so the
    // file's size less this offset is the packed size.
    constexpr std::size_t kData = 256 + layout::kRecordHeaderSize;
    const auto packed = static_cast<std::int64_t>(whole_file.size() - kData);
    if (c.samples > 1'000'000) {
      ASSERT_GE(packed, std::int64_t{1} << 20);
    }
    // The library on disk is still whole during the search; only the length passed to stream_shape
    // shrinks. A cut it still reports as restored is passed over, and the limit of 16 ends a
    // search that finds none.
    std::int64_t cut = 1;
    for (;; ++cut) {
      ASSERT_LT(cut, 16);
      File file = File::open_read(library);
      if (!stream_shape(file, static_cast<std::int64_t>(kData), packed - cut).restored) break;
    }
    Bytes damaged(whole_file.begin(), whole_file.end() - cut);
    // The header gets the shortened size too, so header and file agree, the library opens as
    // undamaged, and the export itself has to find the cut.
    le::put32(&damaged[256 + layout::kPackedSize], static_cast<std::uint32_t>(packed - cut));
    write_bytes(library, damaged);

    ASSERT_TRUE(open_library(engine, library, "L.SBX").ok());
    ASSERT_FALSE(engine.library.damaged());
    ExportOpen out = open_export_file(engine, dir.file("out.wav"));
    ASSERT_TRUE(out.status.ok());
    const Status status = export_current(engine, out.file, {});
    EXPECT_EQ(status.text, text::kRecordDamaged);
    EXPECT_EQ(status.cause, Cause::damaged);
    // Everything before the cut block is the recording's own.
    const Bytes restored = read_bytes(dir.file("out.wav"));
    ASSERT_LE(restored.size(), wave.size());
    // The last 8 bytes are left out of the comparison, as the cut code may have spoiled them. More
    // than 52 bytes means that at least one sample byte behind the 44-byte header is compared.
    ASSERT_GT(restored.size(), 44U + 8U);
    EXPECT_TRUE(std::equal(restored.begin(), restored.end() - 8, wave.begin()));

    // The same record whole comes back whole, and says nothing.
    close_library(engine);
    // Written only after the close, and opened with the same engine, so the damage reported before
    // must not carry over to the whole record.
    write_bytes(library, whole_file);
    ASSERT_TRUE(open_library(engine, library, "L.SBX").ok());
    ExportOpen again = open_export_file(engine, dir.file("again.wav"));
    ASSERT_TRUE(again.status.ok());
    EXPECT_TRUE(export_current(engine, again.file, {}).ok());
    EXPECT_EQ(read_bytes(dir.file("again.wav")), wave);
  }
}

}  // namespace

}  // namespace sbx::testing
