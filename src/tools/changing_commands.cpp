// The commands that change a library: new, add, edit, delete, recall and
// pack. Each change is whole or not made at all.
#include <atomic>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "store/text.h"
#include "tools/command.h"
#include "tools/output.h"
#include "transfer/batch.h"
#include "transfer/known_records.h"
#include "transfer/transfer.h"

namespace sbx::tool {

namespace {

// Why a recording does not fit.
constexpr const char* kTooLarge =
    " It is larger than the 2 GiB a library can hold, with what it holds already.";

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

// A file name as a default description: Latin-1 where it can be, capitals,
// cut to 39 bytes.
std::string description_from_name(const std::string& name) {
  std::string stem = name.substr(0, name.rfind('.') == 0 ? name.size() : name.rfind('.'));
  std::string latin1 = utf8_to_latin1_replacing(stem);
  if (latin1.size() > layout::kMaxTypedText) latin1.resize(layout::kMaxTypedText);
  return latin1_capitals(latin1);
}

// What a failure of the file at path says.
std::string failure_text(const std::string& path, const Status& status) {
  std::string text = path + ": " + std::string(status.text);
  if (status.cause == Cause::too_large && status.text == text::kOutOfRecordSpace) {
    text += kTooLarge;
  } else if (status.text != text::kOutOfRecordSpace) {
    text += reason(status.error);
  }
  return text;
}

constexpr std::string_view kCancelled = "The import was cancelled; the library is unchanged.";

}  // namespace

int run_new(Engine& engine, const Options& o) {
  fail_on(create_library(engine, o.library, base_name(o.library)));
  close_library(engine);
  return kSuccess;
}

// Every file is looked at before the first is added, so that a bad one
// among them leaves the library as it was. Then they are compressed side by
// side, one stream per core, and appended in the order given, all or none
// of them. Each file's progress lines come in turn, as it is appended.
int run_add(Engine& engine, const Options& o) {
  const std::optional<std::string> description =
      o.description ? std::optional(typed_text(*o.description, "The description")) : std::nullopt;
  const std::string key_words = o.key_words ? typed_text(*o.key_words, "The key words") : "";
  OpenLibrary open(engine, o.library);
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
    // What is not given comes from the file's own title and key words (a
    // .WAV's chunks, another sound file's tags); a file without a title is
    // described by its name.
    recording::TextProposals proposed;
    if (!o.description || !o.key_words) {
      proposed = start.kind == formats::SoundKind::wave
                     ? import_proposals(start.wave)
                     : recording::TextProposals{proposed_description(start), proposed_key_words(start)};
    }
    if (proposed.description.empty()) proposed.description = description_from_name(title);
    start.header.set_description(description.value_or(proposed.description));
    start.header.set_key_words(o.key_words ? key_words : proposed.key_words);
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
  // Cut back to what the library was before the command: on a signal, which
  // may come after the last write, and after a failure.
  auto undo_command = [&] {
    line.reset();
    if (library.length() != before) (void)(library.truncate(before) && library.sync());
  };
  BatchOptions options;
  options.workers = o.jobs;
  const BatchResult result = finish_batch_import(engine, imports, progress, options);
  if (stop_requested.load()) {
    undo_command();
    throw CommandError{std::string(kCancelled), 128 + stop_signal};
  }
  if (result.status.failed()) {
    undo_command();
    throw CommandError{failure_text(o.waves[result.file], result.status)};
  }
  engine.codec.stop_request = nullptr;
  return kSuccess;
}

int run_edit(Engine& engine, const Options& o) {
  const std::optional<std::string> description =
      o.description ? std::optional(typed_text(*o.description, "The description")) : std::nullopt;
  const std::optional<std::string> key_words =
      o.key_words ? std::optional(typed_text(*o.key_words, "The key words")) : std::nullopt;
  OpenLibrary open(engine, o.library);
  select_offset(engine, o.offset);
  RecordHeader& current = engine.library.current;
  if (o.from_file_tags && (!description || !key_words)) {
    // A field the record's chunks propose nothing for stays as it is.
    const recording::TextProposals proposed = import_proposals(engine.codec, engine.library.handle, current);
    if (!description && !proposed.description.empty()) current.set_description(proposed.description);
    if (!key_words && !proposed.key_words.empty()) current.set_key_words(proposed.key_words);
  }
  if (description) current.set_description(*description);
  if (key_words) current.set_key_words(*key_words);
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

}  // namespace sbx::tool
