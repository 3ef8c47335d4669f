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
constexpr int kModes = EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK;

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
// Frames converted and handed to libebur128 at a time.
constexpr std::size_t kSliceFrames = 8192;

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

// One libebur128 state, fed whole frames of the record's bytes at their
// own precision: 8- and 16-bit samples as shorts, 24- and 32-bit ones as
// ints (a 24-bit sample in the top bits), floats as they are.
class State {
 public:
  static std::unique_ptr<State> make(const Layout& layout) {
    ebur128_state* made = nullptr;
    {
      // libebur128 does not say that states may be made on several threads
      // at once: one at a time.
      static std::mutex making;
      const std::lock_guard lock(making);
      made = ebur128_init(static_cast<unsigned>(layout.channels), layout.rate, kModes);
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

  // Feeds frames; where peaks is given, raises each channel's to the true
  // peak of these frames. False where libebur128 failed.
  // False also once given_up is set: the rest is not fed.
  bool feed(const std::uint8_t* bytes, std::size_t frames,
            std::array<double, recording::kMostChannels>* peaks,
            const std::atomic<bool>* given_up = nullptr) {
    while (frames > 0) {
      if (given_up != nullptr && given_up->load(std::memory_order_relaxed)) return false;
      const std::size_t slice = std::min(frames, kSliceFrames);
      if (!feed_slice(bytes, slice)) return false;
      if (peaks != nullptr) {
        for (int c = 0; c < layout_.channels; ++c) {
          double peak = 0;
          if (ebur128_prev_true_peak(meter_, static_cast<unsigned>(c), &peak) == EBUR128_SUCCESS) {
            double& kept = (*peaks)[static_cast<std::size_t>(c)];
            kept = std::max(kept, peak);
          }
        }
      }
      bytes += slice * layout_.frame_bytes;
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

  bool feed_slice(const std::uint8_t* at, std::size_t frames) {
    const std::size_t samples = frames * static_cast<std::size_t>(layout_.channels);
    const std::size_t step = static_cast<std::size_t>(layout_.sample_bytes);
    int result = EBUR128_SUCCESS;
    switch (layout_.encoding) {
      case Encoding::unsigned8:
      case Encoding::signed16:
        shorts_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i, at += step) {
          shorts_[i] = layout_.encoding == Encoding::unsigned8
                           ? static_cast<std::int16_t>((at[0] - 128) * 256)
                           : static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
        }
        result = ebur128_add_frames_short(meter_, shorts_.data(), frames);
        break;
      case Encoding::signed24:
      case Encoding::signed32:
        ints_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i, at += step) {
          ints_[i] = layout_.encoding == Encoding::signed24 ? get24(at) : get32(at);
        }
        result = ebur128_add_frames_int(meter_, ints_.data(), frames);
        break;
      case Encoding::float32:
        floats_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i, at += step) floats_[i] = finite_or_zero<float>(at);
        result = ebur128_add_frames_float(meter_, floats_.data(), frames);
        break;
      case Encoding::float64:
        doubles_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i, at += step) doubles_[i] = finite_or_zero<double>(at);
        result = ebur128_add_frames_double(meter_, doubles_.data(), frames);
        break;
    }
    return result == EBUR128_SUCCESS;
  }

  ebur128_state* meter_;
  Layout layout_;
  std::vector<std::int16_t> shorts_;
  std::vector<std::int32_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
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

  // On one thread: one state over everything.
  std::unique_ptr<State> single;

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

  void measure_pieces() {
    State* mine = nullptr;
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
      }
      room.notify_one();
      if (mine != nullptr && !mine->restart()) {
        if (!mine->usable()) {
          const std::lock_guard lock(mutex);
          fail();
        }
        mine = nullptr;
      }
      if (mine == nullptr) {
        std::unique_ptr<State> made = State::make(*layout);
        const std::lock_guard lock(mutex);
        if (made == nullptr) {
          fail();
          continue;
        }
        mine = made.get();
        states.push_back(std::move(made));
      }
      const std::size_t frame_bytes = layout->frame_bytes;
      const std::size_t frames = piece.bytes.size() / frame_bytes - piece.frames_before;
      const bool fed =
          mine->feed(piece.bytes.data(), piece.frames_before, nullptr, &given_up) &&
          mine->feed(piece.bytes.data() + piece.frames_before * frame_bytes, frames, &mine_peaks, &given_up);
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
  std::unique_ptr<State> state = State::make(layout);
  if (state == nullptr) {
    parts.layout.reset();
  } else if (parts.most_workers <= 1) {
    parts.single = std::move(state);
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
      if (!parts.single->feed(parts.partial.data(), 1, nullptr)) parts.failed = true;
      parts.partial.clear();
    }
    const std::size_t frames = bytes.size() / frame_bytes;
    if (frames > 0 && !parts.single->feed(bytes.data(), frames, nullptr)) parts.failed = true;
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
    for (int c = 0; c < parts.layout->channels; ++c) {
      double peak = 0;
      if (ebur128_true_peak(parts.single->meter(), static_cast<unsigned>(c), &peak) == EBUR128_SUCCESS) {
        parts.peaks[static_cast<std::size_t>(c)] = peak;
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
