#include "analysis/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sbx {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double decibels(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : kMinusInfinity; }

}  // namespace

double levelling_gain_db(const Loudness& loudness, double target_lufs) {
  if (!std::isfinite(loudness.integrated_lufs) || !std::isfinite(loudness.true_peak_dbtp)) return 0;
  return std::min(target_lufs - loudness.integrated_lufs, -loudness.true_peak_dbtp);
}

struct LoudnessMeter::State {
  explicit State(ebur128_state* made) : meter(made) {}
  ~State() { ebur128_destroy(&meter); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ebur128_state* meter;
};

LoudnessMeter::LoudnessMeter(int rate, int channels, int bits) {
  if (rate <= 0 || channels <= 0 || (bits != 8 && bits != 16)) return;
  ebur128_state* made = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (made == nullptr) return;
  state_ = std::make_unique<State>(made);
  if (channels == 1) ebur128_set_channel(made, 0, EBUR128_DUAL_MONO);
  channels_ = channels;
  bytes_per_sample_ = bits / 8;
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add_frames(const std::uint8_t* at, std::size_t frames) {
  const std::size_t samples = frames * static_cast<std::size_t>(channels_);
  widened_.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    widened_[i] =
        bytes_per_sample_ == 1
            ? static_cast<std::int16_t>((at[i] - 128) * 256)
            : static_cast<std::int16_t>(static_cast<std::uint16_t>(at[2 * i] | (at[2 * i + 1] << 8)));
  }
  ebur128_add_frames_short(state_->meter, widened_.data(), frames);
}

void LoudnessMeter::add(std::span<const std::uint8_t> bytes) {
  if (state_ == nullptr) return;
  const std::size_t frame_bytes =
      static_cast<std::size_t>(channels_) * static_cast<std::size_t>(bytes_per_sample_);
  if (!partial_.empty()) {
    const std::size_t take = std::min(frame_bytes - partial_.size(), bytes.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (partial_.size() < frame_bytes) return;
    add_frames(partial_.data(), 1);
    partial_.clear();
  }
  const std::size_t frames = bytes.size() / frame_bytes;
  if (frames > 0) add_frames(bytes.data(), frames);
  const std::span<const std::uint8_t> rest = bytes.subspan(frames * frame_bytes);
  partial_.assign(rest.begin(), rest.end());
}

std::optional<Loudness> LoudnessMeter::finish() {
  if (state_ == nullptr) return std::nullopt;
  Loudness loudness{kMinusInfinity, kMinusInfinity};
  double integrated = 0;
  if (ebur128_loudness_global(state_->meter, &integrated) == EBUR128_SUCCESS && std::isfinite(integrated)) {
    loudness.integrated_lufs = integrated;
  }
  double peak = 0;
  for (int channel = 0; channel < channels_; ++channel) {
    double channel_peak = 0;
    if (ebur128_true_peak(state_->meter, static_cast<unsigned>(channel), &channel_peak) == EBUR128_SUCCESS) {
      peak = std::max(peak, channel_peak);
    }
  }
  loudness.true_peak_dbtp = decibels(peak);
  return loudness;
}

std::optional<Loudness> record_loudness(CodecContext& codec, File& library, const RecordHeader& record,
                                        const std::atomic<bool>* stop) {
  RecordHeader played = record;
  // As the record plays: where the stored format is 0, the defaults.
  WaveHeader wave = played.wave();
  if (wave.sample_rate() == 0) wave.set_sample_rate(44100);
  if (wave.channels() == 0) wave.set_channels(2);
  if (wave.bits_per_sample() == 0) wave.set_bits_per_sample(8);
  LoudnessMeter meter(wave.sample_rate(), wave.channels(), wave.bits_per_sample());
  if (!meter.usable()) return std::nullopt;
  if (!library.seek(record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize)))
    return std::nullopt;
  auto left = static_cast<std::int64_t>(static_cast<std::uint32_t>(wave.data_size()));
  bool stopped = false;
  (void)expand_stream_to(codec, library, record.packed_size(), [&](std::span<const std::uint8_t> bytes) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      stopped = true;
      return false;
    }
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(bytes.size())));
    meter.add(bytes.first(take));
    left -= static_cast<std::int64_t>(take);
    return left > 0;
  });
  if (stopped) return std::nullopt;
  return meter.finish();
}

LoudnessCache::Key LoudnessCache::key_of(const std::string& library, const RecordHeader& record) {
  const WaveHeader wave = record.wave();
  return {library,         record.offset(),       record.packed_size(), wave.data_size(), wave.sample_rate(),
          wave.channels(), wave.bits_per_sample()};
}

std::optional<Loudness> LoudnessCache::find(const Key& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = known_.find(key);
  if (found == known_.end()) return std::nullopt;
  return found->second;
}

void LoudnessCache::store(const Key& key, const Loudness& loudness) {
  const std::lock_guard lock(mutex_);
  known_.insert_or_assign(key, loudness);
}

}  // namespace sbx
