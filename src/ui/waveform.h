// The strip under the panel's last row: the current record's waveform, for
// each column the lowest and highest sample of the stretch it covers, the
// two sides of a record of more than one channel one above the other, in
// the panel's colours; the markers of its cue chunk as small ticks at the
// top and bottom edges, each with its label as the tooltip; while the
// record plays, a line at the playing position.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

class QMimeData;
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/file.h"
#include "store/headers.h"
#include "transfer/envelope.h"

namespace sbx::ui {

// Where the strip lies in the client area: under the panel's last row, left
// of the criteria's key words.
inline constexpr QRect kWaveformStrip{10, 298, 385, 72};

class WaveformStrip : public QWidget {
 public:
  explicit WaveformStrip(QWidget& client);
  ~WaveformStrip() override;
  WaveformStrip(const WaveformStrip&) = delete;
  WaveformStrip& operator=(const WaveformStrip&) = delete;

  // Shows the waveform of record, which the library at library_path holds
  // (read through library's view, when it is one, library_path leading to it);
  // none: an empty strip. The envelope is worked out on a thread of its own
  // and drawn when ready, and kept until the record changes; a record left
  // for another before then is abandoned.
  void show_record(const std::string& library_path, const RecordHeader* record,
                   const File* library = nullptr);
  // Where playback stands, as a share of the record's length; below 0: it
  // does not play.
  void set_playing_position(double share);
  // The strip dragged: what the drag carries (none: nothing to drag).
  void on_drag(std::function<QMimeData*()> handler) { drag_ = std::move(handler); }
  // A click on the strip: where, as a share of the record's length.
  void on_click(std::function<void(double share)> handler) { click_ = std::move(handler); }
  [[nodiscard]] double playing_position() const { return position_; }
  // A line across the strip, over the waveform, for a short while: why a
  // drop is refused. Empty: none.
  void show_notice(const QString& text);
  [[nodiscard]] const QString& notice() const { return notice_; }

  [[nodiscard]] const std::optional<Envelope>& envelope() const { return envelope_; }
  // The column a marker's tick stands at.
  [[nodiscard]] int marker_x(const EnvelopeMarker& marker) const;
  // The label of the marker whose tick is nearest to column x, within a
  // few pixels; none elsewhere.
  [[nodiscard]] std::optional<QString> marker_label_at(int x) const;
  // A computation is under way.
  [[nodiscard]] bool working() const { return job_ != nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  struct Shown {
    std::string path;
    std::int32_t offset = 0;
    std::int32_t packed_size = 0;
    bool operator==(const Shown&) const = default;
  };
  struct Job {
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  void stop_job();
  void finished(std::uint64_t generation, std::optional<Envelope> envelope);

  std::optional<Shown> shown_;
  std::optional<Envelope> envelope_;
  std::unique_ptr<Job> job_;
  std::uint64_t generation_ = 0;
  double position_ = -1;
  std::function<void(double)> click_;
  std::function<QMimeData*()> drag_;
  QPoint pressed_at_;
  QString notice_;
  QTimer notice_clock_;
};

}  // namespace sbx::ui
