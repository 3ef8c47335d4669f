/*
 * Turns the bytes of a .WAV file, handed over in pieces, into a FLAC stream, and keeps the .WAV's
 * other chunks in APPLICATION blocks from which the FLAC tools can rebuild the file. put passes
 * its bytes to the step that phase_ names: RIFF header, chunks before the samples, samples, then
 * what follows them. The encoder is set up only when the data chunk's header arrives, as the
 * format must be known by then. finish has to follow the last put: it ends the encoding and places
 * the trailing chunks in front of the samples. What cannot be kept is noted in result_.dropped and
 * the encoding goes on, while an error ends it.
 */
#include "formats/flac_writer.h"

#include <FLAC/metadata.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "formats/wave_layout.h"

namespace sbx::formats {

namespace {

constexpr std::size_t kRiffHeaderSize = 12;  // "RIFF", its size, "WAVE"
constexpr std::size_t kChunkHeaderSize = 8;  // the chunk's id and size
constexpr std::size_t kBlockHeaderSize = 4;  // a FLAC metadata block's type and 24-bit length
// 16777215, the largest length the three bytes of a block header can give. block writes only those
// three bytes, so a longer body would get a wrong length.
constexpr std::uint32_t kMostBlockLength = (1U << 24) - 1;
constexpr std::array<char, 4> kRiffApplication = {'r', 'i', 'f', 'f'};
// The most of one chunk an APPLICATION block holds, behind the block's id.
constexpr std::size_t kMostChunkBytes = kMostBlockLength - kRiffApplication.size();
// The most the chunks before and behind the samples may take in memory.
constexpr std::int64_t kMostLeadingBytes = 64 << 20;
// The trailing chunks are held in memory until finish, because their blocks belong in front of
// samples that have already been written.
constexpr std::size_t kMostTrailingBytes = 64 << 20;
// Room left for later tags, and for the chunks behind the samples, which
// are only known at the end.
constexpr std::uint32_t kPadding = 4096;
constexpr unsigned kCompressionLevel = 5;
constexpr unsigned kFramesPerCall = 4096;
constexpr unsigned kSeekPointSeconds = 10;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kPlainFmtSize = 16;
constexpr std::size_t kExtensibleFmtSize = 40;
// This offset and the two below count from the body of the format chunk, behind its id and size.
constexpr std::size_t kValidBitsAt = 18;
constexpr std::size_t kChannelMaskAt = 20;
constexpr std::size_t kSubformatAt = 24;
// What must follow the first two bytes of the subformat for those two to be read as an ordinary
// format tag.
constexpr std::array<std::uint8_t, 14> kSubtypeTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t kApplicationType = 2;
constexpr std::uint8_t kPaddingType = 1;
// The top bit of a block's type byte. Only the final metadata block may carry it, as a decoder
// expects the first frame right behind that block.
constexpr std::uint8_t kLastBlock = 0x80;

std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
// The bytes 24 04 00 00 give 0x0424, or 1060. The upper half is shifted as an unsigned value, so a
// set top bit does not make it negative.
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// reason is a clause without its full stop, as the sentence goes on behind it.
std::string refusal(const std::string& reason) {
  return "This record cannot be written as FLAC: " + reason + ". Extract it as a .WAV file.";
}

// Filled by fmt_refusal only once its checks have passed. From then on channels is 1 to 8 and
// sample_bytes 1 to 4, so both can be divided by, and valid_bits lies between 4 and the
// container's width.
struct Fmt {
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned sample_bytes = 0;                  // of the container of one sample
  unsigned bits = 0;                          // the depth the format chunk gives
  unsigned valid_bits = 0;                    // of WAVE_FORMAT_EXTENSIBLE, else the container's
  std::optional<std::uint32_t> channel_mask;  // of WAVE_FORMAT_EXTENSIBLE
};

// Why FLAC cannot hold samples of this format chunk, or empty.
std::string fmt_refusal(std::span<const std::uint8_t> fmt, Fmt& out) {
  // The checks run from the kind of format to its numbers, so that the reason given is the most
  // telling one. out is left untouched when a reason is returned.
  if (fmt.size() < kPlainFmtSize) return "its format chunk is too short";
  std::uint32_t tag = le16(fmt.data());
  if (tag == kFormatExtensible) {
    if (fmt.size() < kExtensibleFmtSize) return "its format chunk is too short";
    const bool known = std::equal(kSubtypeTail.begin(), kSubtypeTail.end(), fmt.begin() + kSubformatAt + 2);
    // An extensible chunk keeps its real format in the subformat. An unknown one becomes tag 0,
    // which is neither PCM nor floating point and so is refused below as format 0x0000.
    tag = known ? le16(fmt.data() + kSubformatAt) : 0;
  }
  const unsigned channels = le16(fmt.data() + 2);
  const unsigned rate = le32(fmt.data() + 4);
  const unsigned block_align = le16(fmt.data() + 12);
  const unsigned bits = le16(fmt.data() + 14);
  if (tag == kFormatFloat) return "its samples are floating point";
  if (tag != kFormatPcm) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "its samples are compressed (format 0x%04X)", tag);
    return text.data();
  }
  if (channels == 0) return "its format chunk names no channels";
  if (channels > FLAC__MAX_CHANNELS) {
    return "it has " + std::to_string(channels) + " channels, more than the 8 FLAC holds";
  }
  if (bits == 0 || bits > FLAC__MAX_BITS_PER_SAMPLE) {
    return "its samples have " + std::to_string(bits) + " bits, which FLAC does not hold";
  }
  // Needs channels to be nonzero, which is checked above. A block of 6 bytes for 2 channels gives
  // 3 bytes a sample, which holds 20 or 24 bits but not 32; a block of 5 bytes leaves a remainder
  // and is refused.
  const unsigned sample_bytes = block_align / channels;
  if (block_align % channels != 0 || sample_bytes == 0 || sample_bytes > 4 || bits > sample_bytes * 8) {
    return "its format chunk does not describe whole samples";
  }
  if (rate == 0 || rate > FLAC__MAX_SAMPLE_RATE) {
    return "its sample rate of " + std::to_string(rate) + " Hz is beyond what FLAC holds";
  }
  out = {channels, rate, sample_bytes, bits, sample_bytes * 8, {}};
  if (le16(fmt.data()) == kFormatExtensible) {
    out.channel_mask = le32(fmt.data() + kChannelMaskAt);
    const unsigned valid = le16(fmt.data() + kValidBitsAt);
    // A count of 0, or one not below the container's width, leaves the whole container valid. 24
    // valid bits in a 4-byte container give 24, and start_samples then shifts each sample down by
    // 8.
    if (valid >= FLAC__MIN_BITS_PER_SAMPLE && valid < out.valid_bits) out.valid_bits = valid;
  }
  return {};
}

// One metadata block as it stands in the file: the type byte, the length in big-endian order, the
// id for an APPLICATION block, then the body. The length counts the id but not the header, so a
// 24-byte chunk gives a length of 28 in a block of 32 bytes.
std::vector<std::uint8_t> block(std::uint8_t type, std::span<const std::uint8_t> body, bool last) {
  const bool application = type == kApplicationType;
  const std::size_t id_size = application ? kRiffApplication.size() : 0;
  const std::size_t length = body.size() + id_size;
  std::vector<std::uint8_t> out(kBlockHeaderSize + length);
  out[0] = static_cast<std::uint8_t>(type | (last ? kLastBlock : 0));
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < id_size; ++i)
    out[kBlockHeaderSize + i] = static_cast<std::uint8_t>(kRiffApplication[i]);
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(kBlockHeaderSize + id_size));
  return out;
}

// PADDING blocks that fill exactly size bytes (at least a block header's).
void append_padding(std::vector<std::uint8_t>& out, std::size_t size) {
  while (size > 0) {
    std::size_t length = std::min<std::size_t>(size - kBlockHeaderSize, kMostBlockLength);
    const std::size_t rest = size - kBlockHeaderSize - length;
    // A rest of 1 to 3 bytes could not hold another block's header, so this block gives up 4
    // bytes. With 2 bytes left over the next round gets 6, a header and 2 zeros. Only the block
    // that uses up size is marked as the last.
    if (rest > 0 && rest < kBlockHeaderSize) length -= kBlockHeaderSize;
    const std::vector<std::uint8_t> zeros(length);
    const std::vector<std::uint8_t> padding = block(kPaddingType, zeros, size == kBlockHeaderSize + length);
    out.insert(out.end(), padding.begin(), padding.end());
    size -= kBlockHeaderSize + length;
  }
}

}  // namespace

// An early answer from the first bytes of a record. An empty result means only that no reason was
// found in them: when head ends too soon, the decision is left to the same checks in take_header
// and start_samples.
std::string flac_refusal(std::span<const std::uint8_t> head) {
  if (head.size() < kRiffHeaderSize) return {};
  if (std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return refusal("it is no RIFF WAVE file");
  }
  std::size_t at = kRiffHeaderSize;
  while (at + kChunkHeaderSize <= head.size()) {
    const std::uint32_t size = le32(head.data() + at + 4);
    if (std::memcmp(head.data() + at, "data", 4) == 0) return {};
    if (std::memcmp(head.data() + at, "fmt ", 4) == 0) {
      // The canonical header holds the whole format but for its sizes.
      const std::size_t known = std::min<std::size_t>(size, head.size() - at - kChunkHeaderSize);
      Fmt fmt;
      const std::string reason = fmt_refusal(head.subspan(at + kChunkHeaderSize, known), fmt);
      // A format chunk cut off by the end of head is no ground for refusal. With a head of 44
      // bytes and a 40-byte format chunk right behind the RIFF header, 24 bytes are known, and
      // fmt_refusal calls an extensible one too short. The comparison depends on that exact text,
      // so the two must change together.
      if (known < kPlainFmtSize || (known < size && reason == "its format chunk is too short")) return {};
      return reason.empty() ? std::string() : refusal(reason);
    }
    // Chunks start at even offsets: one of 5 bytes takes 8 + 5 + 1 = 14.
    at += kChunkHeaderSize + size + (size & 1U);
  }
  return {};
}

// libFLAC's encoder and the blocks it writes, which must live as long as it.
struct FlacWriter::Encoder {
  File& file;
  std::int64_t base = 0;           // the output's position where the FLAC starts
  std::int64_t audio_start = -1;   // where its first frame starts, from base
  std::int64_t region_start = -1;  // where the APPLICATION and PADDING blocks start
  bool failed_write = false;
  FLAC__StreamEncoder* encoder = nullptr;
  std::vector<FLAC__StreamMetadata*> metadata;

  // base is wherever the file stands now, so the FLAC may begin behind other data. The offsets
  // libFLAC sees count from base.
  explicit Encoder(File& f) : file(f), base(f.position()), encoder(FLAC__stream_encoder_new()) {}
  // The encoder goes first, as it was given pointers to the blocks and does not own them.
  ~Encoder() {
    if (encoder != nullptr) FLAC__stream_encoder_delete(encoder);
    for (FLAC__StreamMetadata* m : metadata) FLAC__metadata_object_delete(m);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder* /*encoder*/,
                                              const FLAC__byte buffer[], size_t bytes, uint32_t samples,
                                              uint32_t /*frame*/, void* self) {
    auto& e = *static_cast<Encoder*>(self);
    // libFLAC passes 0 samples for metadata and a count for a frame, so the first call with a
    // count marks the end of the blocks. The position has to be taken before the write moves it.
    if (samples > 0 && e.audio_start < 0) e.audio_start = e.file.position() - e.base;
    if (!e.file.write(buffer, bytes)) {
      // Remembered so that start_samples can tell a failed write from a format the encoder
      // refuses.
      e.failed_write = true;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder* /*encoder*/, FLAC__uint64 offset,
                                            void* self) {
    auto& e = *static_cast<Encoder*>(self);
    return e.file.seek(e.base + static_cast<std::int64_t>(offset)) ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                                   : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  }
  static FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder* /*encoder*/, FLAC__uint64* offset,
                                            void* self) {
    auto& e = *static_cast<Encoder*>(self);
    const std::int64_t at = e.file.position();
    if (at < e.base) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at - e.base);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }
  // For an output that cannot go back. Answering unsupported, not error, lets libFLAC carry on and
  // leave the stream information as first written.
  static FLAC__StreamEncoderSeekStatus no_seek(const FLAC__StreamEncoder* /*encoder*/,
                                               FLAC__uint64 /*offset*/, void* /*self*/) {
    return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
  }
  static FLAC__StreamEncoderTellStatus no_tell(const FLAC__StreamEncoder* /*encoder*/,
                                               FLAC__uint64* /*offset*/, void* /*self*/) {
    return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
  }
};

// Seeking to the present position moves nothing, but shows whether the output can seek at all.
FlacWriter::FlacWriter(File& output, FlacTags tags)
    : output_(output), tags_(std::move(tags)), seekable_(output.seek(output.position())) {}

// Defined here because deleting the encoder needs the complete Encoder type.
FlacWriter::~FlacWriter() = default;

// Ends the work for good: put then takes no further bytes and finish returns this same result.
FlacResult FlacWriter::fail(std::string text, bool refused) {
  result_.error = std::move(text);
  result_.refused = refused;
  phase_ = Phase::done;
  return result_;
}

// Gives up the .WAV's chunks but not the samples, so the encoding goes on. The first loss noted
// keeps its text, yet the layout is given up even when an earlier, smaller loss is already noted
// there.
void FlacWriter::drop(const std::string& what) {
  keep_layout_ = false;
  if (result_.dropped.empty()) result_.dropped = what;
}

FlacResult FlacWriter::put(std::span<const std::uint8_t> bytes) {
  // The count of all bytes received, which finish compares with the size in the RIFF header.
  seen_ += static_cast<std::int64_t>(bytes.size());
  // Each step takes what it needs from the front of bytes and may change phase_, so one call can
  // pass through several phases.
  while (!bytes.empty() && result_.ok()) {
    switch (phase_) {
      case Phase::header:
        take_header(bytes);
        break;
      case Phase::chunks:
        take_chunks(bytes);
        break;
      case Phase::samples:
        take_samples(bytes);
        break;
      case Phase::trailing:
        take_trailing(bytes);
        break;
      case Phase::done:
        bytes = {};
        break;
    }
  }
  return result_;
}

FlacResult FlacWriter::take_header(std::span<const std::uint8_t>& bytes) {
  const std::size_t take = std::min(bytes.size(), kRiffHeaderSize - pending_.size());
  pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  bytes = bytes.subspan(take);
  if (pending_.size() < kRiffHeaderSize) return result_;
  if (std::memcmp(pending_.data(), "RIFF", 4) != 0 || std::memcmp(pending_.data() + 8, "WAVE", 4) != 0) {
    return fail(refusal("it is no RIFF WAVE file"), true);
  }
  riff_size_ = le32(pending_.data() + 4);
  // The RIFF header becomes the first of the kept pieces, and so the first APPLICATION block.
  leading_.push_back(std::move(pending_));
  pending_.clear();
  phase_ = Phase::chunks;
  return result_;
}

// Collects one chunk at a time in pending_, first its header and then its body, over as many calls
// as it takes. A chunk without a body is completed in the same call as its header.
FlacResult FlacWriter::take_chunks(std::span<const std::uint8_t>& bytes) {
  if (skip_ > 0) {
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(bytes.size())));
    skip_ -= static_cast<std::int64_t>(take);
    bytes = bytes.subspan(take);
    return result_;
  }
  if (pending_.size() < kChunkHeaderSize) {
    const std::size_t take = std::min(bytes.size(), kChunkHeaderSize - pending_.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (pending_.size() < kChunkHeaderSize) return result_;
    // Looked at before the size limits, as the samples are encoded in passing and not collected.
    // The header stays in pending_ for start_samples to take over.
    if (std::memcmp(pending_.data(), "data", 4) == 0) {
      data_size_ = le32(pending_.data() + 4);
      return start_samples();
    }
  }
  const std::uint32_t size = le32(pending_.data() + 4);
  // The header, the body and the pad byte behind an odd size. The sum is made as size_t, not in
  // the chunk's own 32 bits.
  const std::size_t whole = kChunkHeaderSize + size + (size & 1U);
  const bool fmt = std::memcmp(pending_.data(), "fmt ", 4) == 0;
  // A chunk has to fit one APPLICATION block, and all of them together the memory allowed. Without
  // its format chunk the recording cannot be encoded, so only that one is an error; another is
  // passed over.
  if (whole > kMostChunkBytes || leading_bytes_ + static_cast<std::int64_t>(whole) > kMostLeadingBytes) {
    if (fmt) return fail(refusal("its format chunk is too large"), true);
    drop("the .WAV's chunks: one before the samples is larger than FLAC holds");
    // The 8 header bytes are already taken, so only the body and its pad byte are left to skip.
    skip_ = static_cast<std::int64_t>(whole - kChunkHeaderSize);
    pending_.clear();
    return result_;
  }
  const std::size_t take = std::min(bytes.size(), whole - pending_.size());
  pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  bytes = bytes.subspan(take);
  if (pending_.size() < whole) return result_;
  // Without the chunk header and the pad byte, as fmt_refusal expects it. A later format chunk
  // replaces an earlier one.
  if (fmt) fmt_.assign(pending_.begin() + kChunkHeaderSize, pending_.begin() + kChunkHeaderSize + size);
  leading_bytes_ += static_cast<std::int64_t>(whole);
  leading_.push_back(std::move(pending_));
  pending_.clear();
  return result_;
}

// Checks the format, sets up the encoder and has it write all the metadata blocks. Whatever drops
// the layout before the blocks are built keeps the chunks out of the file; a later drop leaves it
// to finish to wipe them out.
FlacResult FlacWriter::start_samples() {
  if (fmt_.empty()) return fail(refusal("it has no format chunk before its samples"), true);
  Fmt fmt;
  if (const std::string reason = fmt_refusal(fmt_, fmt); !reason.empty()) return fail(refusal(reason), true);
  channels_ = fmt.channels;
  sample_bytes_ = fmt.sample_bytes;
  data_left_ = data_size_;
  const std::vector<std::uint8_t> data_header = std::move(pending_);
  pending_.clear();
  if (!seekable_) drop("the .WAV's chunks: the output cannot go back to put them in front of the samples");
  // Two format chunks the FLAC tools give back changed, though the samples
  // and every other chunk come back as they were.
  if (fmt.channel_mask == 0U && result_.dropped.empty()) {
    result_.dropped = "the channel mask of 0, which the FLAC tools replace with FLAC's own";
  }
  if (!fmt.channel_mask && (sample_bytes_ > 3 || fmt.bits != sample_bytes_ * 8) && result_.dropped.empty()) {
    result_.dropped = "the plain format chunk of " + std::to_string(fmt.bits) +
                      "-bit samples, which the FLAC tools give back as extensible or of whole bytes";
  }
  if (data_size_ == 0) drop("the .WAV's chunks: a recording of no samples keeps none");
  // The samples go in at the depth the format chunk gives them, as the FLAC
  // tools have it, below the top of their containers.
  shift_ = sample_bytes_ * 8 - fmt.valid_bits;

  encoder_ = std::make_unique<Encoder>(output_);
  Encoder& e = *encoder_;
  if (e.encoder == nullptr) return fail("Cannot write the FLAC file: out of memory.", false);
  const unsigned bits = fmt.valid_bits;
  // Whole frames only: 10 bytes of 4-byte frames count as 2. The number comes from the header and
  // is given to libFLAC as an estimate, as the input may end sooner.
  const std::uint64_t frames = data_size_ / (channels_ * sample_bytes_);
  FLAC__stream_encoder_set_channels(e.encoder, channels_);
  FLAC__stream_encoder_set_bits_per_sample(e.encoder, bits);
  FLAC__stream_encoder_set_sample_rate(e.encoder, fmt.rate);
  FLAC__stream_encoder_set_compression_level(e.encoder, kCompressionLevel);
  // The subset that every hardware decoder plays stops at 24 bits and
  // 655350 Hz; beyond, the file is still FLAC.
  FLAC__stream_encoder_set_streamable_subset(e.encoder, bits <= 24 && fmt.rate <= 655350);
  FLAC__stream_encoder_set_total_samples_estimate(e.encoder, frames);

  // The blocks, in the order the FLAC tools write them: seek table, Vorbis
  // comments, the chunks, padding.
  if (seekable_ && frames > 0) {
    // The table goes in with its places empty and libFLAC fills them by going back, which is why
    // the output has to be seekable. At 44100 Hz there is a point every 441000 frames.
    FLAC__StreamMetadata* table = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    e.metadata.push_back(table);
    if (table == nullptr ||
        !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
            table, fmt.rate * kSeekPointSeconds, frames) ||
        !FLAC__metadata_object_seektable_template_sort(table, true)) {
      return fail("Cannot write the FLAC file: out of memory.", false);
    }
  }
  FLAC__StreamMetadata* comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  e.metadata.push_back(comments);
  if (comments == nullptr) return fail("Cannot write the FLAC file: out of memory.", false);
  // Speakers other than FLAC's own for the count are named in the comment
  // the FLAC tools read them from.
  std::string mask;
  if (fmt.channel_mask.value_or(0) != 0 && *fmt.channel_mask != default_channel_mask(channels_)) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%04X", *fmt.channel_mask);
    mask = text.data();
  }
  for (const auto& [name, value] : {std::pair{"TITLE", &tags_.title}, std::pair{"KEYWORDS", &tags_.keywords},
                                    std::pair{"WAVEFORMATEXTENSIBLE_CHANNEL_MASK", &mask}}) {
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    if (value->empty()) continue;
    // The entry gets its own copy of the name and value. Appending it with false hands that copy
    // over to the comment block, which frees it.
    if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value->c_str()) ||
        !FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, false)) {
      return fail("Cannot write the FLAC file: out of memory.", false);
    }
  }
  // Counts the bytes from the first APPLICATION block to the end of the padding. The padding takes
  // 4 + 4096 = 4100; a RIFF header of 12, a format chunk of 24 and a data header of 8 add 20, 32
  // and 16, which makes 4168.
  std::uint32_t region = kBlockHeaderSize + kPadding;
  if (keep_layout_) {
    // Only the 8 bytes of the data chunk's header are kept. Coming last of the leading pieces,
    // they mark where the samples belong among the chunks.
    leading_.push_back(data_header);
    for (const std::vector<std::uint8_t>& chunk : leading_) {
      FLAC__StreamMetadata* application = FLAC__metadata_object_new(FLAC__METADATA_TYPE_APPLICATION);
      e.metadata.push_back(application);
      if (application == nullptr) return fail("Cannot write the FLAC file: out of memory.", false);
      std::memcpy(application->data.application.id, kRiffApplication.data(), kRiffApplication.size());
      std::vector<FLAC__byte> copy(chunk.begin(), chunk.end());
      if (!FLAC__metadata_object_application_set_data(application, copy.data(),
                                                      static_cast<unsigned>(copy.size()), true)) {
        return fail("Cannot write the FLAC file: out of memory.", false);
      }
      region += static_cast<std::uint32_t>(kBlockHeaderSize + kRiffApplication.size() + chunk.size());
    }
  } else {
    // From here on an empty leading_ tells finish that the file has no APPLICATION blocks to
    // replace.
    leading_.clear();
  }
  FLAC__StreamMetadata* padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
  e.metadata.push_back(padding);
  if (padding == nullptr) return fail("Cannot write the FLAC file: out of memory.", false);
  // The padding comes last, right behind the chunks, so that trailing chunks can grow into it
  // without moving the frames.
  padding->length = kPadding;
  FLAC__stream_encoder_set_metadata(e.encoder, e.metadata.data(), static_cast<unsigned>(e.metadata.size()));

  // This call already writes the blocks through Encoder::write, so everything must be set before
  // it. libFLAC keeps the address of e for its later calls, so the Encoder must stay where it is.
  const FLAC__StreamEncoderInitStatus status =
      seekable_ ? FLAC__stream_encoder_init_stream(e.encoder, Encoder::write, Encoder::seek, Encoder::tell,
                                                   nullptr, &e)
                : FLAC__stream_encoder_init_stream(e.encoder, Encoder::write, Encoder::no_seek,
                                                   Encoder::no_tell, nullptr, &e);
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    if (e.failed_write) return fail("Cannot write the FLAC file.", false);
    return fail(refusal(std::string("the encoder refuses its format (") +
                        FLAC__StreamEncoderInitStatusString[status] + ")"),
                !e.failed_write);
  }
  e.region_start = -static_cast<std::int64_t>(region);  // made absolute once the first frame is written
  // An empty data chunk has no samples to wait for, so the next bytes already belong to what
  // follows it.
  phase_ = data_left_ > 0 ? Phase::samples : Phase::trailing;
  return result_;
}

FlacResult FlacWriter::take_samples(std::span<const std::uint8_t>& bytes) {
  const auto take =
      static_cast<std::size_t>(std::min<std::int64_t>(data_left_, static_cast<std::int64_t>(bytes.size())));
  // Bytes beyond the data chunk stay in bytes, and put gives them to take_trailing.
  std::span<const std::uint8_t> in = bytes.first(take);
  bytes = bytes.subspan(take);
  data_left_ -= static_cast<std::int64_t>(take);
  const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * sample_bytes_;
  // Turns whole frames into the signed 32-bit samples libFLAC takes, one after another across the
  // channels. False means either bits below the valid ones or a failure of the encoder;
  // encoding_failed tells the two apart by low_bits_used_.
  const auto encode = [&](std::span<const std::uint8_t> whole) {
    const std::size_t frames = whole.size() / frame_bytes;
    samples_.resize(frames * channels_);
    const std::uint8_t* p = whole.data();
    switch (sample_bytes_) {
      case 1:
        // 8-bit samples in a .WAV are unsigned with silence at 128, so 0 to 255 becomes -128 to
        // 127.
        for (std::int32_t& s : samples_) s = static_cast<std::int32_t>(*p++) - 128;
        break;
      case 2:
        for (std::int32_t& s : samples_) {
          // The cast to 16 bits brings in the sign: FF FF becomes -1, not 65535.
          s = static_cast<std::int16_t>(p[0] | p[1] << 8);
          p += 2;
        }
        break;
      case 3:
        for (std::int32_t& s : samples_) {
          // The three bytes go to the top of 32 bits, and the shift back down copies the sign: FF
          // FF FF becomes 0xFFFFFF00 and then -1.
          s = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8;
          p += 3;
        }
        break;
      default:
        for (std::int32_t& s : samples_) {
          s = static_cast<std::int32_t>(le32(p));
          p += 4;
        }
        break;
    }
    if (shift_ > 0) {
      const auto low = static_cast<std::int32_t>((1U << shift_) - 1);
      for (std::int32_t& sample : samples_) {
        // With a shift of 8, 0x00123400 becomes 0x1234, but 0x00123401 would lose its last bit.
        // The encoding stops there, as the FLAC would no longer be lossless.
        if ((sample & low) != 0) {
          low_bits_used_ = true;
          return false;
        }
        sample >>= static_cast<int>(shift_);
      }
    }
    // libFLAC counts frames while samples_ holds single samples, hence the factor of channels_.
    // 10000 frames go in as 4096, 4096 and 1808.
    for (std::size_t done = 0; done < frames; done += kFramesPerCall) {
      const auto count = static_cast<unsigned>(std::min<std::size_t>(kFramesPerCall, frames - done));
      if (!FLAC__stream_encoder_process_interleaved(encoder_->encoder, samples_.data() + done * channels_,
                                                    count)) {
        return false;
      }
    }
    return true;
  };
  if (!partial_frame_.empty()) {
    const std::size_t more = std::min(in.size(), frame_bytes - partial_frame_.size());
    partial_frame_.insert(partial_frame_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(more));
    in = in.subspan(more);
    if (partial_frame_.size() == frame_bytes) {
      if (!encode(partial_frame_)) return encoding_failed();
      partial_frame_.clear();
    }
  }
  // Rounded down to whole frames: of 10 bytes of 4-byte frames, 8 are encoded now.
  const std::size_t whole = in.size() / frame_bytes * frame_bytes;
  if (whole > 0 && !encode(in.first(whole))) return encoding_failed();
  partial_frame_.assign(in.begin() + static_cast<std::ptrdiff_t>(whole), in.end());
  if (data_left_ == 0) phase_ = Phase::trailing;
  return result_;
}

FlacResult FlacWriter::encoding_failed() {
  if (low_bits_used_) {
    return fail(refusal("its samples use more bits than its format chunk says are valid"), false);
  }
  return fail("Cannot write the FLAC file.", false);
}

void FlacWriter::take_trailing(std::span<const std::uint8_t>& bytes) {
  // Once the layout is given up the bytes are still taken from the caller, but no longer stored.
  if (keep_layout_ && trailing_.size() + bytes.size() <= kMostTrailingBytes) {
    trailing_.insert(trailing_.end(), bytes.begin(), bytes.end());
  } else if (keep_layout_) {
    drop("the .WAV's chunks: those behind the samples are larger than FLAC holds");
  }
  bytes = {};
}

// finish cuts trailing_ into blocks by the sizes inside it, so each size is checked here first.
// Nothing behind an even-sized data chunk also counts as whole.
bool FlacWriter::trailing_is_whole_chunks() const {
  // An odd-sized data chunk is followed by its pad byte, which the FLAC
  // tools put back themselves.
  std::size_t at = data_size_ & 1U;
  if (trailing_.size() < at) return false;
  while (at < trailing_.size()) {
    // Fewer than 8 bytes left cannot be a chunk's header, and reading its size would run past the
    // end.
    if (trailing_.size() - at < kChunkHeaderSize) return false;
    const std::uint32_t size = le32(trailing_.data() + at + 4);
    const std::size_t whole = kChunkHeaderSize + size + (size & 1U);
    // Compared with what is left instead of adding to at, so a huge size cannot overflow the sum.
    if (whole > trailing_.size() - at || whole > kMostChunkBytes) return false;
    at += whole;
  }
  return true;
}

// Rewrites the blocks from the first chunk's to the padding with blocks,
// making room behind them when they do not fit.
bool FlacWriter::write_trailing_blocks(const std::vector<std::vector<std::uint8_t>>& blocks) {
  Encoder& e = *encoder_;
  std::vector<std::uint8_t> region;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Not marked as the last, since padding normally follows; the case without padding is put
    // right below.
    const std::vector<std::uint8_t> b = block(kApplicationType, blocks[i], false);
    region.insert(region.end(), b.begin(), b.end());
  }
  const std::int64_t room = e.audio_start - e.region_start;
  std::int64_t padding = room - static_cast<std::int64_t>(region.size());
  // An exact fit needs no padding, and 4 bytes or more can hold a padding block. In between, or
  // with too little room, the frames have to move.
  if (padding != 0 && padding < static_cast<std::int64_t>(kBlockHeaderSize)) {
    // Move the frames back to make room for the blocks and fresh padding.
    const std::int64_t shift = static_cast<std::int64_t>(kBlockHeaderSize + kPadding) - padding;
    const std::int64_t end = e.file.length();
    if (end < 0) return false;
    constexpr std::int64_t kMoveSize = 1 << 20;
    std::vector<std::uint8_t> buffer(kMoveSize);
    // Works from the end towards the start: the frames move to higher offsets, so going forwards
    // would overwrite frames not yet read. The seek points count from the first frame and stay
    // right.
    for (std::int64_t to = end; to > e.base + e.audio_start;) {
      const std::int64_t from = std::max(e.base + e.audio_start, to - kMoveSize);
      const auto size = static_cast<std::size_t>(to - from);
      if (e.file.read_fully_at(from, buffer.data(), size) != static_cast<std::int64_t>(size) ||
          !e.file.write_at(from + shift, buffer.data(), size)) {
        return false;
      }
      to = from;
    }
    padding += shift;
  }
  if (padding > 0) {
    append_padding(region, static_cast<std::size_t>(padding));
  } else {
    // An exact fit: the last APPLICATION block now ends the metadata. Going back over its body, id
    // and header finds its type byte. blocks must not be empty here, which finish sees to.
    region[region.size() - blocks.back().size() - kRiffApplication.size() - kBlockHeaderSize] |= kLastBlock;
  }
  return e.file.write_at(e.base + e.region_start, region.data(), region.size());
}

FlacResult FlacWriter::finish() {
  // A second call after success, or a call after an error, returns the result already reached.
  if (!result_.ok() || phase_ == Phase::done) return result_;
  if (phase_ == Phase::header || phase_ == Phase::chunks) {
    return fail(refusal("it has no data chunk of samples"), true);
  }
  // All losses are settled before any block is rewritten, as the rewrite depends on keep_layout_.
  if (!partial_frame_.empty())
    drop("the last " + std::to_string(partial_frame_.size()) + " bytes of samples, no whole frame");
  if (data_left_ > 0) drop("the .WAV's chunks: its data chunk claims more samples than it holds");
  if (keep_layout_ && !trailing_is_whole_chunks()) {
    drop("the .WAV's chunks: what follows the samples is not whole chunks");
  } else if (keep_layout_ && seen_ != static_cast<std::int64_t>(riff_size_) + 8 && result_.dropped.empty()) {
    // The FLAC tools give the chunks back under the size they add up to.
    result_.dropped = "the RIFF size its header gives, which the FLAC tools put right";
  }

  Encoder& e = *encoder_;
  // Writes the frames still held back and, on a seekable output, goes back to fill in the stream
  // information and the seek table. The blocks are rewritten only after this, when libFLAC is done
  // with the file.
  const bool finished = FLAC__stream_encoder_finish(e.encoder) != 0;
  if (!finished || e.failed_write) return fail("Cannot write the FLAC file.", false);
  // No frame was ever written, so the blocks reach to the end of the file.
  if (e.audio_start < 0) e.audio_start = e.file.length() - e.base;  // a recording of no samples
  // Until now it was the region's length with a minus sign. With 4168 bytes of region and the
  // first frame at 4300 it becomes 132.
  e.region_start += e.audio_start;
  if (seekable_) {
    std::vector<std::vector<std::uint8_t>> blocks;
    if (keep_layout_) {
      // The leading pieces are written again together with the trailing ones, as
      // write_trailing_blocks fills the region from its start.
      blocks = leading_;
      for (std::size_t at = data_size_ & 1U; at < trailing_.size();) {
        const std::uint32_t size = le32(trailing_.data() + at + 4);
        const std::size_t whole = kChunkHeaderSize + size + (size & 1U);
        blocks.emplace_back(trailing_.begin() + static_cast<std::ptrdiff_t>(at),
                            trailing_.begin() + static_cast<std::ptrdiff_t>(at + whole));
        at += whole;
      }
    }
    // With the layout kept and nothing behind the samples the blocks
    // written at the start stand; else they are written again.
    const bool rewrite = !keep_layout_ ? !leading_.empty() : blocks.size() > leading_.size();
    // A layout given up after the start left blocks in the file that no longer describe the whole
    // .WAV, so they have to go. One given up before the start left none.
    if (rewrite) {
      // The blocks counted back from the first frame must be those given to
      // libFLAC, or the rewrite would land elsewhere.
      std::array<std::uint8_t, kBlockHeaderSize> first{};
      if (e.file.read_fully_at(e.base + e.region_start, first.data(), first.size()) != kBlockHeaderSize ||
          (first[0] & ~kLastBlock) != kApplicationType) {
        return fail("Cannot write the FLAC file.", false);
      }
      bool ok = false;
      if (blocks.empty()) {
        std::vector<std::uint8_t> region;
        // The padding takes exactly the room of the old blocks, so the frames stay where they are.
        append_padding(region, static_cast<std::size_t>(e.audio_start - e.region_start));
        ok = e.file.write_at(e.base + e.region_start, region.data(), region.size());
      } else {
        ok = write_trailing_blocks(blocks);
      }
      if (!ok) return fail("Cannot write the FLAC file.", false);
    }
    // libFLAC and the rewrite leave the position somewhere inside the file; the caller gets it
    // back behind the FLAC.
    if (!e.file.seek_to_end()) return fail("Cannot write the FLAC file.", false);
  }
  phase_ = Phase::done;
  return result_;
}

}  // namespace sbx::formats
