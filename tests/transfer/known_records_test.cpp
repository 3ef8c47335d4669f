// The engine knows every record's true format from the record's own bytes
// as the index is built, keeps it in step with every change without
// reading a record twice, and the search criteria judge by it.
#include "transfer/known_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/chunks.h"
#include "support/fixtures.h"
#include "transfer/engine.h"

namespace sbx::testing {
namespace {

using recording::RecordingFormat;
using recording::WalkSource;

// What one record must be known as.
struct Expected {
  std::string description;
  int channels = 0;
  int valid_bits = 0;
  std::int64_t rate = 0;
  std::int64_t data_size = 0;
  WalkSource walk = WalkSource::chunks;
};

WaveHeader stored_of(const Bytes& file) {
  WaveHeader::Bytes b{};
  std::copy_n(file.begin(), std::min(file.size(), b.size()), b.begin());
  return WaveHeader(b);
}

RecordingFormat head_format(const Bytes& file) {
  recording::Recording known = recording::know_recording(stored_of(file), file, recording::WalkMode::head);
  if (known.layout.ok() && !known.layout.data_size) {
    known = recording::know_recording(stored_of(file), file, recording::WalkMode::head,
                                      static_cast<std::int64_t>(file.size()));
  }
  return known.format;
}

// A library of every layout of the table and every hostile one (those
// that only a whole walk finds wrong are known by their chunks).
class KnownRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_library(engine_, path_, "L.SBX").ok());
    for (const LayoutCase& row : recording_layouts()) {
      // A head read knows the size declared, or for a streamed size the
      // file's length: a file cut short of its size shows the size declared.
      const RecordingFormat head = head_format(row.file);
      ASSERT_TRUE(
          add(row.file, {"", row.channels, row.valid_bits, row.rate, head.data_size, WalkSource::chunks}))
          << row.name;
    }
    for (const HostileCase& row : hostile_layouts()) {
      // The add refuses a file that does not start as a .WAV file.
      if (row.whole || row.fault == recording::WalkFault::not_riff_wave) continue;
      const WaveHeader stored = stored_of(row.file);
      ASSERT_TRUE(add(row.file, {"", stored.channels(), stored.bits_per_sample(), stored.sample_rate(),
                                 static_cast<std::uint32_t>(stored.data_size()), WalkSource::stored_header}))
          << row.name;
    }
  }

  bool add(const Bytes& file, Expected expected) {
    char description[8];
    std::snprintf(description, sizeof description, "R%02zu", expected_.size());
    expected.description = description;
    const std::string wave = dir_.file(expected.description + ".WAV");
    write_bytes(wave, file);
    if (!add_record(engine_, wave, expected.description, "").ok()) return false;
    expected_.push_back(expected);
    return true;
  }

  const Expected& expected_of(const RecordHeader& record) const {
    const std::string description(record.description());
    return expected_[static_cast<std::size_t>(std::stoi(description.substr(1)))];
  }

  // Every loaded slot's format and facts as its record must have them.
  void expect_every_slot_known() const {
    const LibraryState& library = engine_.library;
    for (int i = 0; i < library.loaded_count; ++i) {
      const Expected& e = expected_of(library.slot(i));
      SCOPED_TRACE(e.description);
      const RecordingFormat& format = engine_.known.slot(i);
      EXPECT_EQ(format.walk, e.walk);
      EXPECT_EQ(format.channels, e.channels);
      EXPECT_EQ(format.valid_bits, e.valid_bits);
      EXPECT_EQ(format.sample_rate, e.rate);
      EXPECT_EQ(format.data_size, e.data_size);
      const RecordFacts& facts = library.facts[static_cast<std::size_t>(i)];
      EXPECT_EQ(facts.channels, e.channels);
      EXPECT_EQ(facts.bits, e.valid_bits);
      EXPECT_EQ(facts.sample_rate, e.rate);
    }
  }

  std::set<std::string> matches() const {
    std::set<std::string> out;
    const LibraryState& library = engine_.library;
    for (int p = 0; p < library.match_count; ++p) {
      out.insert(std::string(library.slot(library.match_list[static_cast<std::size_t>(p)]).description()));
    }
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
  Engine engine_;
  std::vector<Expected> expected_;
};

TEST_F(KnownRecordsTest, EveryLayoutIsKnownAsTheIndexIsBuilt) {
  ASSERT_EQ(engine_.library.loaded_count, static_cast<int>(expected_.size()));
  expect_every_slot_known();
  close_library(engine_);
  ASSERT_TRUE(open_library(engine_, path_, "L.SBX", Access::read_only).ok());
  expect_every_slot_known();
  // One head read a record at the open, and none for the rebuilds after it.
  const std::size_t reads = engine_.known.reads();
  rebuild_index(engine_, 0);
  EXPECT_EQ(engine_.known.reads(), reads);
}

// Each criterion alone, for every value the records have, and two at once:
// the records that pass are exactly those whose true values are asked for.
TEST_F(KnownRecordsTest, TheCriteriaJudgeByTheTrueValues) {
  auto wanted = [&](auto&& passes) {
    std::set<std::string> out;
    for (const Expected& e : expected_) {
      if (passes(e)) out.insert(e.description);
    }
    return out;
  };
  std::set<int> channels;
  std::set<int> bits;
  std::set<std::int64_t> rates;
  for (const Expected& e : expected_) {
    channels.insert(e.channels);
    bits.insert(e.valid_bits);
    rates.insert(e.rate);
  }
  for (const int c : channels) {
    if (c <= 0) continue;
    engine_.criteria.set(static_cast<std::int16_t>(c), 0, 0, "");
    rebuild_index(engine_, 0);
    EXPECT_EQ(matches(), wanted([c](const Expected& e) { return e.channels == c; })) << c << " channels";
  }
  for (const int b : bits) {
    if (b <= 0) continue;
    engine_.criteria.set(0, static_cast<std::int16_t>(b), 0, "");
    rebuild_index(engine_, 0);
    EXPECT_EQ(matches(), wanted([b](const Expected& e) { return e.valid_bits == b; })) << b << " bits";
  }
  for (const std::int64_t r : rates) {
    if (r <= 0 || r > INT32_MAX) continue;
    engine_.criteria.set(0, 0, static_cast<std::int32_t>(r), "");
    rebuild_index(engine_, 0);
    EXPECT_EQ(matches(), wanted([r](const Expected& e) { return e.rate == r; })) << r << " Hz";
  }
  engine_.criteria.set(0, 24, 48000, "");
  rebuild_index(engine_, 0);
  const std::set<std::string> both = matches();
  EXPECT_EQ(both, wanted([](const Expected& e) { return e.valid_bits == 24 && e.rate == 48000; }));
  EXPECT_FALSE(both.empty());
  // The BWF record (bext before fmt) is stereo at 48 kHz, as the dialog
  // and the listing now find it.
  engine_.criteria.set(2, 16, 48000, "");
  rebuild_index(engine_, 0);
  EXPECT_FALSE(matches().empty());
  EXPECT_EQ(matches(), wanted([](const Expected& e) {
              return e.channels == 2 && e.valid_bits == 16 && e.rate == 48000;
            }));
}

// Texts edited, a record deleted and recalled: known without a read; a
// pack moves records, which are read again where they now lie.
TEST_F(KnownRecordsTest, KeptInStepWithEveryChangeReadingOnlyWhatMoved) {
  const std::size_t reads = engine_.known.reads();
  select_position(engine_.library, 0);
  engine_.library.current.set_key_words("EDITED");
  ASSERT_TRUE(commit_current_edit(engine_).ok());
  expect_every_slot_known();
  EXPECT_EQ(engine_.known.reads(), reads);
  // The current record, its texts typed over and not yet written, is known
  // as its slot is.
  engine_.library.current.set_description("TYPED");
  const RecordingFormat current =
      engine_.known.of(engine_.codec, engine_.library.handle, engine_.library.current);
  EXPECT_EQ(current.channels, engine_.known.slot(engine_.library.current_index).channels);
  EXPECT_EQ(current.data_size, engine_.known.slot(engine_.library.current_index).data_size);

  select_position(engine_.library, 1);
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  expect_every_slot_known();
  ASSERT_TRUE(recall_deleted(engine_).ok());
  expect_every_slot_known();
  EXPECT_EQ(engine_.known.reads(), reads);

  // The first record added, at the front, deleted and packed away: every
  // other record moves.
  engine_.criteria.set(0, 0, 0, "");
  rebuild_index(engine_, 0);
  for (int p = 0; p < engine_.library.match_count; ++p) {
    select_position(engine_.library, p);
    if (engine_.library.current.offset() == static_cast<std::int32_t>(layout::kLibraryHeaderSize)) break;
  }
  ASSERT_EQ(engine_.library.current.offset(), static_cast<std::int32_t>(layout::kLibraryHeaderSize));
  ASSERT_TRUE(mark_current_deleted(engine_).ok());
  ASSERT_TRUE(pack_library(engine_, {}));
  ASSERT_EQ(engine_.library.loaded_count, static_cast<int>(expected_.size()) - 1);
  expect_every_slot_known();
  EXPECT_EQ(engine_.known.reads(), reads + expected_.size() - 1);
}

// A file's own title and key words, as the add takes them, and a record's,
// as an edit takes them from its chunks.
TEST_F(KnownRecordsTest, ProposalsComeFromTheFileAndFromTheRecord) {
  const LibraryState& library = engine_.library;
  const std::vector<LayoutCase> layouts = recording_layouts();
  std::size_t proposing = 0;
  for (int i = 0; i < library.loaded_count; ++i) {
    const RecordHeader& record = library.slot(i);
    const std::size_t row = static_cast<std::size_t>(std::stoi(std::string(record.description()).substr(1)));
    if (row >= layouts.size()) continue;
    const LayoutCase& layout_case = layouts[row];
    SCOPED_TRACE(layout_case.name);
    const recording::TextProposals from_record =
        import_proposals(engine_.codec, engine_.library.handle, record);
    EXPECT_EQ(from_record.description, layout_case.title);
    EXPECT_EQ(from_record.key_words, layout_case.key_words);
    File wave = File::open_read(dir_.file(std::string(record.description()) + ".WAV"));
    ASSERT_TRUE(wave.is_open());
    const recording::TextProposals from_file = import_proposals(wave);
    EXPECT_EQ(from_file.description, from_record.description);
    EXPECT_EQ(from_file.key_words, from_record.key_words);
    if (!layout_case.title.empty()) ++proposing;
  }
  EXPECT_GT(proposing, 2U);
}

}  // namespace
}  // namespace sbx::testing
