// Today's recordings through the real window: the layouts recorders,
// editors and converters write (tests/support/chunks), each added through
// Add record and shown with its true channels, bits, rate and length, in
// the panel and in the record list alike.
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>

#include "codec/codec.h"
#include "recording/format.h"
#include "recording/record_reading.h"
#include "recording/riff.h"
#include "recording/samples.h"
#include "resources/dialog_templates.h"
#include "support/chunks.h"
#include "support/fixtures.h"
#include "ui/preview.h"
#include "ui/record_list.h"
#include "ui/template_dialog.h"
#include "ui/waveform.h"
#include "window_driver.h"

namespace sbx::ui {

using testing::Answers;
using testing::WindowDriver;

namespace {

// Spells a channel count the way the panel does: 1 gives "mono", 2 "stereo", and other counts are
// written out, so 6 gives "6 channels".
QString expected_channels(int channels) {
  if (channels == 1) return QStringLiteral("mono");
  if (channels == 2) return QStringLiteral("stereo");
  return QStringLiteral("%1 channels").arg(channels);
}

// Built on the valid bits, not the width a sample is stored in. PCM shows the bare number, and
// another format adds its name, so 32 valid bits of "float" give "32 float".
QString expected_bits(const sbx::testing::LayoutCase& row) {
  const QString bits = QString::number(row.valid_bits);
  return row.sample_format == "pcm" ? bits
                                    : bits + QLatin1Char(' ') + QString::fromStdString(row.sample_format);
}

QString expected_rate(std::int64_t rate) {
  return QString::number(static_cast<double>(rate) / 1000.0, 'f', 3) + QStringLiteral(" kHz");
}

// One decimal, rounded: 25000 frames at 44100 Hz last 0.567 seconds and give "0.6 seconds".
QString expected_length(double seconds) {
  return QString::number(seconds, 'f', 1) + QStringLiteral(" seconds");
}

}  // namespace

// Each test queues its answers (file names and dialog steps) on the driver first and then runs a
// menu command, because the dialogs open and are answered while the command runs. Results are read
// back from the panel fields, the engine's library state or the files on disk.
class RecordingsTest : public QObject {
  Q_OBJECT

 private:
  // Holds a driver only between init and cleanup. The accessors below dereference it unchecked, so
  // they can be used in test slots and helpers but not outside that span.
  std::unique_ptr<WindowDriver> driver_;

  WindowDriver& driver() { return *driver_; }
  MainWindow& window() { return driver_->window(); }
  Answers& answers() { return driver_->answers(); }

  // Adds the file of bytes under name through Add record, typing
  // description over whatever the dialog proposes.
  bool add_file(const QString& name, const sbx::testing::Bytes& bytes, const QString& description) {
    sbx::testing::write_bytes(driver().file(name).toStdString(), bytes);
    // The queued path answers the file prompt and the step below answers the record dialog. Both
    // must be in place before choose runs the command.
    answers().files.push_back(driver().file(name));
    answers().dialog_steps.push_back(testing::type_record(description, {}));
    // Taken before the command, so that a command which runs but adds nothing, or adds more than
    // one record, still counts as a failure.
    const int before = driver().engine().library.live_count;
    return driver().choose(command::kAddRecord) && driver().engine().library.live_count == before + 1;
  }

  // The page Record > Details shows, once Close has ended it; empty when
  // no window came.
  QString details_page() {
    QString page;
    // The step writes into this function's local page by reference, so it must not stay queued
    // after the function returns.
    answers().dialog_steps.push_back([&page](TemplateDialog& dialog) {
      // Controls carry their numeric id as object name. Looking the text up with findChild gives
      // null if it is absent, which leaves page empty instead of ending the step before OK is
      // pressed.
      auto* text = dialog.findChild<QPlainTextEdit*>(QString::number(resources::dialog_id::kDetailsText));
      if (text != nullptr) page = text->toPlainText();
      QTest::mouseClick(dialog.control_as<QPushButton>(resources::dialog_id::kOk), Qt::LeftButton);
      QVERIFY(!dialog.isVisible());
    });
    // The number of dialogs seen so far. Exactly one more, and that one RECORD_DETAILS, is what
    // counts as the page having come.
    const std::size_t shown = answers().dialogs.size();
    // When the command cannot be chosen no dialog takes the step, so it is withdrawn here. Left in
    // the queue it would answer the next dialog of the test and write to a page that no longer
    // exists.
    if (!driver().choose(command::kRecordDetails)) answers().dialog_steps.pop_back();
    if (answers().dialogs.size() != shown + 1 || answers().dialogs.back() != QLatin1String("RECORD_DETAILS"))
      return {};
    return page;
  }

  // A dialog step that notes the description and key words the edit
  // dialog starts with, and whether it offers "From file", then presses OK.
  struct Started {
    QString description;
    QString key_words;
    // Read from the dialog by note_and_accept. The Edit record steps set it to true themselves,
    // since they press that button.
    bool from_file = false;
  };
  // The returned step keeps a reference to started, so the vector must outlive the command that
  // opens the dialog. Each dialog answered adds one entry, which lets callers count dialogs by its
  // size.
  static testing::DialogStep note_and_accept(std::vector<Started>& started) {
    return [&started](TemplateDialog& dialog) {
      namespace id = resources::dialog_id;
      // The fields are read before OK is pressed, while the dialog still shows what it started
      // with.
      started.push_back({dialog.control_as<QLineEdit>(id::kEditDescription)->text(),
                         dialog.control_as<QLineEdit>(id::kEditKeyWords)->text(),
                         dialog.control(id::kFromFile)->isVisible()});
      QTest::mouseClick(dialog.control_as<QPushButton>(id::kOk), Qt::LeftButton);
    };
  }

  // Each wanted line must equal a whole line of the page, not just part of one. Order is not
  // checked, and further lines on the page do no harm.
  static void expect_lines(const QString& page, const QStringList& wanted) {
    const QStringList lines = page.split(QLatin1Char('\n'));
    for (const QString& line : wanted) {
      bool found = false;
      // simplified() trims the ends and turns runs of blanks into one, so the page's column
      // alignment does not matter: a row padded as "12    16  fmt " still matches "12 16 fmt ".
      for (const QString& shown : lines) found = found || shown.simplified() == line.simplified();
      // On failure this returns from expect_lines alone. The test is marked failed, but the
      // calling slot carries on with its next statement.
      QVERIFY2(found, qPrintable(QStringLiteral("no line \"%1\" in\n%2").arg(line, page)));
    }
  }

  // The order (channels, bits, rate, length) is part of the contract, because callers compare the
  // list position by position with one they build themselves.
  QStringList shown_format() {
    return {driver().field(display::kChannels), driver().field(display::kBits),
            driver().field(display::kRate), driver().field(display::kLength)};
  }

 private slots:
  // Qt Test calls init before and cleanup after each test slot, so every test gets a window and
  // driver of its own and no queued answers carry over.
  void init() { driver_ = std::make_unique<WindowDriver>(); }
  void cleanup() { driver_.reset(); }

  // Each layout shows its own channels, bits, rate and playing time, and
  // the record list's row shows the same.
  void the_panel_shows_the_true_format() {
    QVERIFY(driver().new_library(QStringLiteral("TODAY.SBX")));
    // Numbers the records that were really added. It names the files and descriptions, and later
    // ties list rows back to layouts, so it must not advance for a skipped layout.
    int added = 0;
    for (const sbx::testing::LayoutCase& row : sbx::testing::recording_layouts()) {
      const QString name = QString::fromStdString(row.name);
      // Only a walk of the whole file knows how far samples cut short run.
      if (row.name == "data cut short of its size") continue;
      // Padded to two digits so that text order equals the order of adding: "R02" sorts before
      // "R10", where "R2" would sort after it. This holds up to 99 records.
      const QString description = QStringLiteral("R%1").arg(added, 2, 10, QLatin1Char('0'));
      QVERIFY2(add_file(QStringLiteral("F%1.WAV").arg(added), row.file, description), qPrintable(name));
      ++added;
      // The record just added must be the current one, or the format checks below would read
      // another record's fields.
      QCOMPARE(driver().field(display::kDescription), description);
      const QStringList expected{expected_channels(row.channels), expected_bits(row), expected_rate(row.rate),
                                 expected_length(row.seconds)};
      QCOMPARE(shown_format(), expected);
      // A second refresh of the same record shows the same.
      window().run_command(command::kRefresh);
      QCOMPARE(shown_format(), expected);
    }
    // The list's rows, in description order as the records were added.
    QTest::keyClick(&window(), Qt::Key_F);
    // Events still pending from the key press are run before the window is asked for its list.
    testing::drain();
    RecordList* list = window().record_list();
    QVERIFY(list != nullptr);
    QCOMPARE(list->rows()->topLevelItemCount(), added);
    // Advances only past layouts that were added, so row n of the list is compared with the nth
    // added layout.
    int position = 0;
    for (const sbx::testing::LayoutCase& row : sbx::testing::recording_layouts()) {
      if (row.name == "data cut short of its size") continue;
      QTreeWidgetItem* item = list->rows()->topLevelItem(position++);
      const QStringList shown{item->text(kChannelsColumn), item->text(kBitsColumn), item->text(kRateColumn),
                              item->text(kLengthColumn)};
      // The extra parentheses keep the macro from taking the commas inside the braces as
      // separators between its own arguments.
      QCOMPARE(shown, (QStringList{expected_channels(row.channels), expected_bits(row),
                                   expected_rate(row.rate), expected_length(row.seconds)}));
    }
    // Each of those columns sorts by the true values, as it reads, not by
    // the stored header's fixed places.
    std::vector<sbx::testing::LayoutCase> shown_rows;
    // Leaves out the same layout as the adding loop did, so that index 7 here is the layout stored
    // under the description "R07". Skipping a different set would pair rows with the wrong values.
    for (const sbx::testing::LayoutCase& row : sbx::testing::recording_layouts()) {
      if (row.name != "data cut short of its size") shown_rows.push_back(row);
    }
    // Pairs a list column with the number it must sort by. The lambdas capture nothing, which is
    // what lets them convert to plain function pointers.
    struct Column {
      int column;
      double (*value)(const sbx::testing::LayoutCase&);
    };
    const Column columns[] = {
        {kChannelsColumn, [](const sbx::testing::LayoutCase& row) { return double{1.0} * row.channels; }},
        {kBitsColumn, [](const sbx::testing::LayoutCase& row) { return double{1.0} * row.valid_bits; }},
        {kRateColumn, [](const sbx::testing::LayoutCase& row) { return static_cast<double>(row.rate); }},
        {kLengthColumn, [](const sbx::testing::LayoutCase& row) { return row.seconds; }},
    };
    // Sorting by the displayed text would fail here: as text "44.100 kHz" comes before "8.000
    // kHz", and "6 channels" before "mono".
    for (const Column& c : columns) {
      list->rows()->sort_by(c.column, Qt::AscendingOrder);
      std::vector<double> values;
      for (int i = 0; i < list->rows()->topLevelItemCount(); ++i) {
        // After sorting, the description is what still identifies a row. "R07" loses its first
        // letter and "07" reads as 7, the index into shown_rows.
        const int index = list->rows()->topLevelItem(i)->text(kDescriptionColumn).mid(1).toInt();
        values.push_back(c.value(shown_rows[static_cast<std::size_t>(index)]));
      }
      // Equal neighbours are accepted, so layouts that share a value may stand in any order among
      // themselves. The failure message is the column's number.
      QVERIFY2(std::is_sorted(values.begin(), values.end()), qPrintable(QString::number(c.column)));
    }
  }

  // A preview plays a record's own samples, from where its data chunk puts
  // them and as 16-bit stereo, whatever its layout: the same values Listen
  // gives the device.
  void a_preview_takes_each_layouts_own_samples() {
    QVERIFY(driver().new_library(QStringLiteral("PREVIEWS.SBX")));
    int added = 0;
    for (const sbx::testing::LayoutCase& row : sbx::testing::recording_layouts()) {
      const QString name = QString::fromStdString(row.name);
      if (row.name == "data cut short of its size") continue;
      // The expected values start from the original file's bytes, walked here directly, so they do
      // not depend on what the library stored.
      const recording::WaveLayout walked = recording::walk_wave(row.file, recording::WalkMode::head);
      const recording::RecordingFormat format = recording::format_from_layout(walked);
      const recording::SampleConverter converter(format);
      // Layouts the converter cannot handle have no expected samples and are passed over. They are
      // not counted, which is why the total is checked at the end.
      if (!converter.ready()) continue;
      QVERIFY2(add_file(QStringLiteral("P%1.WAV").arg(added), row.file, QStringLiteral("P%1").arg(added)),
               qPrintable(name));
      ++added;
      LibraryState& library = driver().engine().library;
      const RecordHeader record = library.current;
      CodecContext codec;
      // The same format again, this time learned from the stored record through the codec, as
      // opposed to the walk of the original file above.
      const recording::Recording known = recording::read_record_head(codec, library.handle, record).recording;
      const std::shared_ptr<audio::GrowingSamples> samples = samples_for(known);
      QVERIFY2(samples != nullptr, qPrintable(name));
      expand_into(codec, library.handle, record, known, *samples, nullptr);
      // Must hold before the slice below is cut: the offset found through the library is used
      // there to index the original file.
      QCOMPARE(known.layout.data_offset, walked.data_offset);
      const auto first = static_cast<std::size_t>(known.layout.data_offset);
      // The size the format gives is capped at what the file really holds after the offset, so the
      // span cannot run past the end: a size of 1000 with 800 bytes left gives 800.
      const std::size_t size =
          std::min<std::size_t>(static_cast<std::size_t>(known.format.data_size), row.file.size() - first);
      const std::span<const std::uint8_t> data(row.file.data() + first, size);
      // Two 16-bit values for each whole frame, whatever the source's channel count; a partial
      // frame at the end is dropped by the division. 16000 bytes of 16-bit mono make 8000 frames
      // and so 16000 values.
      std::vector<std::int16_t> expected(size / static_cast<std::size_t>(converter.frame_bytes()) * 2);
      // to_stereo fills the buffer and returns the frames it wrote. The call finishes before the
      // resize, which then trims the buffer to just those frames.
      expected.resize(converter.to_stereo(data, expected) * 2);
      // ready() counts bytes, hence the factor: 8000 stereo frames are 32000 bytes. Checking this
      // first also keeps the comparison below within the bytes that are filled.
      QCOMPARE(samples->ready(), expected.size() * sizeof(std::int16_t));
      QVERIFY2(std::equal(expected.begin(), expected.end(),
                          reinterpret_cast<const std::int16_t*>(samples->bytes())),
               qPrintable(name));
    }
    // Keeps the test from passing with hardly any layout compared, should the converter turn most
    // of them away.
    QVERIFY(added > 5);
  }

  // The strip draws 24-bit, float and multichannel records as it draws a
  // 16-bit one, and the markers of a cue chunk as ticks whose tooltips are
  // their labels.
  void the_strip_draws_every_layout_and_its_markers() {
    QVERIFY(driver().new_library(QStringLiteral("STRIP.SBX")));
    WaveformStrip* strip = window().waveform();
    int added = 0;
    // Counts the markers checked over all layouts, since the marker loop does nothing for a file
    // without any.
    int ticks = 0;
    for (const sbx::testing::LayoutCase& row : sbx::testing::recording_layouts()) {
      // Layouts are picked by sample format here and not by name, so this loop does not leave out
      // the one whose data is cut short.
      if (row.sample_format != "pcm" && row.sample_format != "float") continue;
      const QString name = QString::fromStdString(row.name);
      QVERIFY2(add_file(QStringLiteral("S%1.WAV").arg(added), row.file, QStringLiteral("S%1").arg(added)),
               qPrintable(name));
      ++added;
      // The strip goes on working after the record has been added. This keeps the event loop
      // turning until it is done; the envelope must not be read earlier.
      QTRY_VERIFY(!strip->working());
      QVERIFY2(strip->envelope().has_value(), qPrintable(name));
      const Envelope& envelope = *strip->envelope();
      // Mono keeps one channel and everything else is drawn as two, so a six-channel record also
      // gives 2.
      QCOMPARE(envelope.channels, row.channels == 1 ? 1 : 2);
      // The slow wave of the samples swings well away from silence.
      const auto high = *std::max_element(envelope.high.begin(), envelope.high.end());
      const auto low = *std::min_element(envelope.low.begin(), envelope.low.end());
      // A flat line would give a difference of 0, so this fails if silence, or the wrong bytes,
      // were drawn.
      QVERIFY2(high - low > 256, qPrintable(name));
      // Comes before the loop because the loop indexes both marker lists by the same m, which also
      // requires them to be in the same order.
      QCOMPARE(envelope.markers.size(), row.markers.size());
      for (std::size_t m = 0; m < row.markers.size(); ++m) {
        const EnvelopeMarker& marker = envelope.markers[m];
        QCOMPARE(marker.frame, std::int64_t{row.markers[m].first});
        const int x = strip->marker_x(marker);
        // Multiplies before dividing, since the division is between integers: frame 2000 of 8000
        // on a strip 400 wide gives 100, while dividing first would give 0.
        QCOMPARE(x, static_cast<int>(marker.frame * strip->width() / envelope.frames));
        const QString label = QString::fromStdString(row.markers[m].second);
        QCOMPARE(strip->marker_label_at(x), std::optional<QString>(label));
        // A tick can be hit from two pixels beside it as well, so the pointer need not be on the
        // exact column.
        QCOMPARE(strip->marker_label_at(x + 2), std::optional<QString>(label));
        // A tooltip event made by hand and sent straight to the strip, so the test needs no
        // resting mouse and no hover delay.
        QHelpEvent help(QEvent::ToolTip, QPoint(x, strip->height() / 2), strip->mapToGlobal(QPoint(x, 0)));
        QCoreApplication::sendEvent(strip, &help);
        QTRY_COMPARE(QToolTip::text(), label);
        ++ticks;
      }
      if (!row.markers.empty()) {
        QCOMPARE(strip->marker_label_at(strip->width() - 1), std::nullopt);
        // Asking for a tooltip away from the ticks must also take down the one still showing from
        // the last marker.
        QHelpEvent away(QEvent::ToolTip, QPoint(strip->width() - 1, 1), strip->mapToGlobal(QPoint(0, 0)));
        QCoreApplication::sendEvent(strip, &away);
        QTRY_VERIFY(!QToolTip::isVisible());
      }
    }
    QVERIFY(added > 10);
    // Two markers in the whole set, "horn" and "gull" of the harbour file. Without this count the
    // test would pass even if no marker had been looked at.
    QCOMPARE(ticks, 2);
  }

  // Record > Details comes after Find record, grayed without a current
  // record, and shows everything known of it: the layout, every chunk
  // with its offset and size, the texts of INFO, bext and iXML, and the
  // markers, the chunks behind the samples too.
  void details_show_everything_known_of_the_record() {
    const QList<QAction*> items = window().menu_at(1)->actions();
    QCOMPARE(items.back(), window().menu_item(command::kRecordDetails));
    QCOMPARE(items[items.size() - 2], window().menu_item(command::kRecordList));
    // The ampersand marks the menu's shortcut letter and is not part of the visible name. It is
    // removed from the copy that text() returns, so the menu itself is untouched.
    QCOMPARE(items.back()->text().remove(QLatin1Char('&')), QStringLiteral("Details..."));
    QVERIFY(!driver().can_choose(command::kRecordDetails));
    QVERIFY(driver().new_library(QStringLiteral("DETAILS.SBX")));
    QVERIFY(!driver().can_choose(command::kRecordDetails));  // no record yet
    // With the command grayed, details_page withdraws its step and returns an empty page, so
    // nothing is left queued for the records added below.
    QVERIFY(details_page().isEmpty());

    const std::vector<sbx::testing::LayoutCase> rows = sbx::testing::recording_layouts();
    // The name must match a row exactly, as the result of the search is dereferenced at once. A
    // copy is returned, so callers may use it freely.
    const auto row_named = [&rows](const std::string& name) {
      return *std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == name; });
    };
    QVERIFY(add_file(QStringLiteral("HARBOUR.WAV"),
                     row_named("chunks after the data: cue, labels, iXML, INFO").file,
                     QStringLiteral("harbour")));
    QVERIFY(driver().can_choose(command::kRecordDetails));
    QString page = details_page();
    // The offsets follow from the RIFF layout: 12 bytes of file header, then fmt with 8 bytes of
    // chunk header and 16 of body, puts data at 36 and its samples at 44. 16000 bytes of 16-bit
    // mono at 8000 Hz last 1.000 seconds, and the marker at frame 2000 falls at 0.250.
    expect_lines(page, {
                           QStringLiteral("Description: HARBOUR"),
                           QStringLiteral("Wave file: HARBOUR.WAV"),
                           QStringLiteral("Read from: chunks"),
                           QStringLiteral("Sample format: pcm"),
                           QStringLiteral("Channels: 1"),
                           QStringLiteral("Bits per sample: 16 (16 valid)"),
                           QStringLiteral("Sample rate: 8000 Hz"),
                           QStringLiteral("Samples: 16000 bytes from offset 44"),
                           QStringLiteral("Length: 1.000 seconds"),
                           QStringLiteral("12 16 fmt "),
                           QStringLiteral("36 16000 data"),
                           QStringLiteral("Comments: harbour at dusk"),
                           QStringLiteral("Project: Harbour"),
                           QStringLiteral("Scene: 12A"),
                           QStringLiteral("Take: 3"),
                           QStringLiteral("Note: Foghorn & gulls"),
                           QStringLiteral("Key words: sea; ship; fog"),
                           QStringLiteral("2000 0.250 horn"),
                           QStringLiteral("6000 0.750 gull"),
                       });
    // The chunks behind the samples are only looked for by name; their offsets and sizes are not
    // pinned down here.
    QVERIFY(page.contains(QStringLiteral("cue ")));
    QVERIFY(page.contains(QStringLiteral("LIST adtl")));
    QVERIFY(page.contains(QStringLiteral("iXML")));

    QVERIFY(add_file(QStringLiteral("DAWN.WAV"), row_named("BWF, bext before fmt, 16-bit stereo 48 kHz").file,
                     QStringLiteral("dawn")));
    page = details_page();
    // The record was added as "dawn", so this description can only come from the file's bext
    // chunk. The time reference is samples since midnight: 14745600000 / 48000 is 307200 seconds,
    // or 85 hours and 20 minutes.
    expect_lines(page, {
                           QStringLiteral("Description: Dawn chorus at the lake"),
                           QStringLiteral("Originator: FieldRec 2"),
                           QStringLiteral("Originator reference: FR2-0042"),
                           QStringLiteral("Origination date: 2026-05-01"),
                           QStringLiteral("Origination time: 05:12:00"),
                           QStringLiteral("Time reference: 14745600000 samples (85:20:00.000)"),
                           QStringLiteral("Channels: 2"),
                           QStringLiteral("Sample rate: 48000 Hz"),
                       });
    // Extensible: the sub-format and the speakers.
    QVERIFY(add_file(QStringLiteral("DEEP.WAV"), row_named("24-bit stereo 48 kHz extensible").file,
                     QStringLiteral("deep")));
    expect_lines(details_page(),
                 {QStringLiteral("Sub-format: 00000001-0000-0010-8000-00aa00389b71"),
                  QStringLiteral("Channel mask: 0x3"), QStringLiteral("Bits per sample: 24 (24 valid)")});

    // A record whose walk fails says so, and why.
    const sbx::testing::Bytes fmt = sbx::testing::chunk("fmt ", sbx::testing::fmt_plain(1, 1, 8000, 16));
    // The second fmt chunk is what makes the walk fail, though the file can still be added.
    QVERIFY(add_file(
        QStringLiteral("TWO.WAV"),
        sbx::testing::riff_file({fmt, fmt, sbx::testing::chunk("data", sbx::testing::sample_bytes(800))}),
        QStringLiteral("two")));
    page = details_page();
    expect_lines(page, {QStringLiteral("Read from: stored header")});
    // Only the presence of a reason is required, so its wording can change without touching this
    // test.
    QVERIFY(page.contains(QStringLiteral("Why: ")));

    QVERIFY(driver().choose(command::kCloseLibrary));
    QVERIFY(!driver().can_choose(command::kRecordDetails));
  }

  // A file that carries a title or key words proposes them in the Add
  // record dialog, fitted as typed text is; OK takes them as they stand. A
  // file without them starts empty, as does one whose chunks cannot be
  // walked.
  void add_record_proposes_the_files_own_texts() {
    QVERIFY(driver().new_library(QStringLiteral("TEXTS.SBX")));
    // One file with the texts the dialog must propose for it. The name is used only in the failure
    // message.
    struct Case {
      std::string name;
      sbx::testing::Bytes file;
      QString description;
      QString key_words;
    };
    std::vector<Case> cases;
    // No layout is skipped here, since the proposed texts, not the playing length, are what is
    // compared.
    for (const sbx::testing::LayoutCase& row : sbx::testing::recording_layouts()) {
      cases.push_back({row.name, row.file, QString::fromLatin1(row.title.c_str()),
                       QString::fromLatin1(row.key_words.c_str())});
    }
    const sbx::testing::Bytes fmt = sbx::testing::chunk("fmt ", sbx::testing::fmt_plain(1, 1, 8000, 16));
    const sbx::testing::Bytes data = sbx::testing::chunk("data", sbx::testing::sample_bytes(800));
    // Shows each step of the fitting. The title is put in capitals, the two bytes of é become the
    // single letter É, the dash has no Latin-1 form and becomes "?", and the end is cut off. The
    // key words are split at semicolons and commas, trimmed, rid of the empty one and joined with
    // ", ".
    cases.push_back({"a long UTF-8 title and key words in groups",
                     sbx::testing::riff_file(
                         {fmt,
                          sbx::testing::info_list({{"INAM",
                                                    "Caf\xC3\xA9 by the sea \xE2\x80\x94 early morning, with "
                                                    "gulls and foghorn"},
                                                   {"IKEY", "sea;harbour , gulls;;foghorn"}}),
                          data}),
                     QStringLiteral("CAF\u00c9 BY THE SEA ? EARLY MORNING, WITH G"),
                     QStringLiteral("SEA, HARBOUR, GULLS, FOGHORN")});
    // The file does hold a title, "Lost", but the walk fails on the second fmt chunk, so both
    // fields must start empty.
    cases.push_back({"a title the walk cannot reach: two fmt chunks",
                     sbx::testing::riff_file({fmt, fmt, sbx::testing::info_list({{"INAM", "Lost"}}), data}),
                     {},
                     {}});
    std::vector<Started> started;
    int added = 0;
    for (const Case& c : cases) {
      // Counts up at once, so from here on added is the number of dialogs that should have been
      // seen by the end of this pass.
      const QString file = QStringLiteral("P%1.WAV").arg(added++);
      sbx::testing::write_bytes(driver().file(file).toStdString(), c.file);
      answers().files.push_back(driver().file(file));
      answers().dialog_steps.push_back(note_and_accept(started));
      QVERIFY(driver().choose(command::kAddRecord));
      // Exactly one dialog per file, checked before back() is used, so a missing dialog is not
      // mistaken for the previous file's entry.
      QVERIFY2(started.size() == static_cast<std::size_t>(added), c.name.c_str());
      QCOMPARE(started.back().description, c.description);
      QCOMPARE(started.back().key_words, c.key_words);
      QVERIFY(!started.back().from_file);  // the Add dialog offers no "From file"
      // Taken as proposed.
      const RecordHeader& record = driver().engine().library.current;
      // The name is built from pointer and length, so it does not rely on a terminating zero.
      QCOMPARE(
          QString::fromLatin1(record.file_name().data(), static_cast<qsizetype>(record.file_name().size())),
          file);
      QCOMPARE(driver().field(display::kDescription), c.description);
      QCOMPARE(driver().field(display::kKeyWords), c.key_words);
    }
  }

  // Each dialog of a drop of several files starts with that file's own
  // texts, or empty.
  void each_dropped_file_proposes_its_own_texts() {
    QVERIFY(driver().new_library(QStringLiteral("DROP.SBX")));
    const sbx::testing::Bytes fmt = sbx::testing::chunk("fmt ", sbx::testing::fmt_plain(1, 1, 8000, 16));
    const sbx::testing::Bytes data = sbx::testing::chunk("data", sbx::testing::sample_bytes(800));
    sbx::testing::write_bytes(
        driver().file(QStringLiteral("RAIN.WAV")).toStdString(),
        sbx::testing::riff_file(
            {fmt, sbx::testing::info_list({{"INAM", "Rain"}, {"IKEY", "rain; roof"}}), data}));
    sbx::testing::write_bytes(driver().file(QStringLiteral("PLAIN.WAV")).toStdString(),
                              sbx::testing::riff_file({fmt, data}));
    sbx::testing::BextFields bext;
    // A bext description of several lines: the first becomes the proposal, and the "sTAKE=4" line
    // must not show up in it.
    bext.description = "Wind in the pines\r\nsTAKE=4\r\n";
    sbx::testing::write_bytes(
        driver().file(QStringLiteral("WIND.WAV")).toStdString(),
        sbx::testing::riff_file({sbx::testing::chunk("bext", sbx::testing::bext_body(bext)), fmt, data}));
    std::vector<Started> started;
    // One step for each file, queued before the drop, because the dialogs follow one another
    // without the test getting control in between.
    for (int i = 0; i < 3; ++i) answers().dialog_steps.push_back(note_and_accept(started));
    const QList<QUrl> files{driver().url(QStringLiteral("RAIN.WAV")),
                            driver().url(QStringLiteral("PLAIN.WAV")),
                            driver().url(QStringLiteral("WIND.WAV"))};
    QVERIFY(testing::drag_enter(window(), files));
    QVERIFY(testing::drop(window(), files));
    testing::drain();
    // Checked first because the entries are indexed below; it also shows that each file had its
    // own dialog.
    QCOMPARE(started.size(), 3U);
    QCOMPARE(started[0].description, QStringLiteral("RAIN"));
    QCOMPARE(started[0].key_words, QStringLiteral("RAIN, ROOF"));
    // The file without texts stands between two that have some, so a text left over from RAIN.WAV
    // would show up here.
    QCOMPARE(started[1].description, QString());
    QCOMPARE(started[1].key_words, QString());
    QCOMPARE(started[2].description, QStringLiteral("WIND IN THE PINES"));
    QCOMPARE(started[2].key_words, QString());
    QCOMPARE(driver().engine().library.live_count, 3);
  }

  // Edit record's "From file" fills both fields from the record's own
  // chunks, those behind the samples too; OK stores them, Cancel leaves
  // the record as it was. A record whose file proposes nothing keeps what
  // the fields hold.
  void edit_takes_the_texts_from_the_file() {
    QVERIFY(driver().new_library(QStringLiteral("EDIT.SBX")));
    const std::vector<sbx::testing::LayoutCase> rows = sbx::testing::recording_layouts();
    // A reference into rows, which therefore has to live until the extracted file is compared with
    // it further down.
    const auto& harbour = *std::find_if(rows.begin(), rows.end(), [](const auto& row) {
      return row.name == "chunks after the data: cue, labels, iXML, INFO";
    });
    QVERIFY(add_file(QStringLiteral("HARBOUR.WAV"), harbour.file, QStringLiteral("typed")));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("TYPED"));
    // The library's bytes before the edit, used twice: Cancel must leave them identical, and OK
    // may change just the fields.
    const QByteArray before = testing::read_file(driver().file(QStringLiteral("EDIT.SBX")));

    namespace id = resources::dialog_id;
    std::vector<Started> filled;
    // Makes a dialog step that presses "From file", notes the result and then presses the given
    // button. The button is captured by value, as the step runs after this lambda has returned,
    // while filled is shared by reference.
    const auto from_file_then = [&filled](int button) {
      return [&filled, button](TemplateDialog& dialog) {
        QVERIFY(dialog.control(id::kFromFile)->isVisible());
        QCOMPARE(dialog.control_as<QPushButton>(id::kFromFile)->text(), QStringLiteral("From file"));
        QTest::mouseClick(dialog.control_as<QPushButton>(id::kFromFile), Qt::LeftButton);
        filled.push_back({dialog.control_as<QLineEdit>(id::kEditDescription)->text(),
                          dialog.control_as<QLineEdit>(id::kEditKeyWords)->text(), true});
        QTest::mouseClick(dialog.control_as<QPushButton>(button), Qt::LeftButton);
      };
    };
    answers().dialog_steps.push_back(from_file_then(id::kCancel));
    QVERIFY(driver().choose(command::kEditRecord));
    // The dialog was filled even though it is then cancelled. The description is the file's note
    // and not its comment "harbour at dusk", and the key words' semicolons have become commas.
    QCOMPARE(filled.back().description, QStringLiteral("FOGHORN & GULLS"));
    QCOMPARE(filled.back().key_words, QStringLiteral("SEA, SHIP, FOG"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("TYPED"));
    // A comparison of the whole file, so Cancel may not write even a byte that the panel would not
    // show.
    QCOMPARE(testing::read_file(driver().file(QStringLiteral("EDIT.SBX"))), before);

    answers().dialog_steps.push_back(from_file_then(id::kOk));
    QVERIFY(driver().choose(command::kEditRecord));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("FOGHORN & GULLS"));
    QCOMPARE(driver().field(display::kKeyWords), QStringLiteral("SEA, SHIP, FOG"));
    // Only the two fields were written: the stored wave header and the
    // stream are as imported, and the record extracts byte for byte.
    const QByteArray after = testing::read_file(driver().file(QStringLiteral("EDIT.SBX")));
    QCOMPARE(after.size(), before.size());
    // The first record's slot starts at byte 256 and its 44-byte wave header lies 10 bytes in, at
    // 266 to 309. From 512 on comes the stream. Changes are thus possible only outside these two
    // ranges.
    QCOMPARE(after.mid(256 + 10, 44), before.mid(256 + 10, 44));
    QCOMPARE(after.mid(512), before.mid(512));
    answers().files.push_back(driver().file(QStringLiteral("BACK.WAV")));
    QVERIFY(driver().choose(command::kExtractRecord));
    // Compares with the file as it was imported, including the chunks behind the samples. The
    // length is given explicitly because wave data contains zero bytes.
    QCOMPARE(testing::read_file(driver().file(QStringLiteral("BACK.WAV"))),
             QByteArray(reinterpret_cast<const char*>(harbour.file.data()),
                        static_cast<qsizetype>(harbour.file.size())));

    // A file without texts of its own: the fields keep what they hold.
    const sbx::testing::Bytes plain =
        sbx::testing::riff_file({sbx::testing::chunk("fmt ", sbx::testing::fmt_plain(1, 1, 8000, 16)),
                                 sbx::testing::chunk("data", sbx::testing::sample_bytes(800))});
    QVERIFY(add_file(QStringLiteral("PLAIN.WAV"), plain, QStringLiteral("plain")));
    answers().dialog_steps.push_back(from_file_then(id::kOk));
    QVERIFY(driver().choose(command::kEditRecord));
    // The field still holds the typed description after "From file" was pressed, so an empty
    // proposal does not clear it.
    QCOMPARE(filled.back().description, QStringLiteral("PLAIN"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("PLAIN"));
  }

  // Records whose stream cannot be expanded whole (junk in its place, a
  // size that runs past the end of the library) never stop the window: the
  // panel shows what their start tells, or their stored header; Details
  // says what is wrong; "From file" changes nothing; the strip stays as it
  // can.
  void damaged_records_never_stop_the_window() {
    sbx::testing::WaveSpec stereo;
    stereo.channels = 2;
    stereo.bits = 16;
    stereo.rate = 44100;
    // 100000 bytes at 4 bytes a frame are 25000 frames, which at 44100 Hz is the "0.6 seconds"
    // expected below for both records.
    stereo.samples = sbx::testing::Bytes(100000, 0);
    const sbx::testing::Bytes canonical = sbx::testing::make_wave(stereo);
    sbx::testing::RawRecord junk;
    junk.description = "A";
    // Just the 44 header bytes are kept, so each record has a sound stored header whatever its
    // data is.
    junk.wave.assign(canonical.begin(), canonical.begin() + 44);
    junk.data = sbx::testing::test_samples(300, 4);
    sbx::testing::RawRecord beyond = junk;
    beyond.description = "B";
    // Claims a million bytes while 20 are stored, so the stream runs past the end of the library
    // file.
    beyond.packed_size = 1000000;
    beyond.data = sbx::testing::Bytes(20, 0x41);
    sbx::testing::write_bytes(driver().file(QStringLiteral("DAMAGED.SBX")).toStdString(),
                              sbx::testing::raw_library({junk, beyond}));
    answers().files.push_back(driver().file(QStringLiteral("DAMAGED.SBX")));
    QVERIFY(driver().choose(command::kOpenLibrary));
    QVERIFY(driver().engine().library.is_open());
    struct Case {
      QString description;
      QString details;  // a line the page must hold
    };
    // In the order the records have in the library, because the loop walks from one to the other
    // with the Next command.
    const Case cases[] = {
        {QStringLiteral("A"), QStringLiteral("Damage: The record's data cannot be read whole.")},
        {QStringLiteral("B"), QStringLiteral("Read from: stored header")},
    };
    for (const Case& c : cases) {
      QCOMPARE(driver().field(display::kDescription), c.description);
      QCOMPARE(shown_format(), (QStringList{QStringLiteral("stereo"), QStringLiteral("16"),
                                            QStringLiteral("44.100 kHz"), QStringLiteral("0.6 seconds")}));
      expect_lines(details_page(), {c.details});
      std::vector<Started> filled;
      answers().dialog_steps.push_back([&filled](TemplateDialog& dialog) {
        namespace id = resources::dialog_id;
        // Pressed on a record whose stream is damaged: the fields must keep the stored texts, and
        // the dialog must still answer to Cancel.
        QTest::mouseClick(dialog.control_as<QPushButton>(id::kFromFile), Qt::LeftButton);
        filled.push_back({dialog.control_as<QLineEdit>(id::kEditDescription)->text(),
                          dialog.control_as<QLineEdit>(id::kEditKeyWords)->text(), true});
        QTest::mouseClick(dialog.control_as<QPushButton>(id::kCancel), Qt::LeftButton);
      });
      QVERIFY(driver().choose(command::kEditRecord));
      // The dialog came once and got through its step, so the entry read next exists.
      QCOMPARE(filled.size(), 1U);
      QCOMPARE(filled[0].description, c.description);
      // Even a record that cannot be expanded must let the strip come to rest, and it has to do so
      // before the next record is shown.
      QTRY_VERIFY(!window().waveform()->working());
      window().run_command(command::kNext);
      testing::drain();
    }
  }

  // A layout the walk cannot read is shown as its stored header's fixed
  // places say, as the program always has, and the window goes on.
  void hostile_layouts_fall_back_to_the_stored_header() {
    QVERIFY(driver().new_library(QStringLiteral("HOSTILE.SBX")));
    int added = 0;
    for (const sbx::testing::HostileCase& row : sbx::testing::hostile_layouts()) {
      // 44 bytes is the size of the stored wave header. This check also makes the four byte reads
      // below valid.
      if (row.file.size() < 44) continue;  // a file too short to add
      const QString name = QString::fromStdString(row.name);
      // Files that do not begin with "RIFF" are left out, so every file that reaches add_file is
      // expected to be accepted.
      if (row.file[0] != 'R' || row.file[1] != 'I' || row.file[2] != 'F' || row.file[3] != 'F') continue;
      QVERIFY2(add_file(QStringLiteral("H%1.WAV").arg(added), row.file, QStringLiteral("H%1").arg(added)),
               qPrintable(name));
      ++added;
      const LibraryState& library = driver().engine().library;
      // Taken from the record's slot in the library and not from a walk of the chunks, which makes
      // it an independent source for the expected fields.
      const WaveHeader stored = library.slot(library.current_index).wave();  // as the file holds it
      QCOMPARE(driver().field(display::kChannels), expected_channels(stored.channels()));
      // The bare number, without expected_bits, because the stored header's fixed places are
      // compared here and no layout row with a format name is involved.
      QCOMPARE(driver().field(display::kBits), QString::number(stored.bits_per_sample()));
      QCOMPARE(driver().field(display::kRate), expected_rate(stored.sample_rate()));
      // No figure is worked out for the length; the panel just has to show something.
      QVERIFY(!driver().field(display::kLength).isEmpty());
    }
    // Makes sure the two filters above did not leave the test with next to nothing to check.
    QVERIFY(added > 5);
  }
};

}  // namespace sbx::ui

// Creates the application object that the widgets need before the test object is built, then runs
// the slots in the order they are declared.
QTEST_MAIN(sbx::ui::RecordingsTest)
#include "recordings_test.moc"
