// The commands that only look at a library: list, info, verify and
// extract. They open it for reading and never write to it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/loudness.h"
#include "catalog/loudness_rows.h"
#include "recording/record_reading.h"
#include "store/text.h"
#include "store/verify.h"
#include "tools/command.h"
#include "tools/output.h"
#include "transfer/batch.h"
#include "transfer/transfer.h"

namespace sbx::tool {

int run_list(Engine& engine, const Options& o) {
  engine.criteria.set(static_cast<std::int16_t>(o.channels), static_cast<std::int16_t>(o.bits), o.rate,
                      o.key_words ? typed_text(*o.key_words, "The key words") : "");
  OpenLibrary open(engine, o.library, Use::look);
  const LibraryState& library = engine.library;
  std::vector<int> slots;
  if (o.all) {
    for (int i = 0; i < library.loaded_count; ++i) slots.push_back(i);
  } else {
    for (int p = 0; p < library.match_count; ++p)
      slots.push_back(library.match_list[static_cast<std::size_t>(p)]);
  }
  // The true formats were worked out as the library opened.
  if (o.json) {
    // The loudness the catalog has for the library's records, and what it
    // is to keep of those measured here.
    std::optional<catalog::LibraryLoudness> catalogued;
    if (o.loudness) catalogued.emplace(library.handle.path(), library.handle.state());
    nlohmann::json list = nlohmann::json::array();
    for (const int i : slots) {
      const RecordHeader& record = library.slot(i);
      nlohmann::json entry = record_json(record, engine.known.slot(i));
      if (o.loudness) {
        // Null where nothing can be measured: silence, a record under
        // 400 ms, a format the meter does not take.
        std::optional<RecordLoudness> worked_out = catalogued->find(record);
        if (!worked_out) {
          worked_out = measure_record_loudness(engine.codec, engine.library.handle, record);
          catalogued->keep(record, *worked_out);
        }
        const std::optional<Loudness> loudness = worked_out->outcome == LoudnessOutcome::measured
                                                     ? std::optional(worked_out->loudness)
                                                     : std::nullopt;
        const auto number = [](std::optional<double> value) {
          return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
        };
        entry["loudness_lufs"] = number(loudness ? std::optional(loudness->integrated_lufs) : std::nullopt);
        entry["true_peak_dbtp"] = number(loudness ? std::optional(loudness->true_peak_dbtp) : std::nullopt);
      }
      list.push_back(std::move(entry));
    }
    // Every text is valid UTF-8 by now; should one not be, it is replaced
    // rather than lose the listing.
    std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    for (const int i : slots) std::cout << record_line(library.slot(i), engine.known.slot(i), o.all) << '\n';
  }
  if (!o.all && library.live_count > 0 && library.match_count == 0) {
    std::cerr << text::kNoMatchingRecords << '\n';
  }
  if (library.damaged()) std::cerr << text::kLibraryDamaged << " sbxtool verify tells more.\n";
  return kSuccess;
}

int run_info(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library, Use::look);
  select_offset(engine, o.offset);
  const RecordHeader& record = engine.library.current;
  const recording::RecordReading reading =
      recording::read_record_whole(engine.codec, engine.library.handle, record);
  const recording::Recording& known = reading.recording;
  if (o.json) {
    std::cout << record_details_json(record, known.layout, known.format, reading.damaged)
                     .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
  } else {
    std::cout << record_details(record, known.layout, known.format, reading.damaged);
  }
  return kSuccess;
}

namespace {

// Why an output for record at path could not be prepared.
std::string export_open_failure(const Status& status, const std::string& path, const RecordHeader& record) {
  std::string text(status.text);
  if (status.cause == Cause::same_file) {
    text += " " + path + " is the library itself.";
  } else if (status.text == text::kInsufficientDiskSpace && status.cause == Cause::none &&
             path != OutputFile::kStandardOutput) {
    // The free-space test failed: say why. (Of standard output's volume
    // nothing more is known by name.)
    const std::string folder = folder_of(path);
    const std::int64_t free = drive_free_bytes(path);
    if (file_exists(folder) == FileExists::no) {
      text += " The folder " + folder + " does not exist.";
    } else if (free < 0) {
      text += " The free space of " + folder + " cannot be found out.";
    } else {
      text += " " + std::to_string(export_space_needed(record)) + " bytes are needed, " +
              std::to_string(free) + " are free.";
    }
  } else {
    text += reason(status.error);
  }
  return text;
}

// What the next read-write open will put right, as the open for looking
// did in memory.
void say_what_the_next_open_does(const MendResult& mend) {
  constexpr const char* kWhen = " when the library is next opened for a change\n";
  if (mend.finished_pack) std::cout << "an interrupted pack will be finished" << kWhen;
  if (mend.called_off_pack) std::cout << "a pack that had moved nothing yet will be called off" << kWhen;
  if (mend.finished_edit) std::cout << "an interrupted change of a record will be finished" << kWhen;
  if (mend.finished_recall)
    std::cout << "an interrupted recall of the deleted records will be finished" << kWhen;
  if (mend.cleared_torn_slot) {
    std::cout << "the remains of a change that never began will be cleared from the library header" << kWhen;
  }
  if (mend.cut_at >= 0) {
    std::cout << "an unfinished import at position " << mend.cut_at << " (" << mend.cut_bytes
              << (mend.cut_bytes == 1 ? " byte" : " bytes") << ") will be cut off" << kWhen;
  }
  if (mend.unmarked_at >= 0) {
    std::cout << "the record at offset " << mend.unmarked_at
              << " is whole; its mark of an unfinished import will be cleared" << kWhen;
  }
}

// Whether extract writes FLAC: as --format says, else as the output's
// extension does.
bool extract_as_flac(const Options& o) {
  if (!o.format.empty()) return o.format == "flac";
  const std::size_t dot = o.output.rfind('.');
  if (dot == std::string::npos || o.output.find('/', dot) != std::string::npos) return false;
  std::string extension = o.output.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "flac";
}

// A refusal to write FLAC as --all tells it of a record it writes as .WAV
// instead: named by its offset, without the advice.
std::string refusal_of_record(std::string refusal, std::int32_t offset) {
  constexpr std::string_view kThis = "This record";
  constexpr std::string_view kAdvice = " Extract it as a .WAV file.";
  if (refusal.ends_with(kAdvice)) refusal.resize(refusal.size() - kAdvice.size());
  if (refusal.starts_with(kThis))
    refusal.replace(0, kThis.size(), "The record at offset " + std::to_string(offset));
  return refusal;
}

}  // namespace

int run_extract(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library, Use::look);
  select_offset(engine, o.offset);
  const bool flac = extract_as_flac(o);
  // A record FLAC cannot hold is refused before the output is touched.
  if (flac) {
    if (const std::string refused = flac_refusal_of(engine.library.current); !refused.empty()) {
      throw CommandError{refused};
    }
  }
  ExportOpen out = open_export_file(engine, o.output);
  if (out.status.failed())
    throw CommandError{export_open_failure(out.status, o.output, engine.library.current)};
  engine.codec.decode_threads = static_cast<int>(o.threads);
  ProgressLine progress;
  const Status exported = flac ? export_current_flac(engine, out.file, progress.sink())
                               : export_current(engine, out.file, progress.sink());
  fail_on(exported);
  if (exported.has_notice() && exported.cause != Cause::damaged) std::cerr << exported.text << '\n';
  if (exported.cause == Cause::damaged) {
    throw CommandError{"The record at offset " + std::to_string(o.offset) + " is damaged: " + o.output +
                       " holds what could be restored."};
  }
  return kSuccess;
}

// extract --all: every live record, in file order, into the folder under its
// stored name, several at a time.
int run_extract_all(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library, Use::look);
  const std::string& folder = o.output;
  if (file_exists(folder) == FileExists::no) throw CommandError{"The folder " + folder + " does not exist."};
  const LibraryState& library = engine.library;
  std::vector<RecordHeader> records;
  for (int i = 0; i < library.loaded_count; ++i) {
    if (!library.slot(i).is_deleted()) records.push_back(library.slot(i));
  }
  std::sort(records.begin(), records.end(),
            [](const RecordHeader& a, const RecordHeader& b) { return a.offset() < b.offset(); });
  // As FLAC, each name ends in .flac; a record FLAC cannot hold keeps its
  // .WAV name and is written as it is stored.
  const bool flac = o.format == "flac";
  std::vector<std::string> refusals(records.size());
  std::vector<std::string> extensions(records.size());
  for (std::size_t i = 0; flac && i < records.size(); ++i) {
    refusals[i] = flac_refusal_of(records[i]);
    if (refusals[i].empty()) extensions[i] = ".flac";
  }
  const std::vector<ExportName> names = export_names(records, extensions);
  std::vector<ExportItem> items;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (names[i].made_up) {
      std::cerr << "The record at offset " << records[i].offset() << " has no plain file name (\""
                << shown_name(records[i].file_name()) << "\"): it is written as " << names[i].name << ".\n";
    }
    if (!refusals[i].empty()) {
      std::cerr << refusal_of_record(refusals[i], records[i].offset()) << " It is written as "
                << names[i].name << ".\n";
    }
    items.push_back({records[i], folder + "/" + names[i].name, flac && refusals[i].empty(), {}});
    total += std::max<std::int32_t>(records[i].packed_size(), 0);
  }
  // Where a FLAC's record goes as .WAV should its samples show what FLAC
  // cannot hold: its name with the stored extension, told apart from every
  // other name the folder gets.
  std::set<std::string> taken;
  for (const ExportName& name : names) taken.insert(name.name);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].flac) continue;
    const std::string stem = names[i].name.substr(0, names[i].name.rfind('.'));
    const std::string stored(records[i].file_name());
    const std::size_t dot = stored.rfind('.');
    const std::string extension =
        names[i].made_up || dot == std::string::npos || dot == 0 ? ".WAV" : stored.substr(dot);
    std::string wave = stem + extension;
    for (int n = 2; taken.contains(wave); ++n) {
      wave = stem;
      wave += '-';
      wave += std::to_string(n);
      wave += extension;
    }
    taken.insert(wave);
    items[i].wave_path = folder;
    items[i].wave_path += '/';
    items[i].wave_path += wave;
  }
  std::optional<ProgressLine> line(std::in_place);
  const ProgressSink sink = line->sink();
  const ExportAllResult result = export_records(
      o.library, library.handle, items,
      [&](std::int64_t done) {
        if (sink) sink(progress_line(static_cast<double>(done), static_cast<double>(total)));
      },
      o.jobs);
  line.reset();
  bool failed = false;
  for (const auto& [i, refused] : result.as_wave) {
    std::cerr << refusal_of_record(refused, items[i].record.offset()) << " It is written as "
              << base_name(items[i].wave_path) << ".\n";
  }
  for (const std::size_t i : result.damaged) {
    std::cerr << "The record at offset " << items[i].record.offset() << " is damaged: " << items[i].path
              << " holds what could be restored.\n";
    failed = true;
  }
  if (result.status.failed()) {
    const ExportItem& item = items[result.failed];
    std::cerr << "The record at offset " << item.record.offset() << " was not written to " << item.path
              << ": " << export_open_failure(result.status, item.path, item.record) << '\n';
    failed = true;
  }
  return failed ? kFailed : kSuccess;
}

int run_verify(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library, Use::look);
  say_what_the_next_open_does(engine.library.mend);
  engine.codec.decode_threads = static_cast<int>(o.threads);
  const LibraryReport report = verify_library(engine);
  for (const RecordProblem& p : report.problems) {
    std::cout << "record at offset " << p.offset << " (" << latin1_to_utf8(p.description) << "): ";
    if (p.data_cut) {
      std::cout << "its data runs past the end of the file; " << p.restored << " of " << p.expected
                << " bytes can be restored\n";
    } else {
      std::cout << "its data ends inside a block code; " << p.restored << " bytes can be restored\n";
    }
  }
  for (const RecordNote& n : report.notes) {
    std::cout << "note: record at offset " << n.offset << " (" << latin1_to_utf8(n.description)
              << "): restores " << n.restored << " bytes instead of " << n.claimed
              << " that its wave header claims; its data is whole and extracts as stored\n";
  }
  // Where a record's layout could not be told from its chunks: what is
  // shown of it comes from its stored header. Not damage: it extracts as stored.
  for (int i = 0; i < engine.library.loaded_count; ++i) {
    const recording::RecordingFormat& format = engine.known.slot(i);
    if (format.walk != recording::WalkSource::stored_header) continue;
    const RecordHeader& record = engine.library.slot(i);
    std::cout << "note: record at offset " << record.offset() << " (" << latin1_to_utf8(record.description())
              << "): its channels, bits, rate and length are taken from its stored header: "
              << recording::fault_text(format.fault) << '\n';
  }
  if (report.read_failed) std::cout << "the library cannot be read:" << reason(report.read_error) << "\n";
  if (report.chain_broken) {
    std::cout << "the chain of records breaks at position " << report.chain_end << " of "
              << report.file_length << "; the bytes behind it cannot be read as records\n";
  }
  if (report.slot_unfit) {
    std::cout << "the library header notes a change that does not fit the file; nothing was done with it\n";
  }
  if (report.too_many_records) {
    std::cout << "the library holds " << report.records << " records; only the first " << kMaxRecords
              << " can be shown\n";
  }
  if (!report.sound()) {
    std::cout
        << "sbxtool salvage LIBRARY NEW copies every record that can still be read into a new library.\n";
  }
  std::cout << report.records << (report.records == 1 ? " record" : " records") << ", "
            << (report.sound() ? "sound" : "damaged") << '\n';
  return report.sound() ? kSuccess : kFailed;
}

}  // namespace sbx::tool
