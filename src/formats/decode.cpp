#include "formats/decode.h"

#include <sndfile.h>

#include <algorithm>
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
};

Plan plan_for(SoundKind kind, const SF_INFO& info) {
  Plan plan;
  plan.format.channels = static_cast<std::uint16_t>(info.channels);
  plan.format.rate = static_cast<std::uint32_t>(info.samplerate);
  plan.format.bits = 16;
  if (is_lossy(kind)) {
    plan.reading = Reading::lossy;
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

// Sends a progress line each time the whole percentage moves.
class Progress {
 public:
  Progress(const ProgressSink& sink, double total) : sink_(sink), total_(total) {}
  void at(double done) {
    if (!sink_) return;
    const double shown = std::floor(std::min(done, total_) / (total_ > 0 ? total_ : 1) * 100.0);
    if (shown == last_) return;
    last_ = shown;
    sink_(progress_line(std::min(done, total_), total_));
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
      const int bytes = plan.format.bits / 8;
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * plan.format.channels; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(ints[i]) >> shift;
        // 8-bit .WAV samples are unsigned, the others signed.
        out.put_bytes(static_cast<std::uint64_t>(plan.format.bits == 8 ? v + 128 : v), bytes);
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
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * plan.format.channels; ++i) {
        out.put16(to_short(floats[i]));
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

}  // namespace

DecodeResult decode_to_wave(File& source, SoundKind kind, File& wave, const DecodeOptions& options) {
  DecodeResult result;
  result.kind = kind;
  if (kind == SoundKind::unknown || kind == SoundKind::wave)
    return failed(result, text::kNotASoundFile, Cause::none);
  result.tags = read_tags(source, kind);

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
  if (plan.reading == Reading::lossy) sf_command(sndfile.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  const std::int64_t header_size = static_cast<std::int64_t>(wave_header(plan.format, 0, 0).size());
  const std::int64_t block_align = plan.format.block_align();
  const auto size_for = [&](std::int64_t frames) {
    const std::int64_t data = frames * block_align;
    return header_size + data + (data & 1);
  };
  // libsndfile gives the largest count for a length it does not know.
  const bool length_known = info.frames > 0 && info.frames != SF_COUNT_MAX;
  const std::int64_t expected = length_known ? info.frames : 0;
  if (expected > options.size_limit / std::max<std::int64_t>(block_align, 1) ||
      size_for(expected) > options.size_limit) {
    return failed(result, text::kTooLarge, Cause::too_large);
  }

  // The header goes first with sizes of 0 and is written again at the end,
  // when the decoded length is known.
  if (!wave.seek(0) || !wave.truncate(0)) return failed(result, text::kCannotWriteWave, Cause::write_failed);
  WaveOut out(wave);
  for (const std::uint8_t b : wave_header(plan.format, 0, 0)) out.put_bytes(b, 1);
  Progress progress(options.progress, static_cast<double>(expected));
  std::vector<std::uint8_t> scratch;
  std::int64_t frames = 0;
  for (;;) {
    if (options.stop != nullptr && options.stop->load())
      return failed(result, text::kStopped, Cause::cancelled);
    const sf_count_t got = read_buffer(sndfile.get(), plan, scratch, out);
    if (got <= 0) break;
    frames += got;
    if (size_for(frames) > options.size_limit) return failed(result, text::kTooLarge, Cause::too_large);
    if (out.full() && !out.flush()) return failed(result, text::kCannotWriteWave, Cause::write_failed);
    progress.at(static_cast<double>(frames));
  }
  if (sf_error(sndfile.get()) != SF_ERR_NO_ERROR) {
    return failed(result, decoder_reason(kind, sf_strerror(sndfile.get())), Cause::damaged);
  }
  // A lossless source says how many frames it holds; fewer is a file cut
  // short. Lossy sources only estimate.
  if (!is_lossy(kind) && length_known && frames < info.frames) {
    return failed(result, "The " + std::string(kind_name(kind)) + " file ends before its last sample.",
                  Cause::damaged);
  }
  const std::int64_t data_size = frames * block_align;
  if ((data_size & 1) != 0) out.put_bytes(0, 1);  // the pad byte of an odd-sized chunk
  if (!out.flush()) return failed(result, text::kCannotWriteWave, Cause::write_failed);
  const std::vector<std::uint8_t> header =
      wave_header(plan.format, static_cast<std::uint32_t>(data_size), static_cast<std::uint32_t>(frames));
  if (!wave.write_at(0, header.data(), header.size()) || !wave.seek(0)) {
    return failed(result, text::kCannotWriteWave, Cause::write_failed);
  }
  progress.at(static_cast<double>(expected));
  result.frames = frames;
  result.wave_size = size_for(frames);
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
