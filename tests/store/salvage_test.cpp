// Salvage: every record that can still be read from a damaged file, copied
// into a new library. The damaged file is never written, the new one is
// never put over an existing file, and what comes out is the library this
// program would have made from the records saved.
#include "store/salvage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "store/verify.h"
#include "support/fixtures.h"
#include "support/reference_salvage.h"

namespace sbx::testing {
namespace {

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A header and its data, laid down at position with that offset.
Bytes record_at(const RawRecord& record, std::size_t position) {
  // The header gets position as its offset unless the record sets one of its own, so the caller
  // must place these bytes exactly there. Otherwise even a sound record disagrees with its
  // position.
  return join({raw_header(record, static_cast<std::int32_t>(position)), record.data});
}

Bytes library_header() { return raw_library({}); }

// count must not exceed the length of bytes, since nothing clamps the range.
Bytes first_bytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// A record as import makes it: the wave's first 44 bytes and the stream the
// codec makes of the rest.
class RealRecords {
 public:
  // The codec works from file to file, so the bytes behind the 44 of the wave's header pass
  // through "in" and "out", which each call overwrites. Names count up from W0.WAV in the order of
  // the calls, just as fill_library names its waves; the test that compares hand-made records with
  // imported ones relies on that.
  RawRecord make(const std::string& description, const WaveSpec& spec) {
    const Bytes wave = make_wave(spec);
    write_bytes(dir_.file("in"), Bytes(wave.begin() + 44, wave.end()));
    File input = File::open_read(dir_.file("in"));
    File output = File::create_truncate(dir_.file("out"));
    compress_stream(codec_, {}, input, output, static_cast<std::int32_t>(wave.size() - 44));
    output.close();
    // Offset and packed size are not set here: raw_header takes the size from the length of data,
    // and a test that wants a false value sets it on a copy.
    return RawRecord{.wave = Bytes(wave.begin(), wave.begin() + 44),
                     .file_name = "W" + std::to_string(made_++) + ".WAV",
                     .description = description,
                     .data = read_bytes(dir_.file("out"))};
  }

 private:
  TempDir dir_;
  CodecContext codec_;
  int made_ = 0;
};

// Writes size over bytes 4 to 7 of the wave, lowest byte first: 0x7FFFF024 becomes 24 F0 FF 7F.
// The packed data stays as it was, so only the claim changes.
RawRecord with_riff_size(RawRecord record, std::uint32_t size) {
  for (int i = 0; i < 4; ++i)
    record.wave[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
  return record;
}

// Every change the file layer makes while one lives.
class ChangeLog {
 public:
  // The observer holds this object's address, which is why the log can be neither copied nor
  // assigned.
  ChangeLog() {
    set_file_observer([this](const FileChange& change) { changes_.push_back(change); });
  }
  // The observer must go before changes_ does, or the next file change would be recorded in a dead
  // vector. An empty observer is set rather than an earlier one restored, so two logs must not
  // overlap.
  ~ChangeLog() { set_file_observer({}); }
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // Whether any change touched the file at path or its name.
  [[nodiscard]] bool touched(const std::string& path, const FileIdentity& identity) const {
    // The identity finds changes made to the file under another name; the two path checks find
    // changes that use its name, such as a rename away from it or onto it.
    return std::any_of(changes_.begin(), changes_.end(), [&](const FileChange& c) {
      return c.file == identity || c.path == path || c.to == path;
    });
  }

 private:
  std::vector<FileChange> changes_;
};

// An ASSERT can't be used in a function that returns a value, so a failed lookup marks the test as
// failed and goes on with a default identity.
FileIdentity identity_at(const std::string& path) {
  FileIdentity identity;
  EXPECT_TRUE(identity_of(path, identity));
  return identity;
}

class SalvageTest : public ::testing::Test {
 protected:
  // Salvages damaged into a new library and checks what holds for every
  // salvage: the damaged file is neither written nor renamed, the new
  // library is whole and its chain sound, records and skipped stretches
  // together cover the damaged file behind its header, each once.
  SalvageResult salvage(const Bytes& damaged) {
    // The file is written and its identity taken before the log starts, so that the test's own
    // write is not counted as a change made by the salvage.
    write_bytes(damaged_path_, damaged);
    const FileIdentity identity = identity_at(damaged_path_);
    SalvageResult result;
    {
      const ChangeLog log;
      result = salvage_library(damaged_path_, new_path_);
      EXPECT_FALSE(log.touched(damaged_path_, identity));
    }
    EXPECT_EQ(read_bytes(damaged_path_), damaged);
    EXPECT_EQ(result.scan.file_length, static_cast<std::int64_t>(damaged.size()));

    // Records and stretches are put into one list of half-open ranges and sorted by start. Each
    // must then begin where the one before ended: a later start is a gap, an earlier one an
    // overlap.
    std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
    for (const FoundRecord& r : result.scan.records) pieces.emplace_back(r.old_offset, r.end());
    for (const SkippedStretch& s : result.scan.skipped) {
      EXPECT_GT(s.bytes(), 0);
      pieces.emplace_back(s.from, s.to);
    }
    std::sort(pieces.begin(), pieces.end());
    // A file shorter than the library header has nothing behind it to cover: with 100 bytes the
    // count starts at 100, and any piece at all would fail the checks.
    std::int64_t covered = std::min<std::int64_t>(256, static_cast<std::int64_t>(damaged.size()));
    for (const auto& [from, to] : pieces) {
      EXPECT_EQ(from, covered);
      covered = to;
    }
    EXPECT_EQ(covered, static_cast<std::int64_t>(damaged.size()));

    if (result.status.ok()) {
      // A fresh engine opens the result as any library. Tests that compare the new file's bytes do
      // so after this open and close, so a change made by opening it would show there as well.
      Engine engine;
      EXPECT_TRUE(open_library(engine, new_path_, "NEW.SBX").ok());
      const LibraryReport report = verify_library(engine);
      EXPECT_FALSE(report.chain_broken);
      EXPECT_EQ(report.records, result.kept);
      close_library(engine);
    } else {
      // A failed salvage must leave no file behind. This also means that salvage() suits only
      // tests in which new_path_ is free at the start; NeverReplacesAFile calls salvage_library
      // itself.
      EXPECT_EQ(file_exists(new_path_), FileExists::no);
    }
    return result;
  }

  static std::vector<std::string> descriptions(const SalvageResult& result) {
    std::vector<std::string> out;
    for (const FoundRecord& r : result.scan.records) out.emplace_back(r.header.description());
    return out;
  }

  // Members are initialised in the order they are declared, and the order matters: the paths need
  // dir_, the records need real_, and a_, b_ and c_ must be made first, second and third to be
  // named W0.WAV, W1.WAV and W2.WAV.
  TempDir dir_;
  std::string damaged_path_ = dir_.file("DAMAGED.SBX");
  std::string new_path_ = dir_.file("NEW.SBX");
  RealRecords real_;
  RawRecord a_ = real_.make("ALPHA", {.samples = test_samples(5001, 1)});
  RawRecord b_ = real_.make("BRAVO", {.channels = 2, .bits = 16, .samples = test_samples(3000, 2)});
  RawRecord c_ = real_.make("CHARLIE", {.samples = test_samples(701, 3), .trailing = to_bytes("tail")});
  RawRecord d_ = real_.make("DELTA", {.samples = test_samples(40, 4)});
};

TEST_F(SalvageTest, ASoundLibraryComesOutByteForByte) {
  Engine engine;
  fill_library(engine, dir_, dir_.file("MADE.SBX"),
               {{"ALPHA", "A", {.samples = test_samples(5001, 1)}},
                {"BRAVO", "B", {.channels = 2, .bits = 16, .samples = test_samples(30000, 2)}},
                {"", "", {.samples = {}}},
                {"DELTA", "D", {.samples = test_samples(40, 4)}}});
  select_position(engine.library, 1);  // ALPHA, behind the empty description
  ASSERT_TRUE(mark_current_deleted(engine).ok());
  close_library(engine);
  // Read only after the library is closed, so these are the bytes the program leaves behind, with
  // the deleted mark in them.
  const Bytes made = read_bytes(dir_.file("MADE.SBX"));

  const SalvageResult result = salvage(made);
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(result.kept, 4);
  EXPECT_EQ(result.left_out, 0);
  EXPECT_TRUE(result.scan.skipped.empty());
  EXPECT_EQ(descriptions(result), (std::vector<std::string>{"ALPHA", "BRAVO", "", "DELTA"}));
  EXPECT_EQ(result.scan.records[0].header.deleted(), 1);
  for (const FoundRecord& r : result.scan.records) {
    EXPECT_TRUE(r.claim_holds()) << r.header.description();
    // With nothing skipped before it, no record has to move.
    EXPECT_EQ(r.new_offset, r.old_offset);
  }
  EXPECT_EQ(read_bytes(new_path_), made);
}

TEST_F(SalvageTest, RecordsLaidOutByHandAreTheProgramsOwn) {
  // The damaged files below are built from such records; a salvage that
  // gives raw_library of the records saved gives what the program makes.
  Engine engine;
  // The same waves as a_, b_ and c_ in the same order, so that the file names agree too. The key
  // words are empty because RealRecords sets none.
  fill_library(engine, dir_, dir_.file("MADE.SBX"),
               {{"ALPHA", "", {.samples = test_samples(5001, 1)}},
                {"BRAVO", "", {.channels = 2, .bits = 16, .samples = test_samples(3000, 2)}},
                {"CHARLIE", "", {.samples = test_samples(701, 3), .trailing = to_bytes("tail")}}});
  close_library(engine);
  EXPECT_EQ(raw_library({a_, b_, c_}), read_bytes(dir_.file("MADE.SBX")));
}

// Takes the record by value, so a_ to d_ stay sound however a case changes its copy.
RawRecord with(RawRecord record, const std::function<void(RawRecord&)>& change) {
  change(record);
  return record;
}

TEST_F(SalvageTest, DamagedFilesGiveEveryRecordThatCanBeRead) {
  struct Case {
    std::string name;
    Bytes file;
    std::vector<RawRecord> saved;  // what the new library holds, in order
    std::size_t stretches;         // skipped
  };
  const Bytes garbage(1000, 0xFF);
  // Where a second record's header starts: 256 bytes of library header, 256 of a_'s header and
  // a_'s data.
  const std::size_t after_a = raw_library({a_}).size();
  // The piece of header holds the right offset, the size and the wave's first bytes, and breaks
  // off inside the description, which starts at byte 74.
  const Bytes half_b_header = first_bytes(raw_header(b_, static_cast<std::int32_t>(after_a)), 100);
  Bytes header_zeroed = raw_library({a_, b_, c_, d_});
  // Only b_'s header is wiped. Its data is still there but can't be told from garbage, so both are
  // skipped as one stretch.
  std::fill_n(header_zeroed.begin() + static_cast<std::ptrdiff_t>(after_a), 256, 0x00);
  Bytes library_header_gone = raw_library({a_, b_, c_});
  // The first 256 bytes are not counted as a stretch, and the new library gets a header of its own
  // instead of a copy of these zeros.
  std::fill_n(library_header_gone.begin(), 256, 0x00);
  Bytes cut_at_end = raw_library({a_, b_});
  // b_'s header is whole, but its size now reaches 10 bytes past the end of the file.
  cut_at_end.resize(cut_at_end.size() - 10);

  // Silence codes as 80 00 for every eight bytes: a size two bytes short
  // still ends between block codes, and one two bytes long takes the next
  // header's deleted mark, 00 00, as one more block.
  const RawRecord silent = real_.make("SILENT", {.samples = Bytes(3000, 0x80)});
  const auto silent_size = static_cast<std::int32_t>(silent.data.size());
  // Only the size in the header changes; the data laid down keeps its full length, so two bytes
  // are left over between this record and the next.
  const RawRecord silent_short = with(silent, [&](RawRecord& r) { r.packed_size = silent_size - 2; });
  // What should be saved from the short one: data two bytes shorter, with a size that raw_header
  // takes from it and that therefore agrees.
  const RawRecord silent_cut = with(silent, [&](RawRecord& r) { r.data.resize(r.data.size() - 2); });
  const RawRecord silent_long = with(silent, [&](RawRecord& r) { r.packed_size = silent_size + 2; });

  // Where b_ is broken, its header and data make one stretch. In ChainLoopsBack the size of -512
  // puts the next record at after_a + 256 - 512, which is 256 bytes before b_ itself, so a scan
  // that just followed the chain would go backwards. In HugeSize the sum of offset and size no
  // longer fits 32 bits.
  const Case cases[] = {
      {"ChainLoopsBack",
       raw_library({a_, with(b_, [](RawRecord& r) { r.packed_size = -512; }), c_, d_}),
       {a_, c_, d_},
       1},
      {"OffsetPointsAtTheLibraryHeader",
       raw_library({a_, with(b_, [](RawRecord& r) { r.offset = 0; }), c_}),
       {a_, c_},
       1},
      {"OffsetDisagreesWithPosition",
       raw_library({a_, with(b_, [](RawRecord& r) { r.offset = 9999; }), c_}),
       {a_, c_},
       1},
      {"SizeRunsPastTheEnd",
       raw_library({a_, with(b_, [](RawRecord& r) { r.packed_size = 1 << 20; }), c_}),
       {a_, c_},
       1},
      {"NegativeSize",
       raw_library({a_, with(b_, [](RawRecord& r) { r.packed_size = -1; }), c_}),
       {a_, c_},
       1},
      {"HugeSize",
       raw_library({a_, with(b_, [](RawRecord& r) { r.packed_size = 0x7FFFFFFF; }), c_}),
       {a_, c_},
       1},
      {"HeaderCutShortAtTheEnd", join({raw_library({a_}), half_b_header}), {a_}, 1},
      {"HeaderCutShortBeforeAnother",
       join({raw_library({a_}), half_b_header, record_at(c_, after_a + 100)}),
       {a_, c_},
       1},
      {"GarbageBehindAHeader",
       join({raw_library({a_}), garbage, record_at(c_, after_a + 1000)}),
       {a_, c_},
       1},
      {"GarbageAtTheEnd", join({raw_library({a_, b_}), garbage}), {a_, b_}, 1},
      {"RecordCutShort", cut_at_end, {a_}, 1},
      {"HeaderZeroedInTheMiddle", header_zeroed, {a_, c_, d_}, 1},
      {"FirstHeaderBroken", raw_library({with(a_, [](RawRecord& r) { r.offset = 1; }), b_, c_}), {b_, c_}, 1},
      {"LibraryHeaderGone", library_header_gone, {a_, b_, c_}, 0},
      {"NoRiffTag", raw_library({a_, with(b_, [](RawRecord& r) { r.wave[0] = 'r'; }), c_}), {a_, c_}, 1},
      // A block code that announces eight literals and has none.
      {"DataCutShortAmongLiterals",
       raw_library({a_,
                    with(b_,
                         [](RawRecord& r) {
                           // The size is not set, so raw_header counts these two bytes in. Offset
                           // and size are then right, and only reading the stream to its end shows
                           // the damage.
                           r.data.insert(r.data.end(), {0x00, 0xFF});
                         }),
                    c_}),
       {a_, c_},
       1},
      {"DeletedMarksAsStored",
       raw_library({with(a_, [](RawRecord& r) { r.deleted = 1; }),
                    with(b_, [](RawRecord& r) { r.deleted = 2; }), c_}),
       {with(a_, [](RawRecord& r) { r.deleted = 1; }), with(b_, [](RawRecord& r) { r.deleted = 2; }), c_},
       0},
      // What the short size holds is kept; the two bytes behind it are not.
      {"SizeLiesShorter", raw_library({a_, silent_short, c_}), {a_, silent_cut, c_}, 1},
      // The long size would swallow the start of C's header, which can be
      // trusted: it is the size that lies, and C and D are saved.
      {"SizeLiesLonger", raw_library({a_, silent_long, c_, d_}), {a_, c_, d_}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its library here, and a salvage refuses a name that is taken.
    remove_file(new_path_);
    const SalvageResult result = salvage(c.file);
    ASSERT_TRUE(result.status.ok()) << result.status.text;
    EXPECT_EQ(result.kept, static_cast<int>(c.saved.size()));
    EXPECT_EQ(result.scan.skipped.size(), c.stretches);
    // raw_library lays the saved records end to end, so this also checks that each offset was
    // rewritten for the record's new place.
    EXPECT_EQ(read_bytes(new_path_), raw_library(c.saved));
  }
}

TEST_F(SalvageTest, AStretchSkippedRunsFromTheBreakToTheNextRecordFound) {
  const std::size_t after_a = raw_library({a_}).size();
  const Bytes file = raw_library({a_, with(b_, [](RawRecord& r) { r.offset = 7; }), c_});
  // Changing an offset does not change any length, so c_ lies where it would lie behind a sound
  // b_.
  const auto c_at = static_cast<std::int64_t>(raw_library({a_, b_}).size());
  const SalvageResult result = salvage(file);
  ASSERT_TRUE(result.status.ok());
  ASSERT_EQ(result.scan.skipped.size(), 1U);
  EXPECT_EQ(result.scan.skipped[0].from, static_cast<std::int64_t>(after_a));
  EXPECT_EQ(result.scan.skipped[0].to, c_at);
  ASSERT_EQ(result.scan.records.size(), 2U);
  EXPECT_EQ(result.scan.records[1].old_offset, c_at);
  // c_ moves up into the place of the skipped b_.
  EXPECT_EQ(result.scan.records[1].new_offset, static_cast<std::int32_t>(after_a));
}

TEST_F(SalvageTest, RecordsWhoseWaveSizesLieAreSaved) {
  // Recordings streamed to a pipe: the RIFF size can say anything, the data
  // is whole. One record is several read pieces long.
  const RawRecord big = real_.make("BIG", {.samples = test_samples(3 << 20, 5)});
  std::vector<RawRecord> records;
  // Three copies of the same sound record, each with another false RIFF size: nothing, the largest
  // value 32 bits hold, and one close to the largest signed value.
  for (const std::uint32_t lie : {0U, 0xFFFFFFFFU, 0x7FFFF024U}) records.push_back(with_riff_size(b_, lie));
  records.push_back(with_riff_size(big, 0));
  records.push_back(c_);
  const SalvageResult result = salvage(raw_library(records));
  ASSERT_TRUE(result.status.ok());
  ASSERT_EQ(result.kept, 5);
  for (int i = 0; i < 4; ++i) {
    const FoundRecord& r = result.scan.records[static_cast<std::size_t>(i)];
    EXPECT_FALSE(r.claim_holds()) << i;
    // The count comes from the data and not from the claim: 3000 bytes for each copy of b_, 3 <<
    // 20 = 3145728 for the long one.
    EXPECT_EQ(r.restored, i < 3 ? 3000 : 3 << 20) << i;
  }
  EXPECT_TRUE(result.scan.records[4].claim_holds());
  // The false sizes are saved as they stand; a salvage does not correct them.
  EXPECT_EQ(read_bytes(new_path_), raw_library(records));
}

TEST_F(SalvageTest, HeaderLookAlikesInGarbageAreSkipped) {
  // Each look-alike names its own position but fails one test.
  const RawRecord riff = with(d_, [](RawRecord& r) { r.description = "FAKE"; });
  struct LookAlike {
    const char* name;
    RawRecord record;
  };
  // Where only the data is replaced, the size in the header is taken from it and fits, so the
  // stream alone gives the look-alike away.
  const LookAlike look_alikes[] = {
      {"NoRiffTag", with(riff, [](RawRecord& r) { r.wave = Bytes(44, 0); })},
      {"SizePastTheEnd", with(riff, [](RawRecord& r) { r.packed_size = 1 << 30; })},
      {"NegativeSize", with(riff, [](RawRecord& r) { r.packed_size = -5; })},
      {"LiteralsMissing", with(riff,
                               [](RawRecord& r) {
                                 r.data = {0x10, 0x00, 0x20, 0x03, 0x41};
                               })},
      {"OnlyAnIndex", with(riff, [](RawRecord& r) { r.data = {0x03}; })},
      {"CountByteZero", with(riff,
                             [](RawRecord& r) {
                               r.data = {0x10, 0x00, 0x00};
                             })},
      {"CountByteEight", with(riff,
                              [](RawRecord& r) {
                                r.data = {0x10, 0x00, 0x08};
                              })},
      {"MaskBeyondTheCount", with(riff,
                                  [](RawRecord& r) {
                                    r.data = {0x10, 0x80, 0x41, 0x03};
                                  })},
  };
  for (const LookAlike& look_alike : look_alikes) {
    SCOPED_TRACE(look_alike.name);
    remove_file(new_path_);
    const Bytes before = join({raw_library({a_}), Bytes(200, 0xEE)});
    // Laid down with its true position as offset, so the test of the offset can't be what rejects
    // it.
    const Bytes fake = record_at(look_alike.record, before.size());
    const Bytes file =
        join({before, fake, Bytes(300, 0xEE), record_at(c_, before.size() + fake.size() + 300)});
    const SalvageResult result = salvage(file);
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(read_bytes(new_path_), raw_library({a_, c_}));
    ASSERT_EQ(result.scan.skipped.size(), 1U);
    // The look-alike must not split the stretch. OnlyAnIndex, with one byte of data, gives 200 +
    // 257 + 300 = 757 bytes skipped.
    EXPECT_EQ(result.scan.skipped[0].bytes(), static_cast<std::int64_t>(200 + fake.size() + 300));
  }
  // The same header with a whole stream is a record.
  remove_file(new_path_);
  // The counterpart to the loop: the same garbage before it and the same header fields, so what
  // makes this one a record is its stream.
  const Bytes before = join({raw_library({a_}), Bytes(200, 0xEE)});
  const RawRecord whole = with(riff, [](RawRecord& r) { r.data = {0x10, 0x01, 0x41, 0x03}; });
  const SalvageResult result = salvage(join({before, record_at(whole, before.size())}));
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(result.kept, 2);
  EXPECT_EQ(result.scan.records[1].restored, 3);
}

TEST_F(SalvageTest, FindsRecordsFarBehindGarbage) {
  // Garbage of every length around the pieces the scan reads at once, from
  // the end of the first record on, so that the next header's offset falls
  // on and across their edges.
  const Bytes first = raw_library({a_});
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    // Sixteen lengths around each edge. The offset is bytes 2 to 5 of a header, so with a length
    // of piece - 12 it ends before the edge, with piece - 4 it lies across it, two bytes on each
    // side, and with piece - 2 it starts right on it.
    for (std::size_t length = piece - 12; length < piece + 4; ++length) {
      SCOPED_TRACE(length);
      remove_file(new_path_);
      const Bytes before = join({first, Bytes(length, 0xAB)});
      const Bytes c = record_at(c_, before.size());
      // d_ follows c_ directly, to show that the chain is taken up again after the garbage.
      const SalvageResult result = salvage(join({before, c, record_at(d_, before.size() + c.size())}));
      ASSERT_TRUE(result.status.ok());
      EXPECT_EQ(read_bytes(new_path_), raw_library({a_, c_, d_}));
    }
  }
}

TEST_F(SalvageTest, KeepsTheFirstHundredRecordsAndSaysWhatIsLeftOut) {
  std::vector<RawRecord> records;
  records.reserve(kMaxRecords + 3);
  for (int i = 0; i < kMaxRecords + 3; ++i) {
    records.push_back(with(d_, [i](RawRecord& r) {
      r.description = "R" + std::to_string(i);
      r.deleted = static_cast<std::int16_t>(i % 7 == 0);
    }));
  }
  const SalvageResult result = salvage(raw_library(records));
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(result.kept, kMaxRecords);
  EXPECT_EQ(result.left_out, 3);
  ASSERT_EQ(result.scan.records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(result.scan.records[i].kept(), i < 100) << i;
  }
  EXPECT_EQ(result.scan.records[100].header.description(), "R100");
  records.resize(kMaxRecords);
  EXPECT_EQ(read_bytes(new_path_), raw_library(records));
}

TEST_F(SalvageTest, NothingToSaveLeavesNoNewLibrary) {
  const std::pair<const char*, Bytes> files[] = {
      {"Empty", {}},
      {"ShorterThanTheLibraryHeader", first_bytes(library_header(), 100)},
      {"NoRecords", library_header()},
      {"GarbageBehindTheHeader", join({library_header(), Bytes(1000, 0xFF)})},
      {"OnlyBrokenHeaders", raw_library({with(a_, [](RawRecord& r) { r.offset = 3; }),
                                         with(b_, [](RawRecord& r) { r.packed_size = -1; })})},
      {"Text", to_bytes(std::string(2000, 'x'))},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    // No file has to be removed between rounds: salvage() checks after each failure that none was
    // left.
    const SalvageResult result = salvage(file);
    EXPECT_EQ(result.status.text, text::kNothingToSalvage);
    EXPECT_EQ(result.kept, 0);
  }
}

TEST_F(SalvageTest, NeverReplacesAFile) {
  const Bytes there = to_bytes("someone's file");
  write_bytes(new_path_, there);
  write_bytes(damaged_path_, raw_library({a_}));
  const SalvageResult result = salvage_library(damaged_path_, new_path_);
  EXPECT_EQ(result.status.text, text::kCannotCreateLibrary);
  // The text is the same as for a failed write; only the cause tells that the name was taken.
  EXPECT_EQ(result.status.cause, Cause::name_taken);
  EXPECT_EQ(read_bytes(new_path_), there);
  EXPECT_EQ(read_bytes(damaged_path_), raw_library({a_}));

  // Not even the damaged file itself.
  const SalvageResult same = salvage_library(damaged_path_, damaged_path_);
  EXPECT_EQ(same.status.cause, Cause::name_taken);
  EXPECT_EQ(read_bytes(damaged_path_), raw_library({a_}));
}

TEST_F(SalvageTest, ADamagedFileThatCannotBeOpened) {
  const SalvageResult missing = salvage_library(dir_.file("MISSING.SBX"), new_path_);
  EXPECT_EQ(missing.status.text, text::kCannotOpenLibrary);
  const SalvageResult folder = salvage_library(dir_.path(), new_path_);
  EXPECT_EQ(folder.status.text, text::kCannotOpenLibrary);
  EXPECT_EQ(folder.status.cause, Cause::not_regular);
  EXPECT_EQ(file_exists(new_path_), FileExists::no);
}

TEST_F(SalvageTest, AFailedWriteRemovesTheNewLibrary) {
  // Large enough for several pieces of copied data.
  const RawRecord big = real_.make("BIG", {.samples = test_samples(3 << 20, 6)});
  const Bytes damaged = raw_library({a_, big, c_});
  write_bytes(damaged_path_, damaged);
  // Each round lets one more write through before the first refusal, so every write of the salvage
  // gets its turn to fail, once with nothing written and once torn in half. The loop ends with the
  // first run that needs no more writes than allowed.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    for (const bool torn : {false, true}) {
      int writes = 0;
      set_write_gate([&](std::size_t size) -> std::size_t {
        // Compares the count before this write: with allowed at 2, writes 0 and 1 pass and the
        // third is refused. Refused writes are counted too, which is how the check below knows
        // that one happened.
        if (writes++ < allowed) return size;
        return torn ? size / 2 : 0;
      });
      const SalvageResult result = salvage_library(damaged_path_, new_path_);
      // The gate refers to locals of this round and must be gone before they are.
      set_write_gate({});
      // No write was refused, so this run is an ordinary salvage of a sound file and must give an
      // exact copy.
      if (writes <= allowed) {
        ASSERT_TRUE(result.status.ok());
        EXPECT_EQ(read_bytes(new_path_), damaged);
        return;
      }
      EXPECT_EQ(result.status.text, text::kCannotCreateLibrary);
      EXPECT_EQ(result.status.cause, Cause::write_failed);
      // The next round depends on this: a file left behind would make it fail with name_taken
      // instead of write_failed.
      EXPECT_EQ(file_exists(new_path_), FileExists::no);
    }
    // Keeps the test from running forever if no run ever gets through.
    ASSERT_LT(allowed, 100);
  }
}

TEST_F(SalvageTest, AFailedReadRemovesTheNewLibrary) {
  const RawRecord big = real_.make("BIG", {.samples = test_samples(3 << 20, 7)});
  const Bytes damaged = raw_library({a_, big, c_});
  write_bytes(damaged_path_, damaged);
  for (const std::int64_t broken : {std::int64_t{256}, std::int64_t{300}, std::int64_t{2} << 20,
                                    static_cast<std::int64_t>(damaged.size()) - 1}) {
    SCOPED_TRACE(broken);
    set_read_gate([&](std::int64_t position, std::size_t size) -> std::int64_t {
      const std::int64_t end = position + static_cast<std::int64_t>(size);
      return position <= broken && broken < end ? -1 : static_cast<std::int64_t>(size);
    });
    const SalvageResult result = salvage_library(damaged_path_, new_path_);
    set_read_gate({});
    EXPECT_EQ(result.status.text, text::kCannotReadLibrary);
    EXPECT_EQ(result.status.cause, Cause::read_failed);
    EXPECT_EQ(file_exists(new_path_), FileExists::no);
  }
  EXPECT_EQ(read_bytes(damaged_path_), damaged);
}
RawRecord with_offset_bit_flipped(RawRecord record, std::size_t position, int bit) {
  record.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(position) ^ (std::uint32_t{1} << bit));
  return record;
}

TEST_F(SalvageTest, AHeaderWhoseOffsetLostABitIsSavedWhereTheChainLeads) {
  // An empty recording first, then one whose header has one bit of its
  // offset field flipped: every bit in turn. The chain from the first
  // record leads there, and the record comes back with its offset mended.
  const RawRecord empty = real_.make("EMPTY", {.samples = {}});
  ASSERT_EQ(empty.data.size(), 0U);
  const std::size_t after_empty = raw_library({empty}).size();
  const std::size_t after_a = raw_library({a_}).size();
  const std::size_t after_a_empty = raw_library({a_, empty}).size();
  for (int bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE(bit);
    struct Case {
      const char* name;
      std::vector<RawRecord> damaged;
      std::vector<RawRecord> saved;
    };
    const Case cases[] = {
        {"behind an empty record", {empty, with_offset_bit_flipped(b_, after_empty, bit)}, {empty, b_}},
        {"behind a record and an empty one",
         {a_, empty, with_offset_bit_flipped(b_, after_a_empty, bit), c_},
         {a_, empty, b_, c_}},
        {"two in a row",
         {a_, with_offset_bit_flipped(b_, after_a, bit),
          with_offset_bit_flipped(c_, raw_library({a_, b_}).size(), (bit + 7) % 32), d_},
         {a_, b_, c_, d_}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      remove_file(new_path_);
      const SalvageResult result = salvage(raw_library(c.damaged));
      ASSERT_TRUE(result.status.ok()) << result.status.text;
      EXPECT_TRUE(result.scan.skipped.empty());
      EXPECT_EQ(read_bytes(new_path_), raw_library(c.saved));
    }
  }
}

TEST_F(SalvageTest, OnlyThePlaceTheChainLeadsToMayHaveAnOffsetOneBitOff) {
  const std::size_t after_a = raw_library({a_}).size();
  struct Case {
    const char* name;
    Bytes file;
    std::vector<RawRecord> saved;
  };
  const Bytes garbage(100, 0xEE);
  const Case cases[] = {
      // The chain begins at the first record; it does not lead there.
      {"the first record", raw_library({with_offset_bit_flipped(a_, 256, 3), b_}), {b_}},
      // Behind garbage the chain is gone.
      {"behind garbage",
       join({raw_library({a_}), garbage,
             record_at(with_offset_bit_flipped(b_, after_a + 100, 3), after_a + 100),
             record_at(c_, after_a + 100 + 256 + b_.data.size())}),
       {a_, c_}},
      // Two bits are damage the chain does not vouch for.
      {"two bits off",
       raw_library(
           {a_, with(b_, [&](RawRecord& r) { r.offset = static_cast<std::int32_t>(after_a ^ 0x3U); }), c_}),
       {a_, c_}},
      // The other tests still hold: a whole stream, a RIFF tag.
      {"a stream cut short",
       raw_library({a_,
                    with_offset_bit_flipped(with(b_,
                                                 [](RawRecord& r) {
                                                   r.data.insert(r.data.end(), {0x00, 0xFF});
                                                 }),
                                            after_a, 4),
                    c_}),
       {a_, c_}},
      {"no RIFF tag",
       raw_library(
           {a_, with_offset_bit_flipped(with(b_, [](RawRecord& r) { r.wave[0] = 'r'; }), after_a, 4), c_}),
       {a_, c_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_file(new_path_);
    const SalvageResult result = salvage(c.file);
    ASSERT_TRUE(result.status.ok()) << result.status.text;
    EXPECT_EQ(read_bytes(new_path_), raw_library(c.saved));
  }
}

// ---- the scan against the plain one ----

// Headers side by side from position at on, each naming its place, with a
// RIFF tag and a size that reaches end: the shape of a file crafted to make
// each header's data hold all the others.
Bytes fake_headers(std::size_t count, std::size_t at, std::size_t end, const Bytes& wave) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t position = at + 256 * i;
    out = join({out, raw_header({.wave = wave,
                                 .description = "FAKE",
                                 .packed_size = static_cast<std::int32_t>(end - position - 256)},
                                static_cast<std::int32_t>(position))});
  }
  return out;
}

// Headers every 12 bytes, as close as their offset, size and RIFF fields
// allow, each naming its place and claiming the data to end.
Bytes dense_headers(std::size_t from, std::size_t to, std::size_t end) {
  Bytes out(to - from, 0x00);
  for (std::size_t position = from; position + 14 <= to; position += 12) {
    std::uint8_t* const h = out.data() + (position - from);
    le::put32(h + 2, static_cast<std::uint32_t>(position));
    le::put32(h + 6, static_cast<std::uint32_t>(end - position - 256));
    std::copy_n("RIFF", 4, h + 10);
  }
  return out;
}

class ScanAgreement : public SalvageTest {
 protected:
  // The scan of bytes, checked against the plain scan.
  SalvageScan expect_as_plain(const Bytes& bytes, const std::string& what) {
    write_bytes(damaged_path_, bytes);
    File file = File::open_read(damaged_path_);
    SalvageScan scan = scan_for_records(file);
    const SalvageScan plain = reference_scan_for_records(file);
    EXPECT_EQ(scan.file_length, plain.file_length) << what;
    EXPECT_EQ(scan.read_failed, plain.read_failed) << what;
    EXPECT_EQ(records_of(scan), records_of(plain)) << what;
    EXPECT_EQ(stretches_of(scan), stretches_of(plain)) << what;
    for (std::size_t i = 0; i < std::min(scan.records.size(), plain.records.size()); ++i) {
      EXPECT_EQ(scan.records[i].header, plain.records[i].header) << what << ", record " << i;
      EXPECT_EQ(scan.records[i].new_offset, 0) << what;
    }
    return scan;
  }

  // Position, restored bytes and where it ends, for each record found.
  static std::vector<std::array<std::int64_t, 3>> records_of(const SalvageScan& scan) {
    std::vector<std::array<std::int64_t, 3>> out;
    for (const FoundRecord& r : scan.records) out.push_back({r.old_offset, r.restored, r.end()});
    return out;
  }
  static std::vector<std::pair<std::int64_t, std::int64_t>> stretches_of(const SalvageScan& scan) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const SkippedStretch& s : scan.skipped) out.emplace_back(s.from, s.to);
    return out;
  }
};

TEST_F(ScanAgreement, CraftedFilesGiveWhatThePlainScanGives) {
  std::mt19937 rng(5);
  Bytes junk(20000);
  for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(rng());
  const Bytes riff = a_.wave;
  const RawRecord silent = real_.make("SILENT", {.samples = Bytes(3000, 0x80)});
  const auto silent_size = static_cast<std::int32_t>(silent.data.size());
  const RawRecord silent_long = with(silent, [&](RawRecord& r) { r.packed_size = silent_size + 2; });
  const RawRecord piped_zero = with_riff_size(b_, 0);
  const RawRecord piped_all = with_riff_size(c_, 0xFFFFFFFFU);

  std::vector<std::pair<std::string, Bytes>> files;
  for (const std::size_t count : {1U, 2U, 10U, 100U}) {
    // In front of one real record, and with junk or a second record behind.
    const std::size_t real_at = 256 + 256 * count;
    const Bytes real = record_at(c_, real_at);
    const std::size_t end = real_at + real.size();
    files.emplace_back("fakes side by side, " + std::to_string(count),
                       join({library_header(), fake_headers(count, 256, end, riff), real}));
    files.emplace_back("fakes of other waves side by side, " + std::to_string(count),
                       join({library_header(), fake_headers(count, 256, end, d_.wave), real}));
    const Bytes second = record_at(d_, end);
    files.emplace_back(
        "fakes over two records, " + std::to_string(count),
        join({library_header(), fake_headers(count, 256, end + second.size(), riff), real, second}));
    files.emplace_back(
        "fakes reaching into junk, " + std::to_string(count),
        join({library_header(), fake_headers(count, 256, end + 300, riff), real, first_bytes(junk, 300)}));
  }
  // Each fake holds the next, which holds the real record: nested claims.
  {
    const std::size_t real_at = 256 + 3 * 600;
    const Bytes real = record_at(a_, real_at);
    Bytes nested = library_header();
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t at = nested.size();
      nested = join({nested,
                     raw_header({.wave = riff,
                                 .description = "NEST",
                                 .packed_size = static_cast<std::int32_t>(real_at + real.size() - at - 256)},
                                static_cast<std::int32_t>(at)),
                     Bytes(344, static_cast<std::uint8_t>(i))});
    }
    files.emplace_back("nested headers", join({nested, real}));
  }
  files.emplace_back("a size that swallows a real record", raw_library({a_, silent_long, c_, d_}));
  files.emplace_back("a size that swallows a piped record", raw_library({a_, silent_long, piped_zero, d_}));
  files.emplace_back("piped records",
                     raw_library({piped_zero, piped_all, with_riff_size(a_, 0x7FFFF024U), d_}));
  files.emplace_back("junk", join({library_header(), junk}));
  files.emplace_back("junk around records", join({library_header(), first_bytes(junk, 777),
                                                  record_at(a_, 256 + 777), first_bytes(junk, 5)}));
  files.emplace_back("a stream cut among its literals",
                     raw_library({a_,
                                  with(b_,
                                       [](RawRecord& r) {
                                         r.data.insert(r.data.end(), {0x00, 0xFF});
                                       }),
                                  c_}));
  files.emplace_back("a stream ending in a count of 0",
                     raw_library({a_, with(d_, [](RawRecord& r) { r.data.push_back(0x00); }), c_}));
  files.emplace_back("a record cut at the end",
                     first_bytes(raw_library({a_, b_}), raw_library({a_, b_}).size() - 3));
  files.emplace_back(
      "dense headers",
      join({library_header(), dense_headers(256, 5000, 5000 + 256 + c_.data.size()), record_at(c_, 5000)}));
  const std::size_t after_a = raw_library({a_}).size();
  files.emplace_back("an offset one bit off where the chain leads",
                     raw_library({a_, with_offset_bit_flipped(b_, after_a, 5), c_}));
  files.emplace_back("an offset one bit off behind a size that lies",
                     raw_library({a_, with_offset_bit_flipped(silent_long, after_a, 2), c_, d_}));
  files.emplace_back("an offset one bit off inside a fake's data",
                     join({library_header(), fake_headers(1, 256, 512 + 256 + b_.data.size(), riff),
                           record_at(with_offset_bit_flipped(b_, 512, 12), 512)}));
  for (const auto& [what, bytes] : files) expect_as_plain(bytes, what);
}

TEST_F(ScanAgreement, RandomFilesGiveWhatThePlainScanGives) {
  // Records, look-alikes, headers with sizes or offsets that lie and junk,
  // laid side by side at random.
  const RawRecord piped = with_riff_size(d_, 0);
  const std::vector<const RawRecord*> real = {&a_, &b_, &c_, &d_, &piped};
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    Bytes file = library_header();
    const std::size_t pieces = 1 + rng() % 12;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t at = file.size();
      switch (rng() % 6) {
        case 0:
          file = join({file, record_at(*real[rng() % real.size()], at)});
          break;
        case 5: {  // a record whose offset lost a bit
          const int bit = static_cast<int>(rng() % 32);
          file = join({file, record_at(with_offset_bit_flipped(*real[rng() % real.size()], at, bit), at)});
          break;
        }
        case 1: {  // a header whose size reaches a random way on
          const auto size = static_cast<std::int32_t>(rng() % 9000);
          file =
              join({file, raw_header({.wave = a_.wave, .packed_size = size}, static_cast<std::int32_t>(at))});
          break;
        }
        case 2: {  // a real header with a size that lies
          RawRecord liar = *real[rng() % real.size()];
          liar.packed_size = static_cast<std::int32_t>(liar.data.size() + rng() % 40) - 20;
          file = join({file, record_at(liar, at)});
          break;
        }
        case 3: {  // junk
          Bytes junk(rng() % 700);
          for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
          file = join({file, junk});
          break;
        }
        default: {  // silence codes, which make many sizes whole streams
          file = join({file, Bytes(2 * (rng() % 300), 0x00)});
          break;
        }
      }
    }
    if (rng() % 4 == 0) file.resize(file.size() - rng() % std::min<std::size_t>(file.size(), 50));
    expect_as_plain(file, "seed " + std::to_string(seed));
  }
}

TEST_F(ScanAgreement, TheWorkGrowsAsTheFilesLengthTimesItsLogarithm) {
  // A work count, not a time: bytes read and block codes passed stay within
  // n log2 n of a file of n bytes crafted so that every header's data holds
  // all the ones behind it, where testing each on its own takes time that
  // grows as the square of their number.
  struct Case {
    std::string name;
    Bytes file;
  };
  std::vector<Case> cases;
  for (const std::size_t count : {1600U, 4000U}) {
    const std::size_t real_at = 256 + 256 * count;
    const Bytes real = record_at(c_, real_at);
    cases.push_back(
        {std::to_string(count) + " fakes side by side",
         join({library_header(), fake_headers(count, 256, real_at + real.size(), a_.wave), real})});
  }
  const std::size_t dense_end = std::size_t{1} << 20;
  cases.push_back({"headers every 12 bytes of 1 MiB",
                   join({library_header(), dense_headers(256, dense_end, dense_end + 256 + c_.data.size()),
                         record_at(c_, dense_end)})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(damaged_path_, c.file);
    File file = File::open_read(damaged_path_);
    const SalvageScan scan = scan_for_records(file);
    ASSERT_FALSE(scan.read_failed);
    ASSERT_FALSE(scan.records.empty());
    EXPECT_EQ(scan.records.back().header.description(), "CHARLIE");
    const auto n = static_cast<double>(c.file.size());
    EXPECT_LE(static_cast<double>(scan.bytes_read + scan.codes_passed), n * std::log2(n));
    // Each byte read about once, by the search and by the sweep of streams.
    EXPECT_LE(scan.bytes_read, 3 * static_cast<std::int64_t>(c.file.size()));
  }
}
}  // namespace
}  // namespace sbx::testing
