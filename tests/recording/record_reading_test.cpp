// Records of a library known from their own bytes, through the codec: the
// head read knows what a walk of the file's start knows, the whole read
// what a walk of the whole file knows; hostile and damaged records fall
// back to the stored header with their reason.
#include "recording/record_reading.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/chunks.h"
#include "support/fixtures.h"
#include "support/sample_data.h"

namespace sbx::testing {
namespace {

using namespace sbx::recording;

// Wave files built in memory are imported into a library in a temporary directory, read back as
// records by the head read and the whole read, and compared with a walk of the same bytes. The
// fixture's tests share its engine: add() makes a record and hands back its header, which head()
// and whole() then read through the engine's codec and open library. Some tests change that header
// or write a library of their own to get a damaged record. The last two tests need no library: one
// reads wave files straight from the disk, the other checks the codec's behaviour on cut streams.
class RecordReading : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_library(engine_, dir_.file("L.SBX"), "L.SBX").ok()); }

  // The header of a new record made from file.
  RecordHeader add(const Bytes& file) {
    // The number gives each import its own file, as the tests in loops add many records to one
    // library.
    const std::string path = dir_.file("IN" + std::to_string(count_++) + ".WAV");
    write_bytes(path, file);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(add_record(engine_, path, "D", "").ok());
    // The record just added is the current one. It is returned by value, so a test may alter its
    // header without touching the library's.
    return engine_.library.current;
  }
  // The type is written with its namespace because inside this class, and in its tests, the bare
  // name means the fixture.
  recording::RecordReading head(const RecordHeader& record) {
    return read_record_head(engine_.codec, engine_.library.handle, record);
  }
  recording::RecordReading whole(const RecordHeader& record) {
    return read_record_whole(engine_.codec, engine_.library.handle, record);
  }

  TempDir dir_;
  Engine engine_;
  int count_ = 0;
};

// Compares field by field, so that a failure names the field that differs.
void expect_same_format(const RecordingFormat& a, const RecordingFormat& b) {
  EXPECT_EQ(a.walk, b.walk);
  EXPECT_EQ(a.fault, b.fault);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.bits_per_sample, b.bits_per_sample);
  EXPECT_EQ(a.valid_bits, b.valid_bits);
  EXPECT_EQ(a.sample_format, b.sample_format);
  EXPECT_EQ(a.sample_rate, b.sample_rate);
  EXPECT_EQ(a.channel_mask, b.channel_mask);
  EXPECT_EQ(a.data_size, b.data_size);
  EXPECT_DOUBLE_EQ(a.seconds, b.seconds);
}

// What the head read must give: the head walk of the file, which knows the
// data's size where it is declared, and takes it from the file's length
// where a writer that streams left 0 or 0xFFFFFFFF.
Recording expected_head(const Bytes& file) {
  // The stored header is the start of the file. The array begins as zeros and the copy stops at
  // the shorter of the two, so a file shorter than the header leaves zeros behind its bytes.
  const WaveHeader stored = WaveHeader([&] {
    WaveHeader::Bytes b{};
    std::copy_n(file.begin(), std::min(file.size(), b.size()), b.begin());
    return b;
  }());
  Recording known = know_recording(stored, file, WalkMode::head);
  // The first walk is not told the file's length, so a size the data chunk declares stands. The
  // second is made just when the walk succeeded without finding a size; a failed walk keeps its
  // fault.
  if (known.layout.ok() && !known.layout.data_size) {
    known = know_recording(stored, file, WalkMode::head, static_cast<std::int64_t>(file.size()));
  }
  return known;
}

TEST_F(RecordReading, EachLayoutIsKnownFromTheRecordAsFromTheFile) {
  for (const LayoutCase& row : recording_layouts()) {
    SCOPED_TRACE(row.name);
    const RecordHeader record = add(row.file);
    const recording::RecordReading from_head = head(record);
    EXPECT_FALSE(from_head.damaged);
    expect_same_format(from_head.recording.format, expected_head(row.file).format);

    // The whole read is held against a plain walk of the whole file, chunk by chunk, so that
    // offsets in the record count from the file's start and not from the start of the compressed
    // part.
    const recording::RecordReading from_whole = whole(record);
    EXPECT_FALSE(from_whole.damaged);
    EXPECT_EQ(from_whole.file_size, static_cast<std::int64_t>(row.file.size()));
    const WaveLayout walked = walk_wave(row.file, WalkMode::whole);
    expect_same_format(from_whole.recording.format, format_from_layout(walked));
    const WaveLayout& got = from_whole.recording.layout;
    // Must stop the test on a difference, as the loop indexes both lists with one counter.
    ASSERT_EQ(got.chunks.size(), walked.chunks.size());
    for (std::size_t i = 0; i < got.chunks.size(); ++i) {
      EXPECT_EQ(got.chunks[i].id, walked.chunks[i].id);
      EXPECT_EQ(got.chunks[i].offset, walked.chunks[i].offset);
      EXPECT_EQ(got.chunks[i].size, walked.chunks[i].size);
    }
    EXPECT_EQ(got.info.size(), walked.info.size());
    // The count comes from the table and not from the walk, so a walk that loses markers is
    // noticed too.
    EXPECT_EQ(got.markers.size(), row.markers.size());
    EXPECT_EQ(got.production.has_value(), walked.production.has_value());
  }
}

TEST_F(RecordReading, HostileRecordsFallBackToTheStoredHeaderWithTheWalksReason) {
  for (const HostileCase& row : hostile_layouts()) {
    SCOPED_TRACE(row.name);
    // The import takes only files that begin "RIFF"; a record holds at
    // least the 44 bytes it stores.
    if (row.file.size() < 44 || !std::equal(row.file.begin(), row.file.begin() + 4, "RIFF")) continue;
    const RecordHeader record = add(row.file);
    const auto size = static_cast<std::int64_t>(row.file.size());
    // The head walk gets the full length, because a record's size is known to the reader even when
    // just its start is expanded.
    const WaveLayout head_walk = walk_wave(row.file, WalkMode::head, size);
    const WaveLayout whole_walk = walk_wave(row.file, WalkMode::whole);
    const recording::RecordReading from_head = head(record);
    EXPECT_EQ(from_head.recording.layout.fault, head_walk.fault)
        << fault_text(from_head.recording.layout.fault);
    const recording::RecordReading from_whole = whole(record);
    EXPECT_EQ(from_whole.recording.layout.fault, whole_walk.fault);
    ASSERT_FALSE(from_whole.recording.layout.ok());
    EXPECT_EQ(from_whole.recording.format.walk, WalkSource::stored_header);
    // With the walk failed, channels and rate must be those of the header stored in the record,
    // whatever the chunks said before the fault.
    EXPECT_EQ(from_whole.recording.format.channels, record.wave().channels());
    EXPECT_EQ(from_whole.recording.format.sample_rate, record.wave().sample_rate());
  }
}

TEST_F(RecordReading, SamplesThatBeginPastTheHeadLimitAreKnownByTheStoredHeader) {
  // The JUNK body alone is as long as the limit, so the data chunk begins beyond it. The whole
  // read must report the same fault as the head read, although it could go further.
  const Bytes file = riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)),
                                chunk("JUNK", Bytes(kHeadReadLimit, 0)), chunk("data", sample_bytes(100))});
  const RecordHeader record = add(file);
  for (const auto& reading : {head(record), whole(record)}) {
    EXPECT_EQ(reading.recording.layout.fault, WalkFault::too_long_before_data);
    EXPECT_EQ(reading.recording.format.walk, WalkSource::stored_header);
    // The format chunk comes first, so its rate lies at byte 24 (12 + 8 + 4), where a plain
    // 44-byte header has it.
    EXPECT_EQ(reading.recording.format.sample_rate, 8000);  // the fixed place happens to hold it
  }
}

TEST_F(RecordReading, ARecordCutShortBehindItsDataHeaderIsKnownByItsHead) {
  // The stored 44 bytes end right behind the id and size of the LIST chunk (12 + 24 + 8). The
  // title and the data chunk's header must therefore come out of the stream, and the key words lie
  // behind the samples.
  const Bytes file = riff_file({chunk("fmt ", fmt_plain(1, 2, 48000, 24)), info_list({{"INAM", "Cut"}}),
                                chunk("data", sample_bytes(60000)), info_list({{"IKEY", "lost"}})});
  // The stream of the bytes behind the stored 44, cut after about a third.
  const std::span<const std::uint8_t> rest(file.data() + 44, file.size() - 44);
  Bytes stream(compressed_bound(rest.size()));
  const StreamResult packed = compress_memory(engine_.codec, {}, rest, stream);
  ASSERT_TRUE(packed.ok());
  stream.resize(static_cast<std::size_t>(packed.written) / 3);
  const std::string path = dir_.file("CUT.SBX");
  RawRecord raw;
  raw.wave.assign(file.begin(), file.begin() + 44);
  raw.data = stream;
  write_bytes(path, raw_library({raw}));
  // The fixture's own library has to be closed first, as the helpers read through the one library
  // the engine holds.
  close_library(engine_);
  ASSERT_TRUE(open_library(engine_, path, "CUT.SBX").ok());
  const RecordHeader record = engine_.library.current;

  const recording::RecordReading from_head = head(record);
  ASSERT_TRUE(from_head.recording.layout.ok());
  EXPECT_EQ(from_head.recording.format.data_size, 60000);
  // Two channels of 3 bytes make 6 bytes a frame: 60000 / 6 = 10000 frames, about 0.21 seconds.
  // The head read keeps the declared size though most of the samples are gone.
  EXPECT_DOUBLE_EQ(from_head.recording.format.seconds, 60000.0 / 6 / 48000);

  const recording::RecordReading from_whole = whole(record);
  // Expanding the rest meets the cut. The layout is still good, since the data chunk had begun; it
  // is marked as cut short and counts the bytes that came out.
  EXPECT_TRUE(from_whole.damaged);
  ASSERT_TRUE(from_whole.recording.layout.ok());
  EXPECT_TRUE(from_whole.recording.layout.data_cut_short);
  EXPECT_LT(from_whole.recording.format.data_size, 60000);
  EXPECT_EQ(from_whole.recording.layout.info_text(recording::fourcc("INAM")), "Cut");
  EXPECT_FALSE(from_whole.recording.layout.info_text(recording::fourcc("IKEY")));
}

TEST_F(RecordReading, ARecordWhoseStreamLiesPastTheFilesEndIsDamaged) {
  const Bytes file = riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", sample_bytes(2000))});
  RecordHeader record = add(file);
  // Changes the test's copy of the header: the record now claims 100000 bytes more than the
  // library file holds behind it. Both reads must refuse it, though the start of the stream is
  // intact.
  record.set_packed_size(record.packed_size() + 100000);
  for (const auto& reading : {head(record), whole(record)}) {
    EXPECT_TRUE(reading.damaged);
    EXPECT_EQ(reading.recording.layout.fault, WalkFault::record_damaged);
    EXPECT_EQ(reading.recording.format.walk, WalkSource::stored_header);
    // The file has the plain layout, so its data size lies within the stored 44 bytes and survives
    // the loss of the stream.
    EXPECT_EQ(reading.recording.format.data_size, 2000);
  }
}

TEST_F(RecordReading, ARecordOfItsStoredBytesAloneHoldsNoSamples) {
  // A canonical header that claims samples the file never had: the head
  // read takes the claim, the whole read sees there are none.
  const Bytes file = riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", {}, 1000)});
  ASSERT_EQ(file.size(), 44U);
  const RecordHeader record = add(file);
  // All 44 bytes went into the stored header, which leaves nothing to compress.
  ASSERT_EQ(record.packed_size(), 0);
  const recording::RecordReading from_head = head(record);
  ASSERT_TRUE(from_head.recording.layout.ok());
  EXPECT_EQ(from_head.recording.format.data_size, 1000);
  const recording::RecordReading from_whole = whole(record);
  ASSERT_TRUE(from_whole.recording.layout.ok());
  EXPECT_EQ(from_whole.recording.format.data_size, 0);
  EXPECT_TRUE(from_whole.recording.layout.data_cut_short);
  EXPECT_EQ(from_whole.recording.format.seconds, 0.0);
}

// The head read expands a growing prefix of the stream: chunks before the
// samples of every size up to the limit, whatever the prefixes cut.
TEST_F(RecordReading, ChunksOfEverySizeBeforeTheSamplesAreReadWhole) {
  // The odd size needs a pad byte behind the chunk, as RIFF asks. The last one leaves 200 bytes
  // for the other headers and the title, some 80 in all, so the samples still begin below the
  // limit. The title stands behind the JUNK chunk and is found just when the prefix has grown past
  // it.
  for (const std::size_t size :
       {std::size_t{100}, std::size_t{5000}, std::size_t{20000}, std::size_t{300001}, kHeadReadLimit - 200}) {
    SCOPED_TRACE(size);
    const Bytes file =
        riff_file({chunk("fmt ", fmt_plain(1, 2, 44100, 16)), chunk("JUNK", test_samples(size, 4)),
                   info_list({{"INAM", "Found"}}), chunk("data", sample_bytes(4000))});
    const RecordHeader record = add(file);
    const recording::RecordReading from_head = head(record);
    ASSERT_TRUE(from_head.recording.layout.ok()) << fault_text(from_head.recording.layout.fault);
    EXPECT_EQ(from_head.recording.layout.info_text(recording::fourcc("INAM")), "Found");
    EXPECT_EQ(from_head.recording.format.data_size, 4000);
  }
}

TEST(WaveFile, AFileOnTheDiskIsKnownWholeWithoutReadingItsSamples) {
  const TempDir dir;
  std::vector<Bytes> files;
  for (const LayoutCase& row : recording_layouts()) files.push_back(row.file);
  for (const HostileCase& row : hostile_layouts()) files.push_back(row.file);
  // Samples of several megabytes between the chunks before and behind them.
  files.push_back(riff_file({chunk("fmt ", fmt_plain(1, 2, 48000, 24)), chunk("data", sample_bytes(3 << 20)),
                             info_list({{"INAM", "Far behind"}})}));
  for (const Bytes& bytes : files) {
    const std::string path = dir.file("in.wav");
    write_bytes(path, bytes);
    File file = File::open_read(path);
    const recording::RecordReading reading = read_wave_file(file);
    const WaveLayout walked = walk_wave(bytes, WalkMode::whole);
    // Holds for the hostile files as well: chunks that fail the walk are reported as a fault of
    // the layout, not as damage.
    EXPECT_FALSE(reading.damaged);
    EXPECT_EQ(reading.file_size, static_cast<std::int64_t>(bytes.size()));
    const WaveLayout& got = reading.recording.layout;
    EXPECT_EQ(got.ok(), walked.ok()) << fault_text(got.fault);
    // For a file that fails the walk, agreement on the failure is enough; there is no format from
    // chunks to compare.
    if (!walked.ok()) continue;
    expect_same_format(reading.recording.format, format_from_layout(walked));
    EXPECT_EQ(got.chunks.size(), walked.chunks.size());
    EXPECT_EQ(got.info.size(), walked.info.size());
    EXPECT_EQ(got.markers.size(), walked.markers.size());
    EXPECT_EQ(got.info_text(recording::fourcc("INAM")), walked.info_text(recording::fourcc("INAM")));
  }
  // The comparison in the loop would also hold if both sides found no title, so the walk itself is
  // checked here for the title behind the samples.
  EXPECT_EQ(walk_wave(files.back(), WalkMode::whole).info_text(recording::fourcc("INAM")), "Far behind");
}

// What the head read relies on: a prefix of a stream restores the start
// of the record, all but its last two blocks exactly.
TEST(StreamPrefix, RestoresTheStartOfTheRecordButForItsLastTwoBlocks) {
  CodecContext codec;
  // Nothing at all, one byte less than a block of 8, exactly one block, and many blocks with an
  // odd byte left over.
  for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{3001}}) {
    for (const Bytes& input : {random_bytes(size, 1), audio16(size / 2, 2), Bytes(size, 0)}) {
      Bytes stream(compressed_bound(input.size()));
      const StreamResult packed = compress_memory(codec, {}, input, stream);
      ASSERT_TRUE(packed.ok());
      stream.resize(static_cast<std::size_t>(packed.written));
      // Tries every length of prefix, from none to the full stream, so cuts fall inside blocks as
      // well as between them.
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Bytes out(expanded_bound(cut));
        // The result's status is not tested, because a cut stream may be reported as an error;
        // what counts is how many bytes were written and that they are right.
        const StreamResult expanded = expand_memory(codec, {}, std::span(stream).first(cut), out);
        const auto written = static_cast<std::size_t>(expanded.written);
        // Two blocks are 16 bytes: a cut stream that gives 100 bytes is compared over the first
        // 84, one that gives 12 over none. The full stream is compared over all it gives.
        const std::size_t trusted = cut == stream.size() ? written : (written > 16 ? written - 16 : 0);
        // Must come before the comparison, which would otherwise read past the end of input.
        ASSERT_LE(trusted, input.size());
        ASSERT_TRUE(
            std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(trusted), input.begin()))
            << "size " << size << ", cut " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace sbx::testing
