/*
 * Reads the structure of a RIFF WAVE file from bytes held in memory and gathers it into a
 * WaveLayout: chunks, format, sample position, texts, notes and markers. walk_wave and
 * walk_wave_parts each wrap their bytes in a FileBytes and run a Walker over it once; its run
 * checks the opening, then calls step from chunk to chunk until stopped_ is set. A fault before
 * the sample data goes into fault, while most faults behind it go into tail_fault and leave the
 * earlier findings usable. Labels wait until the walk is over and are then matched to the cue
 * points by id. The samples are stepped over by their declared size, so a caller need not hold
 * them.
 */
#include "recording/riff.h"

#include <algorithm>
#include <cstring>

#include "recording/xml_scan.h"

namespace sbx::recording {

namespace {

// The format tag that says the real format is named by a GUID in the extension of the chunk.
constexpr std::uint16_t kExtensibleTag = 0xFFFE;
// The least extension that holds the extra fields: 2 bytes of valid bits, 4 of channel mask and 16
// of GUID.
constexpr std::size_t kExtensibleExtraBytes = 22;

// Little-endian and unchecked: the caller makes sure that at + 1 lies inside bytes. The bytes 0x44
// 0xAC give 0xAC44, which is 44100.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
  // shift into the sign of an int.
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
// Unchecked like get16 and get32: four bytes must be there at at.
FourCc id_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  FourCc id;
  std::memcpy(id.data(), &bytes[at], id.size());
  return id;
}
// The array length in the parameter makes an id of any length but four fail to compile; the
// literal's closing zero is not compared.
bool is(std::span<const std::uint8_t> bytes, std::size_t at, const char (&id)[riff::kIdSize + 1]) {
  return std::memcmp(&bytes[at], id, riff::kIdSize) == 0;
}

// A text field up to its first zero byte, or the whole field.
std::string field_text(std::span<const std::uint8_t> field) {
  if (field.empty()) return {};  // whose data may be no pointer at all
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field.data(), 0, field.size()));
  const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - field.data()) : field.size();
  return {reinterpret_cast<const char*>(field.data()), size};
}

// A fixed bext field that may lie partly beyond a short chunk: what fits.
std::string bext_field(std::span<const std::uint8_t> body, std::size_t at, std::size_t size) {
  // A field that starts at or beyond the end is empty. This must come first, since body.size() -
  // at below would wrap around for a larger at.
  if (at >= body.size()) return {};
  return field_text(body.subspan(at, std::min(size, body.size() - at)));
}

// Four printable characters: what every chunk id is made of.
bool looks_like_id(std::span<const std::uint8_t> bytes) {
  // The space counts as printable because ids such as "fmt " are padded with it. Fewer than four
  // bytes, as at the end of what is held, are no id.
  return bytes.size() >= riff::kIdSize && std::all_of(bytes.begin(), bytes.begin() + riff::kIdSize,
                                                      [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// The ids of the chunks a .WAV file and its LISTs usually hold.
bool is_known_id(std::span<const std::uint8_t> bytes) {
  // This list only settles the doubtful case in next_chunk, so an id left out of it is still
  // walked and reported like the others.
  static constexpr std::string_view kKnown[] = {
      "fmt ", "data", "fact", "LIST", "bext", "iXML", "cue ", "JUNK", "PAD ", "FLLR", "junk",
      "smpl", "inst", "labl", "note", "ltxt", "plst", "id3 ", "ID3 ", "INAM", "IKEY", "ICMT"};
  if (bytes.size() < riff::kIdSize) return false;
  const std::string_view id(reinterpret_cast<const char*>(bytes.data()), riff::kIdSize);
  return std::find(std::begin(kKnown), std::end(kKnown), id) != std::end(kKnown);
}

// Where the chunk after one whose body ends at body_end begins: behind the
// pad byte of an odd size. Some writers leave the pad byte out. A pad byte
// is 0, so where the byte after the body is not, and a chunk id starts
// there while none starts behind it (or one of the usual ids starts there),
// the next chunk is taken to start right behind the body. id_at(at) gives
// the four bytes at at, or fewer where the bytes end.
template <typename IdBytes>
std::int64_t next_chunk(const IdBytes& id_at, std::int64_t body_end, std::uint32_t size) {
  if ((size & 1U) == 0) return body_end;
  const auto unpadded = id_at(body_end);
  // With a body ending at 105 and "LIST" right there, the four bytes at 106 are "IST" and the low
  // byte of the list's size. If that byte is 0x30, they look like an id too, and only the known id
  // at 105 keeps the walk from starting one byte late.
  if (unpadded.size() == riff::kIdSize && unpadded[0] != 0 && looks_like_id(unpadded) &&
      (!looks_like_id(id_at(body_end + 1)) || is_known_id(unpadded))) {
    return body_end;
  }
  // This is also the answer when the bytes at body_end are not held: the pad byte is then assumed
  // to be there.
  return body_end + 1;
}

// The bytes of a file the walk may read: its start, and the bytes behind
// its samples where a caller holds them apart.
class FileBytes {
 public:
  // Holds views, not copies: both byte ranges must outlive the walk.
  FileBytes(std::span<const std::uint8_t> head, std::int64_t tail_offset, std::span<const std::uint8_t> tail)
      : head_(head), tail_offset_(tail_offset), tail_(tail) {}

  // The size bytes at at, or fewer (none) where they are not all held.
  [[nodiscard]] std::span<const std::uint8_t> view(std::int64_t at, std::uint64_t size) const {
    // A range must lie whole in one part; one that begins in the head and ends in the tail gives
    // none, even if the two touch. For size 0 the result is empty either way, so callers that
    // accept a size of 0 compare sizes instead of testing for empty.
    if (const auto part = within(head_, 0, at, size); !part.empty() || size == 0) return part;
    return within(tail_, tail_offset_, at, size);
  }
  [[nodiscard]] std::span<const std::uint8_t> head() const { return head_; }
  void cut_head(std::size_t size) {
    if (size < head_.size()) head_ = head_.first(size);
  }

 private:
  static std::span<const std::uint8_t> within(std::span<const std::uint8_t> part, std::int64_t part_at,
                                              std::int64_t at, std::uint64_t size) {
    // Checked before the subtraction is made unsigned, where a negative distance would become a
    // huge one.
    if (at < part_at) return {};
    const auto from = static_cast<std::uint64_t>(at - part_at);
    // Written as a subtraction so that a large size cannot overflow a sum from + size. The first
    // test keeps that subtraction from wrapping.
    if (from > part.size() || size > part.size() - from) return {};
    return part.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(size));
  }

  std::span<const std::uint8_t> head_;
  std::int64_t tail_offset_;
  std::span<const std::uint8_t> tail_;
};

class Walker {
 public:
  // Without a file size, a whole walk takes the head's length as the file's, while a head walk
  // leaves end_ empty: its bytes may be just a prefix, so running out of them means cut_short and
  // not no_data.
  Walker(const FileBytes& bytes, WalkMode mode, std::optional<std::int64_t> file_size)
      : bytes_(bytes), mode_(mode) {
    layout_.mode = mode;
    if (file_size) {
      end_ = std::max<std::int64_t>(*file_size, 0);
      // Bytes given beyond the file's end are not the file's.
      bytes_.cut_head(static_cast<std::size_t>(*end_));
    } else if (mode == WalkMode::whole) {
      end_ = static_cast<std::int64_t>(bytes.head().size());
    }
  }

  // Can be called once per Walker, as the layout is moved out. The loop ends because a step either
  // sets stopped_ or moves on by at least a chunk header; the place a step returns after stopping
  // is not used.
  WaveLayout run() {
    if (!starts_riff_wave()) {
      fail(WalkFault::not_riff_wave, 0);
      return std::move(layout_);
    }
    std::int64_t at = riff::kFirstChunk;
    while (!stopped_) at = step(at);
    // Done after the walk since a LIST of labels may come before the cue chunk it refers to. It
    // also runs after a fault, for what was found by then.
    join_labels();
    return std::move(layout_);
  }

 private:
  bool starts_riff_wave() {
    // The size in the RIFF header is not looked at; the walk goes by end_ and the chunks' own
    // sizes. Too few bytes for the opening count as not_riff_wave, not as cut_short.
    const auto start = bytes_.view(0, riff::kFirstChunk);
    if (start.empty()) return false;
    return is(start, 0, "RIFF") && is(start, riff::kFormType, "WAVE");
  }

  [[nodiscard]] std::span<const std::uint8_t> id_bytes(std::int64_t at) const {
    const auto id = bytes_.view(at, riff::kIdSize);
    return id;
  }

  void fail(WalkFault fault, std::int64_t at) {
    layout_.fault = fault;
    layout_.fault_offset = at;
    stopped_ = true;
  }

  // A fault behind the samples: a whole walk keeps what it found before.
  void fail_behind_data(WalkFault fault, std::int64_t at) {
    // In a head walk this is the same as fail, because such a walk stops at the first data chunk.
    if (!layout_.has_data) return fail(fault, at);
    layout_.tail_fault = fault;
    layout_.tail_fault_offset = at;
    stopped_ = true;
  }

  // Walks the chunk at at; gives where the next one starts.
  std::int64_t step(std::int64_t at) {
    const auto header = bytes_.view(at, riff::kChunkHeaderSize);
    if (header.empty()) {
      out_of_bytes(at);
      return at;
    }
    Chunk chunk{id_at(header, 0), at, get32(header, riff::kIdSize), 0, {}};
    const std::int64_t body = at + static_cast<std::int64_t>(riff::kChunkHeaderSize);

    // The data chunk is taken before the size checks below: a streamed size or a size beyond the
    // file's end is a fault for other chunks, but take_data can still place the samples.
    if (chunk.id == fourcc("data")) {
      layout_.chunks.push_back(chunk);
      return take_data(chunk, body);
    }
    if (chunk.size == riff::kStreamedSize) {
      // A chunk is listed before its fault is recorded, here and in the checks below, so the
      // layout shows which chunk the walk stopped at.
      layout_.chunks.push_back(chunk);
      fail_behind_data(WalkFault::unknown_size, at);
      return at;
    }
    const std::int64_t body_end = body + chunk.size;
    if (end_ && body_end > *end_) {
      layout_.chunks.push_back(chunk);
      fail_behind_data(WalkFault::chunk_past_end, at);
      return at;
    }
    // These are the chunks whose content is needed whole. Others are stepped over by size, so a
    // large JUNK chunk need not be held, though the header behind it must be.
    const bool read = chunk.id == fourcc("fmt ") || chunk.id == fourcc("LIST") ||
                      chunk.id == fourcc("fact") || chunk.id == fourcc("bext") ||
                      chunk.id == fourcc("iXML") || chunk.id == fourcc("cue ");
    const auto content = bytes_.view(body, chunk.size);
    if (read && content.size() != chunk.size) {
      layout_.chunks.push_back(chunk);
      fail_behind_data(WalkFault::cut_short, at);
      return at;
    }
    // Set before the push, which stores a copy of chunk.
    if (chunk.id == fourcc("LIST") && chunk.size >= riff::kIdSize) chunk.list_type = id_at(content, 0);
    layout_.chunks.push_back(chunk);
    if (read) {
      if (chunk.id == fourcc("fmt ")) {
        take_format(content, at);
      } else if (chunk.id == fourcc("LIST")) {
        take_list(content, body, at);
      } else if (chunk.id == fourcc("fact")) {
        // A later fact chunk replaces the value of an earlier one, whereas for iXML and bext the
        // first one counts.
        if (content.size() >= riff::kFactSize) layout_.fact_frames = get32(content, riff::kFactFrames);
      } else if (chunk.id == fourcc("bext")) {
        take_broadcast(content);
      } else if (chunk.id == fourcc("iXML")) {
        if (!layout_.production) layout_.production = read_production_notes(content);
      } else {
        take_cue(content);
      }
      if (stopped_) return at;
    }
    return next_chunk([this](std::int64_t place) { return id_bytes(place); }, body_end, chunk.size);
  }

  // No chunk header at at in the bytes at hand.
  void out_of_bytes(std::int64_t at) {
    // In a file of 1003 bytes, a walk at 1000 would need 1008, so the file ends here. In a longer
    // file the header exists but is not among the bytes held, which is cut_short.
    const bool file_ends = end_ && at + static_cast<std::int64_t>(riff::kChunkHeaderSize) > *end_;
    // A few stray bytes at the end of a file are no chunk.
    if (file_ends) return layout_.has_data ? void(stopped_ = true) : fail(WalkFault::no_data, at);
    fail_behind_data(WalkFault::cut_short, at);
  }

  std::int64_t take_data(const Chunk& chunk, std::int64_t body) {
    if (layout_.has_data) {
      // A second data chunk behind the samples is only reported.
      return next_after_body(chunk, body);
    }
    // The samples mean nothing without a format, so a format chunk has to come first.
    if (!layout_.format) {
      fail(WalkFault::no_format_before_data, chunk.offset);
      return chunk.offset;
    }
    layout_.has_data = true;
    layout_.data_offset = body;
    layout_.data_declared = chunk.size;
    const bool streamed = chunk.size == 0 || chunk.size == riff::kStreamedSize;
    // What the file has left from the start of the samples, or nothing where its length is
    // unknown. The clamp covers a data header that ends exactly at or near the file's end.
    const std::optional<std::int64_t> there =
        end_ ? std::optional(std::max<std::int64_t>(*end_ - body, 0)) : std::nullopt;
    if (streamed) {
      // Stays empty when the file's length is unknown; a caller that learns the length can walk
      // again with it.
      layout_.data_size = there;
    } else if (there && *there < static_cast<std::int64_t>(chunk.size)) {
      // Samples from byte 44 that declare 1000 bytes in a file of 544 get a data_size of 500;
      // data_declared keeps the 1000.
      layout_.data_size = there;
      layout_.data_cut_short = true;
    } else {
      layout_.data_size = chunk.size;
    }
    // Streamed or cut-short samples reach to the end of the file, so there is nothing behind them
    // to walk.
    if (mode_ == WalkMode::head || streamed || layout_.data_cut_short) {
      stopped_ = true;
      return chunk.offset;
    }
    return next_after_body(chunk, body);
  }

  std::int64_t next_after_body(const Chunk& chunk, std::int64_t body) {
    const std::int64_t body_end = body + chunk.size;
    // Samples that claim to run past the end stop the walk without a tail_fault.
    if (chunk.size == riff::kStreamedSize || (end_ && body_end > *end_)) {
      stopped_ = true;
      return chunk.offset;
    }
    return next_chunk([this](std::int64_t place) { return id_bytes(place); }, body_end, chunk.size);
  }

  void take_format(std::span<const std::uint8_t> body, std::int64_t at) {
    // These two use fail and not fail_behind_data: a second or late format puts the reading of the
    // samples in doubt, so the whole layout fails even though data was found.
    if (layout_.has_data) return fail(WalkFault::format_after_data, at);
    if (layout_.format) return fail(WalkFault::two_formats, at);
    if (body.size() < riff::kFmtPlainSize) return fail(WalkFault::bad_format, at);
    FormatChunk format;
    format.size = static_cast<std::uint32_t>(body.size());
    format.tag = get16(body, riff::kFmtTag);
    format.channels = get16(body, riff::kFmtChannels);
    format.sample_rate = get32(body, riff::kFmtSampleRate);
    format.byte_rate = get32(body, riff::kFmtByteRate);
    format.block_align = get16(body, riff::kFmtBlockAlign);
    format.bits_per_sample = get16(body, riff::kFmtBitsPerSample);
    // The size test has to stand before get16, which would otherwise read the extension's length
    // beyond a plain chunk. If the extension is too short, the tag stays as read and extensible
    // stays false.
    if (format.tag == kExtensibleTag && body.size() >= riff::kFmtExtensibleSize &&
        get16(body, riff::kFmtPlainSize) >= kExtensibleExtraBytes) {
      format.extensible = true;
      format.valid_bits = get16(body, riff::kFmtValidBits);
      format.channel_mask = get32(body, riff::kFmtChannelMask);
      std::memcpy(format.sub_format.data(), &body[riff::kFmtSubFormat], riff::kGuidSize);
    }
    // The format is stored only after this test, so a layout that has one has nonzero channels,
    // rate and block size. The bits per sample may still be 0.
    if (format.channels == 0 || format.sample_rate == 0 || format.block_align == 0) {
      return fail(WalkFault::bad_format, at);
    }
    layout_.format = format;
  }

  // The pieces of a LIST, each inside it; a piece that runs past the
  // list's end makes the list, and the walk, fail.
  void take_list(std::span<const std::uint8_t> body, std::int64_t body_offset, std::int64_t at) {
    if (body.size() < riff::kIdSize) return fail_behind_data(WalkFault::bad_list, at);
    const FourCc type = id_at(body, riff::kListType);
    const bool info = type == fourcc("INFO");
    const bool labels = type == fourcc("adtl");
    std::size_t piece = riff::kIdSize;
    // Room for a whole piece header also means content is at most body.size(), so the subtraction
    // in the size check cannot wrap. Pieces read before a bad one stay in the layout.
    while (piece + riff::kChunkHeaderSize <= body.size()) {
      const FourCc id = id_at(body, piece);
      const std::uint32_t size = get32(body, piece + riff::kIdSize);
      const std::size_t content = piece + riff::kChunkHeaderSize;
      if (size > body.size() - content) return fail_behind_data(WalkFault::bad_list, at);
      // Offsets in the layout count from the start of the file, while piece counts from the start
      // of the list's body. The 1 marks a piece inside a list, where top-level chunks have 0.
      layout_.chunks.push_back({id, body_offset + static_cast<std::int64_t>(piece), size, 1, {}});
      const auto text = body.subspan(content, size);
      if (info) {
        layout_.info.push_back({id, field_text(text)});
      } else if (labels && (id == fourcc("labl") || id == fourcc("note")) && size >= riff::kLabelText) {
        // The text follows the cue id, and the size test above ensures the id is there.
        labels_.push_back({get32(text, riff::kLabelCueId), id == fourcc("note"),
                           field_text(text.subspan(riff::kLabelText))});
      }
      const auto piece_id = [body](std::int64_t place) {
        const auto from = static_cast<std::size_t>(place);
        return from + riff::kIdSize <= body.size() ? body.subspan(from, riff::kIdSize)
                                                   : std::span<const std::uint8_t>{};
      };
      // A piece at 4 with 5 bytes of content ends at 17, so the next starts at 18. If the list
      // ends at 17 without a pad byte, 18 lies beyond it, piece_id gives no bytes and the loop
      // ends.
      piece = static_cast<std::size_t>(next_chunk(piece_id, static_cast<std::int64_t>(content + size), size));
    }
    // Fewer than 8 bytes left over (a pad byte, stray zeros) are no piece.
  }

  void take_broadcast(std::span<const std::uint8_t> body) {
    // The first bext chunk counts, even if it was empty; later ones are listed but not read.
    if (layout_.broadcast) return;
    BroadcastExtension bext;
    bext.description = bext_field(body, riff::kBextDescription, riff::kBextDescriptionSize);
    bext.originator = bext_field(body, riff::kBextOriginator, riff::kBextOriginatorSize);
    bext.originator_reference =
        bext_field(body, riff::kBextOriginatorReference, riff::kBextOriginatorReferenceSize);
    bext.origination_date = bext_field(body, riff::kBextOriginationDate, riff::kBextOriginationDateSize);
    bext.origination_time = bext_field(body, riff::kBextOriginationTime, riff::kBextOriginationTimeSize);
    // Both halves must be there, or the time reference keeps its default. A low half of 1 and a
    // high half of 1 make 4294967297.
    if (body.size() >= riff::kBextTimeReferenceHigh + 4) {
      bext.time_reference = get32(body, riff::kBextTimeReferenceLow) |
                            (static_cast<std::uint64_t>(get32(body, riff::kBextTimeReferenceHigh)) << 32);
    }
    if (body.size() >= riff::kBextVersion + 2) bext.version = get16(body, riff::kBextVersion);
    if (body.size() > riff::kBextCodingHistory)
      bext.coding_history = field_text(body.subspan(riff::kBextCodingHistory));
    layout_.broadcast = std::move(bext);
  }

  // The points that fit in the chunk, whatever its count claims.
  void take_cue(std::span<const std::uint8_t> body) {
    if (body.size() < riff::kCuePoints) return;
    // Points take 24 bytes behind a 4-byte count, so a chunk of 52 bytes gives at most 2 points,
    // even if it claims 500. Points of a further cue chunk are added to those already found.
    const std::size_t fit = (body.size() - riff::kCuePoints) / riff::kCuePointSize;
    const std::size_t count = std::min<std::size_t>(get32(body, riff::kCueCount), fit);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t point = riff::kCuePoints + i * riff::kCuePointSize;
      layout_.markers.push_back(
          {get32(body, point + riff::kCuePointId), get32(body, point + riff::kCuePointSampleOffset), {}, {}});
    }
  }

  void join_labels() {
    for (const Label& label : labels_) {
      for (Marker& marker : layout_.markers) {
        // There is no stop at the first match: markers that share an id all get the text. A label
        // whose id matches no marker is dropped.
        if (marker.id != label.cue_id) continue;
        std::string& text = label.is_note ? marker.note : marker.label;
        // The first text that is not empty wins when several labels name the same cue.
        if (text.empty()) text = label.text;
      }
    }
  }

  struct Label {
    std::uint32_t cue_id;
    bool is_note;
    std::string text;
  };

  FileBytes bytes_;
  WalkMode mode_;
  // Empty only in a head walk that was given no file size; the checks against the end are then
  // skipped.
  std::optional<std::int64_t> end_;  // of the file, where known
  bool stopped_ = false;
  std::vector<Label> labels_;
  WaveLayout layout_;
};

}  // namespace

// The first piece with this id, which may be an empty text; nullopt means there is none. The view
// points into this layout's own string, so it must not outlive the layout.
std::optional<std::string_view> WaveLayout::info_text(const FourCc& id) const {
  for (const InfoText& piece : info) {
    if (piece.id == id) return piece.text;
  }
  return std::nullopt;
}

WaveLayout walk_wave(std::span<const std::uint8_t> bytes, WalkMode mode,
                     std::optional<std::int64_t> file_size) {
  return Walker(FileBytes(bytes, 0, {}), mode, file_size).run();
}

// The gap between head and tail should hold nothing but samples: a chunk header or needed content
// that falls into it ends the walk as cut_short. The head must therefore reach through the data
// chunk's header.
WaveLayout walk_wave_parts(std::span<const std::uint8_t> head, std::int64_t tail_offset,
                           std::span<const std::uint8_t> tail, std::int64_t file_size) {
  return Walker(FileBytes(head, tail_offset, tail), WalkMode::whole, file_size).run();
}

// Nothing where the samples run to the end of the file, so no bytes lie behind them. Samples at 44
// with 1001 declared bytes give 1045, which may be a pad byte or already the next chunk.
std::optional<std::int64_t> samples_end(const WaveLayout& layout) {
  if (!layout.has_data || layout.data_declared == 0 || layout.data_declared == riff::kStreamedSize ||
      layout.data_cut_short) {
    return std::nullopt;
  }
  // The pad byte is the walk's to find: some writers leave it out.
  return layout.data_offset + layout.data_declared;
}

std::string_view info_name(const FourCc& id) {
  struct Name {
    FourCc id;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {fourcc("INAM"), "Title"},
      {fourcc("IKEY"), "Key words"},
      {fourcc("ICMT"), "Comments"},
      {fourcc("IART"), "Artist"},
      {fourcc("ICRD"), "Created"},
      {fourcc("ICOP"), "Copyright"},
      {fourcc("IGNR"), "Genre"},
      {fourcc("ISBJ"), "Subject"},
      {fourcc("IENG"), "Engineer"},
      {fourcc("ITCH"), "Technician"},
      {fourcc("ISRC"), "Source"},
      {fourcc("ISFT"), "Software"},
      {fourcc("IPRD"), "Product"},
      {fourcc("ICMS"), "Commissioned"},
      {fourcc("IARL"), "Archival location"},
      {fourcc("ILNG"), "Language"},
      {fourcc("IMED"), "Medium"},
      {fourcc("ITRK"), "Track"},
      {fourcc("ISRF"), "Source form"},
  };
  for (const Name& entry : kNames) {
    if (entry.id == id) return entry.name;
  }
  // An empty name tells the caller that the id is not in the table.
  return {};
}

std::string_view fault_text(WalkFault fault) {
  switch (fault) {
    case WalkFault::none:
      return "The chunks were read.";
    case WalkFault::not_riff_wave:
      return "The file does not begin as a RIFF WAVE file.";
    case WalkFault::cut_short:
      return "The bytes end before the sample data.";
    case WalkFault::chunk_past_end:
      return "A chunk runs past the end of the file.";
    case WalkFault::unknown_size:
      return "A chunk claims the size 0xFFFFFFFF.";
    case WalkFault::no_format_before_data:
      return "No format chunk comes before the sample data.";
    case WalkFault::format_after_data:
      return "A format chunk comes after the sample data.";
    case WalkFault::two_formats:
      return "The file has two format chunks.";
    case WalkFault::bad_format:
      return "The format chunk is too short or names no channels, rate or block size.";
    case WalkFault::bad_list:
      return "A LIST chunk holds a piece that runs past its end.";
    case WalkFault::no_data:
      return "The file has no sample data chunk.";
    case WalkFault::too_long_before_data:
      return "The sample data begins more than a megabyte into the file.";
    case WalkFault::record_damaged:
      return "The record is too damaged to read as far as the sample data.";
  }
  // Reached only by a value that is none of the faults named above.
  return "The chunks could not be read.";
}

}  // namespace sbx::recording
