/*
 * Writes everything known of one record as a page of plain text and shows that page in a dialog.
 * record_details_text goes through the reading from top to bottom, opens each part with section(),
 * adds its fields with line(), and joins the collected lines at the end. Optional parts are left
 * out when the reading does not hold them. Labels are translated under one context, while texts
 * from the record are decoded as they were stored. run_record_details gets the finished string and
 * needs no record.
 */
#include "ui/record_details.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <cstdio>
#include <string>

#include "resources/dialog_templates.h"
#include "store/headers.h"
#include "store/text.h"
#include "ui/template_dialog.h"

namespace sbx::ui {

namespace {

namespace id = resources::dialog_id;

// The context must stay the same as the one in the QT_TRANSLATE_NOOP marks below, or the lookup
// finds no translation.
QString tr(const char* text) { return QCoreApplication::translate("RECORD_DETAILS", text); }

// Latin-1 gives each byte one character, so no input can fail to decode. The length is passed
// because a view need not end in a zero byte.
QString latin1(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// A text of the file: UTF-8 where it is, else Latin-1.
QString file_text(std::string_view bytes) { return QString::fromStdString(name_to_utf8(bytes)); }

QString fourcc(const recording::FourCc& id) { return latin1(recording::fourcc_text(id)); }

// Without padding: 3 reads 0x3 and 255 reads 0xff.
QString hex(std::uint32_t value) { return QStringLiteral("0x%1").arg(value, 0, 16); }

// Samples since midnight at rate as hh:mm:ss.mmm.
QString time_of_day(std::uint64_t samples, std::int64_t rate) {
  // The empty text tells the caller to leave the time of day out.
  if (rate <= 0) return {};
  // At 48000 Hz, 175224000 samples are 3650500 ms, which reads 01:00:50.500. The hours do not wrap
  // at 24.
  const std::uint64_t ms = samples * 1000 / static_cast<std::uint64_t>(rate);
  return QStringLiteral("%1:%2:%3.%4")
      .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
      .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
      .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
      .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

void line(QStringList& lines, const char* name, const QString& value) {
  // Both places are filled by one arg call, so a "%1" inside the record's own text stays as it is;
  // a second chained call would write into it.
  lines << QStringLiteral("  %1: %2").arg(tr(name), value);
}

void section(QStringList& lines, const char* title) {
  // The blank line goes between sections, not above the first.
  if (!lines.isEmpty()) lines << QString();
  lines << tr(title);
}

}  // namespace

// Fields of the stored header (record) come first, then what the stream told (reading). The same
// label can therefore appear twice with different texts: "Description" also stands under the
// broadcast extension, "Key words" also under iXML.
QString record_details_text(const RecordHeader& record, const recording::RecordReading& reading) {
  const recording::WaveLayout& layout = reading.recording.layout;
  const recording::RecordingFormat& format = reading.recording.format;
  QStringList lines;

  section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Record"));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Description"), latin1(record.description()));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Key words"), latin1(record.key_words()));
  // The file name may be stored as UTF-8, unlike the two fields above, which are read as Latin-1.
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Wave file"), file_text(record.file_name()));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Offset"), QString::number(record.offset()));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Compressed"), tr("%1 bytes").arg(record.packed_size()));
  if (reading.file_size > 0) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Wave file size"), tr("%1 bytes").arg(reading.file_size));
  }
  // A damaged record still gets the rest of its page, from whatever the reading holds.
  if (reading.damaged) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Damage"), tr("The record's data cannot be read whole."));
  }

  section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Layout"));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Read from"), latin1(format.walk_name()));
  // A reason is given just when the stored header had to stand in for the chunks.
  if (format.walk == recording::WalkSource::stored_header) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Why"), latin1(recording::fault_text(format.fault)));
  }
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Sample format"),
       QString::fromStdString(format.sample_format));
  // The format chunk may be absent, so its presence is tested before its contents.
  if (layout.format && layout.format->extensible) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Sub-format"),
         QString::fromStdString(recording::guid_text(*layout.format)));
  }
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Channels"), QString::number(format.channels));
  if (format.channel_mask != 0) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Channel mask"), hex(format.channel_mask));
  }
  // The two differ when samples sit in a wider container: 24 valid bits stored in 32 read "32 (24
  // valid)".
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Bits per sample"),
       tr("%1 (%2 valid)").arg(format.bits_per_sample).arg(format.valid_bits));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Sample rate"), tr("%1 Hz").arg(format.sample_rate));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Block size"), tr("%1 bytes").arg(format.block_align));
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Byte rate"),
       tr("%1 bytes a second").arg(format.byte_rate));
  // Without a data chunk there is no offset to name, and the size stands alone.
  if (layout.has_data) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Samples"),
         tr("%1 bytes from offset %2").arg(format.data_size).arg(layout.data_offset));
  } else {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Samples"), tr("%1 bytes").arg(format.data_size));
  }
  // Tests for presence, not value: a stored count of 0 is shown.
  if (layout.fact_frames) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Frames (fact)"), QString::number(*layout.fact_frames));
  }
  line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Length"), tr("%1 seconds").arg(format.seconds, 0, 'f', 3));
  // Kept apart from format.fault above: this one concerns what follows the samples, and can appear
  // on a page whose layout was read from the chunks.
  if (layout.tail_fault != recording::WalkFault::none) {
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Behind the samples"),
         tr("%1 (at offset %2)")
             .arg(latin1(recording::fault_text(layout.tail_fault)))
             .arg(layout.tail_fault_offset));
  }

  if (!layout.chunks.empty()) {
    section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Chunks (offset, size)"));
    for (const recording::Chunk& chunk : layout.chunks) {
      // Offset and size are set right in ten places, and each level of depth indents the name by
      // two spaces. The name goes in with the last call, so a percent sign in it is not taken for
      // a place to fill.
      QString text =
          QStringLiteral("  %1  %2  %3%4")
              .arg(chunk.offset, 10)
              .arg(chunk.size, 10)
              .arg(QString(static_cast<qsizetype>(chunk.depth) * 2, QLatin1Char(' ')), fourcc(chunk.id));
      // A list type of zeros means that the chunk carries none.
      if (chunk.list_type != recording::FourCc{}) text += QLatin1Char(' ') + fourcc(chunk.list_type);
      lines << text;
    }
  }

  if (!layout.info.empty()) {
    section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Information"));
    for (const recording::InfoText& info : layout.info) {
      const std::string_view name = recording::info_name(info.id);
      // An identifier without a known name is shown by its four characters.
      const QString label = name.empty() ? fourcc(info.id) : latin1(name);
      lines << QStringLiteral("  %1: %2").arg(label, file_text(info.text));
    }
  }

  if (layout.broadcast) {
    const recording::BroadcastExtension& bext = *layout.broadcast;
    section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Broadcast extension"));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Description"), file_text(bext.description));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Originator"), file_text(bext.originator));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Originator reference"),
         file_text(bext.originator_reference));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Origination date"), file_text(bext.origination_date));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Origination time"), file_text(bext.origination_time));
    QString reference = tr("%1 samples").arg(bext.time_reference);
    const QString clock = time_of_day(bext.time_reference, format.sample_rate);
    // With a known rate this reads, for example, "175224000 samples (01:00:50.500)".
    if (!clock.isEmpty()) reference += QStringLiteral(" (%1)").arg(clock);
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Time reference"), reference);
    if (!bext.coding_history.empty()) {
      // Trimming takes the line ends off the two ends of the history; breaks between its entries
      // stay.
      line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Coding history"),
           file_text(bext.coding_history).trimmed());
    }
  }

  if (layout.production) {
    const recording::ProductionNotes& notes = *layout.production;
    section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "iXML"));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Project"), QString::fromStdString(notes.project));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Scene"), QString::fromStdString(notes.scene));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Take"), QString::fromStdString(notes.take));
    line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Note"), QString::fromStdString(notes.note));
    if (!notes.keywords.empty()) {
      line(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Key words"), QString::fromStdString(notes.keywords));
    }
  }

  if (!layout.markers.empty()) {
    section(lines, QT_TRANSLATE_NOOP("RECORD_DETAILS", "Markers (frame, seconds, label)"));
    for (const recording::Marker& marker : layout.markers) {
      // Frame 66150 at 44100 Hz reads 1.500. Without a rate the seconds show as 0.000 instead of
      // dividing by zero.
      const double seconds = format.sample_rate > 0
                                 ? static_cast<double>(marker.frame) / static_cast<double>(format.sample_rate)
                                 : 0;
      // The label is filled in last, so percent signs in it are left alone.
      QString text = QStringLiteral("  %1  %2  %3")
                         .arg(marker.frame, 10)
                         .arg(seconds, 10, 'f', 3)
                         .arg(file_text(marker.label));
      if (!marker.note.empty()) text += QStringLiteral(" (%1)").arg(file_text(marker.note));
      lines << text;
    }
  }
  return lines.join(QLatin1Char('\n'));
}

void run_record_details(QWidget* owner, QWidget* client, const QString& text) {
  TemplateDialog dialog(resources::kRecordDetails, owner, client);
  // The dialog is the page's parent and deletes it on leaving this function.
  auto* page = new QPlainTextEdit(&dialog);
  page->setObjectName(QString::number(id::kDetailsText));
  page->setReadOnly(true);
  // Wrapping would break the aligned columns of the chunk and marker lists.
  page->setLineWrapMode(QPlainTextEdit::NoWrap);
  page->setFont(dialog_font());
  page->setPlainText(text);
  page->setGeometry(dialog_rect(4, 4, 268, 176));
  // The reference to dialog holds because run() returns before dialog goes out of scope. Both
  // buttons end it the same way, as there is nothing to accept or reject.
  dialog.on_command([&dialog](int control) {
    if (control == id::kOk || control == id::kCancel) dialog.done(QDialog::Accepted);
  });
  dialog.run();
}

}  // namespace sbx::ui
