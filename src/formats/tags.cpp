/*
 * Fills a SoundTags with the texts a sound file carries in its own tag format. read_tags picks a
 * reader by kind, and that reader finds the tag bytes with positioned reads and hands them to a
 * parser that works on memory alone. Each text is decoded to trimmed UTF-8 and stored through
 * keep_first, so the order in which sources are read decides which one wins. Sizes found in the
 * file are checked against the bytes at hand or capped before use. Damaged or cut-off input raises
 * no error: the walk stops and what was gathered so far stays.
 */
#include "formats/tags.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace sbx::formats {

namespace {

// No tag text worth proposing is longer; a block beyond it is read in part.
constexpr std::size_t kMostTagBytes = 1 << 20;
// How far into a file the Ogg reader looks for the comment packet.
constexpr std::int64_t kMostOggBytes = 4 << 20;
// No ID3 frame worth reading is larger: pictures and the like are passed over.
constexpr std::uint32_t kMostFrameBytes = 64 << 10;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
std::uint32_t be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]);
}
// ID3v2 sizes use seven bits of each byte, so that no size byte looks like an MPEG sync byte: 00
// 00 02 01 is 2 * 128 + 1 = 257, not 513.
std::uint32_t syncsafe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] & 0x7F) << 21 | static_cast<std::uint32_t>(p[1] & 0x7F) << 14 |
         static_cast<std::uint32_t>(p[2] & 0x7F) << 7 | static_cast<std::uint32_t>(p[3] & 0x7F);
}

// Encodes one code point without checking it, so callers must replace surrogates and values above
// U+10FFFF first. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Text up to its first zero, with surrounding white space taken off.
std::string trimmed(std::string text) {
  // The cut comes before the trimming, so that blanks in front of a terminator or of zero padding
  // count as trailing ones.
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && space(text[first])) ++first;
  return text.substr(first);
}

// A Latin-1 byte is its own code point, so append_utf8 converts it directly: E9 becomes C3 A9.
std::string from_latin1(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (b == 0) break;
    append_utf8(out, b);
  }
  return trimmed(std::move(out));
}

// UTF-8 as given, with every byte that is no part of a well-formed
// sequence replaced by U+FFFD.
std::string from_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] != 0) {
    const std::uint8_t b = bytes[i];
    std::size_t length = 0;
    char32_t c = 0;
    if (b < 0x80) {
      length = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      c = b & 0x1FU;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      c = b & 0x0FU;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      c = b & 0x07U;
    }
    // A byte that can start no sequence leaves length at 0 and so fails here, as does a sequence
    // that runs past the end of the bytes.
    bool whole = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      whole = (bytes[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (bytes[i + k] & 0x3FU);
    }
    // The least code point each length may carry, indexed by length. It turns away overlong forms:
    // C0 80 decodes to 0, below 0x80, and so gives U+FFFD for each of its two bytes.
    constexpr std::array<char32_t, 5> kLeast = {0, 0, 0x80, 0x800, 0x10000};
    if (whole && c >= kLeast[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
      append_utf8(out, c);
      i += length;
    } else {
      append_utf8(out, 0xFFFD);
      // Only one byte is passed over, so that a good character right behind a broken lead byte
      // survives: E2 41 gives U+FFFD and then "A".
      ++i;
    }
  }
  return trimmed(std::move(out));
}

std::string from_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  // A byte order mark overrides the order the caller asked for and is kept out of the text.
  if (bytes.size() >= 2 &&
      ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    big_endian = bytes[0] == 0xFE;
    i = 2;
  }
  const auto unit = [&](std::size_t at) -> char32_t {
    return big_endian ? static_cast<char32_t>(bytes[at] << 8 | bytes[at + 1])
                      : static_cast<char32_t>(bytes[at + 1] << 8 | bytes[at]);
  };
  // Reads whole units only, so an odd last byte is ignored.
  while (i + 1 < bytes.size()) {
    char32_t c = unit(i);
    i += 2;
    if (c == 0) break;
    // A high surrogate counts only with a low one right behind it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = U+1F600. A surrogate without its partner becomes U+FFFD below, and the unit
    // after it is then read on its own.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return trimmed(std::move(out));
}

// The first text that is not empty wins. An empty value leaves the field open for a later source.
void keep_first(std::string& field, std::string value) {
  if (field.empty()) field = std::move(value);
}

// Compares without regard to case for ASCII letters only, independent of the locale; other bytes
// must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
         });
}

// ID3v2 text in one of its four encodings, up to the first terminator.
std::string id3_text(std::uint8_t encoding, std::span<const std::uint8_t> bytes) {
  switch (encoding) {
    case 0:
      return from_latin1(bytes);
    case 1:
      return from_utf16(bytes, false);
    case 2:
      return from_utf16(bytes, true);
    case 3:
      return from_utf8(bytes);
    default:
      return {};
  }
}

// Where the text behind a terminated one starts: COMM's short description
// ends with one zero byte, or two in the UTF-16 encodings.
std::size_t after_terminated(std::uint8_t encoding, std::span<const std::uint8_t> bytes) {
  if (encoding == 1 || encoding == 2) {
    // Steps by whole units, since two zero bytes may also straddle two characters: in 61 00 00 01,
    // little-endian, the zeros at 1 and 2 belong to different units and end nothing.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
    }
    // Without a terminator everything counts as description, which leaves the caller an empty
    // text.
    return bytes.size();
  }
  const auto zero = std::find(bytes.begin(), bytes.end(), 0);
  return zero == bytes.end() ? bytes.size() : static_cast<std::size_t>(zero - bytes.begin()) + 1;
}

// Takes a title or comment frame of either ID3 generation (three-letter names in 2.2, four-letter
// ones later) and ignores other frames. comment_described lives as long as one walk over a tag's
// frames and is true while tags.comment holds a described comment from that walk. A comment that
// came from another source is therefore never cleared here.
void read_id3_frame(std::string_view id, std::span<const std::uint8_t> body, SoundTags& tags,
                    bool& comment_described) {
  if (body.empty()) return;
  const std::uint8_t encoding = body[0];
  if (id == "TIT2" || id == "TT2") {
    keep_first(tags.title, id3_text(encoding, body.subspan(1)));
  } else if ((id == "COMM" || id == "COM") && body.size() >= 4) {
    const std::span<const std::uint8_t> rest = body.subspan(4);  // encoding and language
    const std::size_t text_at = after_terminated(encoding, rest);
    const std::string description = id3_text(encoding, rest.first(text_at));
    std::string text = id3_text(encoding, rest.subspan(text_at));
    // Players keep their own numbers in described comments; a comment
    // without a description is the person's own and wins.
    if (description.empty() && comment_described) {
      tags.comment.clear();
      comment_described = false;
    }
    // Comments whose description starts with "iTun" hold a player's data rather than text for
    // people.
    if (description.rfind("iTun", 0) == 0 || text.empty()) return;
    // The flag must be set before keep_first fills the field, because it may only speak of a
    // comment that is really stored.
    if (tags.comment.empty()) comment_described = !description.empty();
    keep_first(tags.comment, std::move(text));
  }
}

// Undoes the unsynchronisation scheme: every 0xFF 0x00 becomes 0xFF.
std::vector<std::uint8_t> resynchronised(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(bytes[i]);
    // Skips just the one zero after each 0xFF, so FF 00 00 becomes FF 00.
    if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0) ++i;
  }
  return out;
}

// Walks frames laid end to end, without the tag's own header. A 2.2 frame header is a three-byte
// name and a three-byte size; later versions have four bytes each and two flag bytes. The size is
// syncsafe in version 4 but a plain big-endian number in version 3, so a wrong version would lose
// the place after the first frame of 128 bytes or more.
void read_id3_frames(std::span<const std::uint8_t> frames, unsigned version, SoundTags& tags) {
  const std::size_t header = version == 2 ? 6 : 10;
  const std::size_t id_size = version == 2 ? 3 : 4;
  bool comment_described = false;
  std::size_t at = 0;
  while (at + header <= frames.size()) {
    const std::uint8_t* h = frames.data() + at;
    if (h[0] == 0) break;  // padding
    const std::string_view id(reinterpret_cast<const char*>(h), id_size);
    const std::uint32_t size = version == 2 ? be24(h + 3) : version == 4 ? syncsafe32(h + 4) : be32(h + 4);
    at += header;
    // at is never beyond frames.size() here, so the subtraction cannot wrap. A frame that claims
    // more than is left ends the walk, as nothing behind it can be located.
    if (size > frames.size() - at) break;
    std::span<const std::uint8_t> body = frames.subspan(at, size);
    // Moved on before the frame is judged, so that each continue below lands on the next frame.
    at += size;
    if (size > kMostFrameBytes) continue;
    // Declared outside the flag checks because body may point into it until read_id3_frame
    // returns.
    std::vector<std::uint8_t> resynced;
    if (version >= 3) {
      const std::uint8_t flags = h[9];
      const bool compressed_or_encrypted = version == 3 ? (flags & 0xC0) != 0 : (flags & 0x0C) != 0;
      if (compressed_or_encrypted) continue;
      // Flagged extras stand between header and content: a group byte in both versions, then in
      // version 4 a four-byte data length. They come off in that order, so that body[0] is the
      // text encoding; the min keeps a body that is too short from being overrun.
      if (version == 3 && (flags & 0x20) != 0) body = body.subspan(std::min<std::size_t>(1, body.size()));
      if (version == 4 && (flags & 0x40) != 0) body = body.subspan(std::min<std::size_t>(1, body.size()));
      if (version == 4 && (flags & 0x01) != 0) body = body.subspan(std::min<std::size_t>(4, body.size()));
      if (version == 4 && (flags & 0x02) != 0) {
        resynced = resynchronised(body);
        body = resynced;
      }
    }
    read_id3_frame(id, body, tags, comment_described);
  }
}

// Gives fewer bytes than asked for at the end of the file, and none on a failed read, so callers
// check the size before they index.
std::vector<std::uint8_t> read_at(File& file, std::int64_t at, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  const std::int64_t got = file.read_fully_at(at, bytes.data(), size);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

void read_flac_tags(File& file, SoundTags& tags) {
  constexpr std::uint8_t kVorbisComment = 4;
  std::int64_t at = id3v2_tag_size(read_at(file, 0, 10)) + 4;  // behind "fLaC"
  // The block count is bounded, so that a damaged file whose headers never mark a last block
  // cannot hold the loop for long.
  for (int blocks = 0; blocks < 1024; ++blocks) {
    const std::vector<std::uint8_t> header = read_at(file, at, 4);
    if (header.size() < 4) return;
    const std::uint32_t size = be24(header.data() + 1);
    // The low seven bits are the block type, the top bit marks the last block. The type is tested
    // first because the comment block may itself be the last.
    if ((header[0] & 0x7F) == kVorbisComment) {
      read_vorbis_comments(read_at(file, at + 4, std::min<std::size_t>(size, kMostTagBytes)), tags);
      return;
    }
    if ((header[0] & 0x80) != 0) return;  // the last block
    at += 4 + static_cast<std::int64_t>(size);
  }
}

// The second packet of the file's first logical stream, which holds the
// comments in Vorbis and Opus, up to kMostTagBytes of it.
std::vector<std::uint8_t> ogg_comment_packet(File& file) {
  constexpr std::size_t kPageHeader = 27;
  std::vector<std::uint8_t> packet;
  int packet_number = 0;
  std::uint32_t serial = 0;
  std::int64_t at = 0;
  while (at < kMostOggBytes) {
    const std::vector<std::uint8_t> header = read_at(file, at, kPageHeader);
    if (header.size() < kPageHeader || std::memcmp(header.data(), "OggS", 4) != 0) break;
    const std::uint32_t page_serial = le32(header.data() + 14);
    // The first page fixes the stream; pages of other streams multiplexed with it are stepped over
    // without counting their packets.
    if (at == 0) serial = page_serial;
    const std::vector<std::uint8_t> lacing =
        read_at(file, at + static_cast<std::int64_t>(kPageHeader), header[26]);
    if (lacing.size() < header[26]) break;
    std::int64_t body = at + static_cast<std::int64_t>(kPageHeader + lacing.size());
    // A packet is cut into pieces of up to 255 bytes, and a piece below 255 ends it: 600 bytes are
    // laced 255, 255, 90, and 510 bytes 255, 255, 0. A packet may run on over several pages, so
    // packet and packet_number outlive the page loop.
    for (const std::uint8_t lace : lacing) {
      if (page_serial == serial && packet_number == 1 && packet.size() < kMostTagBytes) {
        const std::vector<std::uint8_t> piece = read_at(file, body, lace);
        packet.insert(packet.end(), piece.begin(), piece.end());
      }
      body += lace;
      if (page_serial == serial && lace < 255 && ++packet_number > 1) return packet;
    }
    at = body;
  }
  return packet;
}

void read_ogg_tags(File& file, SoundKind kind, SoundTags& tags) {
  const std::vector<std::uint8_t> packet = ogg_comment_packet(file);
  const std::string_view magic = kind == SoundKind::ogg_opus ? "OpusTags" : "\x03vorbis";
  if (packet.size() < magic.size() || std::memcmp(packet.data(), magic.data(), magic.size()) != 0) return;
  // Behind the magic both codecs use the same layout, starting with the vendor string's length.
  read_vorbis_comments(std::span(packet).subspan(magic.size()), tags);
}

// The frames of a tag too large to read whole, each small one copied with
// its header and the large ones (pictures, mostly) passed over unread.
std::vector<std::uint8_t> small_frames_of(File& file, std::int64_t size, unsigned version) {
  constexpr std::int64_t kHeader = 10;
  std::vector<std::uint8_t> frames;
  std::int64_t at = kHeader;
  while (at + kHeader <= size && frames.size() < kMostTagBytes) {
    const std::vector<std::uint8_t> header = read_at(file, at, kHeader);
    if (header.size() < kHeader || header[0] == 0) break;
    // The result keeps the ten-byte headers unchanged, so read_id3_frames can walk it like the
    // frames of a whole tag. This works for versions 3 and 4 only, whose headers are that long.
    const std::uint32_t body = version == 4 ? syncsafe32(header.data() + 4) : be32(header.data() + 4);
    if (body <= kMostFrameBytes) {
      frames.insert(frames.end(), header.begin(), header.end());
      const std::vector<std::uint8_t> bytes = read_at(file, at + kHeader, body);
      frames.insert(frames.end(), bytes.begin(), bytes.end());
    }
    at += kHeader + static_cast<std::int64_t>(body);
  }
  return frames;
}

void read_mpeg_tags(File& file, SoundTags& tags) {
  const std::vector<std::uint8_t> header = read_at(file, 0, 10);
  const std::int64_t size = id3v2_tag_size(header);
  const unsigned version = header.size() >= 10 ? header[3] : 0;
  const bool whole_tag_unsynchronised = version < 4 && header.size() >= 10 && (header[5] & 0x80) != 0;
  const bool extended_header = header.size() >= 10 && (header[5] & 0x40) != 0;
  // Tags up to kMostTagBytes are read whole. Larger ones go through small_frames_of, unless their
  // frames cannot be walked in the file: version 2 has six-byte frame headers, and an extended
  // header would be mistaken for a frame.
  if (size > 0 && (size <= static_cast<std::int64_t>(kMostTagBytes) || whole_tag_unsynchronised ||
                   extended_header || version < 3)) {
    // A whole-tag unsynchronisation must be undone before the frames can be
    // walked, so of such a tag only the first part is read.
    read_id3v2(read_at(file, 0, static_cast<std::size_t>(std::min<std::int64_t>(size, kMostTagBytes))), tags);
  } else if (size > 0 && version <= 4) {
    read_id3_frames(small_frames_of(file, size, version), version, tags);
  }
  const std::int64_t length = file.length();
  constexpr std::int64_t kId3v1Size = 128;
  // ID3v1 sits in the file's last 128 bytes. It is read after ID3v2 because it cuts a title to 30
  // bytes, and so only fills fields still empty.
  if (length >= kId3v1Size) read_id3v1(read_at(file, length - kId3v1Size, kId3v1Size), tags);
}

void read_aiff_tags(File& file, SoundTags& tags) {
  std::int64_t at = 12;  // behind "FORM", its size and the form type
  const std::int64_t length = file.length();
  // at + 8 <= length keeps a chunk header inside the file, and the count bounds the reads spent on
  // a file made of tiny chunks.
  for (int chunks = 0; chunks < 4096 && at + 8 <= length; ++chunks) {
    const std::vector<std::uint8_t> header = read_at(file, at, 8);
    if (header.size() < 8) return;
    const std::uint32_t size = be32(header.data() + 4);
    const std::string_view id(reinterpret_cast<const char*>(header.data()), 4);
    if (id == "NAME" || id == "ANNO") {
      const std::string text =
          from_latin1(read_at(file, at + 8, std::min<std::size_t>(size, kMostFrameBytes)));
      keep_first(id == "NAME" ? tags.title : tags.comment, text);
    }
    // Chunks start at even offsets, and the pad byte is not in the size: a chunk of 5 bytes takes
    // 8 + 5 + 1 = 14.
    at += 8 + static_cast<std::int64_t>(size) + (size & 1U);
  }
}

}  // namespace

// Falls back from the title to the description and then to the comment; empty when the file has
// none of them.
std::string SoundTags::proposed_description() const {
  if (!title.empty()) return title;
  if (!description.empty()) return description;
  return comment;
}

// Joins key words and genre with a space, but gives the key words alone when both are the same
// apart from case: "Ambient" and "ambient" yield "Ambient".
std::string SoundTags::proposed_key_words() const {
  if (keywords.empty()) return genre;
  if (genre.empty() || same_name(keywords, genre)) return keywords;
  return keywords + " " + genre;
}

// The block is a vendor string, a count and then the NAME=value fields, with every length a
// little-endian 32-bit number. The block may have been cut at kMostTagBytes, so fields that fit
// are kept and the first that does not ends the reading.
void read_vorbis_comments(std::span<const std::uint8_t> block, SoundTags& tags) {
  if (block.size() < 4) return;
  std::size_t at = 4 + static_cast<std::size_t>(le32(block.data()));  // the vendor string
  if (at + 4 > block.size()) return;
  const std::uint32_t count = le32(block.data() + at);
  at += 4;
  // The count is only an upper limit; the loop also ends once no further length fits in the block.
  for (std::uint32_t i = 0; i < count && at + 4 <= block.size(); ++i) {
    const std::uint32_t size = le32(block.data() + at);
    at += 4;
    if (size > block.size() - at) return;
    const std::span<const std::uint8_t> field = block.subspan(at, size);
    at += size;
    const auto equals = std::find(field.begin(), field.end(), '=');
    // A field without "=" has no name and is skipped; the ones behind it are still read.
    if (equals == field.end()) continue;
    const std::string_view name(reinterpret_cast<const char*>(field.data()),
                                static_cast<std::size_t>(equals - field.begin()));
    std::string value = from_utf8(field.subspan(name.size() + 1));
    if (same_name(name, "TITLE"))
      keep_first(tags.title, std::move(value));
    else if (same_name(name, "DESCRIPTION"))
      keep_first(tags.description, std::move(value));
    else if (same_name(name, "COMMENT"))
      keep_first(tags.comment, std::move(value));
    else if (same_name(name, "GENRE"))
      keep_first(tags.genre, std::move(value));
    else if (same_name(name, "KEYWORDS"))
      keep_first(tags.keywords, std::move(value));
  }
}

void read_id3v2(std::span<const std::uint8_t> tag, SoundTags& tags) {
  constexpr std::size_t kHeader = 10;
  // This also guarantees the ten header bytes, so that tag[3], tag[5] and the subtraction below
  // stay in range.
  if (id3v2_tag_size(tag) == 0) return;
  const unsigned version = tag[3];
  if (version < 2 || version > 4) return;
  const std::uint8_t flags = tag[5];
  // The header's size leaves out the header itself. The smaller value is taken because
  // read_mpeg_tags may pass only the first part of a tag.
  const std::size_t size = std::min<std::size_t>(syncsafe32(tag.data() + 6), tag.size() - kHeader);
  std::span<const std::uint8_t> frames = tag.subspan(kHeader, size);
  std::vector<std::uint8_t> resynced;
  // Before version 4 the scheme covers all that follows the tag header, the extended header
  // included, so it is undone before that is measured. Version 4 marks it frame by frame, and
  // read_id3_frames sees to it there.
  if (version < 4 && (flags & 0x80) != 0) {
    resynced = resynchronised(frames);
    frames = resynced;
  }
  if ((flags & 0x40) != 0 && version >= 3) {  // an extended header comes first
    if (frames.size() < 4) return;
    // Version 3 does not count the four size bytes themselves, version 4 does: a stored 6 means 10
    // bytes to skip in version 3 and 6 in version 4.
    const std::size_t extended = version == 3 ? be32(frames.data()) + 4 : syncsafe32(frames.data());
    if (extended > frames.size()) return;
    frames = frames.subspan(extended);
  }
  read_id3_frames(frames, version, tags);
}

void read_id3v1(std::span<const std::uint8_t> tag, SoundTags& tags) {
  if (tag.size() < 128 || std::memcmp(tag.data(), "TAG", 3) != 0) return;
  keep_first(tags.title, from_latin1(tag.subspan(3, 30)));
  // The comment field starts at byte 97. Reading 28 bytes stops before bytes 125 and 126, where
  // ID3v1.1 keeps a zero and the track number.
  keep_first(tags.comment, from_latin1(tag.subspan(97, 28)));
}

SoundTags read_tags(File& file, SoundKind kind) {
  SoundTags tags;
  switch (kind) {
    case SoundKind::flac:
      // Its own comments first; some taggers put ID3 tags around FLAC too.
      read_flac_tags(file, tags);
      // This can only fill fields the FLAC comments left empty, since both readers store through
      // keep_first.
      read_mpeg_tags(file, tags);
      break;
    case SoundKind::ogg_vorbis:
    case SoundKind::ogg_opus:
      read_ogg_tags(file, kind, tags);
      break;
    case SoundKind::mpeg:
      read_mpeg_tags(file, tags);
      break;
    case SoundKind::aiff:
    case SoundKind::aifc:
      read_aiff_tags(file, tags);
      break;
    // Kinds without a reader here give empty tags, which is no error.
    default:
      break;
  }
  return tags;
}

}  // namespace sbx::formats
