#include "audio/media_control.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "recording/record_reading.h"
#include "recording/samples.h"

namespace sbx::audio {

namespace {

// The longest a device buffer lasts: 1024 frames at 44100 Hz.
constexpr std::int64_t kLongestBufferFrames = 1024;
constexpr std::int64_t kLongestBufferRate = 44100;
// The largest power of two that fits 16 bits; doubling it once more would wrap to 0.
constexpr std::uint16_t kMostBufferFrames = 32768;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool same_word(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Splits off the first word; text keeps what follows it.
std::string_view take_first_word(std::string_view& text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text = trim(text.substr(end));
  return word;
}

// Splits off the last word; text keeps what precedes it.
std::string_view take_last_word(std::string_view& text) {
  text = trim(text);
  std::size_t start = text.size();
  while (start > 0 && !is_space(text[start - 1])) --start;
  const std::string_view word = text.substr(start);
  text = trim(text.substr(0, start));
  return word;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  // Both ends are trimmed on every turn, so an empty word means the text is used up.
  for (std::string_view word = take_first_word(text); !word.empty(); word = take_first_word(text)) {
    result.push_back(word);
  }
  return result;
}

std::int16_t read_s16le(const Uint8* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// Moves the unsigned midpoint to zero: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
std::int16_t widen_u8(Uint8 sample) { return static_cast<std::int16_t>((sample - 128) * 256); }

// One side of a frame on the 16-bit scale at level: the record's own
// samples (mixed down where it has more than two channels) worked out
// unrounded, clipped, and then scaled toward zero as scale_sample scales a
// 16-bit one. So a 16-bit or 8-bit sample reaches the device exactly as
// scale_sample gives it, and a deeper or float one within 1 of its own
// value at the level.
std::int16_t side_at_level(const recording::SampleConverter& converter, const std::uint8_t* frame, int side,
                           std::uint16_t level) {
  double sum = 0.0;
  const auto& gains = converter.gains();
  for (int c = 0; c < converter.channels(); ++c) {
    const double gain = gains[static_cast<std::size_t>(c)][static_cast<std::size_t>(side)];
    if (gain == 0.0) continue;
    const double value = converter.level(frame, c);
    if (!std::isnan(value)) sum += value * gain;
  }
  if (std::isnan(sum)) return 0;  // infinities of both signs
  const double clipped = std::clamp(sum, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::trunc(clipped * level / kFullLevel));
}

// Audio subsystem reference held while a device is open, so that the
// driver is chosen afresh (and can fail cleanly) for every playback.
bool start_audio() {
  // Must be set before SDL starts, or SDL may take over the program's interrupt and terminate
  // signals.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

}  // namespace

GrowingSamples::GrowingSamples(int rate, int channels, int bits, std::size_t size)
    : rate_(rate),
      channels_(channels),
      bits_(bits),
      size_(size),
      bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {}

void GrowingSamples::made(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    ready_.store(bytes, std::memory_order_release);
  }
  grown_.notify_all();
}

void GrowingSamples::finish() {
  {
    const std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
  }
  grown_.notify_all();
}

bool GrowingSamples::wait_ready(std::size_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return grown_.wait_for(lock, timeout, [&] { return ready() >= bytes || finished(); });
}

// Doubles from 1 while the result still fits the time limit. At 8000 Hz the limit is 8000 * 1024 /
// 44100 = 185 frames, so the answer is 128, or 16 ms.
std::uint16_t device_buffer_frames(int rate) {
  const std::int64_t longest = std::int64_t{rate} * kLongestBufferFrames / kLongestBufferRate;
  std::uint16_t frames = 1;
  while (frames < kMostBufferFrames && 2 * std::int64_t{frames} <= longest)
    frames = static_cast<std::uint16_t>(frames * 2);
  return frames;
}

struct MediaControl::Sound {
  Sound() = default;
  ~Sound() {
    // The device has to be closed before the samples are freed, since fill() reads them.
    stop();
    if (samples != nullptr) SDL_FreeWAV(samples);
  }
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  // Stops a running playback at once and reports it, if it asked for that.
  void stop() {
    if (device == 0) return;
    // Waits for the sound thread to leave fill() and to let two buffers
    // drain: short, since a buffer lasts at most about 23 ms.
    SDL_CloseAudioDevice(device);
    device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // The sound thread is gone by now, so notify can be taken without a lock. The exchange below
    // yields true only if fill() has not already reported the end.
    Notification pending = std::exchange(notify, {});
    if (notify_pending.exchange(false) && pending) pending(PlaybackEnd::stopped);
  }

  [[nodiscard]] std::int16_t sample(std::size_t frame, int channel) const {
    const std::size_t index = frame * channels + static_cast<std::size_t>(channel);
    const std::int16_t value = bytes_per_sample == 1 ? widen_u8(data[index]) : read_s16le(data + 2 * index);
    if (gain == kUnityGain) return value;
    const std::int64_t scaled = std::int64_t{value} * gain / kUnityGain;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(scaled, INT16_MIN, INT16_MAX));
  }

  // The frames there are to play now: all of a file; of samples in memory,
  // those made so far.
  [[nodiscard]] std::size_t frames_ready() const {
    if (memory == nullptr) return frames;
    return std::min(frames, memory->ready() / (channels * bytes_per_sample));
  }
  [[nodiscard]] bool all_made() const { return memory == nullptr || memory->finished(); }

  // Runs on the sound thread: the output is always 16-bit stereo.
  static void fill(void* userdata, Uint8* stream, int length) {
    Sound& sound = *static_cast<Sound*>(userdata);
    const std::uint32_t levels = sound.volume->levels();
    const std::uint16_t left = left_level(levels);
    const std::uint16_t right = right_level(levels);
    const std::size_t out_frames = static_cast<std::size_t>(length) / (2 * sizeof(std::int16_t));
    // Read once: the samples still being made may grow meanwhile.
    const bool all_made = sound.all_made();
    const std::size_t ready = sound.frames_ready();
    std::size_t position = sound.position.load(std::memory_order_relaxed);
    const std::size_t first = position;
    for (std::size_t i = 0; i < out_frames; ++i) {
      std::int16_t out[2] = {0, 0};
      if (position < ready && sound.converter != nullptr) {
        const std::uint8_t* frame = sound.data + position * sound.frame_bytes;
        out[0] = side_at_level(*sound.converter, frame, 0, left);
        out[1] = side_at_level(*sound.converter, frame, 1, right);
        ++position;
      } else if (position < ready) {
        const std::int16_t l = sound.sample(position, 0);
        const std::int16_t r = sound.channels == 2 ? sound.sample(position, 1) : l;
        out[0] = scale_sample(l, left);
        out[1] = scale_sample(r, right);
        ++position;
      }
      std::memcpy(stream + i * sizeof(out), out, sizeof(out));
    }
    sound.position.store(position, std::memory_order_relaxed);
    if (sound.memory != nullptr && position > first) {
      sound.memory->note_first_out(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    }
    // Samples still to come: the output waits for them.
    if (position < sound.frames && !(all_made && position >= ready)) return;
    // The end is reported one buffer after the last samples went out, once
    // the device has taken them.
    if (!sound.last_buffer_out) {
      sound.last_buffer_out = true;
      return;
    }
    if (sound.notify_pending.exchange(false) && sound.notify) sound.notify(PlaybackEnd::finished);
  }

  const OutputVolume* volume = nullptr;
  Uint8* samples = nullptr;  // a file's, from SDL_LoadWAV
  std::shared_ptr<GrowingSamples> memory;
  const Uint8* data = nullptr;  // samples, or memory's bytes, or file's
  // A file's sample bytes as stored, of any layout the converter plays.
  std::vector<std::uint8_t> file;
  std::unique_ptr<recording::SampleConverter> converter;
  std::size_t frame_bytes = 0;
  std::uint32_t gain = kUnityGain;
  int rate = 0;
  std::size_t channels = 0;
  std::size_t bytes_per_sample = 0;
  std::size_t frames = 0;

  SDL_AudioDeviceID device = 0;
  std::atomic<std::size_t> position{0};  // next frame; moved by the sound thread while playing
  bool last_buffer_out = false;
  Notification notify;
  std::atomic<bool> notify_pending{false};
};

MediaControl::MediaControl(const OutputVolume& volume) : volume_(volume) {}

// Defined here, where Sound is complete, as the map's unique_ptr needs. Destroying the map stops
// each sound and reports playbacks still pending.
MediaControl::~MediaControl() = default;

bool MediaControl::is_open(std::string_view alias) const { return sounds_.count(lower(alias)) != 0; }

std::uint32_t MediaControl::send(std::string_view command, Notification notify) {
  std::string_view arguments = command;
  const std::string verb = lower(take_first_word(arguments));
  if (verb == "open") return open_text(arguments);
  if (verb == "play") return play_text(arguments, std::move(notify));
  if (verb == "close") return close_text(arguments);
  return verb.empty() ? kMissingParameter : kUnrecognizedCommand;
}

// "open <path> type waveaudio alias <name>": the path is whatever stands
// between the verb and the last four words, so it may hold spaces; it may
// also be put in double quotes.
std::uint32_t MediaControl::open_text(std::string_view arguments) {
  std::string_view path = arguments;
  std::optional<std::string_view> type;
  std::optional<std::string_view> alias;
  // Read from the end, so the two pairs may come in either order. Two rounds that each fill a
  // different option leave both set; a repeated keyword is refused.
  for (int pair = 0; pair < 2; ++pair) {
    const std::string_view value = take_last_word(path);
    const std::string_view keyword = take_last_word(path);
    if (value.empty() || keyword.empty()) return kMissingParameter;
    if (same_word(keyword, "type") && !type) {
      type = value;
    } else if (same_word(keyword, "alias") && !alias) {
      alias = value;
    } else {
      return kUnrecognizedKeyword;
    }
  }
  if (!same_word(*type, "waveaudio")) return kUnsupportedDeviceType;
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  return open(path, *alias);
}

// "play <name> [from <milliseconds>] [notify]"
std::uint32_t MediaControl::play_text(std::string_view arguments, Notification notify) {
  const std::vector<std::string_view> parts = words(arguments);
  if (parts.empty()) return kMissingParameter;
  if (!is_open(parts[0])) return kUnknownAlias;
  std::uint64_t from_ms = 0;
  bool wants_notify = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (same_word(parts[i], "notify")) {
      wants_notify = true;
    } else if (same_word(parts[i], "from")) {
      if (++i == parts.size()) return kMissingParameter;
      const std::string_view number = parts[i];
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), from_ms);
      // The number must use up the whole word: "12ms", "-5" and values beyond 64 bits are all
      // refused.
      if (error != std::errc() || end != number.data() + number.size()) return kBadInteger;
    } else {
      return kUnrecognizedKeyword;
    }
  }
  return play(parts[0], from_ms, wants_notify ? std::move(notify) : Notification{});
}

// "close <name>"
std::uint32_t MediaControl::close_text(std::string_view arguments) {
  const std::vector<std::string_view> parts = words(arguments);
  if (parts.empty()) return kMissingParameter;
  if (parts.size() > 1) return kUnrecognizedKeyword;
  return close(parts[0]);
}

std::uint32_t MediaControl::open(std::string_view path, std::string_view alias) {
  if (path.empty() || alias.empty()) return kMissingParameter;
  if (path.find('\0') != std::string_view::npos) return kFileNotReadable;

  std::string key = lower(alias);
  if (sounds_.count(key) != 0) return kAliasInUse;

  // The file is known from its own chunks: where its samples lie and what
  // they are. A file whose chunks cannot be walked is not read as a sound.
  File file = File::open_read(std::string(path));
  if (!file.is_open()) return kFileNotReadable;
  const recording::RecordReading reading = recording::read_wave_file(file);
  const recording::WaveLayout& layout = reading.recording.layout;
  const recording::RecordingFormat& format = reading.recording.format;
  if (reading.damaged || !layout.ok() || !layout.has_data) return kFileNotReadable;
  auto sound = std::make_unique<Sound>();
  sound->converter = std::make_unique<recording::SampleConverter>(format);
  if (!sound->converter->ready() || format.sample_rate < kLowestPlayableRate ||
      format.sample_rate > kHighestPlayableRate) {
    return kUnsupportedFormat;
  }
  sound->frame_bytes = static_cast<std::size_t>(sound->converter->frame_bytes());
  const std::int64_t there = std::max<std::int64_t>(file.length() - layout.data_offset, 0);
  const auto size = static_cast<std::size_t>(std::min(layout.data_size.value_or(there), there));
  sound->file.resize(size / sound->frame_bytes * sound->frame_bytes);
  if (file.read_fully_at(layout.data_offset, sound->file.data(), sound->file.size()) !=
      static_cast<std::int64_t>(sound->file.size())) {
    return kFileNotReadable;
  }
  sound->volume = &volume_;
  sound->data = sound->file.data();
  sound->rate = static_cast<int>(format.sample_rate);
  sound->channels = static_cast<std::size_t>(sound->converter->channels());
  sound->frames = sound->file.size() / sound->frame_bytes;
  sounds_.emplace(std::move(key), std::move(sound));
  return 0;
}

std::uint32_t MediaControl::open_samples(std::shared_ptr<GrowingSamples> samples, std::string_view alias,
                                         std::uint32_t gain) {
  if (samples == nullptr || alias.empty()) return kMissingParameter;
  std::string key = lower(alias);
  if (sounds_.count(key) != 0) return kAliasInUse;
  if ((samples->bits() != 8 && samples->bits() != 16) || samples->channels() < 1 || samples->channels() > 2 ||
      samples->rate() < kLowestPlayableRate || samples->rate() > kHighestPlayableRate) {
    return kUnsupportedFormat;
  }
  auto sound = std::make_unique<Sound>();
  sound->volume = &volume_;
  sound->rate = samples->rate();
  sound->channels = static_cast<std::size_t>(samples->channels());
  sound->bytes_per_sample = static_cast<std::size_t>(samples->bits() / 8);
  sound->frames = samples->size() / (sound->channels * sound->bytes_per_sample);
  sound->data = samples->bytes();
  sound->gain = gain;
  sound->memory = std::move(samples);
  sounds_.emplace(std::move(key), std::move(sound));
  return 0;
}

std::optional<std::pair<std::size_t, std::size_t>> MediaControl::played_frames(std::string_view alias) const {
  const auto found = sounds_.find(lower(alias));
  if (found == sounds_.end()) return std::nullopt;
  return std::pair{found->second->position.load(std::memory_order_relaxed), found->second->frames};
}

std::optional<std::int64_t> MediaControl::played_ms(std::string_view alias) const {
  const auto found = sounds_.find(lower(alias));
  if (found == sounds_.end() || found->second->rate <= 0) return std::nullopt;
  const Sound& sound = *found->second;
  const auto position = static_cast<std::int64_t>(sound.position.load(std::memory_order_relaxed));
  return position * 1000 / sound.rate;
}

std::uint32_t MediaControl::play(std::string_view alias, std::uint64_t from_ms, Notification notify) {
  const auto found = sounds_.find(lower(alias));
  if (found == sounds_.end()) return kUnknownAlias;
  Sound& sound = *found->second;
  // 1500 ms at 22050 Hz is frame 33075. Times above 32 bits become a value past any sound's end,
  // so the multiplication cannot overflow.
  const std::uint64_t start =
      from_ms > UINT32_MAX ? UINT64_MAX : from_ms * static_cast<std::uint64_t>(sound.rate) / 1000;
  // Checked before stop(), so a bad position leaves a running playback alone. Starting exactly at
  // the end is allowed and plays only silence.
  if (start > sound.frames) return kOutOfRange;

  sound.stop();  // a new play replaces a running one
  if (!start_audio()) return kHardware;
  SDL_AudioSpec want{};
  want.freq = sound.rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = device_buffer_frames(sound.rate);
  want.callback = &Sound::fill;
  want.userdata = &sound;
  // No changes allowed: SDL converts to whatever the hardware takes.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (device == 0) {
    // Gives back the reference start_audio() took; after a successful open, stop() does that.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return kHardware;
  }
  // SDL opens devices paused, so fill() does not run yet and these fields can be set without a
  // lock. Unpausing must stay last.
  sound.device = device;
  sound.position = static_cast<std::size_t>(start);
  sound.last_buffer_out = false;
  sound.notify = std::move(notify);
  sound.notify_pending = static_cast<bool>(sound.notify);
  SDL_PauseAudioDevice(device, 0);
  return 0;
}

std::uint32_t MediaControl::close(std::string_view alias) {
  const auto found = sounds_.find(lower(alias));
  if (found == sounds_.end()) return kUnknownAlias;
  // The entry leaves the map before stop() runs, so the alias is already free when the
  // notification is called.
  std::unique_ptr<Sound> sound = std::move(found->second);
  sounds_.erase(found);
  sound->stop();
  return 0;
}

}  // namespace sbx::audio
