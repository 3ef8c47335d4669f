#include "analysis/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

#include "recording/record_reading.h"
#include "recording/samples.h"

namespace sbx {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Gating blocks last four steps of 100 ms and begin one step apart: a
// piece's state takes the three steps before it, and its first block is the
// first that holds a sample of its own.
constexpr std::size_t kStepsBeforePiece = 3;
// A piece: about this many samples, of at least kFewestSteps steps (so that
// the three steps measured twice cost little), and at most kMostPieceBytes.
constexpr std::size_t kPieceSamples = std::size_t{1} << 19;
constexpr std::size_t kFewestSteps = 20;
constexpr std::size_t kMostPieceBytes = std::size_t{4} << 20;
// Pieces that wait for a worker: the stream expands a piece far sooner than
// a worker measures one, so two keep every worker busy.
constexpr std::size_t kWaitingPieces = 2;
// Frames handed to libebur128 at a time.
constexpr std::size_t kSliceFrames = 8192;
// A piece whose true peak needs more than this share of its frames is
// measured by one state of both modes: two states over most of the same
// frames cost more (libebur128 takes about 8 ns a sample for the integrated
// loudness, 29 for the true peak, 31 for both).
constexpr double kMostFedShare = 0.6;

std::atomic<std::int64_t> runs{0};

// The workers of every measure under way in the program: a measure takes
// more than its first only while they are fewer than loudness_threads(),
// so that measures at once (the list's and the catalog's) share the cores.
std::atomic<int> workers_running{0};

bool take_worker(bool first) {
  if (first) {
    workers_running.fetch_add(1);
    return true;
  }
  int running = workers_running.load();
  while (running < loudness_threads()) {
    if (workers_running.compare_exchange_weak(running, running + 1)) return true;
  }
  return false;
}

double decibels(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : kMinusInfinity; }

enum class Encoding { unsigned8, signed16, signed24, signed32, float32, float64 };

// What the meter needs to know of the samples.
struct Layout {
  Encoding encoding = Encoding::signed16;
  int channels = 0;
  int sample_bytes = 0;
  std::size_t frame_bytes = 0;
  unsigned long rate = 0;
  std::array<int, recording::kMostChannels> roles{};                         // libebur128's channel of each
  [[nodiscard]] std::size_t step_frames() const { return (rate + 5) / 10; }  // as libebur128 counts 100 ms
};

// The channel libebur128 weighs a speaker as (its bit of the channel mask).
int role_of(int speaker, bool has_sides) {
  switch (speaker) {
    case 0:  // front left, front left of centre
    case 6:
      return EBUR128_LEFT;
    case 1:
    case 7:
      return EBUR128_RIGHT;
    case 3:  // low frequency
      return EBUR128_UNUSED;
    case 4:  // back left: the surround of 5.1, behind the sides of 7.1
      return has_sides ? EBUR128_Mp135 : EBUR128_Mp110;
    case 5:
      return has_sides ? EBUR128_Mm135 : EBUR128_Mm110;
    case 8:
      return EBUR128_Mp180;
    case 9:  // side left
      return EBUR128_Mp090;
    case 10:
      return EBUR128_Mm090;
    case 11:  // top centre
      return EBUR128_Tp000;
    case 12:
      return EBUR128_Up030;
    case 13:
      return EBUR128_Up000;
    case 14:
      return EBUR128_Um030;
    case 15:
      return EBUR128_Up135;
    case 16:
      return EBUR128_Up180;
    case 17:
      return EBUR128_Um135;
    default:  // front centre, and channels beyond the mask's speakers
      return EBUR128_CENTER;
  }
}

std::optional<Layout> layout_of(const recording::RecordingFormat& format) {
  const recording::SampleConverter converter(format);
  if (!converter.ready() || format.sample_rate <= 0 ||
      format.sample_rate > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  Layout layout;
  layout.channels = converter.channels();
  layout.sample_bytes = format.bits_per_sample / 8;
  layout.frame_bytes = static_cast<std::size_t>(converter.frame_bytes());
  layout.rate = static_cast<unsigned long>(format.sample_rate);
  if (format.is_float()) {
    layout.encoding = format.bits_per_sample == 32 ? Encoding::float32 : Encoding::float64;
  } else {
    constexpr std::array<Encoding, 4> kBySize = {Encoding::unsigned8, Encoding::signed16, Encoding::signed24,
                                                 Encoding::signed32};
    layout.encoding = kBySize[static_cast<std::size_t>(layout.sample_bytes - 1)];
  }
  const auto& speakers = converter.speakers();
  const bool has_sides = std::find(speakers.begin(), speakers.end(), 9) != speakers.end() ||
                         std::find(speakers.begin(), speakers.end(), 10) != speakers.end();
  for (int c = 0; c < layout.channels; ++c) {
    layout.roles[static_cast<std::size_t>(c)] = role_of(speakers[static_cast<std::size_t>(c)], has_sides);
  }
  if (layout.channels == 1) layout.roles[0] = EBUR128_DUAL_MONO;
  if (layout.channels == 2) layout.roles = {EBUR128_LEFT, EBUR128_RIGHT};
  return layout;
}

std::int32_t get24(const std::uint8_t* p) {
  const auto raw = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16);
  return static_cast<std::int32_t>(raw << 8);
}
std::int32_t get32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
template <typename Float>
Float finite_or_zero(const std::uint8_t* p) {
  Float value;
  std::memcpy(&value, p, sizeof value);
  return std::isfinite(value) ? value : Float{0};
}

// The record's samples, converted as libebur128 takes them, at their own
// precision: 8- and 16-bit samples as shorts, 24- and 32-bit ones as ints
// (a 24-bit sample in the top bits), floats as they are.
class Converted {
 public:
  explicit Converted(const Layout& layout) : layout_(layout) {}

  [[nodiscard]] std::size_t frames() const { return frames_; }
  void clear() { resize(0); }

  // Appends whole frames of the record's bytes.
  void append(const std::uint8_t* at, std::size_t frames) {
    const std::size_t from = frames_ * channels();
    resize(frames_ + frames);
    const std::size_t samples = frames * channels();
    const auto step = static_cast<std::size_t>(layout_.sample_bytes);
    switch (layout_.encoding) {
      case Encoding::unsigned8:
        for (std::size_t i = 0; i < samples; ++i, at += step) {
          shorts_[from + i] = static_cast<std::int16_t>((at[0] - 128) * 256);
        }
        break;
      case Encoding::signed16:
        for (std::size_t i = 0; i < samples; ++i, at += step) {
          shorts_[from + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
        }
        break;
      case Encoding::signed24:
        for (std::size_t i = 0; i < samples; ++i, at += step) ints_[from + i] = get24(at);
        break;
      case Encoding::signed32:
        for (std::size_t i = 0; i < samples; ++i, at += step) ints_[from + i] = get32(at);
        break;
      case Encoding::float32:
        for (std::size_t i = 0; i < samples; ++i, at += step) floats_[from + i] = finite_or_zero<float>(at);
        break;
      case Encoding::float64:
        for (std::size_t i = 0; i < samples; ++i, at += step) doubles_[from + i] = finite_or_zero<double>(at);
        break;
    }
  }

  // Keeps the last frames only, at the start.
  void keep_last(std::size_t frames) {
    frames = std::min(frames, frames_);
    const std::size_t from = (frames_ - frames) * channels();
    const std::size_t samples = frames * channels();
    const auto keep = [&](auto& values) {
      if (values.empty()) return;  // not this encoding's
      std::copy(values.begin() + static_cast<std::ptrdiff_t>(from),
                values.begin() + static_cast<std::ptrdiff_t>(from + samples), values.begin());
    };
    keep(shorts_);
    keep(ints_);
    keep(floats_);
    keep(doubles_);
    resize(frames);
  }

  // Hands frames to a state: false where libebur128 failed.
  bool add_to(ebur128_state* meter, std::size_t from, std::size_t frames) const {
    const std::size_t at = from * channels();
    int result = EBUR128_SUCCESS;
    switch (layout_.encoding) {
      case Encoding::unsigned8:
      case Encoding::signed16:
        result = ebur128_add_frames_short(meter, shorts_.data() + at, frames);
        break;
      case Encoding::signed24:
      case Encoding::signed32:
        result = ebur128_add_frames_int(meter, ints_.data() + at, frames);
        break;
      case Encoding::float32:
        result = ebur128_add_frames_float(meter, floats_.data() + at, frames);
        break;
      case Encoding::float64:
        result = ebur128_add_frames_double(meter, doubles_.data() + at, frames);
        break;
    }
    return result == EBUR128_SUCCESS;
  }

  // The largest magnitude of the frames' samples, in every channel, as
  // they are held (not scaled).
  [[nodiscard]] double peak(std::size_t from, std::size_t frames) const {
    const std::size_t begin = from * channels();
    const std::size_t end = begin + frames * channels();
    switch (layout_.encoding) {
      case Encoding::unsigned8:
      case Encoding::signed16:
        return extent(shorts_, begin, end);
      case Encoding::signed24:
      case Encoding::signed32:
        return extent(ints_, begin, end);
      case Encoding::float32:
        return magnitude(floats_, begin, end);
      case Encoding::float64:
        return magnitude(doubles_, begin, end);
    }
    return 0;
  }

 private:
  [[nodiscard]] std::size_t channels() const { return static_cast<std::size_t>(layout_.channels); }

  void resize(std::size_t frames) {
    frames_ = frames;
    const std::size_t samples = frames * channels();
    switch (layout_.encoding) {
      case Encoding::unsigned8:
      case Encoding::signed16:
        shorts_.resize(samples);
        break;
      case Encoding::signed24:
      case Encoding::signed32:
        ints_.resize(samples);
        break;
      case Encoding::float32:
        floats_.resize(samples);
        break;
      case Encoding::float64:
        doubles_.resize(samples);
        break;
    }
  }

  // Integers: the least and the most, in one pass the compiler vectorizes.
  template <typename Int>
  static double extent(const std::vector<Int>& values, std::size_t begin, std::size_t end) {
    Int least = 0;
    Int most = 0;
    for (std::size_t i = begin; i < end; ++i) {
      least = std::min(least, values[i]);
      most = std::max(most, values[i]);
    }
    return std::max(static_cast<double>(most), -static_cast<double>(least));
  }
  template <typename Float>
  static double magnitude(const std::vector<Float>& values, std::size_t begin, std::size_t end) {
    Float most = 0;
    for (std::size_t i = begin; i < end; ++i) most = std::max(most, std::fabs(values[i]));
    return static_cast<double>(most);
  }

  Layout layout_;
  std::size_t frames_ = 0;
  std::vector<std::int16_t> shorts_;
  std::vector<std::int32_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
};

// One libebur128 state: the integrated loudness's (EBUR128_MODE_I), or the
// true peak's (EBUR128_MODE_TRUE_PEAK).
class State {
 public:
  static std::unique_ptr<State> make(const Layout& layout, int modes) {
    ebur128_state* made = nullptr;
    {
      // libebur128 does not say that states may be made on several threads
      // at once: one at a time.
      static std::mutex making;
      const std::lock_guard lock(making);
      made = ebur128_init(static_cast<unsigned>(layout.channels), layout.rate, modes);
    }
    if (made == nullptr) return nullptr;
    auto state = std::unique_ptr<State>(new State(made, layout));
    state->place_channels();
    return state;
  }
  ~State() {
    if (meter_ != nullptr) ebur128_destroy(&meter_);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  [[nodiscard]] ebur128_state* meter() const { return meter_; }

  // Feeds frames in slices; where peaks is given, raises each channel's to
  // the true peak of these frames. False where libebur128 failed, or once
  // given_up is set: the rest is not fed.
  bool feed(const Converted& samples, std::size_t from, std::size_t frames,
            const std::atomic<bool>* given_up = nullptr,
            std::array<double, recording::kMostChannels>* peaks = nullptr) {
    while (frames > 0) {
      if (given_up != nullptr && given_up->load(std::memory_order_relaxed)) return false;
      const std::size_t slice = std::min(frames, kSliceFrames);
      if (!samples.add_to(meter_, from, slice)) return false;
      if (peaks != nullptr) {
        for (int c = 0; c < layout_.channels; ++c) {
          double peak = 0;
          if (ebur128_prev_true_peak(meter_, static_cast<unsigned>(c), &peak) == EBUR128_SUCCESS) {
            double& kept = (*peaks)[static_cast<std::size_t>(c)];
            kept = std::max(kept, peak);
          }
        }
      }
      from += slice;
      frames -= slice;
    }
    return true;
  }

  // Ready for samples that do not follow the last: the filters, the
  // interpolator and the unfinished block start afresh, the gating blocks
  // made so far stay (a change of parameters keeps them). False where that
  // failed; on false with usable() still true the state holds its blocks
  // but takes no more samples.
  bool restart() {
    const unsigned long other = layout_.rate > 16 ? layout_.rate - 1 : layout_.rate + 1;
    const auto channels = static_cast<unsigned>(layout_.channels);
    for (const unsigned long rate : {other, layout_.rate}) {
      const int result = ebur128_change_parameters(meter_, channels, rate);
      if (result == EBUR128_ERROR_NOMEM) {
        ebur128_destroy(&meter_);
        meter_ = nullptr;
        return false;
      }
      if (result != EBUR128_SUCCESS) return false;
    }
    place_channels();
    return true;
  }
  [[nodiscard]] bool usable() const { return meter_ != nullptr; }

 private:
  State(ebur128_state* meter, const Layout& layout) : meter_(meter), layout_(layout) {}

  void place_channels() {
    for (int c = 0; c < layout_.channels; ++c) {
      ebur128_set_channel(meter_, static_cast<unsigned>(c), layout_.roles[static_cast<std::size_t>(c)]);
    }
  }

  ebur128_state* meter_;
  Layout layout_;
};

// What libebur128's true peak interpolator is at a rate, as it shows
// itself. An interpolated value is a sum of weights times the samples
// before it, at most reach samples back: fed an impulse and then silence a
// sample a call, the calls' true peaks are the largest magnitudes, over the
// interpolated phases, of the weights an impulse has that many samples
// later (the first, the impulse's own sample peak, is at least its weight),
// so their sum bounds every phase's sum of magnitudes. Where the reach is
// short, that sum is found exactly: a value is largest where each sample is
// of full scale with its weight's sign, and a sequence of full-scale
// samples of both signs that holds every pattern of reach + 1 of them
// (each once: a de Bruijn sequence) makes every phase's largest value.
// gain: an interpolated value is at most gain times the largest magnitude
// of the samples it depends on.
struct Interpolator {
  double gain = 0;
  std::size_t reach = 0;
};

// Lags looked at: a response that has not died out by then is not used.
constexpr std::size_t kProbedLags = 256;
// The longest windows whose every pattern is fed (2^16 samples).
constexpr std::size_t kMostPatterned = 16;

// Every pattern of length samples of +1 and -1 once, cyclically, the last
// length - 1 first so that each is also whole in the sequence as it is:
// the Lyndon words whose lengths divide length, in order.
std::vector<double> every_pattern(std::size_t length) {
  std::vector<int> word = {-1};
  std::vector<int> cycle;
  while (!word.empty()) {
    ++word.back();
    const std::size_t size = word.size();
    if (length % size == 0) cycle.insert(cycle.end(), word.begin(), word.end());
    while (word.size() < length) word.push_back(word[word.size() - size]);
    while (!word.empty() && word.back() == 1) word.pop_back();
  }
  std::vector<double> out;
  out.reserve(cycle.size() + length - 1);
  for (std::size_t i = cycle.size() - (length - 1); i < cycle.size(); ++i)
    out.push_back(cycle[i] != 0 ? 1.0 : -1.0);
  for (const int bit : cycle) out.push_back(bit != 0 ? 1.0 : -1.0);
  return out;
}

std::optional<Interpolator> probe_interpolator(unsigned long rate) {
  ebur128_state* meter = nullptr;
  {
    static std::mutex making;
    const std::lock_guard lock(making);
    meter = ebur128_init(1, rate, EBUR128_MODE_TRUE_PEAK);
  }
  if (meter == nullptr) return std::nullopt;
  Interpolator found;
  const std::array<double, 2 * kProbedLags> zeros{};
  bool fed = ebur128_add_frames_double(meter, zeros.data(), zeros.size()) == EBUR128_SUCCESS;
  for (std::size_t lag = 0; lag <= kProbedLags && fed; ++lag) {
    const double sample = lag == 0 ? 1.0 : 0.0;
    double weight = 0;
    fed = ebur128_add_frames_double(meter, &sample, 1) == EBUR128_SUCCESS &&
          ebur128_prev_true_peak(meter, 0, &weight) == EBUR128_SUCCESS && std::isfinite(weight);
    found.gain += weight;
    if (weight != 0) found.reach = lag;
  }
  if (fed && found.reach < kMostPatterned) {
    const std::vector<double> patterns = every_pattern(found.reach + 1);
    double largest = 0;
    fed = ebur128_add_frames_double(meter, patterns.data(), patterns.size()) == EBUR128_SUCCESS &&
          ebur128_prev_true_peak(meter, 0, &largest) == EBUR128_SUCCESS && std::isfinite(largest);
    found.gain = std::min(found.gain, largest);
  }
  ebur128_destroy(&meter);
  if (!fed || found.reach >= kProbedLags / 2 || found.gain < 1) return std::nullopt;
  return found;
}

// Probed once for each rate.
std::optional<Interpolator> interpolator_at(unsigned long rate) {
  static std::mutex mutex;
  static std::map<unsigned long, std::optional<Interpolator>> known;
  const std::lock_guard lock(mutex);
  const auto found = known.find(rate);
  if (found != known.end()) return found->second;
  return known.emplace(rate, probe_interpolator(rate)).first->second;
}

// The frames the true peak is judged by at a time (at least the frames fed
// before a stretch, so that the reach ends in the span before), and the
// fewest frames fed before a stretch, so that the interpolator holds the
// samples before it.
constexpr std::size_t kSpanFrames = 256;
constexpr std::size_t kLeastLead = 32;
// Headroom on the gain for the rounding of the interpolator's sums.
constexpr double kGainHeadroom = 1.001;

// What libebur128 counts one unit of the samples held as (1 / 32768 for
// shorts, for instance), as its sample peak of one sample tells; 0 where
// that cannot be told.
double unit_of(const Layout& layout) {
  Layout mono = layout;
  mono.channels = 1;
  mono.frame_bytes = static_cast<std::size_t>(layout.sample_bytes);
  // A quarter of full scale (the top byte 0x40, or 0.5 in floats), little-endian.
  std::vector<std::uint8_t> sample(mono.frame_bytes, 0);
  if (layout.encoding == Encoding::float32) {
    const float half = 0.5F;
    std::memcpy(sample.data(), &half, sizeof half);
  } else if (layout.encoding == Encoding::float64) {
    const double half = 0.5;
    std::memcpy(sample.data(), &half, sizeof half);
  } else {
    sample.back() = layout.encoding == Encoding::unsigned8 ? 0xC0 : 0x40;
  }
  Converted held(mono);
  held.append(sample.data(), 1);
  ebur128_state* meter = nullptr;
  {
    static std::mutex making;
    const std::lock_guard lock(making);
    meter = ebur128_init(1, layout.rate, EBUR128_MODE_SAMPLE_PEAK);
  }
  if (meter == nullptr) return 0;
  double peak = 0;
  const bool told = held.add_to(meter, 0, 1) && ebur128_prev_sample_peak(meter, 0, &peak) == EBUR128_SUCCESS;
  ebur128_destroy(&meter);
  const double unit = told && held.peak(0, 1) > 0 ? peak / held.peak(0, 1) : 0;
  return std::isfinite(unit) ? unit : 0;
}

// A record's true peak from a libebur128 state of its own that takes only
// the stretches that can hold it. The true peak of some samples is at least
// the true peak of any stretch of them; a span of frames whose samples, and
// those of the spans on either side, are all below that divided by the
// interpolator's gain interpolates to less, and is left out. Every stretch
// fed is first preceded by the frames before it, in a call whose true peak
// is not taken, so that each value interpolated is the one a single state
// over everything makes.
class TruePeak {
 public:
  static std::unique_ptr<TruePeak> make(const Layout& layout) {
    std::unique_ptr<State> state = State::make(layout, EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr) return nullptr;
    auto made = std::unique_ptr<TruePeak>(new TruePeak(std::move(state), layout));
    const std::optional<Interpolator> interpolator = interpolator_at(layout.rate);
    if (interpolator) {
      // Frames fed before a stretch: four times the reach, and never fewer
      // than kLeastLead.
      made->lead_ = std::max(kLeastLead, 4 * (interpolator->reach + 1));
      made->scale_ = unit_of(layout);
      if (made->lead_ <= kSpanFrames && made->scale_ > 0) made->gain_ = interpolator->gain * kGainHeadroom;
    }
    return made;
  }

  // Raises peaks to the true peak of the frames [before, frames()) of
  // samples, the frames before them those that precede them in the record
  // (the record's first frames where there are fewer than kSpanFrames).
  // most_fed: where more frames than that would be fed, only the loudest
  // span is (its true peak kept) and the answer is too_many.
  enum class Outcome { measured, too_many, failed };
  Outcome measure(const Converted& samples, std::size_t before,
                  std::array<double, recording::kMostChannels>& peaks,
                  std::size_t most_fed = std::numeric_limits<std::size_t>::max(),
                  const std::atomic<bool>* given_up = nullptr) {
    const std::size_t own = samples.frames() - before;
    if (own == 0) return Outcome::measured;
    if (gain_ == 0) {
      if (own > most_fed) return Outcome::too_many;
      return feed(samples, before, own, peaks) ? Outcome::measured : Outcome::failed;
    }
    const std::size_t spans = (own + kSpanFrames - 1) / kSpanFrames;
    span_peaks_.resize(spans);
    for (std::size_t s = 0; s < spans; ++s) {
      span_peaks_[s] = samples.peak(before + s * kSpanFrames, std::min(kSpanFrames, own - s * kSpanFrames));
    }
    const double lead = samples.peak(before - std::min(before, kSpanFrames), std::min(before, kSpanFrames));
    // The loudest span first: the true peak of these frames is at least its.
    const auto loudest = static_cast<std::size_t>(std::max_element(span_peaks_.begin(), span_peaks_.end()) -
                                                  span_peaks_.begin());
    if (span_peaks_[loudest] > 0) {
      if (!feed_spans(samples, before, loudest, loudest + 1, peaks)) return Outcome::failed;
    }
    // Every value kept is one a single state makes: what is kept from
    // frames measured before counts as well.
    const double least = *std::max_element(peaks.begin(), peaks.end());
    // The values interpolated in a call depend on the samples fed so far,
    // no further back than the reach: a span's on its own samples and the
    // span's before it (or the frames before these).
    const auto matters = [&](std::size_t s) {
      if (s == loudest && span_peaks_[loudest] > 0) return false;  // fed already
      const double near = std::max(span_peaks_[s], s > 0 ? span_peaks_[s - 1] : lead);
      return near > 0 && near * scale_ * gain_ >= least;
    };
    std::size_t to_feed = 0;
    for (std::size_t s = 0; s < spans; ++s) {
      if (matters(s)) to_feed += std::min(kSpanFrames, own - s * kSpanFrames);
    }
    if (to_feed > most_fed) return Outcome::too_many;
    std::size_t s = 0;
    while (s < spans) {
      if (given_up != nullptr && given_up->load(std::memory_order_relaxed)) return Outcome::failed;
      if (!matters(s)) {
        ++s;
        continue;
      }
      std::size_t end = s + 1;
      while (end < spans && matters(end)) ++end;
      if (!feed_spans(samples, before, s, end, peaks)) return Outcome::failed;
      s = end;
    }
    return Outcome::measured;
  }

 private:
  TruePeak(std::unique_ptr<State> state, const Layout& layout)
      : state_(std::move(state)), layout_(layout), zeros_(layout) {}

  bool feed_spans(const Converted& samples, std::size_t before, std::size_t first, std::size_t end,
                  std::array<double, recording::kMostChannels>& peaks) {
    const std::size_t from = before + first * kSpanFrames;
    const std::size_t to = std::min(before + end * kSpanFrames, samples.frames());
    return feed(samples, from, to - from, peaks);
  }

  // Feeds frames [from, from + frames) after the kSpanFrames before them
  // (silence before the record's first), taking the true peak of those
  // frames alone.
  bool feed(const Converted& samples, std::size_t from, std::size_t frames,
            std::array<double, recording::kMostChannels>& peaks) {
    const std::size_t held = std::min(from, lead_);
    if (held < lead_) {
      if (zeros_.frames() < lead_) {
        const std::vector<std::uint8_t> silence(lead_ * layout_.frame_bytes,
                                                layout_.encoding == Encoding::unsigned8 ? 128 : 0);
        zeros_.append(silence.data(), lead_);
      }
      if (!zeros_.add_to(state_->meter(), 0, lead_ - held)) return false;
    }
    if (held > 0 && !samples.add_to(state_->meter(), from - held, held)) return false;
    if (!samples.add_to(state_->meter(), from, frames)) return false;
    for (int c = 0; c < layout_.channels; ++c) {
      double peak = 0;
      if (ebur128_prev_true_peak(state_->meter(), static_cast<unsigned>(c), &peak) == EBUR128_SUCCESS) {
        double& kept = peaks[static_cast<std::size_t>(c)];
        kept = std::max(kept, peak);
      }
    }
    return true;
  }

  std::unique_ptr<State> state_;
  Layout layout_;
  std::size_t lead_ = kSpanFrames;
  double gain_ = 0;   // 0: every frame is fed
  double scale_ = 0;  // libebur128's sample for one unit of the samples held
  Converted zeros_;
  std::vector<double> span_peaks_;
};

// Samples cut at whole steps: the frames before the piece that its state
// takes first, then the piece's own.
struct Piece {
  std::vector<std::uint8_t> bytes;
  std::size_t frames_before = 0;
};

}  // namespace

double levelling_gain_db(const Loudness& loudness, double target_lufs) {
  if (!std::isfinite(loudness.integrated_lufs) || !std::isfinite(loudness.true_peak_dbtp)) return 0;
  return std::min(target_lufs - loudness.integrated_lufs, -loudness.true_peak_dbtp);
}

int loudness_threads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 1 ? static_cast<int>(hardware) - 1 : 1;
}

struct LoudnessMeter::Parts {
  std::optional<Layout> layout;
  // libebur128 failed, or no worker could be started: nothing is measured.
  std::atomic<bool> failed{false};
  std::atomic<bool> given_up{false};  // the measure is given up: the workers end at once
  std::vector<std::uint8_t> partial;  // a frame split between two pieces
  std::array<double, recording::kMostChannels> peaks{};

  // On one thread: one state over everything for the integrated loudness,
  // and the true peak's a piece at a time.
  std::unique_ptr<State> single;
  std::unique_ptr<TruePeak> single_peak;
  std::optional<Converted> held;  // the piece being filled, the frames before it first
  std::size_t held_before = 0;
  enum class SinglePeaks { undecided, apart, together };
  SinglePeaks single_peaks = SinglePeaks::undecided;

  // On workers.
  int most_workers = 0;
  std::size_t piece_frames = 0;
  std::size_t frames_before = 0;  // a piece's state takes these first
  Piece filling;
  std::mutex mutex;
  std::condition_variable work;  // a piece waits, or the meter closes
  std::condition_variable room;  // a waiting piece was taken
  std::deque<Piece> waiting;
  std::vector<std::vector<std::uint8_t>> spare;  // buffers of pieces measured
  std::vector<std::unique_ptr<State>> states;    // every state made, for the gating
  std::vector<std::thread> workers;
  int idle = 0;
  bool closing = false;
  std::size_t handed = 0;  // pieces handed to the workers

  ~Parts() { close(true); }

  // On one thread: the frames to the integrated loudness's state at once,
  // to the true peak's a piece at a time.
  void add_held(const std::uint8_t* bytes, std::size_t frames) {
    if (failed) return;
    const std::size_t from = held->frames();
    held->append(bytes, frames);
    if (single_peaks == SinglePeaks::together) {
      if (!single->feed(*held, from, frames)) failed = true;
      held->clear();
      return;
    }
    if (single_peaks == SinglePeaks::apart && !single->feed(*held, from, frames)) failed = true;
    if (held->frames() - held_before >= piece_frames) measure_held();
  }

  // The true peak of the frames held. The first piece decides whether the
  // true peak has a state of its own, or the one state takes both modes
  // (where it would need most of that piece's frames): until then the
  // frames are held from the record's start, and fed to the state now.
  void measure_held() {
    const std::size_t own = held->frames() - held_before;
    const bool deciding = single_peaks == SinglePeaks::undecided;
    const std::size_t most = deciding ? static_cast<std::size_t>(kMostFedShare * static_cast<double>(own))
                                      : std::numeric_limits<std::size_t>::max();
    const TruePeak::Outcome outcome = single_peak->measure(*held, held_before, peaks, most);
    if (outcome == TruePeak::Outcome::failed) {
      failed = true;
      return;
    }
    if (deciding) {
      single_peaks = SinglePeaks::apart;
      if (outcome == TruePeak::Outcome::too_many) {
        single_peaks = SinglePeaks::together;
        single = State::make(*layout, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
      }
      if (single == nullptr || !single->feed(*held, 0, held->frames())) {
        failed = true;
        return;
      }
      if (single_peaks == SinglePeaks::together) {
        held->clear();
        return;
      }
    }
    held->keep_last(kSpanFrames);
    held_before = held->frames();
  }

  // Ends the workers once they have measured every piece waiting, or at
  // once, dropping those, when the measure is given up.
  void close(bool drop = false) {
    {
      const std::lock_guard lock(mutex);
      closing = true;
      if (drop) {
        waiting.clear();
        given_up = true;
      }
    }
    work.notify_all();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }

  // The bytes of the piece being filled that are its own.
  [[nodiscard]] std::size_t own_bytes() const {
    return filling.bytes.size() - filling.frames_before * layout->frame_bytes;
  }

  // Under the lock.
  void fail() {
    failed = true;
    room.notify_all();
  }

  // Hands the piece being filled to the workers and starts the next with
  // the steps before it.
  void hand_over() {
    const std::size_t frame_bytes = layout->frame_bytes;
    Piece done = std::move(filling);
    filling = Piece{};
    const std::size_t end = done.bytes.size() / frame_bytes;
    const std::size_t before = std::min(frames_before, end - done.frames_before);
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return waiting.size() < kWaitingPieces || failed.load(); });
      if (!spare.empty()) {
        filling.bytes = std::move(spare.back());
        spare.pop_back();
      }
      filling.bytes.clear();
      filling.bytes.reserve((frames_before + piece_frames) * frame_bytes);
      filling.bytes.insert(filling.bytes.end(),
                           done.bytes.end() - static_cast<std::ptrdiff_t>(before * frame_bytes),
                           done.bytes.end());
      filling.frames_before = before;
      waiting.push_back(std::move(done));
      ++handed;
      if (idle == 0 && static_cast<int>(workers.size()) < most_workers && take_worker(workers.empty())) {
        try {
          workers.emplace_back([this] {
            measure_pieces();
            workers_running.fetch_sub(1);
          });
        } catch (const std::system_error&) {
          workers_running.fetch_sub(1);
          // No thread to spare: the workers there measure it.
          if (workers.empty()) {
            waiting.clear();
            fail();
          }
        }
      }
    }
    work.notify_one();
  }

  // A worker's state for the integrated loudness, of the given modes:
  // restarted where it has measured a piece, made where it has none.
  struct Slot {
    State* state = nullptr;
    bool fed = false;
  };
  State* ready(Slot& slot, int modes) {
    if (slot.state != nullptr && slot.fed && !slot.state->restart()) {
      if (!slot.state->usable()) {
        const std::lock_guard lock(mutex);
        fail();
      }
      slot.state = nullptr;
    }
    if (slot.state == nullptr) {
      std::unique_ptr<State> made = State::make(*layout, modes);
      const std::lock_guard lock(mutex);
      if (made == nullptr) {
        fail();
        return nullptr;
      }
      slot.state = made.get();
      states.push_back(std::move(made));
    }
    slot.fed = true;
    return slot.state;
  }

  void measure_pieces() {
    // Pieces where the true peak leaves out little are measured by one state
    // of both modes instead, which costs less than two over the same frames.
    Slot loudness;
    Slot both;
    std::unique_ptr<TruePeak> true_peak = TruePeak::make(*layout);
    Converted samples(*layout);
    std::array<double, recording::kMostChannels> mine_peaks{};
    while (true) {
      Piece piece;
      {
        std::unique_lock lock(mutex);
        ++idle;
        work.wait(lock, [&] { return !waiting.empty() || closing; });
        --idle;
        if (waiting.empty()) break;
        piece = std::move(waiting.front());
        waiting.pop_front();
        if (failed) continue;
        if (true_peak == nullptr) {
          fail();
          continue;
        }
      }
      room.notify_one();
      samples.clear();
      samples.append(piece.bytes.data(), piece.bytes.size() / layout->frame_bytes);
      const std::size_t before = piece.frames_before;
      const std::size_t frames = samples.frames() - before;
      const TruePeak::Outcome peak = true_peak->measure(
          samples, before, mine_peaks, static_cast<std::size_t>(kMostFedShare * static_cast<double>(frames)),
          &given_up);
      bool fed = peak != TruePeak::Outcome::failed;
      if (fed) {
        const bool alone = peak == TruePeak::Outcome::measured;
        State* state =
            alone ? ready(loudness, EBUR128_MODE_I) : ready(both, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        fed = state != nullptr && state->feed(samples, 0, before, &given_up) &&
              state->feed(samples, before, frames, &given_up, alone ? nullptr : &mine_peaks);
      }
      const std::lock_guard lock(mutex);
      if (!fed) fail();
      spare.push_back(std::move(piece.bytes));
    }
    const std::lock_guard lock(mutex);
    for (std::size_t c = 0; c < peaks.size(); ++c) peaks[c] = std::max(peaks[c], mine_peaks[c]);
  }
};

LoudnessMeter::LoudnessMeter(const recording::RecordingFormat& format, int threads)
    : parts_(std::make_unique<Parts>()) {
  Parts& parts = *parts_;
  parts.layout = layout_of(format);
  if (!parts.layout) return;
  const Layout& layout = *parts.layout;
  const std::size_t step = layout.step_frames();
  const auto channels = static_cast<std::size_t>(layout.channels);
  std::size_t steps = std::max(kFewestSteps, kPieceSamples / (step * channels));
  steps = std::min(
      steps, std::max<std::size_t>(kStepsBeforePiece + 1, kMostPieceBytes / (step * layout.frame_bytes)));
  parts.frames_before = kStepsBeforePiece * step;
  // More pieces than workers only where the record is that long; then as
  // many pieces as make whole rounds of the workers, each a little
  // shorter, so that none is left with the last piece alone.
  const auto frames =
      static_cast<std::size_t>(std::max<std::int64_t>(format.data_size, 0)) / layout.frame_bytes;
  const std::size_t all_steps = (frames + step - 1) / step;
  const std::size_t pieces = (all_steps + steps - 1) / steps;
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), pieces);
  if (workers > 1) {
    const std::size_t rounds = (pieces + workers - 1) / workers;
    steps =
        std::max<std::size_t>(kStepsBeforePiece + 1, (all_steps + rounds * workers - 1) / (rounds * workers));
  }
  parts.piece_frames = steps * step;
  parts.most_workers = static_cast<int>(workers);
  // A state made now tells a rate libebur128 does not take.
  std::unique_ptr<State> state = State::make(layout, EBUR128_MODE_I);
  if (state == nullptr) {
    parts.layout.reset();
  } else if (parts.most_workers <= 1) {
    parts.single = std::move(state);
    parts.single_peak = TruePeak::make(layout);
    parts.held.emplace(layout);
    if (parts.single_peak == nullptr) parts.failed = true;
  }
}

LoudnessMeter::LoudnessMeter(int rate, int channels, int bits)
    : LoudnessMeter([&] {
        recording::RecordingFormat format;
        format.channels = channels;
        format.bits_per_sample = bits;
        format.valid_bits = bits;
        format.format_tag = bits == 8 || bits == 16 ? recording::tag::kPcm : 0;
        format.sample_rate = rate;
        format.block_align = channels * (bits / 8);
        return format;
      }()) {}

LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::usable() const { return parts_->layout.has_value(); }

void LoudnessMeter::add(std::span<const std::uint8_t> bytes) {
  Parts& parts = *parts_;
  if (!parts.layout || parts.failed) return;
  const std::size_t frame_bytes = parts.layout->frame_bytes;
  if (parts.single != nullptr) {
    // A frame split between two pieces is made whole first.
    if (!parts.partial.empty()) {
      const std::size_t take = std::min(frame_bytes - parts.partial.size(), bytes.size());
      parts.partial.insert(parts.partial.end(), bytes.begin(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (parts.partial.size() < frame_bytes) return;
      parts.add_held(parts.partial.data(), 1);
      parts.partial.clear();
    }
    const std::size_t frames = bytes.size() / frame_bytes;
    if (frames > 0) parts.add_held(bytes.data(), frames);
    const std::span<const std::uint8_t> rest = bytes.subspan(frames * frame_bytes);
    parts.partial.assign(rest.begin(), rest.end());
    return;
  }
  // Into the piece being filled, a whole piece at a time.
  while (!bytes.empty()) {
    const std::size_t room = parts.piece_frames * frame_bytes - parts.own_bytes();
    const std::size_t take = std::min(room, bytes.size());
    parts.filling.bytes.insert(parts.filling.bytes.end(), bytes.begin(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (take == room) parts.hand_over();
  }
}

std::optional<Loudness> LoudnessMeter::finish() {
  Parts& parts = *parts_;
  if (!parts.layout) return std::nullopt;
  std::vector<ebur128_state*> states;
  if (parts.single != nullptr) {
    if (!parts.failed && parts.single_peaks != Parts::SinglePeaks::together) parts.measure_held();
    if (parts.failed) return std::nullopt;
    if (parts.single_peaks == Parts::SinglePeaks::together) {
      for (int c = 0; c < parts.layout->channels; ++c) {
        double peak = 0;
        if (ebur128_true_peak(parts.single->meter(), static_cast<unsigned>(c), &peak) == EBUR128_SUCCESS) {
          double& kept = parts.peaks[static_cast<std::size_t>(c)];
          kept = std::max(kept, peak);
        }
      }
    }
    states.push_back(parts.single->meter());
  } else {
    // The last piece, a part frame left out.
    const std::size_t frame_bytes = parts.layout->frame_bytes;
    parts.filling.bytes.resize(parts.filling.bytes.size() / frame_bytes * frame_bytes);
    if (parts.own_bytes() > 0 || parts.handed == 0) parts.hand_over();
    parts.close();
    for (const std::unique_ptr<State>& state : parts.states) {
      if (state->usable()) states.push_back(state->meter());
    }
  }
  if (parts.failed || states.empty()) return std::nullopt;
  Loudness loudness{kMinusInfinity, kMinusInfinity};
  double integrated = 0;
  if (ebur128_loudness_global_multiple(states.data(), states.size(), &integrated) == EBUR128_SUCCESS &&
      std::isfinite(integrated)) {
    loudness.integrated_lufs = integrated;
  }
  loudness.true_peak_dbtp = decibels(*std::max_element(parts.peaks.begin(), parts.peaks.end()));
  return loudness;
}

RecordLoudness measure_record_loudness(CodecContext& codec, File& library, const RecordHeader& record,
                                       const std::atomic<bool>* stop, int threads) {
  runs.fetch_add(1, std::memory_order_relaxed);
  // What the record is, from its own start: where its samples begin, how
  // many bytes they take and how they are laid, as the preview reads them.
  const recording::Recording known = recording::read_record_head(codec, library, record).recording;
  LoudnessMeter meter(known.format, threads > 0 ? threads : loudness_threads());
  if (!meter.usable()) return {};
  if (!library.seek(record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize))) return {};
  // The stream restores the file from its 44th byte on.
  std::int64_t skip = std::max<std::int64_t>(
      known.layout.data_offset - static_cast<std::int64_t>(layout::kWaveHeaderSize), 0);
  std::int64_t left = std::max<std::int64_t>(known.format.data_size, 0);
  bool stopped = false;
  const StreamResult result =
      expand_stream_to(codec, library, record.packed_size(), [&](std::span<const std::uint8_t> bytes) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
          stopped = true;
          return false;
        }
        if (skip > 0) {
          const auto passed = static_cast<std::size_t>(std::min<std::int64_t>(skip, std::ssize(bytes)));
          bytes = bytes.subspan(passed);
          skip -= static_cast<std::int64_t>(passed);
        }
        bytes = bytes.first(static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(bytes))));
        meter.add(bytes);
        left -= std::ssize(bytes);
        return left > 0;
      });
  if (stopped) return {LoudnessOutcome::stopped, {}};
  // A stream that ended before the data did, short of its own end: it
  // could not be read, or is damaged.
  if (left > 0 && (result.read_failed || !result.whole)) return {};
  const std::optional<Loudness> loudness = meter.finish();
  if (!loudness) return {};
  return {LoudnessOutcome::measured, *loudness};
}

std::optional<Loudness> record_loudness(CodecContext& codec, File& library, const RecordHeader& record,
                                        const std::atomic<bool>* stop, int threads) {
  const RecordLoudness measured = measure_record_loudness(codec, library, record, stop, threads);
  if (measured.outcome != LoudnessOutcome::measured) return std::nullopt;
  return measured.loudness;
}

std::int64_t record_loudness_runs() { return runs.load(); }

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
