// The catalog and find: the watched folders, the scan, and the search over
// every catalogued record.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "catalog/loudness_rows.h"
#include "catalog/places.h"
#include "catalog/scan.h"
#include "catalog/search.h"
#include "platform/file.h"
#include "store/status.h"
#include "tools/command.h"
#include "tools/output.h"

namespace sbx::tool {

namespace {

// 2000 as 2,000.
std::string grouped(std::int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the count of characters from it to the end divides by 3:
    // 1234567 gets one with 6 left and one with 3 left, giving 1,234,567. The test for '-' keeps
    // -100000 from becoming -,100,000.
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

// Given to the catalog as its way to tell of things. It writes to stderr, so stdout holds nothing
// but results.
void say(std::string_view line) { std::cerr << line << '\n'; }

catalog::Catalog open_catalog() { return catalog::Catalog::open(catalog::catalog_file(), say); }

// Runs body on the catalog; a catalog found damaged on the way is set aside
// and made anew, and body runs once more on it.
template <typename Body>
int with_catalog(const Body& body) {
  // The inner handler deals only with damage met while body runs. An error in opening, one that is
  // not damage, and one from the rebuild or the second run all reach the outer handler, which
  // prints it and returns kFailed. As body may run twice, it must start from nothing each time and
  // keep its results in locals of its own.
  try {
    catalog::Catalog catalog = open_catalog();
    try {
      return body(catalog);
    } catch (const catalog::CatalogError& error) {
      if (!error.damaged()) throw;
      catalog::Catalog fresh = catalog::Catalog::rebuild(catalog.path(), error.what(), say);
      return body(fresh);
    }
  } catch (const catalog::CatalogError& error) {
    std::cerr << error.what() << '\n';
    return kFailed;
  }
}

// A terminal's progress line, rewritten in place at most ten times a second.
class ScanLine {
 public:
  // When stderr goes to a file or a pipe, show does nothing, so no control sequences end up there.
  ScanLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~ScanLine() {
    // Ends the rewritten line, so that the next message starts on a line of its own; nothing is
    // written if no progress was shown.
    if (shown_) std::fputs("\n", stderr);
  }
  // A copy would end the same line a second time.
  ScanLine(const ScanLine&) = delete;
  ScanLine& operator=(const ScanLine&) = delete;

  void show(const catalog::ScanProgress& progress) {
    if (!terminal_) return;
    using Phase = catalog::ScanProgress::Phase;
    const auto now = std::chrono::steady_clock::now();
    // Without the test of total, a count of 0 of 0 would pass for the final one.
    const bool last = progress.total > 0 && progress.done == progress.total;
    // An update is dropped only when a line of the same phase was shown less than 100 ms ago and
    // this is not the last. So 9 of 12 may be skipped 40 ms after 8 of 12, but 12 of 12 is always
    // shown, and so is the first line of a new phase.
    if (shown_ && progress.phase == phase_ && !last && now - when_ < std::chrono::milliseconds(100)) return;
    std::string line;
    switch (progress.phase) {
      case Phase::walking:
        line = "Looking for libraries: " + grouped(progress.done) + " found\u2026";
        break;
      case Phase::headers:
        line = "Scanning " + grouped(progress.done) + " of " + grouped(progress.total) + " libraries\u2026";
        break;
      case Phase::analysis:
        line = "Analysing " + grouped(progress.done) + " of " + grouped(progress.total) + " libraries\u2026";
        break;
    }
    // The carriage return goes back to the start of the line, and the escape sequence erases from
    // the cursor to the end, so a shorter text leaves no tail of a longer one.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    // Set only for lines really written: the 100 ms count from the last line shown, not from the
    // last call.
    shown_ = true;
    phase_ = progress.phase;
    when_ = now;
  }

 private:
  bool terminal_;
  bool shown_ = false;
  catalog::ScanProgress::Phase phase_ = catalog::ScanProgress::Phase::walking;
  // Means something only once shown_ is true; show tests shown_ first.
  std::chrono::steady_clock::time_point when_;
};

// Global because a signal handler gets no argument of ours. Nothing here sets it back to false, so
// a scan run again on a rebuilt catalog still sees the stop.
std::atomic<bool> scan_stop{false};
// Does no more than store the flag, as little else is allowed inside a signal handler; the scan
// itself has to notice it.
extern "C" void stop_scan(int) { scan_stop.store(true); }

// Values that are not known are written as null, so each object has the same keys. A record both
// offline and damaged is told as offline.
nlohmann::json found_json(catalog::Database& db, const catalog::FoundRecord& found) {
  nlohmann::json record = {
      {"library", found.library},
      {"offset", found.offset},
      {"description", found.description},
      {"key_words", found.key_words},
      {"file_name", found.file_name},
      {"state", found.offline   ? "offline"
                : found.damaged ? "damaged"
                                : "whole"},
  };
  record["channels"] = found.channels ? nlohmann::json(*found.channels) : nlohmann::json();
  record["bits_per_sample"] = found.bits ? nlohmann::json(*found.bits) : nlohmann::json();
  record["sample_rate"] = found.rate ? nlohmann::json(*found.rate) : nlohmann::json();
  record["seconds"] = found.seconds ? nlohmann::json(*found.seconds) : nlohmann::json();
  // Null until the analysis works it out, and where nothing can be measured.
  const std::optional<RecordLoudness> loudness =
      catalog::catalogued_loudness(db, found.library, found.offset);
  const bool measured = loudness && loudness->outcome == LoudnessOutcome::measured;
  // JSON has no infinity or NaN, so a measured level of minus infinity, for example, becomes null.
  const auto number = [](double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
  };
  record["loudness_lufs"] = measured ? number(loudness->loudness.integrated_lufs) : nlohmann::json();
  record["true_peak_dbtp"] = measured ? number(loudness->loudness.true_peak_dbtp) : nlohmann::json();
  return record;
}

// Six columns parted by tabs, the state last, with offline going before damaged as in found_json.
// The line end is left to the caller.
std::string found_line(const catalog::FoundRecord& found) {
  return listed(found.library) + '\t' + std::to_string(found.offset) + '\t' + listed(found.description) +
         '\t' + listed(found.key_words) + '\t' + listed(found.file_name) + '\t' +
         (found.offline   ? "offline"
          : found.damaged ? "damaged"
                          : "whole");
}

void print_json(const nlohmann::json& json) {
  std::cout << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

// Touches only the list of watched folders; the catalog is not opened here.
int run_catalog_add(const Options& o) {
  const std::string file = catalog::folders_file();
  std::vector<std::string> watched = catalog::load_folders(file);
  for (const std::string& folder : o.folders) {
    // Stored as absolute paths, so a folder named from different working directories is one entry.
    // The search covers those just appended, so a folder given twice in one command is added once.
    const std::string path = catalog::absolute_path(folder);
    if (std::find(watched.begin(), watched.end(), path) == watched.end()) watched.push_back(path);
  }
  if (!catalog::save_folders(file, watched)) {
    std::cerr << "Cannot write the watched folders to " << file << ".\n";
    return kFailed;
  }
  return kSuccess;
}

int run_catalog_remove(const Options& o) {
  const std::string file = catalog::folders_file();
  std::vector<std::string> watched = catalog::load_folders(file);
  // Made absolute as run_catalog_add does, or a relative name would not match its entry. The
  // parser guarantees that there is one folder.
  const std::string path = catalog::absolute_path(o.folders.front());
  const auto at = std::find(watched.begin(), watched.end(), path);
  if (at == watched.end()) {
    std::cerr << path << " is not a watched folder.\n";
    return kFailed;
  }
  watched.erase(at);
  if (!catalog::save_folders(file, watched)) {
    std::cerr << "Cannot write the watched folders to " << file << ".\n";
    return kFailed;
  }
  // Reached only after the list is saved, so a failed write leaves the catalog untouched. It is
  // given the folders that stay, not the one that goes.
  return with_catalog([&](catalog::Catalog& catalog) {
    catalog.keep_folders(watched);
    return kSuccess;
  });
}

// One line a watched folder: its path, its libraries and records in the
// catalog, and "offline" when its libraries are.
int run_catalog_list() {
  const std::vector<std::string> watched = catalog::load_folders(catalog::folders_file());
  // Returns before the catalog is opened, as there is nothing to look up.
  if (watched.empty()) return kSuccess;
  return with_catalog([&](catalog::Catalog& catalog) {
    for (const std::string& folder : watched) {
      // An aggregate without GROUP BY yields one row even when nothing matches, so a single step
      // is enough. For a folder not yet scanned, sum and max are null and coalesce makes them 0,
      // which prints "0 libraries" and "0 records". The max makes one offline library enough to
      // mark the folder offline.
      catalog::Statement counts = catalog.db().prepare(
          "SELECT count(*), coalesce(sum(l.records), 0), coalesce(max(l.offline), 0) FROM libraries l "
          "JOIN folders f ON f.id = l.folder WHERE f.path = ?");
      counts.bind(1, folder);
      counts.step();
      std::cout << listed(folder) << '\t' << counts.number(0)
                << (counts.number(0) == 1 ? " library" : " libraries") << '\t' << counts.number(1)
                << (counts.number(1) == 1 ? " record" : " records")
                << (counts.number(2) != 0 ? "\toffline" : "") << '\n';
    }
    return kSuccess;
  });
}

int run_catalog_scan() {
  const std::vector<std::string> watched = catalog::load_folders(catalog::folders_file());
  if (watched.empty()) {
    std::cerr << "No folder is watched: sbxtool catalog add DIR names one.\n";
    return kFailed;
  }
  // Set up before the catalog is opened, so from here on Ctrl-C or a termination request no longer
  // ends the process at once but asks the scan to stop. The braces zero sa_flags, so there is no
  // SA_RESTART and a blocking system call may return with EINTR.
  struct sigaction action {};
  action.sa_handler = stop_scan;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return with_catalog([&](catalog::Catalog& catalog) {
    catalog::LibraryReader reader;
    catalog::ScanReport report;
    {
      // The block ends the progress line before the summary or a message is printed. line is
      // declared before options, whose callback refers to it, and so outlives it.
      ScanLine line;
      catalog::ScanOptions options;
      options.stop = &scan_stop;
      options.progress = [&line](const catalog::ScanProgress& progress) { line.show(progress); };
      report = catalog::scan_headers(catalog, watched, reader, options);
      // Skipped when the first pass was stopped. It gets the same stop flag, progress line and
      // report, and report.stopped is tested after both passes.
      if (!report.stopped) catalog::analyse(catalog, reader, options, report);
    }
    if (report.stopped) {
      std::cerr << "The scan was stopped; the next scan goes on from there.\n";
      // 130, the status shells use for a program ended by SIGINT; a stop by SIGTERM returns it
      // too.
      return 128 + SIGINT;
    }
    std::cout << grouped(report.found) << (report.found == 1 ? " library" : " libraries") << " found, "
              << grouped(report.read) << " read, " << grouped(report.removed) << " gone, "
              << grouped(report.moved) << " moved, " << grouped(report.offline) << " offline, "
              << grouped(report.analysed) << " analysed.\n";
    // Libraries in use and places that could not be read are told on stderr, but the scan still
    // counts as a success.
    if (report.in_use > 0) {
      std::cerr << grouped(report.in_use)
                << " libraries were in use by another program; the next scan reads them.\n";
    }
    if (report.unreadable > 0)
      std::cerr << grouped(report.unreadable) << " folders or libraries could not be read.\n";
    return kSuccess;
  });
}

int run_find(const Options& o) {
  catalog::SearchRequest request;
  request.words = o.words;
  // 0: not given (the filters take only positive numbers).
  if (o.channels > 0) request.channels = o.channels;
  if (o.bits > 0) request.bits = o.bits;
  if (o.rate > 0) request.rate = o.rate;
  // Passed on as they are: 0 seconds gets through the parser, so it is not read here as a missing
  // option.
  request.longer = o.longer;
  request.shorter = o.shorter;
  request.limit = o.limit;
  return with_catalog([&](catalog::Catalog& catalog) {
    const std::vector<catalog::FoundRecord> found = catalog::search(catalog.db(), request);
    if (o.json) {
      nlohmann::json list = nlohmann::json::array();
      // found_json looks up the loudness of each record in the catalog, work that the plain
      // listing does not do.
      for (const catalog::FoundRecord& record : found) list.push_back(found_json(catalog.db(), record));
      print_json(list);
    } else {
      std::string out;
      for (const catalog::FoundRecord& record : found) out += found_line(record) + '\n';
      std::cout << out;
    }
    // Finding nothing is no failure: stdout gets an empty array or nothing at all, and the note
    // goes to stderr.
    if (found.empty()) std::cerr << text::kNoMatchingRecords << '\n';
    return kSuccess;
  });
}

// Groups of equal recordings, one line a record, an empty line between groups.
int run_find_duplicates(const Options& o) {
  return with_catalog([&](catalog::Catalog& catalog) {
    const std::vector<catalog::DuplicateGroup> groups = catalog::duplicates(catalog.db());
    if (o.json) {
      nlohmann::json list = nlohmann::json::array();
      // An array of arrays, one inner array for each group; without duplicates the output is an
      // empty array.
      for (const catalog::DuplicateGroup& group : groups) {
        nlohmann::json records = nlohmann::json::array();
        for (const catalog::FoundRecord& record : group.records)
          records.push_back(found_json(catalog.db(), record));
        list.push_back(records);
      }
      print_json(list);
      return kSuccess;
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Written before each group but the first, so the output does not end in an empty line. A
      // record's line always holds tabs, so an empty one can only be a break between groups.
      if (g > 0) std::cout << '\n';
      for (const catalog::FoundRecord& record : groups[g].records) std::cout << found_line(record) << '\n';
    }
    return kSuccess;
  });
}

}  // namespace sbx::tool
