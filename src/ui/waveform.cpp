/*
 * Draws the current record's waveform and turns presses, drags and hovering over it into calls and
 * tooltips. show_record starts a worker thread that computes the envelope; the result is queued
 * back to the window's thread, where finished stores it and asks for a repaint. The worker gets
 * copies, an opened file and a pointer to its stop flag, so the widget's members need no lock.
 * Whatever frees the job must join its thread first.
 */
#include "ui/waveform.h"

#include <QApplication>
#include <QDrag>
#include <QHelpEvent>
#include <QMetaObject>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolTip>
#include <algorithm>
#include <cstdlib>

#include "codec/codec.h"
#include "platform/file.h"
#include "store/text.h"
#include "ui/control_tables.h"

namespace sbx::ui {

namespace {

QColor colour(Rgb rgb) { return {rgb.red, rgb.green, rgb.blue}; }

constexpr int kTickLength = 5;
// How far from a tick the pointer may be for the tick's tooltip.
constexpr int kTickReach = 3;

}  // namespace

WaveformStrip::WaveformStrip(QWidget& client) : QWidget(&client) {
  setObjectName(QStringLiteral("waveform"));
  setGeometry(kWaveformStrip);
  // paintEvent fills the whole rectangle first, so Qt need not erase the background.
  setAttribute(Qt::WA_OpaquePaintEvent);
  constexpr int kNoticeMs = 2500;
  notice_clock_.setSingleShot(true);
  notice_clock_.setInterval(kNoticeMs);
  connect(&notice_clock_, &QTimer::timeout, this, [this] { show_notice({}); });
}

void WaveformStrip::show_notice(const QString& text) {
  if (text.isEmpty()) {
    notice_clock_.stop();
  } else {
    // Restarts the clock even for the text already shown, so a repeated notice stays for the full
    // time after the last call.
    notice_clock_.start();
  }
  if (text == notice_) return;
  notice_ = text;
  update();
}

// The worker uses this widget as the target of its queued call, and destroying a std::thread that
// is still joinable ends the program, so it is joined here.
WaveformStrip::~WaveformStrip() { stop_job(); }

void WaveformStrip::stop_job() {
  if (job_ == nullptr) return;
  // The computation looks at the flag between pieces of a few dozen
  // kilobytes, and the decoder's threads then finish only the few segments
  // they have under way: the wait is short.
  job_->stop.store(true);
  // Joined before the reset, since the flag the thread reads lies inside the job.
  job_->thread.join();
  job_.reset();
}

void WaveformStrip::show_record(const std::string& library_path, const RecordHeader* record,
                                const File* library_file) {
  std::optional<Shown> wanted;
  if (record != nullptr) wanted = Shown{library_path, record->offset(), record->packed_size()};
  // The same path, offset and packed size count as the same record: its envelope, or the
  // computation under way, is kept.
  if (wanted == shown_) return;
  stop_job();
  shown_ = wanted;
  envelope_.reset();
  position_ = -1;
  update();
  if (!wanted) return;

  // An answer carries the number of its request, so one still queued when another record is
  // requested no longer matches in finished.
  const std::uint64_t generation = ++generation_;
  job_ = std::make_unique<Job>();
  const RecordHeader header = *record;
  const int columns = width();
  QPointer<WaveformStrip> strip(this);
  // Opened here, where the library's own open is still at hand; read on the
  // thread.
  File opened = library_file != nullptr ? File::open_read_sharing_view(library_path, *library_file)
                                        : File::open_read(library_path);
  job_->thread = std::thread(
      [this, strip, generation, header, columns, library = std::move(opened), stop = &job_->stop]() mutable {
        // Stays empty if the library did not open; the answer is sent all the same, so that
        // finished can clear the job.
        std::optional<Envelope> envelope;
        if (library.is_open()) {
          const auto codec = std::make_unique<CodecContext>();
          envelope = record_envelope(*codec, library, header, columns, stop);
        }
        // Back on the window's thread; an answer for a record left meanwhile is
        // dropped there.
        QMetaObject::invokeMethod(
            this,
            [strip, generation, result = std::move(envelope)]() mutable {
              if (strip != nullptr) strip->finished(generation, std::move(result));
            },
            Qt::QueuedConnection);
      });
}

void WaveformStrip::finished(std::uint64_t generation, std::optional<Envelope> envelope) {
  if (generation != generation_) return;
  if (job_ != nullptr) {
    // The thread has already queued its answer, its last step, so this join hardly waits.
    job_->thread.join();
    job_.reset();
  }
  envelope_ = std::move(envelope);
  update();
}

void WaveformStrip::set_playing_position(double share) {
  position_ = share;
  update();
}

void WaveformStrip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !shown_ || !click_ || width() <= 0) {
    QWidget::mousePressEvent(event);
    return;
  }
  pressed_at_ = event->position().toPoint();
  // A press at x 77 of a strip 385 wide gives 0.2.
  click_(std::clamp(event->position().x() / width(), 0.0, 1.0));
}

void WaveformStrip::mouseMoveEvent(QMouseEvent* event) {
  if ((event->buttons() & Qt::LeftButton) == 0 || !shown_ || !drag_ ||
      (event->position().toPoint() - pressed_at_).manhattanLength() < QApplication::startDragDistance()) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  QMimeData* carried = drag_();
  if (carried == nullptr) return;
  auto* drag = new QDrag(this);
  // The drag takes ownership of the carried data.
  drag->setMimeData(carried);
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void WaveformStrip::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), colour(kBackgroundBrush));
  if (!notice_.isEmpty()) {
    painter.setPen(colour(kLabelColour));
    painter.drawText(rect(), Qt::AlignCenter, notice_);
    return;
  }
  if (!envelope_) return;
  const Envelope& e = *envelope_;
  // Two channels in a height of 72 get 36 rows each, with middles at 18 and 54. The envelope must
  // have at least one channel.
  const int band = height() / e.channels;
  painter.setPen(colour(kValueColour).darker(250));
  for (int k = 0; k < e.channels; ++k)
    painter.drawLine(0, k * band + band / 2, width() - 1, k * band + band / 2);
  painter.setPen(colour(kValueColour));
  // The envelope has one column per pixel of the width at the time of the request, which may
  // differ from the width now.
  const int columns = std::min(e.columns, width());
  for (int k = 0; k < e.channels; ++k) {
    const int middle = k * band + band / 2;
    const double scale = (band - 2) / 65536.0;  // a full-scale sample reaches a pixel short of the edge
    for (int c = 0; c < columns; ++c) {
      // Rows count downwards, hence the subtraction. In a band of 36 with its middle at 18,
      // samples from -16384 to 16384 span rows 10 to 26.
      const int top = middle - static_cast<int>(e.high_at(k, c) * scale);
      const int bottom = middle - static_cast<int>(e.low_at(k, c) * scale);
      painter.drawLine(c, top, c, bottom);
    }
  }
  painter.setPen(colour(kRed));
  for (const EnvelopeMarker& marker : e.markers) {
    const int x = marker_x(marker);
    painter.drawLine(x, 0, x, kTickLength - 1);
    painter.drawLine(x, height() - kTickLength, x, height() - 1);
  }
  if (position_ >= 0) {
    painter.setPen(colour(kLabelColour));
    // Share 1.0 would give column 385 of 385, so it is held at 384, the last one.
    const int x = std::clamp(static_cast<int>(position_ * width()), 0, width() - 1);
    painter.drawLine(x, 0, x, height() - 1);
  }
}

int WaveformStrip::marker_x(const EnvelopeMarker& marker) const {
  if (!envelope_ || envelope_->frames <= 0) return 0;
  // Multiplied before dividing to keep the fraction: frame 50000 of 100000 at width 385 gives
  // column 192. A marker at or past the end lands on the last column.
  const std::int64_t x = marker.frame * width() / envelope_->frames;
  return static_cast<int>(std::clamp<std::int64_t>(x, 0, width() - 1));
}

std::optional<QString> WaveformStrip::marker_label_at(int x) const {
  if (!envelope_) return std::nullopt;
  const EnvelopeMarker* nearest = nullptr;
  // One more than the reach, so the strict comparison below accepts distances 0 to 3; of two
  // equally near markers the earlier in the list wins.
  int distance = kTickReach + 1;
  for (const EnvelopeMarker& marker : envelope_->markers) {
    const int d = std::abs(marker_x(marker) - x);
    if (d < distance) {
      distance = d;
      nearest = &marker;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  return QString::fromStdString(name_to_utf8(nearest->label));
}

bool WaveformStrip::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  const auto* help = static_cast<QHelpEvent*>(event);
  const std::optional<QString> label = marker_label_at(help->pos().x());
  if (label && !label->isEmpty()) {
    QToolTip::showText(help->globalPos(), *label, this);
  } else {
    QToolTip::hideText();
    // Ignored, so Qt can offer the event to the parent widget.
    event->ignore();
  }
  return true;
}

}  // namespace sbx::ui
