// The chunk walk over the layouts today's recordings come in, built byte by
// byte: the true format, the proposals and the markers of each; the chunks
// it reports; the head walk against the whole walk and against every cut
// of the bytes; and hostile layouts, each a clear fallback to the stored
// header's fixed places.
#include <gtest/gtest.h>

#include <algorithm>

#include "recording/format.h"
#include "recording/proposals.h"
#include "recording/riff.h"
#include "recording/xml_scan.h"
#include "support/chunks.h"

namespace sbx::testing {
namespace {

using namespace sbx::recording;

// Takes the fixed-size header from the start of a file. A file shorter than the header, as the
// hostile ones may be, is copied as far as it goes and the rest stays zero.
WaveHeader stored_header(const Bytes& file) {
  WaveHeader::Bytes bytes{};
  std::copy_n(file.begin(), std::min(file.size(), bytes.size()), bytes.begin());
  return WaveHeader(bytes);
}

WalkMode mode_of(bool whole) { return whole ? WalkMode::whole : WalkMode::head; }

TEST(ChunkWalk, EachLayoutGivesItsTrueFormatTitleKeyWordsAndMarkers) {
  for (const LayoutCase& row : recording_layouts()) {
    SCOPED_TRACE(row.name);
    const Recording known = know_recording(stored_header(row.file), row.file, mode_of(row.whole));
    ASSERT_TRUE(known.layout.ok()) << fault_text(known.layout.fault);
    const RecordingFormat& f = known.format;
    EXPECT_EQ(f.walk, WalkSource::chunks);
    EXPECT_EQ(f.walk_name(), "chunks");
    EXPECT_EQ(f.channels, row.channels);
    EXPECT_EQ(f.bits_per_sample, row.bits);
    EXPECT_EQ(f.valid_bits, row.valid_bits);
    EXPECT_EQ(f.sample_format, row.sample_format);
    EXPECT_EQ(f.sample_rate, row.rate);
    EXPECT_EQ(f.channel_mask, row.channel_mask);
    EXPECT_EQ(f.data_size, row.data_size);
    EXPECT_DOUBLE_EQ(f.seconds, row.seconds);

    const TextProposals proposals = propose_texts(known.layout);
    EXPECT_EQ(proposals.description, row.title);
    EXPECT_EQ(proposals.key_words, row.key_words);
    // Gathered as pairs of frame and label, so one comparison checks the number of markers, their
    // order and both values.
    std::vector<std::pair<std::uint32_t, std::string>> markers;
    for (const Marker& m : known.layout.markers) markers.emplace_back(m.frame, m.label);
    EXPECT_EQ(markers, row.markers);
  }
}

// The list, the panel and the playback read a head walk; the details a
// whole one. Both know the same format, and the head walk needs no byte
// beyond the data chunk's header.
TEST(ChunkWalk, HeadWalkOfTheBytesBeforeTheSamplesKnowsWhatTheWholeWalkKnows) {
  for (const LayoutCase& row : recording_layouts()) {
    SCOPED_TRACE(row.name);
    const WaveLayout whole = walk_wave(row.file, WalkMode::whole);
    ASSERT_TRUE(whole.ok());
    // Ends at the first sample byte. The file's real length is passed to the walk beside it,
    // because the length of this span says nothing about how long the file is.
    const auto head_bytes = std::span(row.file).first(static_cast<std::size_t>(whole.data_offset));
    const std::int64_t size = static_cast<std::int64_t>(row.file.size());
    const WaveLayout head = walk_wave(head_bytes, WalkMode::head, size);
    ASSERT_TRUE(head.ok()) << fault_text(head.fault);
    // Both formats are made by the same function, so a difference between them can only come from
    // the two walks.
    const RecordingFormat a = format_from_layout(whole);
    const RecordingFormat b = format_from_layout(head);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.bits_per_sample, b.bits_per_sample);
    EXPECT_EQ(a.sample_format, b.sample_format);
    EXPECT_EQ(a.sample_rate, b.sample_rate);
    EXPECT_EQ(a.data_size, b.data_size);
    EXPECT_DOUBLE_EQ(a.seconds, b.seconds);
    EXPECT_EQ(head.data_offset, whole.data_offset);
  }
}

// A record's start is expanded piece by piece until the walk says it has
// enough: every shorter cut must ask for more, never guess.
TEST(ChunkWalk, HeadWalkAsksForMoreUntilTheDataChunkHeaderIsThere) {
  for (const LayoutCase& row : recording_layouts()) {
    SCOPED_TRACE(row.name);
    const WaveLayout whole = walk_wave(row.file, WalkMode::whole);
    const auto enough = static_cast<std::size_t>(whole.data_offset);
    // Goes up to and including the first length that is enough, so the test pins the exact byte at
    // which the walk stops asking. No file length is passed: the walk has to judge by the bytes
    // alone.
    for (std::size_t cut = 0; cut <= enough; ++cut) {
      const WaveLayout head = walk_wave(std::span(row.file).first(cut), WalkMode::head);
      if (cut < enough) {
        // The first 12 bytes are "RIFF", a size and "WAVE". Before they are complete the file
        // cannot be told to be a recording at all; from then on a missing part is reported as cut
        // short.
        ASSERT_EQ(head.fault, cut < 12 ? WalkFault::not_riff_wave : WalkFault::cut_short) << "cut " << cut;
      } else {
        ASSERT_TRUE(head.ok());
      }
    }
  }
}

TEST(ChunkWalk, ReportsEveryChunkWithItsOffsetAndSizeAndTheLISTPiecesBehindIt) {
  const Bytes bext = bext_body({"D", "O", "R", "2026-01-02", "03:04:05", 7});
  const Bytes fmt = fmt_plain(1, 2, 48000, 16);
  const Bytes file = riff_file({chunk("bext", bext), chunk("fmt ", fmt), info_list({{"INAM", "ab"}}),
                                chunk("data", sample_bytes(8)), chunk("cue ", cue_body({{1, 0}}))});
  const WaveLayout layout = walk_wave(file, WalkMode::whole);
  ASSERT_TRUE(layout.ok());
  // The fields to be compared, in a type with an equality of its own, so whole lists can be
  // checked at once, order included.
  struct Seen {
    std::string id;
    std::int64_t offset;
    std::uint32_t size;
    int depth;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const Chunk& c : layout.chunks)
    seen.push_back({std::string(fourcc_text(c.id)), c.offset, c.size, c.depth});
  const auto bext_size = static_cast<std::uint32_t>(bext.size());
  // 12 bytes of RIFF header, 8 of chunk header, then the body. An odd body is followed by one pad
  // byte that its size does not count.
  const std::int64_t fmt_at = 12 + 8 + bext_size + (bext_size & 1);  // behind the pad byte
  const std::int64_t list_at = fmt_at + 8 + 16;
  // Behind the LIST header come 4 bytes for the type "INFO", 8 for the header of INAM, and 4 for
  // its text: "ab" with its closing zero is 3 bytes and takes a pad byte. That makes the LIST 16
  // bytes, while INAM itself is reported with 3.
  const std::int64_t data_at = list_at + 8 + 4 + 8 + 4;
  const std::vector<Seen> expected = {
      {"bext", 12, bext_size, 0},   {"fmt ", fmt_at, 16, 0}, {"LIST", list_at, 16, 0},
      {"INAM", list_at + 12, 3, 1}, {"data", data_at, 8, 0}, {"cue ", data_at + 16, 28, 0},
  };
  EXPECT_EQ(seen, expected);
  // The third chunk is the LIST. Its pieces come right behind it in the same list, one level
  // deeper.
  EXPECT_EQ(fourcc_text(layout.chunks[2].list_type), "INFO");
  EXPECT_EQ(layout.data_offset, data_at + 8);

  // An ASSERT, since the lines below reach into the value and must not run without one.
  ASSERT_TRUE(layout.broadcast);
  EXPECT_EQ(layout.broadcast->originator, "O");
  EXPECT_EQ(layout.broadcast->originator_reference, "R");
  EXPECT_EQ(layout.broadcast->origination_date, "2026-01-02");
  EXPECT_EQ(layout.broadcast->origination_time, "03:04:05");
  EXPECT_EQ(layout.broadcast->time_reference, 7U);
  EXPECT_EQ(layout.broadcast->version, 1);
  EXPECT_EQ(layout.broadcast->coding_history, "A=PCM,F=48000,W=16,M=stereo\r\n");
}

TEST(ChunkWalk, BroadcastTimeReferenceTakesBothHalves) {
  // The field is stored as two 32-bit halves, low half first. The high half is not zero and the
  // low half has its top bit set, so a lost half, swapped halves or a low half widened as a signed
  // number would each change the result.
  const std::uint64_t reference = (std::uint64_t{3} << 32) | 0x89ABCDEF;
  const Bytes file = riff_file({chunk("bext", bext_body({"", "", "", "", "", reference})),
                                chunk("fmt ", fmt_plain(1, 1, 8000, 8)), chunk("data", sample_bytes(2))});
  const WaveLayout layout = walk_wave(file, WalkMode::head);
  ASSERT_TRUE(layout.broadcast);
  EXPECT_EQ(layout.broadcast->time_reference, reference);
}

TEST(ChunkWalk, HostileLayoutsFallBackToTheStoredHeaderAndSayWhy) {
  for (const HostileCase& row : hostile_layouts()) {
    SCOPED_TRACE(row.name);
    const std::int64_t size = static_cast<std::int64_t>(row.file.size());
    // A head walk is told the file's length, while a whole walk gets none, as it is given all the
    // bytes there are.
    const Recording known = know_recording(stored_header(row.file), row.file, mode_of(row.whole),
                                           row.whole ? std::nullopt : std::optional(size));
    // The reason must arrive in both places, in the layout and in the format made from the stored
    // header.
    EXPECT_EQ(known.layout.fault, row.fault) << fault_text(known.layout.fault);
    EXPECT_EQ(known.format.walk, WalkSource::stored_header);
    EXPECT_EQ(known.format.walk_name(), "stored header");
    EXPECT_EQ(known.format.fault, row.fault);
    // Exactly what the fixed places give.
    const RecordingFormat fixed = format_from_stored_header(stored_header(row.file), row.fault);
    EXPECT_EQ(known.format.channels, fixed.channels);
    EXPECT_EQ(known.format.sample_rate, fixed.sample_rate);
    EXPECT_EQ(known.format.bits_per_sample, fixed.bits_per_sample);
    EXPECT_EQ(known.format.data_size, fixed.data_size);
    // Neither mode crashes or loops on it, with or without a length.
    (void)walk_wave(row.file, WalkMode::head);
    (void)walk_wave(row.file, WalkMode::whole);
  }
}

TEST(ChunkWalk, StoredHeaderValuesAreTheFixedPlacesWithTheOldPlayingTime) {
  // A canonical 16-bit stereo header at 22050 Hz with 88200 data bytes.
  WaveHeader wave = stored_header(riff_file({chunk("fmt ", fmt_plain(1, 2, 22050, 16)), chunk("data", {})}));
  // The file is built with an empty data chunk and the size is set in the header alone, as the
  // stored header is all this function reads.
  wave.set_data_size(88200);
  const RecordingFormat f = format_from_stored_header(wave, WalkFault::no_data);
  EXPECT_EQ(f.channels, 2);
  EXPECT_EQ(f.bits_per_sample, 16);
  EXPECT_EQ(f.sample_rate, 22050);
  EXPECT_EQ(f.sample_format, "pcm");
  EXPECT_EQ(f.data_size, 88200);
  // 22050 frames a second of 4 bytes each are 88200 bytes a second.
  EXPECT_DOUBLE_EQ(f.seconds, 1.0);
  // Zero rate, channels and bits play as 44100, 2 and 8.
  WaveHeader zeros;
  zeros.set_data_size(88200);
  EXPECT_DOUBLE_EQ(format_from_stored_header(zeros, WalkFault::not_riff_wave).seconds, 1.0);
}

// Behind the samples a damaged chunk costs only what it holds: the format
// and the data before it stand, in the whole walk as in the head walk.
TEST(ChunkWalk, DamageBehindTheSamplesKeepsTheFormatAndStopsThere) {
  const Bytes fmt = chunk("fmt ", fmt_plain(1, 1, 8000, 16));
  const Bytes data = chunk("data", sample_bytes(1600));
  const Bytes labels = label_list({{1, "a"}});
  // The last argument of chunk, where there is one, is the size it declares instead of its real
  // one. The iXML chunk holds 9 bytes and declares 5000. The LIST is whole by its own size, but
  // the "labl" inside it declares 0x50 bytes and has none behind it.
  struct Row {
    const char* name;
    Bytes behind;
    WalkFault fault;
  } rows[] = {
      {"a chunk past the end", chunk("iXML", to_bytes("<BWFXML/>"), 5000), WalkFault::chunk_past_end},
      {"a chunk of size 0xFFFFFFFF", chunk("JUNK", {}, 0xFFFFFFFF), WalkFault::unknown_size},
      {"a LIST that nests wrongly", chunk("LIST", {'a', 'd', 't', 'l', 'l', 'a', 'b', 'l', 0x50, 0, 0, 0}),
       WalkFault::bad_list},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The order matters: the cue points stand before the damage and the labels behind it. The
    // marker must therefore survive, and its label must be missing.
    const Bytes file = riff_file({fmt, data, chunk("cue ", cue_body({{1, 10}})), row.behind, labels});
    const WaveLayout layout = walk_wave(file, WalkMode::whole);
    // Damage behind the samples is not a failure of the walk. It is kept apart in tail_fault, so
    // callers that test ok() still use the format.
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout.tail_fault, row.fault);
    EXPECT_EQ(layout.data_size, 1600);
    ASSERT_EQ(layout.markers.size(), 1U);
    EXPECT_EQ(layout.markers[0].label, "");  // the labels lie behind the damage
  }
}

TEST(ChunkWalk, BytesGivenBeyondTheFilesLengthAreNotRead) {
  const Bytes file = riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", sample_bytes(100))});
  Bytes longer = file;
  longer.resize(file.size() + 50, 0xAB);
  // The length given wins over the longer span, so the 50 bytes added at the end must not count as
  // part of the recording.
  const WaveLayout layout = walk_wave(longer, WalkMode::head, static_cast<std::int64_t>(file.size()));
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout.data_size, 100);
}

TEST(ChunkWalk, WholeWalkInPartsSkipsTheSamples) {
  // Empty chunks behind the samples too: views of nothing, in no part.
  const Bytes file = riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", sample_bytes(3001)),
                                chunk("iXML", {}), chunk("bext", {}), info_list({{"INAM", "Behind"}})});
  const WaveLayout head = walk_wave(file, WalkMode::head);
  ASSERT_TRUE(head.ok());
  // The result is optional, so it is checked before it is used to cut the tail.
  const std::optional<std::int64_t> tail_at = samples_end(head);
  ASSERT_TRUE(tail_at);
  EXPECT_EQ(*tail_at, head.data_offset + 3001);  // the pad byte is the walk's to find
  const auto start = std::span(file).first(static_cast<std::size_t>(head.data_offset));
  const auto tail = std::span(file).subspan(static_cast<std::size_t>(*tail_at));
  // The tail comes with its place in the file, so the walk can go on behind the samples without
  // having seen them. As 3001 is odd, the tail's first byte is the pad byte, and the walk must
  // step over it to find the next chunk.
  const WaveLayout whole = walk_wave_parts(start, *tail_at, tail, static_cast<std::int64_t>(file.size()));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.info_text(fourcc("INAM")), "Behind");
  EXPECT_EQ(whole.data_size, 3001);
  // A chunk that is there but empty still gives its value, with empty texts in it. That is not the
  // same as a chunk that is missing.
  ASSERT_TRUE(whole.production && whole.broadcast);
  EXPECT_EQ(whole.production->note, "");
  EXPECT_EQ(whole.broadcast->description, "");
}

TEST(ChunkWalk, InfoPiecesKeepTheirIdsAndTexts) {
  const Bytes file =
      riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 8)),
                 info_list({{"IART", "Ann"}, {"ICRD", "2026-12-31"}, {"ISFT", "Rec"}, {"IXYZ", "?"}}),
                 chunk("data", {})});
  const WaveLayout layout = walk_wave(file, WalkMode::head);
  // IXYZ counts too: a piece with an unknown id is kept, and only its name is empty.
  ASSERT_EQ(layout.info.size(), 4U);
  EXPECT_EQ(layout.info_text(fourcc("IART")), "Ann");
  EXPECT_EQ(layout.info_text(fourcc("ICRD")), "2026-12-31");
  EXPECT_EQ(info_name(fourcc("IART")), "Artist");
  EXPECT_EQ(info_name(fourcc("INAM")), "Title");
  EXPECT_EQ(info_name(fourcc("IXYZ")), "");
  // A piece that is not there gives no value, which a caller can tell from a piece with an empty
  // text.
  EXPECT_FALSE(layout.info_text(fourcc("INAM")));
}

TEST(ChunkWalk, FormatsAreNamedByTheirTags) {
  EXPECT_EQ(format_name(1), "pcm");
  EXPECT_EQ(format_name(3), "float");
  EXPECT_EQ(format_name(6), "a-law");
  EXPECT_EQ(format_name(7), "mu-law");
  EXPECT_EQ(format_name(2), "adpcm");
  EXPECT_EQ(format_name(0x1234), "0x1234");
  // An extensible format of a sub-format family of its own.
  Bytes fmt = fmt_extensible(4, 48000, 16, 16, 0, 1);
  // Byte 6 of the GUID is the low byte of its third field. The first three fields are stored
  // lowest byte first, so the change shows as 0021 in the text below, where the usual family has
  // 0010. The tag in front still says PCM, yet the format must not be named so.
  fmt[24 + 6] = 0x21;  // another GUID
  const WaveLayout layout =
      walk_wave(riff_file({chunk("fmt ", fmt), chunk("data", sample_bytes(16))}), WalkMode::head);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(format_from_layout(layout).sample_format, "extensible");
  EXPECT_EQ(guid_text(*layout.format), "00000001-0000-0021-8000-00aa00389b71");
}

TEST(ChunkWalk, EveryFaultHasASentence) {
  // Goes through the values by number, so they must run on from 0 without a gap. A fault added
  // behind record_damaged is not covered until this bound is moved.
  for (int f = 0; f <= static_cast<int>(WalkFault::record_damaged); ++f) {
    const std::string_view text = fault_text(static_cast<WalkFault>(f));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '.');
  }
}

TEST(ProductionNotes, TheRootsFieldsAreReadTolerantly) {
  // The expected texts stand in the order project, scene, take, note, key words. White space is
  // dropped at both ends of a text and kept inside it, CDATA is taken as it stands, and numbered
  // characters come out as UTF-8: &#233; is C3 A9. A field that is never closed gives nothing, and
  // neither does text that is not XML.
  struct Row {
    const char* name;
    std::string xml;
    ProductionNotes expected;
  } rows[] = {
      {"plain",
       "<BWFXML><PROJECT>P</PROJECT><SCENE>S</SCENE><TAKE>T</TAKE><NOTE>N</NOTE></BWFXML>",
       {"P", "S", "T", "N", ""}},
      {"a deeper NOTE is not the take's",
       "<BWFXML><SPEED><NOTE>x</NOTE></SPEED><NOTE>mine</NOTE></BWFXML>",
       {"", "", "", "mine", ""}},
      {"entities, CDATA and white space",
       "<BWFXML>\n  <NOTE>\n a &lt;b&gt; &amp; &#233;&#x20AC; <![CDATA[<raw>]]>\n</NOTE></BWFXML>",
       {"", "", "", "a <b> & \xC3\xA9\xE2\x82\xAC <raw>", ""}},
      {"comments, declarations and attributes",
       "<?xml version=\"1.0\"?><!DOCTYPE x><!-- <NOTE>no</NOTE> --><BWFXML a=\"1\"><TAKE "
       "id='2'>7</TAKE></BWFXML>",
       {"", "", "7", "", ""}},
      {"key words anywhere below the root",
       "<BWFXML><USER><KEYWORDS>a, b</KEYWORDS></USER></BWFXML>",
       {"", "", "", "", "a, b"}},
      {"an unclosed field", "<BWFXML><NOTE>never closed", {}},
      {"empty elements", "<BWFXML><NOTE/><SCENE></SCENE><TAKE>1</TAKE></BWFXML>", {"", "", "1", "", ""}},
      {"an unknown entity stays",
       "<BWFXML><NOTE>&nbsp;&#xZZ;&</NOTE></BWFXML>",
       {"", "", "", "&nbsp;&#xZZ;&", ""}},
      {"not XML at all", "just some text > with < signs", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Damaged input has no error of its own to report: the fields that could not be read are just
    // empty.
    const ProductionNotes notes = read_production_notes(to_bytes(row.xml));
    EXPECT_EQ(notes.project, row.expected.project);
    EXPECT_EQ(notes.scene, row.expected.scene);
    EXPECT_EQ(notes.take, row.expected.take);
    EXPECT_EQ(notes.note, row.expected.note);
    EXPECT_EQ(notes.keywords, row.expected.keywords);
  }
}

TEST(ProductionNotes, Utf16WithAByteOrderMarkIsRead) {
  const std::string xml = "<BWFXML><NOTE>Gr\xC3\xBC\xC3\x9F</NOTE></BWFXML>";
  // FF FE is the byte order mark for lowest byte first, so the units behind it are written in that
  // order.
  Bytes utf16 = {0xFF, 0xFE};
  // The last character lies above U+FFFF and is two units here, D83D and DE00. The loop writes
  // them separately, and the reader must join them into one character, four bytes in UTF-8;
  // converting each unit alone would give two invalid ones.
  const std::u16string text = u"<BWFXML><NOTE>Gr\u00FC\u00DF \U0001F600</NOTE></BWFXML>";
  for (const char16_t unit : text) append16(utf16, static_cast<std::uint16_t>(unit));
  EXPECT_EQ(read_production_notes(utf16).note, "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  // Without a mark the same kind of text is read as UTF-8.
  EXPECT_EQ(read_production_notes(to_bytes(xml)).note, "Gr\xC3\xBC\xC3\x9F");
}

}  // namespace
}  // namespace sbx::testing
