// The preview: a record played straight from the library, expanded into
// memory on a thread of its own while the first samples already sound. It
// makes no listening copy and shows no box; one plays at a time, and a
// new one, or stop(), ends the last.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/media_control.h"
#include "platform/file.h"
#include "recording/format.h"
#include "store/headers.h"

namespace sbx {
class CodecContext;
}

namespace sbx::ui {

// The alias the preview plays under, beside Listen's "sounds".
inline constexpr char kPreviewAlias[] = "preview";

class Preview : public QObject {
 public:
  explicit Preview(audio::MediaControl& media);
  ~Preview() override;
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // Plays record, which the library at library_path holds (read through
  // library's view, when it is one), from share of its length on, every
  // sample multiplied by gain. False when it cannot play (a format the
  // output does not take, no output device); nothing plays then.
  bool play(const std::string& library_path, const File* library, const RecordHeader& record,
            double from_share = 0, std::uint32_t gain = audio::kUnityGain);
  void stop();

  [[nodiscard]] bool playing() const { return playing_; }
  // The offset of the record that plays, while one does.
  [[nodiscard]] std::int32_t offset() const { return offset_; }
  // The samples of the preview that plays or played last.
  [[nodiscard]] std::shared_ptr<const audio::GrowingSamples> samples() const { return samples_; }

  // Where the preview stands, as a share of the record's length, a few
  // times a second; -1 once it has ended.
  void on_position(std::function<void(double share)> handler) { position_ = std::move(handler); }

 private:
  struct Job {
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  void stop_job();
  void ended(std::uint64_t generation);
  void show_position();

  audio::MediaControl& media_;
  std::unique_ptr<CodecContext> codec_;  // the expanding thread's, one at a time
  std::unique_ptr<Job> job_;
  std::shared_ptr<audio::GrowingSamples> samples_;
  std::uint64_t generation_ = 0;
  bool playing_ = false;
  std::int32_t offset_ = 0;
  QTimer clock_;
  std::function<void(double)> position_;
};

// A record's samples as the output takes them, 16-bit stereo from the
// record's own layout (known); none for a format it cannot play. The form
// with the header alone reads the stored header's fixed places, the wave
// defaults applied.
std::shared_ptr<audio::GrowingSamples> samples_for(const recording::Recording& known);
std::shared_ptr<audio::GrowingSamples> samples_for(const RecordHeader& record);

// Expands record's stream from library (at its position) into samples, a
// piece at a time, each made ready as it comes, until stop is set; then
// finishes samples.
void expand_into(CodecContext& codec, File& library, const RecordHeader& record,
                 const recording::Recording& known, audio::GrowingSamples& samples,
                 const std::atomic<bool>* stop);
void expand_into(CodecContext& codec, File& library, const RecordHeader& record,
                 audio::GrowingSamples& samples, const std::atomic<bool>* stop);

}  // namespace sbx::ui
