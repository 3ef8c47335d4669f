/*
 * Builds WAVE files in memory from the inside out: the body builders return bare bytes, chunk()
 * puts an id and a size before them, and riff_file() joins finished chunks behind the RIFF header.
 * Sizes are taken from the bytes already gathered, so an inner piece must be complete before it
 * goes into an outer one. A size given by the caller changes only the number written, which lets a
 * file claim more or less than it holds. The two tables at the end pair such files with the format
 * and texts, or the fault, that a walk is expected to report.
 */
#include "support/chunks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sbx::testing {

using recording::WalkFault;

// Low byte first, as RIFF stores its numbers, whatever the byte order of the machine: 0xFFFE goes
// in as FE FF.
void append16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_text(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// The size counts neither the eight header bytes nor the pad. A body of three bytes gives 4 + 4 +
// 3 + 1 = 12 bytes with 3 in the size field. The pad follows the real body's length, not
// size_field, so a false size does not shift what comes next.
Bytes chunk(std::string_view id, const Bytes& body, std::optional<std::uint32_t> size_field, bool pad) {
  // A shorter or longer id would move the size field and everything behind it, so it is refused
  // before any byte is written.
  if (id.size() != 4) throw std::invalid_argument("a chunk id has four characters");
  Bytes out;
  append_text(out, id);
  append32(out, size_field.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  if (pad && body.size() % 2 == 1) out.push_back(0);
  return out;
}

// The type counts as part of the body. The pieces are joined as they are, so each must already
// carry its own header and pad.
Bytes list_chunk(std::string_view type, const std::vector<Bytes>& pieces) {
  Bytes body;
  append_text(body, type);
  for (const Bytes& piece : pieces) body.insert(body.end(), piece.begin(), piece.end());
  return chunk("LIST", body);
}

// The true size is the file's length less the eight bytes of "RIFF" and the size itself: a fmt
// chunk of 24 bytes and a data chunk of 808 give 4 + 24 + 808 = 836 in a file of 844. No padding
// is added between chunks here.
Bytes riff_file(const std::vector<Bytes>& chunks, std::optional<std::uint32_t> riff_size) {
  Bytes body;
  append_text(body, "WAVE");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  append_text(out, "RIFF");
  append32(out, riff_size.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The parameters are not in the order of the bytes: the byte rate comes last in the call but is
// written before the block size, and the bits go in last. Nothing is checked for agreement, so a
// row can ask for a format that contradicts itself.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::uint16_t block_align, std::uint32_t byte_rate) {
  Bytes body;
  append16(body, tag);
  append16(body, channels);
  append32(body, rate);
  append32(body, byte_rate);
  append16(body, block_align);
  append16(body, bits);
  return body;
}

Bytes fmt_plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // Bits are rounded up to whole bytes for each sample: 24-bit stereo gives 2 * 3 = 6, and at
  // 48000 a byte rate of 288000; 12 bits take two bytes.
  const auto block = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  return fmt_body(tag, channels, rate, bits, block, rate * block);
}

Bytes fmt_with_extra_count(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                           std::uint16_t bits) {
  Bytes body = fmt_plain(tag, channels, rate, bits);
  // The count of extra bytes, zero here, makes the body 18 bytes instead of 16.
  append16(body, 0);
  return body;
}

// The block size and byte rate come from the container's bits; valid_bits is only recorded. With
// 20 valid bits in 24, a mono block is still three bytes.
Bytes fmt_extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t container_bits,
                     std::uint16_t valid_bits, std::uint32_t channel_mask, std::uint16_t sub_format_tag) {
  Bytes body = fmt_plain(0xFFFE, channels, rate, container_bits);
  // The 22 bytes counted are 2 for the valid bits, 4 for the mask and 16 for the sub-format, whose
  // first two bytes are the tag and the other 14 the fixed tail. The body comes to 40 bytes.
  append16(body, 22);
  append16(body, valid_bits);
  append32(body, channel_mask);
  append16(body, sub_format_tag);
  const Bytes guid_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  body.insert(body.end(), guid_tail.begin(), guid_tail.end());
  return body;
}

Bytes info_list(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::vector<Bytes> pieces;
  for (const auto& [id, text] : texts) {
    Bytes body = to_bytes(text);
    // The closing zero is part of the text's size, so "odd" makes a body of four bytes and needs
    // no pad, while a text of 16 characters makes 17 and gets one.
    body.push_back(0);
    pieces.push_back(chunk(id, body));
  }
  return list_chunk("INFO", pieces);
}

namespace {

// Writes exactly size bytes whatever the text's length: a short text is filled up with zeros, a
// long one is cut. A text that just fits, such as a date of ten characters in its field of ten,
// has no closing zero.
void append_field(Bytes& bytes, std::string_view text, std::size_t size) {
  Bytes field(size, 0);
  std::copy_n(text.begin(), std::min(text.size(), size), field.begin());
  bytes.insert(bytes.end(), field.begin(), field.end());
}

}  // namespace

// The fixed part is 602 bytes, and each field's place depends on the widths before it. The closing
// text adds 29, so the body is odd and chunk() pads it. That text is the same whatever the fields
// say.
Bytes bext_body(const BextFields& fields) {
  Bytes body;
  append_field(body, fields.description, 256);
  append_field(body, fields.originator, 32);
  append_field(body, fields.originator_reference, 32);
  append_field(body, fields.date, 10);
  append_field(body, fields.time, 8);
  // The 64-bit count goes in as two halves, low one first: 14745600000 is written as 1860698112,
  // then 3.
  append32(body, static_cast<std::uint32_t>(fields.time_reference));
  append32(body, static_cast<std::uint32_t>(fields.time_reference >> 32));
  append16(body, 1);               // version
  // resize() fills the new bytes with zeros, so these three fields are present but empty.
  body.resize(body.size() + 64);   // UMID
  body.resize(body.size() + 10);   // loudness
  body.resize(body.size() + 180);  // reserved
  append_text(body, "A=PCM,F=48000,W=16,M=stereo\r\n");
  return body;
}

// Four bytes of count, then 24 for each point, so two points make 52. The frame is written twice,
// as the position and as the sample offset at the end; both starts stay zero.
Bytes cue_body(const std::vector<CuePoint>& points) {
  Bytes body;
  append32(body, static_cast<std::uint32_t>(points.size()));
  for (const CuePoint& point : points) {
    append32(body, point.id);
    append32(body, point.frame);  // position
    append_text(body, "data");
    append32(body, 0);  // chunk start
    append32(body, 0);  // block start
    append32(body, point.frame);
  }
  return body;
}

// The id ties a label to the cue point of the same id in cue_body(); the frame is not repeated
// here. "horn" makes 4 + 4 + 1 = 9 bytes, which chunk() pads.
Bytes label_list(const std::vector<std::pair<std::uint32_t, std::string>>& labels) {
  std::vector<Bytes> pieces;
  for (const auto& [id, text] : labels) {
    Bytes body;
    append32(body, id);
    append_text(body, text);
    body.push_back(0);
    pieces.push_back(chunk("labl", body));
  }
  return list_chunk("adtl", pieces);
}

// The values stay within 68 to 188, so the cast to a byte cannot wrap, and the same count gives
// the same bytes each time. They are not shaped for any sample format: the 16-bit, 24-bit and
// float rows use them as plain filler.
Bytes sample_bytes(std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(128 + static_cast<int>(60 * std::sin(static_cast<double>(i) / 11.0)));
  }
  return out;
}

namespace {

// Channels, bits and valid bits are neighbouring ints, so swapping two of them still compiles and
// only shows as a wrong expectation. The expected values are given by hand, not derived from the
// file. Title, key words and markers default to empty for files that carry none.
LayoutCase layout_row(std::string name, Bytes file, bool whole, int channels, int bits, int valid_bits,
                      std::string sample_format, std::int64_t rate, std::uint32_t mask,
                      std::int64_t data_size, double seconds, std::string title = "",
                      std::string key_words = "",
                      std::vector<std::pair<std::uint32_t, std::string>> markers = {}) {
  LayoutCase row;
  row.name = std::move(name);
  row.file = std::move(file);
  row.whole = whole;
  row.channels = channels;
  row.bits = bits;
  row.valid_bits = valid_bits;
  row.sample_format = std::move(sample_format);
  row.rate = rate;
  row.channel_mask = mask;
  row.data_size = data_size;
  row.seconds = seconds;
  row.title = std::move(title);
  row.key_words = std::move(key_words);
  row.markers = std::move(markers);
  return row;
}

HostileCase hostile_row(std::string name, Bytes file, bool whole, WalkFault fault) {
  HostileCase row;
  row.name = std::move(name);
  row.file = std::move(file);
  row.whole = whole;
  row.fault = fault;
  return row;
}

}  // namespace

// In each row the seconds are the data size over rate times block size: 576000 bytes of 24-bit
// stereo at 48000 last 576000 / 288000 = 2.0. Change the samples' count and both expected values
// must change with it.
std::vector<LayoutCase> recording_layouts() {
  // The NOTE inside SPEED stands before the real one, so taking the first NOTE found would give
  // the wrong title. The expected title also needs the &amp; turned back into a plain ampersand.
  const Bytes ixml = to_bytes(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML><IXML_VERSION>1.5</IXML_VERSION>"
      "<PROJECT>Harbour</PROJECT><SCENE>12A</SCENE><TAKE>3</TAKE>"
      "<SPEED><NOTE>not the note</NOTE></SPEED>"
      "<NOTE>Foghorn &amp; gulls</NOTE><USER><KEYWORDS>sea; ship; fog</KEYWORDS></USER></BWFXML>");
  std::vector<LayoutCase> rows;
  rows.push_back(
      layout_row("plain 16-bit PCM",
                 riff_file({chunk("fmt ", fmt_plain(1, 1, 44100, 16)), chunk("data", sample_bytes(88200))}),
                 false, 1, 16, 16, "pcm", 44100, 0, 88200, 1.0));
  rows.push_back(layout_row("24-bit stereo 48 kHz extensible",
                            riff_file({chunk("fmt ", fmt_extensible(2, 48000, 24, 24, 0x3, 1)),
                                       chunk("data", sample_bytes(576000))}),
                            false, 2, 24, 24, "pcm", 48000, 0x3, 576000, 2.0));
  // The fact chunk holds the frame count, low byte first: 0x00017700 is 96000, which matches
  // 384000 bytes at four a frame.
  rows.push_back(
      layout_row("32-bit float mono 48 kHz with a fact chunk",
                 riff_file({chunk("fmt ", fmt_with_extra_count(3, 1, 48000, 32)),
                            chunk("fact", {0x00, 0x77, 0x01, 0x00}), chunk("data", sample_bytes(384000))}),
                 false, 1, 32, 32, "float", 48000, 0, 384000, 2.0));
  rows.push_back(
      layout_row("BWF, bext before fmt, 16-bit stereo 48 kHz",
                 riff_file({chunk("bext", bext_body({"Dawn chorus at the lake", "FieldRec 2", "FR2-0042",
                                                     "2026-05-01", "05:12:00", 14745600000ULL})),
                            chunk("fmt ", fmt_plain(1, 2, 48000, 16)), chunk("data", sample_bytes(192000))}),
                 false, 2, 16, 16, "pcm", 48000, 0, 192000, 1.0, "DAWN CHORUS AT THE LAKE"));
  rows.push_back(layout_row(
      "16-bit mono with LIST/INFO before data",
      riff_file(
          {chunk("fmt ", fmt_plain(1, 1, 44100, 16)),
           info_list(
               {{"INAM", "Rain on the roof"}, {"IKEY", "rain; roof; night"}, {"ICMT", "recorded in March"}}),
           chunk("data", sample_bytes(132300))}),
      false, 1, 16, 16, "pcm", 44100, 0, 132300, 1.5, "RAIN ON THE ROOF", "RAIN, ROOF, NIGHT"));
  // The JUNK moves the fmt chunk from offset 12 to 12 + 8 + 28 = 48, so reading the format at a
  // fixed place would find zeros.
  rows.push_back(layout_row("JUNK before fmt",
                            riff_file({chunk("JUNK", Bytes(28, 0)), chunk("fmt ", fmt_plain(1, 2, 44100, 16)),
                                       chunk("data", sample_bytes(88200))}),
                            false, 2, 16, 16, "pcm", 44100, 0, 88200, 0.5));
  rows.push_back(
      layout_row("four channels, 16-bit",
                 riff_file({chunk("fmt ", fmt_plain(1, 4, 44100, 16)), chunk("data", sample_bytes(352800))}),
                 false, 4, 16, 16, "pcm", 44100, 0, 352800, 1.0));
  rows.push_back(layout_row(
      "5.1 float extensible, PAD and FLLR before data",
      riff_file({chunk("fmt ", fmt_extensible(6, 48000, 32, 32, 0x3F, 3)), chunk("PAD ", Bytes(6, 0)),
                 chunk("FLLR", Bytes(10, 0)), chunk("data", sample_bytes(48000 * 24 / 2))}),
      false, 6, 32, 32, "float", 48000, 0x3F, 48000 * 24 / 2, 0.5));
  // The iXML note is expected as the title although an INFO comment is there too. Each marker
  // joins a cue point's frame to the label with the same id: id 1 gives frame 2000 and "horn".
  rows.push_back(layout_row(
      "chunks after the data: cue, labels, iXML, INFO",
      riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", sample_bytes(16000)),
                 chunk("cue ", cue_body({{1, 2000}, {2, 6000}})), label_list({{1, "horn"}, {2, "gull"}}),
                 chunk("iXML", ixml), info_list({{"ICMT", "harbour at dusk"}})}),
      true, 1, 16, 16, "pcm", 8000, 0, 16000, 1.0, "FOGHORN & GULLS", "SEA, SHIP, FOG",
      {{2000, "horn"}, {6000, "gull"}}));
  // Both the chunk of three bytes and the 11025 data bytes are odd, so the chunk behind each is
  // found only by stepping over the pad.
  rows.push_back(
      layout_row("odd sizes with pad bytes, 8-bit, a LIST behind odd data",
                 riff_file({chunk("fmt ", fmt_plain(1, 1, 11025, 8)), chunk("abcd", {1, 2, 3}),
                            info_list({{"INAM", "Odd one"}, {"IKEY", "odd"}}),
                            chunk("data", sample_bytes(11025)), info_list({{"ICMT", "behind the pad"}})}),
                 true, 1, 8, 8, "pcm", 11025, 0, 11025, 1.0, "ODD ONE", "ODD"));
  // Without the pad the data header starts at 12 + 24 + 8 + 3 = 47, where rounding up would look
  // at 48 and miss the id.
  rows.push_back(layout_row(
      "an odd chunk without its pad byte",
      riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("abcd", {1, 2, 3}, std::nullopt, false),
                 chunk("data", sample_bytes(8000))}),
      false, 1, 16, 16, "pcm", 8000, 0, 8000, 0.5));
  // Both size fields are useless here, so the expected 64000 is what the file really holds behind
  // the data header.
  rows.push_back(layout_row(
      "sizes left by a writer that streams (0xFFFFFFFF)",
      riff_file({chunk("fmt ", fmt_plain(1, 2, 8000, 16)), chunk("data", sample_bytes(64000), 0xFFFFFFFF)},
                0xFFFFFFFF),
      true, 2, 16, 16, "pcm", 8000, 0, 64000, 2.0));
  rows.push_back(layout_row(
      "data size 0 left by a writer that streams",
      riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 8)), chunk("data", sample_bytes(4000), 0)}, 0), true, 1,
      8, 8, "pcm", 8000, 0, 4000, 0.5));
  // Only the data chunk's claim is false; the RIFF size is true. The 8000 bytes present are
  // expected, not the 16000 claimed.
  rows.push_back(layout_row(
      "data cut short of its size",
      riff_file({chunk("fmt ", fmt_plain(1, 1, 8000, 16)), chunk("data", sample_bytes(8000), 16000)}), true,
      1, 16, 16, "pcm", 8000, 0, 8000, 0.5));
  // The bits field says 12, so the expected container of 16 has to come from the block size: two
  // bytes for one channel.
  rows.push_back(layout_row(
      "12-bit samples in 16-bit containers",
      riff_file({chunk("fmt ", fmt_body(1, 1, 8000, 12, 2, 16000)), chunk("data", sample_bytes(16000))}),
      false, 1, 16, 12, "pcm", 8000, 0, 16000, 1.0));
  rows.push_back(layout_row("20 valid bits in 24, extensible",
                            riff_file({chunk("fmt ", fmt_extensible(1, 96000, 24, 20, 0x4, 1)),
                                       chunk("data", sample_bytes(288000))}),
                            false, 1, 24, 20, "pcm", 96000, 0x4, 288000, 1.0));
  rows.push_back(layout_row("mu-law with a fact chunk",
                            riff_file({chunk("fmt ", fmt_with_extra_count(7, 1, 8000, 8)),
                                       chunk("fact", {0x40, 0x1F, 0, 0}), chunk("data", sample_bytes(8000))}),
                            false, 1, 8, 8, "mu-law", 8000, 0, 8000, 1.0));
  return rows;
}

// Each row is meant to break one rule, so that the expected fault is the one met first. The shared
// fmt chunk is 24 bytes and the data chunk 808.
std::vector<HostileCase> hostile_layouts() {
  const Bytes fmt = chunk("fmt ", fmt_plain(1, 1, 8000, 16));
  const Bytes data = chunk("data", sample_bytes(800));
  // The outer LIST gets its true size, so the fault lies inside it: the piece claims 200 bytes
  // where five follow.
  Bytes nested_piece;  // a piece that claims more than its LIST holds
  append_text(nested_piece, "INFO");
  append_text(nested_piece, "INAM");
  append32(nested_piece, 200);
  append_text(nested_piece, "short");
  Bytes two_byte_list = {'I', 'N'};
  Bytes odd_fmt = fmt_plain(1, 1, 8000, 16);
  // Cutting the 16 bytes to 14 takes away the bits field, while chunk() still writes a size that
  // matches the body.
  odd_fmt.resize(14);
  return {
      hostile_row(
          "not RIFF",
          [&] {
            Bytes b = riff_file({fmt, data});
            b[3] = 'X';
            return b;
          }(),
          false, WalkFault::not_riff_wave),
      hostile_row(
          "RIFF but not WAVE",
          [&] {
            Bytes b = riff_file({fmt, data});
            b[8] = 'A';
            return b;
          }(),
          false, WalkFault::not_riff_wave),
      hostile_row("fewer than 12 bytes", to_bytes(std::string_view("RIFF\x04\0\0\0WA", 10)), false,
                  WalkFault::not_riff_wave),
      hostile_row("a LIST running past the end before the data",
                  riff_file({fmt, chunk("LIST", to_bytes("INFO"), 100000)}), false,
                  WalkFault::chunk_past_end),
      hostile_row("a JUNK of size 0xFFFFFFFF", riff_file({chunk("JUNK", Bytes(8, 0), 0xFFFFFFFF), fmt, data}),
                  false, WalkFault::unknown_size),
      hostile_row("fmt after the data, head walk", riff_file({data, fmt}), false,
                  WalkFault::no_format_before_data),
      hostile_row("fmt after the data, whole walk", riff_file({fmt, data, fmt}), true,
                  WalkFault::format_after_data),
      hostile_row("two fmt chunks", riff_file({fmt, fmt, data}), false, WalkFault::two_formats),
      hostile_row("a LIST piece running past its LIST", riff_file({fmt, chunk("LIST", nested_piece), data}),
                  false, WalkFault::bad_list),
      hostile_row("a LIST too short for its type", riff_file({fmt, chunk("LIST", two_byte_list), data}),
                  false, WalkFault::bad_list),
      hostile_row("a fmt of 14 bytes", riff_file({chunk("fmt ", odd_fmt), data}), false,
                  WalkFault::bad_format),
      hostile_row("a fmt of no channels",
                  riff_file({chunk("fmt ", fmt_body(1, 0, 8000, 16, 2, 16000)), data}), false,
                  WalkFault::bad_format),
      hostile_row("no data chunk", riff_file({fmt, chunk("JUNK", Bytes(20, 0))}), true, WalkFault::no_data),
      hostile_row(
          "a chunk header cut off before the data",
          [&] {
            Bytes b = riff_file({chunk("JUNK", Bytes(4, 0)), fmt, data});
            // Keeps 12 bytes of RIFF header, the JUNK chunk's 12, the whole fmt chunk and five of
            // the data header's eight bytes: 53 in all. Without the JUNK it would be 41, below the
            // 44 of a plain header.
            b.resize(12 + 12 + fmt.size() + 5);  // longer than a stored header
            return b;
          }(),
          false, WalkFault::no_data),
  };
}

}  // namespace sbx::testing
