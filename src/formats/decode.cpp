#include "formats/decode.h"

#include <FLAC/stream_decoder.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace sbx::formats {

namespace {

constexpr sf_count_t kFramesPerBuffer = 8192;
constexpr std::size_t kWriteBufferSize = 1 << 20;

// libsndfile reads the source through the program's own file layer, so the
// test seams see every read.
sf_count_t vio_length(void* user) { return static_cast<File*>(user)->length(); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  File& file = *static_cast<File*>(user);
  std::int64_t to = offset;
  if (whence == SEEK_CUR) to += file.position();
  if (whence == SEEK_END) to += file.length();
  if (to < 0 || !file.seek(to)) return -1;
  return to;
}
sf_count_t vio_read(void* buffer, sf_count_t count, void* user) {
  if (count <= 0) return 0;
  const std::int64_t got = static_cast<File*>(user)->read_fully(buffer, static_cast<std::size_t>(count));
  return got < 0 ? 0 : got;
}
sf_count_t vio_write(const void* /*buffer*/, sf_count_t /*count*/, void* /*user*/) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<File*>(user)->position(); }

struct SndfileCloser {
  void operator()(SNDFILE* sndfile) const { sf_close(sndfile); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

bool kind_matches(SoundKind kind, int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int minor = format & SF_FORMAT_SUBMASK;
  switch (kind) {
    case SoundKind::rf64:
      return major == SF_FORMAT_RF64;
    case SoundKind::w64:
      return major == SF_FORMAT_W64;
    case SoundKind::aiff:
    case SoundKind::aifc:
      return major == SF_FORMAT_AIFF;
    case SoundKind::flac:
      return major == SF_FORMAT_FLAC;
    case SoundKind::ogg_vorbis:
      return major == SF_FORMAT_OGG && minor == SF_FORMAT_VORBIS;
    case SoundKind::ogg_opus:
      return major == SF_FORMAT_OGG && minor == SF_FORMAT_OPUS;
    case SoundKind::mpeg:
      return major == SF_FORMAT_MPEG;
    default:
      return false;
  }
}

// How the samples are read and what they become.
enum class Reading {
  integer,   // PCM: read as 32-bit integers, written at the source's depth
  floating,  // 32-bit float, written as it is
  doubles,   // 64-bit float, written as it is
  shorts,    // other codings of lossless sources (u-law, ADPCM, ...): 16 bits
  lossy,     // read as float, rounded to 16 bits
};

struct Plan {
  Reading reading = Reading::integer;
  WaveFormat format;
  // For each channel of the .WAV, the decoder's channel that goes there.
  std::array<std::size_t, 8> order = {0, 1, 2, 3, 4, 5, 6, 7};
};

// Vorbis and Opus keep more than two channels in an order of their own
// (centre second), which libsndfile passes on as it is: the order each
// layout takes to the .WAV's, and the speakers it names.
struct VorbisLayout {
  std::array<std::size_t, 8> order;
  std::uint32_t mask;
};
constexpr std::array<VorbisLayout, 9> kVorbisLayouts = {{
    {{0, 1, 2, 3, 4, 5, 6, 7}, 0},
    {{0, 1, 2, 3, 4, 5, 6, 7}, 0x4},
    {{0, 1, 2, 3, 4, 5, 6, 7}, 0x3},
    {{0, 2, 1, 3, 4, 5, 6, 7}, 0x7},    // L C R
    {{0, 1, 2, 3, 4, 5, 6, 7}, 0x33},   // FL FR RL RR
    {{0, 2, 1, 3, 4, 5, 6, 7}, 0x37},   // FL C FR RL RR
    {{0, 2, 1, 5, 3, 4, 6, 7}, 0x3F},   // FL C FR RL RR LFE
    {{0, 2, 1, 6, 5, 3, 4, 7}, 0x70F},  // FL C FR SL SR RC LFE
    {{0, 2, 1, 7, 5, 6, 3, 4}, 0x63F},  // FL C FR SL SR RL RR LFE
}};

Plan plan_for(SoundKind kind, const SF_INFO& info) {
  Plan plan;
  plan.format.channels = static_cast<std::uint16_t>(info.channels);
  plan.format.rate = static_cast<std::uint32_t>(info.samplerate);
  plan.format.bits = 16;
  if (is_lossy(kind)) {
    plan.reading = Reading::lossy;
    const bool vorbis_order = kind == SoundKind::ogg_vorbis || kind == SoundKind::ogg_opus;
    if (vorbis_order && static_cast<std::size_t>(info.channels) < kVorbisLayouts.size()) {
      plan.order = kVorbisLayouts[static_cast<std::size_t>(info.channels)].order;
      plan.format.channel_mask = kVorbisLayouts[static_cast<std::size_t>(info.channels)].mask;
    }
    return plan;
  }
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      plan.format.bits = 8;
      break;
    case SF_FORMAT_PCM_16:
      plan.format.bits = 16;
      break;
    case SF_FORMAT_PCM_24:
      plan.format.bits = 24;
      break;
    case SF_FORMAT_PCM_32:
      plan.format.bits = 32;
      break;
    case SF_FORMAT_FLOAT:
      plan.reading = Reading::floating;
      plan.format.bits = 32;
      plan.format.floating = true;
      return plan;
    case SF_FORMAT_DOUBLE:
      plan.reading = Reading::doubles;
      plan.format.bits = 64;
      plan.format.floating = true;
      return plan;
    default:
      plan.reading = Reading::shorts;
      return plan;
  }
  plan.reading = Reading::integer;
  return plan;
}

// Sends a progress line each time the whole percentage moves; of a length
// not known ahead only the last.
class Progress {
 public:
  Progress(const ProgressSink& sink, double total) : sink_(sink), total_(total) {}
  void at(double done) {
    if (!sink_ || total_ <= 0) return;
    const double shown = std::floor(std::min(done, total_) / total_ * 100.0);
    if (shown == last_) return;
    last_ = shown;
    sink_(progress_line(std::min(done, total_), total_));
  }
  void finished() {
    if (sink_ && last_ != 100.0) sink_(progress_line(1, 1));
  }

 private:
  const ProgressSink& sink_;
  double total_;
  double last_ = -1;
};

// Collects the .WAV bytes and writes them a megabyte at a time.
class WaveOut {
 public:
  explicit WaveOut(File& file) : file_(file) { buffer_.reserve(kWriteBufferSize); }
  void put16(std::int32_t v) {
    buffer_.push_back(static_cast<std::uint8_t>(v));
    buffer_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void put_bytes(std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) buffer_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Room for size more bytes, to be filled in place.
  std::uint8_t* grow(std::size_t size) {
    buffer_.resize(buffer_.size() + size);
    return buffer_.data() + buffer_.size() - size;
  }
  bool flush() {
    if (buffer_.empty()) return true;
    const bool ok = file_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }
  [[nodiscard]] bool full() const { return buffer_.size() + (1 << 16) > kWriteBufferSize; }
  [[nodiscard]] std::size_t pending() const { return buffer_.size(); }

 private:
  File& file_;
  std::vector<std::uint8_t> buffer_;
};

std::int16_t to_short(float sample) {
  const float scaled = std::nearbyint(sample * 32768.0F);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

// Reads one buffer of frames and appends them as .WAV samples; the count
// of frames read.
sf_count_t read_buffer(SNDFILE* sndfile, const Plan& plan, std::vector<std::uint8_t>& scratch, WaveOut& out) {
  const auto samples = static_cast<std::size_t>(kFramesPerBuffer) * plan.format.channels;
  sf_count_t frames = 0;
  switch (plan.reading) {
    case Reading::integer: {
      scratch.resize(samples * sizeof(int));
      auto* ints = reinterpret_cast<int*>(scratch.data());
      frames = sf_readf_int(sndfile, ints, kFramesPerBuffer);
      const int shift = 32 - plan.format.bits;
      const unsigned bytes = plan.format.bits / 8U;
      const std::size_t count =
          static_cast<std::size_t>(std::max<sf_count_t>(frames, 0)) * plan.format.channels;
      std::uint8_t* p = out.grow(count * bytes);
      for (std::size_t i = 0; i < count; ++i) {
        auto v = static_cast<std::uint32_t>(ints[i] >> shift);
        if (bytes == 1) v += 128;  // 8-bit .WAV samples are unsigned, the others signed
        for (unsigned b = 0; b < bytes; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
      }
      break;
    }
    case Reading::floating: {
      scratch.resize(samples * sizeof(float));
      auto* floats = reinterpret_cast<float*>(scratch.data());
      frames = sf_readf_float(sndfile, floats, kFramesPerBuffer);
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * plan.format.channels; ++i) {
        out.put_bytes(std::bit_cast<std::uint32_t>(floats[i]), 4);
      }
      break;
    }
    case Reading::doubles: {
      scratch.resize(samples * sizeof(double));
      auto* doubles = reinterpret_cast<double*>(scratch.data());
      frames = sf_readf_double(sndfile, doubles, kFramesPerBuffer);
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * plan.format.channels; ++i) {
        out.put_bytes(std::bit_cast<std::uint64_t>(doubles[i]), 8);
      }
      break;
    }
    case Reading::shorts: {
      scratch.resize(samples * sizeof(short));
      auto* shorts = reinterpret_cast<short*>(scratch.data());
      frames = sf_readf_short(sndfile, shorts, kFramesPerBuffer);
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * plan.format.channels; ++i)
        out.put16(shorts[i]);
      break;
    }
    case Reading::lossy: {
      scratch.resize(samples * sizeof(float));
      auto* floats = reinterpret_cast<float*>(scratch.data());
      frames = sf_readf_float(sndfile, floats, kFramesPerBuffer);
      const std::size_t channels = plan.format.channels;
      if (channels > plan.order.size()) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * channels; ++i)
          out.put16(to_short(floats[i]));
        break;
      }
      for (std::size_t frame = 0; frame < static_cast<std::size_t>(frames); ++frame) {
        for (std::size_t c = 0; c < channels; ++c)
          out.put16(to_short(floats[frame * channels + plan.order[c]]));
      }
      break;
    }
  }
  return frames;
}

std::string decoder_reason(SoundKind kind, const char* reason) {
  std::string text = "The " + std::string(kind_name(kind)) + " file cannot be decoded: ";
  text += reason != nullptr && *reason != '\0' ? reason : "the decoder gives no reason";
  if (text.back() != '.') text += '.';
  return text;
}

DecodeResult failed(DecodeResult result, std::string_view text, Cause cause) {
  result.error = std::string(text);
  result.cause = cause;
  return result;
}

void add_library_tags(SNDFILE* sndfile, SoundTags& tags) {
  const auto from = [&](int which, std::string& field) {
    const char* value = sf_get_string(sndfile, which);
    if (field.empty() && value != nullptr) field = value;
  };
  from(SF_STR_TITLE, tags.title);
  from(SF_STR_COMMENT, tags.comment);
  from(SF_STR_GENRE, tags.genre);
}

// A FLAC frame's channels, one after the other, as the .WAV's interleaved
// little-endian samples of kBytes bytes (8-bit ones unsigned).
template <unsigned kBytes>
void interleave(const FLAC__int32* const buffer[], unsigned channels, unsigned frames, unsigned shift,
                std::uint8_t* out) {
  for (unsigned i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      std::uint32_t v = static_cast<std::uint32_t>(buffer[c][i]) << shift;
      if constexpr (kBytes == 1) v += 128;
      for (unsigned b = 0; b < kBytes; ++b) *out++ = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
}

// FLAC is decoded with libFLAC itself rather than through libsndfile,
// which reads no FLAC of more than 24 bits, does not check the MD5 sum of
// the samples, and lets a stream cut short pass as a shorter one.
class FlacDecoder {
  // A frame of the common layouts is smaller, for when STREAMINFO does not say.
  static constexpr unsigned kLargestFrameGuess = 1U << 16;

 public:
  FlacDecoder(File& source, WaveOut& out)
      : source_(source), out_(out), decoder_(FLAC__stream_decoder_new()) {}
  ~FlacDecoder() {
    if (decoder_ != nullptr) FLAC__stream_decoder_delete(decoder_);
  }
  FlacDecoder(const FlacDecoder&) = delete;
  FlacDecoder& operator=(const FlacDecoder&) = delete;

  // Reads the blocks in front of the samples; false when the stream has no
  // STREAMINFO or cannot be read.
  bool start() {
    if (decoder_ == nullptr) return false;
    FLAC__stream_decoder_set_md5_checking(decoder_, true);
    if (FLAC__stream_decoder_init_stream(decoder_, read, seek, tell, length, eof, write, metadata, error,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      return false;
    }
    return FLAC__stream_decoder_process_until_end_of_metadata(decoder_) && info_known_ && error_ == nullptr;
  }
  // Decodes one frame into the output; false at the end or on an error.
  bool next() {
    if (!FLAC__stream_decoder_process_single(decoder_)) return false;
    return FLAC__stream_decoder_get_state(decoder_) != FLAC__STREAM_DECODER_END_OF_STREAM &&
           error_ == nullptr;
  }
  // Checks the MD5 sum once every frame has been read.
  bool finish() { return FLAC__stream_decoder_finish(decoder_) != 0; }

  [[nodiscard]] const char* error() const { return error_; }
  // Whether the stream ends within the frames that would come next, short
  // of the samples its STREAMINFO promises: a file cut short.
  [[nodiscard]] bool cut_short() const {
    FLAC__uint64 at = 0;
    if (total_frames == 0 || frames >= total_frames ||
        !FLAC__stream_decoder_get_decode_position(decoder_, &at)) {
      return false;
    }
    const std::int64_t left = source_.length() - static_cast<std::int64_t>(at);
    const unsigned frame = largest_frame_ != 0 ? largest_frame_ : kLargestFrameGuess;
    return left >= 0 && left < 2 * static_cast<std::int64_t>(frame);
  }
  [[nodiscard]] bool aborted() const {
    return FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_ABORTED;
  }
  WaveFormat format;
  std::uint64_t total_frames = 0;  // 0: not known
  std::uint64_t frames = 0;

 private:
  static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder* /*d*/, FLAC__byte buffer[],
                                            size_t* bytes, void* self) {
    auto& d = *static_cast<FlacDecoder*>(self);
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    const std::int64_t got = d.source_.read(buffer, *bytes);
    if (got < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = static_cast<size_t>(got);
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                    : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder* /*d*/, FLAC__uint64 offset,
                                            void* self) {
    return static_cast<FlacDecoder*>(self)->source_.seek(static_cast<std::int64_t>(offset))
               ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
               : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  }
  static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder* /*d*/, FLAC__uint64* offset,
                                            void* self) {
    const std::int64_t at = static_cast<FlacDecoder*>(self)->source_.position();
    if (at < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder* /*d*/, FLAC__uint64* size,
                                                void* self) {
    const std::int64_t bytes = static_cast<FlacDecoder*>(self)->source_.length();
    if (bytes < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *size = static_cast<FLAC__uint64>(bytes);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool eof(const FLAC__StreamDecoder* /*d*/, void* self) {
    const File& file = static_cast<FlacDecoder*>(self)->source_;
    return file.position() >= file.length();
  }
  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder* /*d*/, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* self) {
    auto& d = *static_cast<FlacDecoder*>(self);
    if (!d.info_known_ || frame->header.channels != d.format.channels)
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const unsigned bytes = d.format.bits / 8U;
    // Samples of a depth between whole bytes sit at the top of theirs, as
    // the .WAV convention has them.
    const unsigned shift = d.format.bits - d.bits_per_sample_;
    const unsigned channels = frame->header.channels;
    const unsigned frames = frame->header.blocksize;
    std::uint8_t* out = d.out_.grow(static_cast<std::size_t>(frames) * channels * bytes);
    switch (bytes) {
      case 1:
        interleave<1>(buffer, channels, frames, shift, out);
        break;
      case 2:
        interleave<2>(buffer, channels, frames, shift, out);
        break;
      case 3:
        interleave<3>(buffer, channels, frames, shift, out);
        break;
      default:
        interleave<4>(buffer, channels, frames, shift, out);
        break;
    }
    d.frames += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void metadata(const FLAC__StreamDecoder* /*d*/, const FLAC__StreamMetadata* block, void* self) {
    auto& d = *static_cast<FlacDecoder*>(self);
    if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const FLAC__StreamMetadata_StreamInfo& info = block->data.stream_info;
    d.bits_per_sample_ = info.bits_per_sample;
    d.format.channels = static_cast<std::uint16_t>(info.channels);
    d.format.rate = info.sample_rate;
    d.format.bits = static_cast<std::uint16_t>((info.bits_per_sample + 7) / 8 * 8);
    if (info.bits_per_sample % 8 != 0) d.format.valid_bits = static_cast<std::uint16_t>(info.bits_per_sample);
    d.total_frames = info.total_samples;
    d.largest_frame_ = info.max_framesize;
    d.info_known_ = info.sample_rate > 0;
  }
  static void error(const FLAC__StreamDecoder* /*d*/, FLAC__StreamDecoderErrorStatus status, void* self) {
    auto& d = *static_cast<FlacDecoder*>(self);
    if (d.error_ != nullptr) return;
    switch (status) {
      case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        d.error_ = "its frames lose their sync";
        break;
      case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        d.error_ = "a frame header is broken";
        break;
      case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        d.error_ = "a frame does not match its checksum";
        break;
      default:
        d.error_ = "its stream cannot be parsed";
        break;
    }
  }

  File& source_;
  WaveOut& out_;
  FLAC__StreamDecoder* decoder_;
  bool info_known_ = false;
  unsigned bits_per_sample_ = 0;
  unsigned largest_frame_ = 0;  // 0: not known
  const char* error_ = nullptr;
};

}  // namespace

namespace {

// The frames libsndfile expects the source to hold, 0 when it does not
// know.
std::int64_t expected_frames(File& source, SoundKind kind, const SF_INFO& info) {
  // libsndfile gives the largest count for a length it does not know.
  const bool length_known = info.frames > 0 && info.frames != SF_COUNT_MAX;
  std::int64_t expected = length_known ? info.frames : 0;
  if (kind == SoundKind::mpeg && expected > 0) {
    // The MP3 estimate counts the bytes of the ID3 tag in front as sound; a
    // large picture there would make it many times the length.
    std::array<std::uint8_t, 10> head{};
    const std::int64_t tag =
        source.read_fully_at(0, head.data(), head.size()) == 10 ? id3v2_tag_size(head) : 0;
    const std::int64_t length = source.length();
    if (tag > 0 && length > tag) {
      expected = static_cast<std::int64_t>(static_cast<double>(expected) * static_cast<double>(length - tag) /
                                           static_cast<double>(length));
    }
  }
  return expected;
}

// The size of the .WAV of frames frames in format.
std::int64_t wave_size_of(const WaveFormat& format, std::int64_t frames) {
  const auto header = static_cast<std::int64_t>(wave_header(format, 0, 0).size());
  const std::int64_t data = frames * format.block_align();
  return header + data + (data & 1);
}

// The header of the .WAV the decoding of frames frames would write, with
// its sizes capped at what a .WAV holds.
std::vector<std::uint8_t> expected_header(const WaveFormat& format, std::int64_t frames) {
  const std::int64_t data = std::min<std::int64_t>(frames * format.block_align(), 0xFFFFFF00);
  return wave_header(format, static_cast<std::uint32_t>(data),
                     static_cast<std::uint32_t>(std::min<std::int64_t>(frames, 0xFFFFFFFF)));
}

// The .WAV written around the samples a decoder gives, one step at a time:
// step() appends the samples of one step to out and gives the frames it
// decoded, 0 at the end, or -1 with the result's error set. The header goes
// first with sizes of 0 and is written again at the end, when the decoded
// length is known.
template <typename Step>
bool write_wave(DecodeResult& result, File& wave, WaveOut& out, std::int64_t expected,
                const DecodeOptions& options, Step step) {
  const WaveFormat& format = result.format;
  const std::vector<std::uint8_t> empty_header = wave_header(format, 0, 0);
  const auto header_size = static_cast<std::int64_t>(empty_header.size());
  const std::int64_t block_align = format.block_align();
  const auto size_for = [&](std::int64_t frames) {
    const std::int64_t data = frames * block_align;
    return header_size + data + (data & 1);
  };
  const auto fail = [&](std::string_view text, Cause cause) {
    result = failed(std::move(result), text, cause);
    return false;
  };
  if (expected > options.size_limit / std::max<std::int64_t>(block_align, 1) ||
      size_for(expected) > options.size_limit) {
    return fail(text::kTooLarge, Cause::too_large);
  }
  if (!wave.seek(0) || !wave.truncate(0)) return fail(text::kCannotWriteWave, Cause::write_failed);
  for (const std::uint8_t b : empty_header) out.put_bytes(b, 1);
  Progress progress(options.progress, static_cast<double>(expected));
  std::int64_t frames = 0;
  for (;;) {
    if (options.stop != nullptr && options.stop->load()) return fail(text::kStopped, Cause::cancelled);
    const std::int64_t got = step();
    if (got < 0) return false;
    if (got == 0) break;
    frames += got;
    if (size_for(frames) > options.size_limit) return fail(text::kTooLarge, Cause::too_large);
    if (out.full() && !out.flush()) return fail(text::kCannotWriteWave, Cause::write_failed);
    progress.at(static_cast<double>(frames));
  }
  const std::int64_t data_size = frames * block_align;
  if ((data_size & 1) != 0) out.put_bytes(0, 1);  // the pad byte of an odd-sized chunk
  if (!out.flush()) return fail(text::kCannotWriteWave, Cause::write_failed);
  const std::vector<std::uint8_t> header =
      wave_header(format, static_cast<std::uint32_t>(data_size), static_cast<std::uint32_t>(frames));
  if (!wave.write_at(0, header.data(), header.size()) || !wave.seek(0)) {
    return fail(text::kCannotWriteWave, Cause::write_failed);
  }
  progress.finished();
  result.frames = frames;
  result.wave_size = size_for(frames);
  return true;
}

std::string ends_early(SoundKind kind) {
  return "The " + std::string(kind_name(kind)) + " file ends before its last sample.";
}

std::string damaged_flac(const char* reason) {
  return "The FLAC file is damaged: " + std::string(reason != nullptr ? reason : "it cannot be read") + ".";
}

DecodeResult decode_flac(File& source, File& wave, const DecodeOptions& options, DecodeResult result) {
  WaveOut out(wave);
  FlacDecoder decoder(source, out);
  if (!source.seek(0) || !decoder.start()) {
    return failed(std::move(result), damaged_flac(decoder.error()), Cause::damaged);
  }
  result.format = decoder.format;
  // One step decodes frames until it has some or the stream ends: blocks
  // behind the samples come as steps of none.
  const auto step = [&]() -> std::int64_t {
    for (;;) {
      const std::uint64_t before = decoder.frames;
      const bool more = decoder.next();
      if (decoder.error() != nullptr || decoder.aborted()) {
        result = failed(std::move(result),
                        decoder.cut_short() ? ends_early(SoundKind::flac) : damaged_flac(decoder.error()),
                        Cause::damaged);
        return -1;
      }
      const auto got = static_cast<std::int64_t>(decoder.frames - before);
      if (got > 0 || !more) return got;
    }
  };
  if (!write_wave(result, wave, out, static_cast<std::int64_t>(decoder.total_frames), options, step)) {
    return result;
  }
  if (decoder.total_frames > 0 && decoder.frames < decoder.total_frames) {
    return failed(std::move(result), ends_early(SoundKind::flac), Cause::damaged);
  }
  if (!decoder.finish()) {
    return failed(std::move(result), "The FLAC file is damaged: its samples do not match their MD5 sum.",
                  Cause::damaged);
  }
  return result;
}

}  // namespace

DecodeResult decode_to_wave(File& source, SoundKind kind, File& wave, const DecodeOptions& options) {
  DecodeResult result;
  result.kind = kind;
  if (kind == SoundKind::unknown || kind == SoundKind::wave)
    return failed(result, text::kNotASoundFile, Cause::none);
  result.tags = read_tags(source, kind);
  if (kind == SoundKind::flac) return decode_flac(source, wave, options, std::move(result));

  SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
  SF_INFO info{};
  if (!source.seek(0)) return failed(result, text::kCannotOpenSoundFile, Cause::read_failed);
  const Sndfile sndfile(sf_open_virtual(&io, SFM_READ, &info, &source));
  if (!sndfile) return failed(result, decoder_reason(kind, sf_strerror(nullptr)), Cause::damaged);
  if (!kind_matches(kind, info.format) || info.channels <= 0 || info.channels > 0xFFFF ||
      info.samplerate <= 0) {
    return failed(result, text::kNotASoundFile, Cause::none);
  }
  add_library_tags(sndfile.get(), result.tags);
  const Plan plan = plan_for(kind, info);
  result.format = plan.format;

  const bool length_known = info.frames > 0 && info.frames != SF_COUNT_MAX;
  const std::int64_t expected = expected_frames(source, kind, info);
  WaveOut out(wave);
  std::vector<std::uint8_t> scratch;
  const auto step = [&]() -> std::int64_t { return read_buffer(sndfile.get(), plan, scratch, out); };
  if (!write_wave(result, wave, out, expected, options, step)) return result;
  if (sf_error(sndfile.get()) != SF_ERR_NO_ERROR) {
    return failed(result, decoder_reason(kind, sf_strerror(sndfile.get())), Cause::damaged);
  }
  // A lossless source says how many frames it holds; fewer is a file cut
  // short. Lossy sources only estimate.
  if (!is_lossy(kind) && length_known && result.frames < info.frames) {
    return failed(result, ends_early(kind), Cause::damaged);
  }
  return result;
}

DecodeResult probe_sound(File& source, SoundKind kind) {
  DecodeResult result;
  result.kind = kind;
  if (kind == SoundKind::unknown || kind == SoundKind::wave)
    return failed(result, text::kNotASoundFile, Cause::none);
  result.tags = read_tags(source, kind);
  if (kind == SoundKind::flac) {
    File nowhere;
    WaveOut out(nowhere);
    FlacDecoder decoder(source, out);
    if (!source.seek(0) || !decoder.start()) {
      return failed(std::move(result), damaged_flac(decoder.error()), Cause::damaged);
    }
    result.format = decoder.format;
    result.frames = static_cast<std::int64_t>(std::min<std::uint64_t>(decoder.total_frames, INT64_MAX / 64));
  } else {
    SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    if (!source.seek(0)) return failed(result, text::kCannotOpenSoundFile, Cause::read_failed);
    const Sndfile sndfile(sf_open_virtual(&io, SFM_READ, &info, &source));
    if (!sndfile) return failed(result, decoder_reason(kind, sf_strerror(nullptr)), Cause::damaged);
    if (!kind_matches(kind, info.format) || info.channels <= 0 || info.channels > 0xFFFF ||
        info.samplerate <= 0) {
      return failed(result, text::kNotASoundFile, Cause::none);
    }
    add_library_tags(sndfile.get(), result.tags);
    result.format = plan_for(kind, info).format;
    result.frames = std::min<std::int64_t>(expected_frames(source, kind, info), INT64_MAX / 64);
  }
  result.wave_size = wave_size_of(result.format, result.frames);
  result.header = expected_header(result.format, result.frames);
  return result;
}

TemporaryWave decode_to_temporary_wave(const std::string& path, const std::string& folder,
                                       const DecodeOptions& options) {
  TemporaryWave temporary;
  File source = File::open_read(path);
  if (!source.is_open()) {
    temporary.result = failed({}, text::kCannotOpenSoundFile, Cause::read_failed);
    return temporary;
  }
  temporary.result.kind = identify(source);
  if (temporary.result.kind == SoundKind::wave) return temporary;
  if (temporary.result.kind == SoundKind::unknown) {
    temporary.result = failed(temporary.result, text::kNotASoundFile, Cause::none);
    return temporary;
  }
  File wave = File::create_unnamed(folder);
  if (!wave.is_open()) {
    temporary.result = failed(temporary.result, text::kCannotWriteWave, Cause::write_failed);
    return temporary;
  }
  temporary.result = decode_to_wave(source, temporary.result.kind, wave, options);
  if (temporary.result.ok()) temporary.file = std::move(wave);
  return temporary;
}

}  // namespace sbx::formats
