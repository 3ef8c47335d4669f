/*
 * Plays one record straight from its library while it is still being expanded. play() ends
 * whatever ran before, sizes a GrowingSamples buffer from the record's layout, starts a thread
 * that fills it through expand_into, and opens the output on the same buffer. The end of the sound
 * comes back as a queued call with a generation number, so that a late report from an earlier play
 * is dropped. Closing goes in a fixed order, the output first and the thread second, and codec_
 * passes to a new job after the old thread has been joined.
 */
#include "ui/preview.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "recording/record_reading.h"
#include "recording/samples.h"
#include "store/record_text.h"

namespace sbx::ui {

namespace {

constexpr int kClockMs = 40;
// The longest the window waits for a preview's first samples; a start
// further in than the expansion reaches by then begins in silence.
constexpr int kFirstPieceWaitMs = 150;

}  // namespace

std::shared_ptr<audio::GrowingSamples> samples_for(const recording::Recording& known) {
  // A null result means the layout or its rate cannot be played; play() then gives up before it
  // starts a thread.
  const recording::SampleConverter converter(known.format);
  const std::int64_t rate = known.format.sample_rate;
  if (!converter.ready() || converter.frame_bytes() <= 0 || rate < audio::kLowestPlayableRate ||
      rate > audio::kHighestPlayableRate) {
    return nullptr;
  }
  // Every layout plays as 16-bit stereo, as Listen plays it.
  const std::int64_t frames = std::max<std::int64_t>(known.format.data_size, 0) / converter.frame_bytes();
  // Two sides of two bytes make 4 bytes a frame. At 2 bytes a source frame, 1001 bytes of data
  // give 500 whole frames and 2000 bytes of room.
  return std::make_shared<audio::GrowingSamples>(static_cast<int>(rate), 2, 16,
                                                 static_cast<std::size_t>(frames) * 4);
}

std::shared_ptr<audio::GrowingSamples> samples_for(const RecordHeader& record) {
  RecordHeader played = record;
  apply_wave_defaults(played);
  recording::Recording known;
  known.format = recording::format_from_stored_header(played.wave(), recording::WalkFault::none);
  // Equal to the header's size, so that expand_into works out a skip of 0.
  known.layout.data_offset = static_cast<std::int64_t>(layout::kWaveHeaderSize);
  return samples_for(known);
}

void expand_into(CodecContext& codec, File& library, const RecordHeader& record,
                 const recording::Recording& known, audio::GrowingSamples& samples,
                 const std::atomic<bool>* stop) {
  const recording::SampleConverter converter(known.format);
  recording::PieceConverter pieces(converter, recording::PieceConverter::Target::stereo);
  // The stream restores the file from its 44th byte on: the samples start
  // where the data chunk says, and run for its size.
  std::int64_t skip = std::max<std::int64_t>(
      known.layout.data_offset - static_cast<std::int64_t>(layout::kWaveHeaderSize), 0);
  std::int64_t left = std::max<std::int64_t>(known.format.data_size, 0);
  std::size_t made = 0;
  std::vector<std::int16_t> sides;
  if (library.seek(record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize))) {
    (void)expand_stream_to(codec, library, record.packed_size(), [&](std::span<const std::uint8_t> bytes) {
      // The flag is looked at once a piece; returning false ends the expansion.
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
      // The skip may span several pieces. With the data at offset 100 it starts at 56: a first
      // piece of 40 bytes is dropped whole, and the next loses 16.
      if (skip > 0) {
        const auto passed = static_cast<std::size_t>(std::min<std::int64_t>(skip, std::ssize(bytes)));
        bytes = bytes.subspan(passed);
        skip -= static_cast<std::int64_t>(passed);
      }
      // Cuts off the chunks behind the samples. left counts bytes of the source, made bytes of the
      // output.
      bytes = bytes.first(static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(bytes))));
      left -= std::ssize(bytes);
      sides.clear();
      pieces.add(bytes, sides);
      // Capped by the room left, so that the copy cannot run past the end of the buffer.
      const std::size_t take = std::min(sides.size() * sizeof(std::int16_t), samples.size() - made);
      if (take > 0) std::memcpy(samples.room() + made, sides.data(), take);
      made += take;
      // Announced after the copy, as the sound thread may read up to this count at once.
      samples.made(made);
      return made < samples.size() && left > 0;
    });
  }
  // Reached after a stop, a failed seek or a short stream as well, not just when the buffer is
  // full.
  samples.finish();
}

void expand_into(CodecContext& codec, File& library, const RecordHeader& record,
                 audio::GrowingSamples& samples, const std::atomic<bool>* stop) {
  RecordHeader played = record;
  apply_wave_defaults(played);
  recording::Recording known;
  known.format = recording::format_from_stored_header(played.wave(), recording::WalkFault::none);
  known.layout.data_offset = static_cast<std::int64_t>(layout::kWaveHeaderSize);
  expand_into(codec, library, record, known, samples, stop);
}

Preview::Preview(audio::MediaControl& media) : media_(media), codec_(std::make_unique<CodecContext>()) {
  clock_.setInterval(kClockMs);
  connect(&clock_, &QTimer::timeout, this, [this] { show_position(); });
}

Preview::~Preview() { stop(); }

void Preview::stop_job() {
  if (job_ == nullptr) return;
  // The thread reads this flag through a pointer into the Job, so the Job is freed after the join.
  job_->stop.store(true);
  job_->thread.join();
  job_.reset();
}

void Preview::stop() {
  // An end report still queued now carries an old number, and ended() drops it.
  ++generation_;
  // The sound thread goes first: it reads what the expanding thread fills.
  if (media_.is_open(kPreviewAlias)) media_.close(kPreviewAlias);
  stop_job();
  clock_.stop();
  // The -1 goes out once for a preview that did start; a second stop(), or one after a failed
  // play(), reports nothing.
  if (playing_) {
    playing_ = false;
    if (position_) position_(-1);
  }
}

bool Preview::play(const std::string& library_path, const File* library, const RecordHeader& record,
                   double from_share, std::uint32_t gain) {
  // The old thread must be gone before codec_ reads the record's head below.
  stop();
  File opened = library != nullptr ? File::open_read_sharing_view(library_path, *library)
                                   : File::open_read(library_path);
  if (!opened.is_open()) return false;
  // The record's own layout: where its samples start, how they are laid.
  recording::Recording known = recording::read_record_head(*codec_, opened, record).recording;
  std::shared_ptr<audio::GrowingSamples> samples = samples_for(known);
  if (samples == nullptr) return false;
  samples_ = samples;
  job_ = std::make_unique<Job>();
  // The thread owns its file, its copies of header and layout and a share of the samples. It
  // borrows codec_ and the stop flag, which outlive it because stop_job() joins.
  job_->thread = std::thread(
      [codec = codec_.get(), file = std::move(opened), header = record, known = std::move(known), samples,
       stop = &job_->stop]() mutable { expand_into(*codec, file, header, known, *samples, stop); });

  const std::uint64_t generation = ++generation_;
  QPointer<Preview> self(this);
  const auto notify = [self, generation](audio::PlaybackEnd) {
    // The sound thread may report the end; the queued call moves it to this object's thread.
    QMetaObject::invokeMethod(
        self.data(),
        [self, generation] {
          if (self != nullptr) self->ended(generation);
        },
        Qt::QueuedConnection);
  };
  const double share = std::clamp(from_share, 0.0, 1.0);
  const std::uint64_t bytes_per_second = std::uint64_t{static_cast<std::uint32_t>(samples->rate())} *
                                         static_cast<std::uint32_t>(samples->channels()) *
                                         static_cast<std::uint32_t>(samples->bits() / 8);
  // At 44100 Hz a second takes 176400 bytes, so 882000 bytes last 5000 ms, and a share of 0.5
  // starts at 2500 ms.
  const std::uint64_t length_ms = std::uint64_t{samples->size()} * 1000 / bytes_per_second;
  const auto from_ms = static_cast<std::uint64_t>(share * static_cast<double>(length_ms));
  // The device asks for its first buffer as soon as it opens, and for the
  // next one a buffer's time later: it opens once the first buffer's worth
  // is there, so that the sound starts with it rather than a buffer late.
  const std::uint64_t frame_bytes = bytes_per_second / static_cast<std::uint64_t>(samples->rate());
  // Whole frames first, then bytes, so the place never falls inside a frame: 2500 ms gives 110250
  // frames, byte 441000.
  const std::uint64_t from_byte = from_ms * static_cast<std::uint64_t>(samples->rate()) / 1000 * frame_bytes;
  (void)samples->wait_ready(from_byte + audio::device_buffer_frames(samples->rate()) * frame_bytes,
                            std::chrono::milliseconds(kFirstPieceWaitMs));
  if (media_.open_samples(samples, kPreviewAlias, gain) != 0 ||
      media_.play(kPreviewAlias, from_ms, notify) != 0) {
    // The device may have opened and then failed to play. It closes before the thread is joined,
    // as in stop().
    if (media_.is_open(kPreviewAlias)) media_.close(kPreviewAlias);
    stop_job();
    return false;
  }
  playing_ = true;
  offset_ = record.offset();
  clock_.start();
  show_position();
  return true;
}

void Preview::ended(std::uint64_t generation) {
  // The first play gets number 2, since stop() counts too, and the next one 4; an end queued with
  // 2 then does nothing.
  if (generation != generation_) return;
  stop();
}

void Preview::show_position() {
  if (!position_) return;
  const auto played = media_.played_frames(kPreviewAlias);
  // A length of 0 would divide by zero below.
  if (!played || played->second == 0) return;
  position_(std::min(1.0, static_cast<double>(played->first) / static_cast<double>(played->second)));
}

}  // namespace sbx::ui
