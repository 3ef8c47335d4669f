// sbxtool: the command-line companion of the desktop program. Every command
// runs the same engine operations, so the files it writes are the files the
// desktop program would write.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/library.h"
#include "store/record_text.h"
#include "store/salvage.h"
#include "store/text.h"
#include "store/verify.h"
#include "tools/catalog_commands.h"
#include "transfer/batch.h"
#include "transfer/transfer.h"

namespace sbx {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A failure that ends the command with its text on standard error.
struct CommandError {
  std::string text;
  int code = kFailed;
};

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rewrites one line on standard error while an operation runs, when it is a
// terminal; says nothing otherwise.
class ProgressLine {
 public:
  ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() {
    if (shown_) std::fputs("\n", stderr);
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  [[nodiscard]] ProgressSink sink() {
    if (!terminal_) return {};
    // A long stream sends the same percentage many times over; the
    // terminal is written only when the text changes.
    return [this](std::string_view line) {
      if (shown_ && line == last_) return;
      std::fprintf(stderr, "\r%.*s\033[K", static_cast<int>(line.size()), line.data());
      std::fflush(stderr);
      last_.assign(line);
      shown_ = true;
    };
  }

 private:
  bool terminal_;
  bool shown_ = false;
  std::string last_;
};

void fail_on(const Status& status) {
  if (status.failed()) throw CommandError{std::string(status.text)};
}

// Why a recording does not fit.
constexpr const char* kTooLarge =
    " It is larger than the 2 GiB a library can hold, with what it holds already.";

// What the system said of a failure, as a sentence, or nothing.
std::string reason(int error) { return error != 0 ? std::string(" ") + std::strerror(error) + "." : ""; }

// A change to the library that failed: its text, why, and what became of
// the library.
void fail_change_on(const Status& status) {
  if (status.ok()) return;
  throw CommandError{std::string(status.text) + reason(status.error) +
                     (status.cause == Cause::closed
                          ? " The change is finished when the library is next opened."
                          : " The library is unchanged.")};
}

// SIGINT and SIGTERM while records are added: the import in progress stops
// and the command undoes what it added before it exits.
std::atomic<bool> stop_requested{false};
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void request_stop(int signal) {
  stop_signal = signal;
  stop_requested.store(true);
}

class StopOnSignals {
 public:
  StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
  }
  ~StopOnSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction saved_[2]{};
};

// A text as its edit field takes it: Latin-1, capitals, at most 39 bytes.
std::string typed_text(const std::string& utf8, const char* what) {
  const std::optional<std::string> latin1 = utf8_to_latin1(utf8);
  if (!latin1) throw CommandError{std::string(what) + " must be Latin-1 text.", kUsage};
  if (latin1->size() > layout::kMaxTypedText) {
    throw CommandError{std::string(what) + " is longer than 39 characters.", kUsage};
  }
  return latin1_capitals(*latin1);
}

// A file name as a default description: Latin-1 where it can be, capitals,
// cut to 39 bytes.
std::string description_from_name(const std::string& name) {
  std::string stem = name.substr(0, name.rfind('.') == 0 ? name.size() : name.rfind('.'));
  std::string latin1 = utf8_to_latin1_replacing(stem);
  if (latin1.size() > layout::kMaxTypedText) latin1.resize(layout::kMaxTypedText);
  return latin1_capitals(latin1);
}

// How a command uses the library: commands that only look at it also read
// a library they may not write to.
enum class Use { change, look };

class OpenLibrary {
 public:
  OpenLibrary(Engine& engine, const std::string& path, Use use = Use::change) : engine_(engine) {
    // A command that only looks never writes: it reads the library as the
    // next read-write open will leave it, put right in memory only.
    engine.sharing = use == Use::look ? Sharing::reading : Sharing::alone;
    const Status status = open_library(engine, path, base_name(path),
                                       use == Use::look ? Access::read_only : Access::read_write);
    if (status.failed()) {
      std::string text(status.text);
      if (status.cause == Cause::in_use) text += " The library is in use by another program.";
      if (status.cause == Cause::read_only) text += " The library is read-only.";
      if (status.cause == Cause::not_regular) text += " " + path + " is not a file.";
      throw CommandError{text};
    }
  }
  ~OpenLibrary() { close_library(engine_); }
  OpenLibrary(const OpenLibrary&) = delete;
  OpenLibrary& operator=(const OpenLibrary&) = delete;

 private:
  Engine& engine_;
};

// Makes the live record whose header is at offset current.
void select_offset(Engine& engine, std::int64_t offset) {
  LibraryState& library = engine.library;
  for (int p = 0; p < library.match_count; ++p) {
    if (library.slot(library.match_list[static_cast<std::size_t>(p)]).offset() == offset) {
      select_position(library, p);
      return;
    }
  }
  throw CommandError{"No live record at offset " + std::to_string(offset) + "."};
}

nlohmann::json record_json(const RecordHeader& record) {
  // The wave header's fields are unsigned, as stored; offset and size are
  // the library's signed 32-bit numbers.
  const WaveHeader wave = record.wave();
  return {
      {"offset", record.offset()},
      {"deleted", static_cast<std::uint16_t>(record.deleted())},
      {"packed_size", record.packed_size()},
      {"file_name", name_to_utf8(record.file_name())},
      {"description", latin1_to_utf8(record.description())},
      {"key_words", latin1_to_utf8(record.key_words())},
      {"channels", static_cast<std::uint16_t>(wave.channels())},
      {"bits_per_sample", static_cast<std::uint16_t>(wave.bits_per_sample())},
      {"sample_rate", static_cast<std::uint32_t>(wave.sample_rate())},
      {"riff_size", static_cast<std::uint32_t>(wave.riff_size())},
      {"data_size", static_cast<std::uint32_t>(wave.data_size())},
  };
}

// A text as one field of a listing line: a tab, a line end or a backslash
// in it written as \t, \n, \r or \\, so that each record stays one line.
std::string listed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string record_line(const RecordHeader& record, bool with_mark) {
  const RecordTexts t = describe_record(record);
  std::string line = std::to_string(record.offset());
  if (with_mark) line += record.is_deleted() ? "\tdeleted" : "\tlive";
  for (const std::string& field :
       {listed(latin1_to_utf8(record.description())), listed(latin1_to_utf8(record.key_words())),
        listed(name_to_utf8(record.file_name())), t.size, t.compressed, t.channels, t.bits + " bits", t.rate,
        t.length}) {
    line += '\t';
    line += field;
  }
  return line;
}

struct Options {
  std::string library;
  std::vector<std::string> waves;
  std::optional<std::string> description;
  std::optional<std::string> key_words;
  bool json = false;
  bool all = false;
  unsigned jobs = 0;  // streams at a time; 0: one per core
  int channels = 0;
  int bits = 0;
  int rate = 0;
  std::string offset_text;
  std::int64_t offset = 0;
  std::string input;
  std::string output;
};

int run_new(Engine& engine, const Options& o) {
  fail_on(create_library(engine, o.library, base_name(o.library)));
  close_library(engine);
  return kSuccess;
}

constexpr std::string_view kCancelled = "The import was cancelled; the library is unchanged.";

// Several files: compressed side by side, one stream per core, and
// appended in the order given, all or none of them. Each file's progress
// lines come in turn, as it is appended.
template <typename FailureText>
void add_batch(Engine& engine, const Options& o, const std::optional<std::string>& description,
               const std::string& key_words, const FailureText& failure_text) {
  if (const Status status = can_add_record(engine); status.failed()) {
    throw CommandError{failure_text(o.waves.front(), status)};
  }
  std::vector<ImportStart> imports;
  imports.reserve(o.waves.size());
  for (const std::string& path : o.waves) {
    const std::string title = base_name(path);
    ImportStart start = begin_import(engine, path, title);
    if (start.status.failed()) {
      for (ImportStart& opened : imports) cancel_import(engine, opened);
      throw CommandError{failure_text(path, start.status)};
    }
    start.header.set_description(description.value_or(description_from_name(title)));
    start.header.set_key_words(key_words);
    imports.push_back(std::move(start));
  }
  std::optional<ProgressLine> line;
  ProgressSink sink;
  BatchProgress progress;
  progress.line = [&](std::size_t, std::string_view text) {
    if (!line) {
      line.emplace();
      sink = line->sink();
    }
    if (sink) sink(text);
  };
  progress.appended = [&](std::size_t) {
    line.reset();
    sink = {};
  };
  File& library = engine.library.handle;
  const std::int64_t before = library.length();
  BatchOptions options;
  options.workers = o.jobs;
  const BatchResult result = finish_batch_import(engine, imports, progress, options);
  if (stop_requested.load()) {
    // Come after the last write: what was added goes again.
    if (library.length() != before) (void)(library.truncate(before) && library.sync());
    throw CommandError{std::string(kCancelled), 128 + stop_signal};
  }
  if (result.status.failed()) throw CommandError{failure_text(o.waves[result.file], result.status)};
}

int run_add(Engine& engine, const Options& o) {
  const std::optional<std::string> description =
      o.description ? std::optional(typed_text(*o.description, "The description")) : std::nullopt;
  const std::string key_words = o.key_words ? typed_text(*o.key_words, "The key words") : "";
  OpenLibrary open(engine, o.library);
  // Every file is looked at before the first is added, so that a bad one
  // among them leaves the library as it was.
  for (const std::string& path : o.waves) {
    ImportStart start = begin_import(engine, path, base_name(path));
    if (start.status.failed()) {
      throw CommandError{path + ": " + std::string(start.status.text) +
                         (start.status.cause == Cause::not_regular ? " It is not a regular file." : "")};
    }
    const std::int64_t size = start.wave.length();
    cancel_import(engine, start);
    if (size > INT32_MAX) throw CommandError{path + ": " + std::string(text::kOutOfRecordSpace) + kTooLarge};
  }
  if (engine.library.loaded_count + static_cast<int>(o.waves.size()) > kMaxRecords) {
    throw CommandError{std::string(text::kOutOfRecordSpace)};
  }
  const StopOnSignals signals;
  engine.codec.stop_request = &stop_requested;
  // What a failure of the file at path says.
  auto failure_text = [](const std::string& path, const Status& status) {
    std::string text = path + ": " + std::string(status.text);
    if (status.cause == Cause::too_large) {
      text += kTooLarge;
    } else if (status.text != text::kOutOfRecordSpace) {
      text += reason(status.error);
    }
    return text;
  };
  if (o.waves.size() > 1) {
    add_batch(engine, o, description, key_words, failure_text);
    engine.codec.stop_request = nullptr;
    return kSuccess;
  }
  File& library = engine.library.handle;
  const std::int64_t before = library.length();
  // Cut back to what the library was before the command, on a signal.
  auto undo_command = [&] {
    if (library.length() != before) (void)(library.truncate(before) && library.sync());
  };
  for (const std::string& path : o.waves) {
    Status status = can_add_record(engine);
    const std::string title = base_name(path);
    ImportStart start;
    if (status.ok()) {
      start = begin_import(engine, path, title);
      status = start.status;
    }
    if (status.ok()) {
      start.header.set_description(description.value_or(description_from_name(title)));
      start.header.set_key_words(key_words);
      ProgressLine progress;
      status = finish_import(engine, start, progress.sink());
    }
    if (stop_requested.load()) {
      undo_command();
      throw CommandError{std::string(kCancelled), 128 + stop_signal};
    }
    if (status.failed()) {
      undo_command();
      throw CommandError{failure_text(path, status)};
    }
  }
  engine.codec.stop_request = nullptr;
  return kSuccess;
}

int run_list(Engine& engine, const Options& o) {
  engine.criteria.set(static_cast<std::int16_t>(o.channels), static_cast<std::int16_t>(o.bits), o.rate,
                      o.key_words ? typed_text(*o.key_words, "The key words") : "");
  OpenLibrary open(engine, o.library, Use::look);
  const LibraryState& library = engine.library;
  std::vector<const RecordHeader*> records;
  if (o.all) {
    for (int i = 0; i < library.loaded_count; ++i) records.push_back(&library.slot(i));
  } else {
    for (int p = 0; p < library.match_count; ++p) {
      records.push_back(&library.slot(library.match_list[static_cast<std::size_t>(p)]));
    }
  }
  if (o.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const RecordHeader* record : records) list.push_back(record_json(*record));
    // Every text is valid UTF-8 by now; should one not be, it is replaced
    // rather than lose the listing.
    std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    for (const RecordHeader* record : records) std::cout << record_line(*record, o.all) << '\n';
  }
  if (!o.all && library.live_count > 0 && library.match_count == 0) {
    std::cerr << text::kNoMatchingRecords << '\n';
  }
  if (library.damaged()) std::cerr << text::kLibraryDamaged << " sbxtool verify tells more.\n";
  return kSuccess;
}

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

int run_extract(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library, Use::look);
  select_offset(engine, o.offset);
  ExportOpen out = open_export_file(engine, o.output);
  if (out.status.failed())
    throw CommandError{export_open_failure(out.status, o.output, engine.library.current)};
  ProgressLine progress;
  const Status exported = export_current(engine, out.file, progress.sink());
  fail_on(exported);
  if (exported.cause == Cause::damaged) {
    throw CommandError{"The record at offset " + std::to_string(o.offset) + " is damaged: " + o.output +
                       " holds what could be restored."};
  }
  return kSuccess;
}

// A stored file name as one line shows it: a control character in it as
// \xNN, a backslash as \\.
std::string shown_name(std::string_view stored) {
  std::string shown;
  for (const char c : name_to_utf8(stored)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else if (c == '\\') {
      shown += "\\\\";
    } else {
      shown += c;
    }
  }
  return shown;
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
  const std::vector<ExportName> names = export_names(records);
  std::vector<ExportItem> items;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (names[i].made_up) {
      std::cerr << "The record at offset " << records[i].offset() << " has no plain file name (\""
                << shown_name(records[i].file_name()) << "\"): it is written as " << names[i].name << ".\n";
    }
    items.push_back({records[i], folder + "/" + names[i].name});
    total += std::max<std::int32_t>(records[i].packed_size(), 0);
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

int run_edit(Engine& engine, const Options& o) {
  const std::optional<std::string> description =
      o.description ? std::optional(typed_text(*o.description, "The description")) : std::nullopt;
  const std::optional<std::string> key_words =
      o.key_words ? std::optional(typed_text(*o.key_words, "The key words")) : std::nullopt;
  OpenLibrary open(engine, o.library);
  select_offset(engine, o.offset);
  if (description) engine.library.current.set_description(*description);
  if (key_words) engine.library.current.set_key_words(*key_words);
  fail_change_on(commit_current_edit(engine));
  return kSuccess;
}

int run_delete(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library);
  select_offset(engine, o.offset);
  fail_change_on(mark_current_deleted(engine));
  return kSuccess;
}

int run_recall(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library);
  fail_change_on(recall_deleted(engine));
  return kSuccess;
}

int run_pack(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library);
  ProgressLine progress;
  Status status;
  if (!pack_library(engine, progress.sink(), &status)) {
    if (status.cause == Cause::damaged) {
      throw CommandError{std::string(text::kCannotPackLibrary) + " " + std::string(status.text) +
                         " The library is unchanged."};
    }
    throw CommandError{std::string(text::kCannotPackLibrary) + reason(status.error) +
                       (engine.library.is_open() ? " The library is unchanged."
                                                 : " The pack is finished when the library is next opened.")};
  }
  return kSuccess;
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

int run_verify(Engine& engine, const Options& o) {
  OpenLibrary open(engine, o.library, Use::look);
  say_what_the_next_open_does(engine.library.mend);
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

std::string count_of(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// salvage: the records of a damaged file, into a new library. One line for
// each record and each skipped stretch, in file order, tab-separated:
//   kept      OLD  NEW  live|deleted  DESCRIPTION
//   left-out  OLD  -    live|deleted  DESCRIPTION
//   note      OLD  what the record restores against what its wave header claims
//   skipped   FROM TO   BYTES
// then a sentence that sums it up.
int run_salvage(const Options& o) {
  const SalvageResult result = salvage_library(o.input, o.output);
  const Status& status = result.status;
  if (status.failed() && status.text != text::kNothingToSalvage) {
    std::string text(status.text);
    if (status.cause == Cause::name_taken) {
      text += " " + o.output + " exists already.";
    } else {
      text += reason(status.error);
    }
    if (status.cause == Cause::read_failed || status.cause == Cause::write_failed) {
      text += " Nothing was left at " + o.output + ".";
    }
    throw CommandError{text};
  }

  const std::vector<SkippedStretch>& skipped = result.scan.skipped;
  std::size_t next_stretch = 0;
  std::int64_t skipped_bytes = 0;
  auto stretches_before = [&](std::int64_t position) {
    for (; next_stretch < skipped.size() && skipped[next_stretch].from < position; ++next_stretch) {
      const SkippedStretch& s = skipped[next_stretch];
      std::cout << "skipped\t" << s.from << '\t' << s.to << '\t' << s.bytes() << '\n';
      skipped_bytes += s.bytes();
    }
  };
  int deleted = 0;
  for (const FoundRecord& record : result.scan.records) {
    stretches_before(record.old_offset);
    const bool is_deleted = record.header.deleted() == 1;
    if (record.kept() && is_deleted) ++deleted;
    std::cout << (record.kept() ? "kept\t" : "left-out\t") << record.old_offset << '\t'
              << (record.kept() ? std::to_string(record.new_offset) : "-") << '\t'
              << (is_deleted ? "deleted" : "live") << '\t' << latin1_to_utf8(record.header.description())
              << '\n';
    if (!record.claim_holds()) {
      std::cout << "note\t" << record.old_offset << "\trestores " << record.restored
                << " bytes; its wave header claims " << record.claimed() << '\n';
    }
  }
  stretches_before(INT64_MAX);
  if (status.failed()) throw CommandError{std::string(status.text)};

  std::cout << count_of(result.kept, "record", "records") << " saved into " << o.output << ", " << deleted
            << " of them deleted";
  if (result.left_out > 0) {
    std::cout << "; " << count_of(result.left_out, "record", "records") << " left out beyond the limit of "
              << kMaxRecords;
  }
  std::cout << "; " << count_of(skipped_bytes, "byte", "bytes") << " skipped in "
            << count_of(static_cast<std::int64_t>(skipped.size()), "stretch", "stretches") << ".\n";
  return kSuccess;
}

// compress and expand: a raw stream of a whole file, or back. The output
// replaces a file of its name only once it is whole; it is never the input.
// Standard output ("-") and pipes are written straight through.
int run_stream(Engine& engine, const Options& o, bool compress) {
  File input = File::open_read(o.input);
  if (!input.is_open()) throw CommandError{"Cannot open " + o.input + "." + reason(input.open_error())};
  const std::int64_t length = input.length();
  if (length > INT32_MAX) throw CommandError{o.input + " is larger than 2 GiB."};
  const FileIdentity source = input.identity();
  OutputFile output = OutputFile::open(o.output, OutputFile::Mode::replace, &source);
  if (output.failure() == OutputFile::Failure::same_file) {
    throw CommandError{"Cannot write " + o.output + ": it is the input itself."};
  }
  if (!output.is_open()) throw CommandError{"Cannot create " + o.output + "." + reason(output.error())};
  ProgressLine progress;
  const StreamResult result = compress ? compress_stream(engine.codec, progress.sink(), input, output.file(),
                                                         static_cast<std::int32_t>(length))
                                       : expand_stream(engine.codec, progress.sink(), input, output.file(),
                                                       static_cast<std::int32_t>(length));
  if (result.write_failed) {
    output.abandon();
    throw CommandError{std::string(text::kInsufficientDiskSpace)};
  }
  if (!output.commit())
    throw CommandError{std::string(text::kInsufficientDiskSpace) + reason(output.error())};
  return kSuccess;
}

int run(int argc, char** argv) {
  CLI::App app{"sbxtool: works on Sonabox libraries (.SBX) from the command line."};
  app.set_version_flag("--version", std::string("sbxtool ") + SBX_VERSION);
  app.require_subcommand(1);
  Options o;

  // A command's arguments are declared only when the command line names it,
  // as no other command can be entered: declaring those of every command
  // took longer than the rest of a short command's start.
  auto named = [&](const CLI::App* command) {
    for (int i = 1; i < argc; ++i) {
      if (command->get_name() == argv[i]) return true;
    }
    return false;
  };
  auto library_arg = [&](CLI::App* command) {
    command->add_option("LIBRARY", o.library, "the library file")->required();
  };
  // OFFSET is decimal, whatever it starts with: 01000 is 1000, 0x100 no number.
  const CLI::Validator decimal(
      [](std::string& text) -> std::string {
        const bool digits =
            !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string() : "OFFSET must be a decimal number";
      },
      "DECIMAL");
  auto offset_arg = [&](CLI::App* command) {
    command->add_option("OFFSET", o.offset_text, "file offset of the record's header, as list shows it")
        ->required()
        ->check(decimal);
  };

  CLI::App* cmd_new = app.add_subcommand("new", "create an empty library (never over an existing file)");
  if (named(cmd_new)) library_arg(cmd_new);

  CLI::App* cmd_add = app.add_subcommand("add", "add .WAV files as new records");
  if (named(cmd_add)) {
    library_arg(cmd_add);
    cmd_add->add_option("WAVE", o.waves, "the .WAV files")->required();
    cmd_add->add_option("--description", o.description, "description (default: the file's name)");
    cmd_add->add_option("--keywords", o.key_words, "key words, separated by spaces or commas");
    cmd_add->add_option("--jobs", o.jobs, "files compressed at a time (default: one per core)")
        ->check(CLI::PositiveNumber);
  }

  CLI::App* cmd_list = app.add_subcommand("list", "list the records that pass the criteria");
  if (named(cmd_list)) {
    library_arg(cmd_list);
    cmd_list->add_flag("--json", o.json, "print a JSON array");
    cmd_list->add_flag("--all", o.all, "every record in table order, deleted ones too");
    cmd_list->add_option("--channels", o.channels, "0 any, 1 mono, 2 stereo")
        ->check(CLI::IsMember({0, 1, 2}));
    cmd_list->add_option("--bits", o.bits, "0 any, 8 or 16")->check(CLI::IsMember({0, 8, 16}));
    cmd_list->add_option("--rate", o.rate, "0 any, 11025, 22050 or 44100")
        ->check(CLI::IsMember({0, 11025, 22050, 44100}));
    cmd_list->add_option("--keywords", o.key_words,
                         "a record passes when one of its key words is part of this");
  }

  CLI::App* cmd_extract = app.add_subcommand("extract", "write a record back out as a .WAV file");
  // With --all it takes a folder in place of OFFSET and OUTPUT.
  bool extract_all = false;
  if (named(cmd_extract)) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--all" || arg.starts_with("--all=")) extract_all = true;
    }
    library_arg(cmd_extract);
    if (!extract_all) {
      offset_arg(cmd_extract);
      cmd_extract->add_option("OUTPUT", o.output, "the .WAV file to write; - for standard output")
          ->required();
    }
    cmd_extract
        ->add_option("--all", o.output,
                     "write every live record, in file order, into the folder DIR under its stored name")
        ->type_name("DIR");
    cmd_extract->add_option("--jobs", o.jobs, "with --all: records written at a time (default: one per core)")
        ->check(CLI::PositiveNumber);
  }

  CLI::App* cmd_edit = app.add_subcommand("edit", "change a record's description or key words");
  if (named(cmd_edit)) {
    library_arg(cmd_edit);
    offset_arg(cmd_edit);
    cmd_edit->add_option("--description", o.description, "the new description");
    cmd_edit->add_option("--keywords", o.key_words, "the new key words");
  }

  CLI::App* cmd_delete = app.add_subcommand("delete", "mark a record deleted (until recall or pack)");
  if (named(cmd_delete)) {
    library_arg(cmd_delete);
    offset_arg(cmd_delete);
  }

  CLI::App* cmd_recall = app.add_subcommand("recall", "bring back every deleted record");
  if (named(cmd_recall)) library_arg(cmd_recall);

  CLI::App* cmd_pack = app.add_subcommand("pack", "drop deleted records for good and compact the file");
  if (named(cmd_pack)) library_arg(cmd_pack);

  CLI::App* cmd_verify = app.add_subcommand("verify", "check the chain of records and every record's data");
  if (named(cmd_verify)) library_arg(cmd_verify);

  CLI::App* cmd_salvage = app.add_subcommand(
      "salvage", "copy every record that can still be read from a damaged library into a new one");
  if (named(cmd_salvage)) {
    cmd_salvage->add_option("DAMAGED", o.input, "the damaged library; it is only read")->required();
    cmd_salvage->add_option("NEW", o.output, "the new library (never over an existing file)")->required();
  }

  CLI::App* cmd_compress = app.add_subcommand("compress", "write the raw compressed stream of a file");
  if (named(cmd_compress)) {
    cmd_compress->add_option("INPUT", o.input)->required();
    cmd_compress->add_option("OUTPUT", o.output, "the file to write; - for standard output")->required();
  }

  CLI::App* cmd_expand = app.add_subcommand("expand", "expand a raw compressed stream");
  if (named(cmd_expand)) {
    cmd_expand->add_option("INPUT", o.input)->required();
    cmd_expand->add_option("OUTPUT", o.output, "the file to write; - for standard output")->required();
  }

  CatalogCommands catalog_commands(app, argc, argv);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // --version ends parsing as a success; everything else is a usage error.
    return app.exit(e) == 0 ? kSuccess : kUsage;
  }

  if (!o.offset_text.empty()) o.offset = std::stoll(o.offset_text);
  // Made only now: help, the version and a usage error need none of it.
  Engine engine;
  // What changed a library is told to the catalog.
  auto changed = [&](int code) {
    if (code == kSuccess) note_library_changed(o.library);
    return code;
  };
  try {
    if (const std::optional<int> code = catalog_commands.run()) return *code;
    if (*cmd_new) return changed(run_new(engine, o));
    if (*cmd_add) return changed(run_add(engine, o));
    if (*cmd_list) return run_list(engine, o);
    if (*cmd_extract) return extract_all ? run_extract_all(engine, o) : run_extract(engine, o);
    if (*cmd_edit) return changed(run_edit(engine, o));
    if (*cmd_delete) return changed(run_delete(engine, o));
    if (*cmd_recall) return changed(run_recall(engine, o));
    if (*cmd_pack) return changed(run_pack(engine, o));
    if (*cmd_verify) return run_verify(engine, o);
    if (*cmd_salvage) return run_salvage(o);
    if (*cmd_compress) return run_stream(engine, o, true);
    if (*cmd_expand) return run_stream(engine, o, false);
  } catch (const CommandError& error) {
    std::cerr << error.text << '\n';
    return error.code;
  }
  return kUsage;
}

}  // namespace

std::string system_reason(int error) { return reason(error); }

}  // namespace sbx

int main(int argc, char** argv) {
  int code = 1;
  try {
    code = sbx::run(argc, argv);
  } catch (const std::exception& error) {
    // Nothing the commands expect ends here; what does is said, not hidden.
    std::cerr << "sbxtool: " << error.what() << '\n';
    return 1;
  }
  // What a command printed must have got out: a full disk under standard
  // output is a failure too.
  std::cout.flush();
  if (!std::cout.good()) {
    std::cerr << "Cannot write to standard output." << sbx::system_reason(errno) << '\n';
    return code == 0 ? 1 : code;
  }
  return code;
}
