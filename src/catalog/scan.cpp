#include "catalog/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "catalog/loudness_rows.h"
#include "catalog/places.h"

namespace sbx::catalog {

namespace {

// Library files found by the walk whose rows are written in one transaction.
constexpr int kWalkBatch = 512;
// Rows fetched at a time by the passes that go through the libraries.
constexpr int kFetch = 64;
// Libraries whose headers are written in one transaction: what they hold is
// in memory meanwhile (at most a hundred records each), for this batch and
// the next, read while this one is written.
constexpr std::size_t kReadBatch = 128;
// Libraries read at once, each on a thread of its own.
constexpr std::size_t kReaders = 4;
// Libraries whose texts join the index in one transaction.
constexpr std::size_t kIndexBatch = 1000;

constexpr std::int64_t kNanoseconds = 1'000'000'000;

// Folders deeper than this below a watched folder are not walked.
constexpr std::size_t kDeepest = 200;

bool named_as_library(const char* name) {
  const std::size_t length = std::strlen(name);
  return length > 4 && name[length - 4] == '.' && (name[length - 3] | 0x20) == 's' &&
         (name[length - 2] | 0x20) == 'b' && (name[length - 1] | 0x20) == 'x';
}

// While a scan writes, its commits are not waited for on the disk: a kill
// loses nothing that was committed (the write-ahead log is in the system's
// hands), a power cut may lose the last commits or leave the file damaged,
// which the next open sets aside and the next scan rebuilds; the catalog is
// only a cache of the libraries.
class Unsynced {
 public:
  explicit Unsynced(Database& db) : db_(db) { db_.run("PRAGMA synchronous=OFF"); }
  ~Unsynced() {
    try {
      db_.run("PRAGMA synchronous=NORMAL");
    } catch (const CatalogError&) {
      // The connection is closing with the failure that ended the scan.
    }
  }
  Unsynced(const Unsynced&) = delete;
  Unsynced& operator=(const Unsynced&) = delete;

 private:
  Database& db_;
};

bool gone(const std::string& path) {
  struct ::stat info {};
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

class Scan {
 public:
  Scan(Catalog& catalog, LibraryReader& reader, const ScanOptions& options, ScanReport& report)
      : db_(catalog.db()), reader_(reader), options_(options), report_(report) {}

  void run(const std::vector<std::string>& folders) {
    const Unsynced unsynced(db_);
    std::vector<std::int64_t> to_sweep;
    for (const std::string& folder : folders) {
      if (stopped()) return;
      if (walk_watched(folder)) to_sweep.push_back(folder_id_);
    }
    finish_batch();
    if (stopped()) return;
    read_headers();
    if (stopped()) return;
    sweep(to_sweep);
  }

 private:
  [[nodiscard]] bool stopped() const {
    if (options_.stop && options_.stop->load()) report_.stopped = true;
    return report_.stopped;
  }

  void committed() const {
    if (options_.after_commit) options_.after_commit();
  }

  void tell(ScanProgress::Phase phase, std::int64_t done, std::int64_t total) const {
    if (options_.progress) options_.progress({phase, done, total});
  }

  // The number of this scan, counted when it first finds a library new to
  // the catalog: a scan that finds nothing new writes nothing for it.
  std::int64_t generation() {
    if (generation_ == 0) {
      begin_batch();
      db_.run("UPDATE settings SET value = value + 1 WHERE name = 'generation'");
      Statement now = db_.prepare("SELECT value FROM settings WHERE name = 'generation'");
      generation_ = now.step() ? now.number(0) : 1;
    }
    return generation_;
  }

  // Walks one watched folder; true when it has rows of libraries the walk
  // did not find. A folder that is missing, or on another device than when
  // it was last walked, is offline: its libraries are kept, flagged so.
  bool walk_watched(const std::string& folder) {
    std::optional<std::int64_t> device;
    {
      Statement row = db_.prepare("SELECT id, device FROM folders WHERE path = ?");
      row.bind(1, folder);
      if (!row.step()) return false;  // not in the catalog's folders: keep_folders first
      folder_id_ = row.number(0);
      if (!row.is_null(1)) device = row.number(1);
    }
    struct ::stat info {};
    const bool there = ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                       (!options_.folder_readable || options_.folder_readable(folder));
    if (!there || (device && *device != static_cast<std::int64_t>(info.st_dev))) {
      finish_batch();
      Transaction change(db_);
      Statement offline = db_.prepare("UPDATE libraries SET offline = 1 WHERE folder = ?");
      offline.bind(1, folder_id_).run();
      Statement count = db_.prepare("SELECT count(*) FROM libraries WHERE folder = ?");
      count.bind(1, folder_id_);
      if (count.step()) report_.offline += count.number(0);
      change.commit();
      committed();
      return false;
    }
    root_device_ = static_cast<std::int64_t>(info.st_dev);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ancestors;
    matched_ = 0;
    walk(AT_FDCWD, folder, folder, ancestors);
    finish_batch();
    // Back on its device, or there again: written only when so.
    Statement back = db_.prepare("SELECT EXISTS (SELECT 1 FROM libraries WHERE folder = ? AND offline = 1)");
    back.bind(1, folder_id_);
    const bool was_offline = back.step() && back.number(0) != 0;
    back.reset();
    if (was_offline || device != root_device_) {
      Transaction change(db_);
      db_.prepare("UPDATE folders SET device = ? WHERE id = ?")
          .bind(1, root_device_)
          .bind(2, folder_id_)
          .run();
      db_.prepare("UPDATE libraries SET offline = 0 WHERE folder = ? AND offline = 1")
          .bind(1, folder_id_)
          .run();
      change.commit();
      committed();
    }
    // More rows than libraries found: some are gone (or in a folder that
    // could not be read), which the sweep tells apart.
    Statement rows = db_.prepare("SELECT count(*) FROM libraries WHERE folder = ?");
    rows.bind(1, folder_id_);
    return rows.step() && rows.number(0) > matched_;
  }

  // Each folder is read whole, its entries looked up relative to it, then
  // its subfolders walked: one folder open for each level of the walk, at
  // most kDeepest.
  void walk(int parent, const std::string& name, const std::string& path,
            std::vector<std::pair<std::uint64_t, std::uint64_t>>& ancestors) {
    if (options_.folder_readable && !options_.folder_readable(path)) {
      ++report_.unreadable;
      return;
    }
    // The watched folder itself may be a link the person named; nothing
    // below it is followed.
    const int follow = parent == AT_FDCWD ? 0 : O_NOFOLLOW;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    DIR* folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!folder) {
      if (fd >= 0) ::close(fd);
      ++report_.unreadable;
      return;
    }
    struct ::stat info {};
    ::fstat(fd, &info);
    // A folder that is its own ancestor (a bind mount of a parent) is a loop.
    const std::pair<std::uint64_t, std::uint64_t> self{info.st_dev, info.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end() ||
        ancestors.size() >= kDeepest) {
      ::closedir(folder);
      return;
    }
    std::vector<std::string> names;
    bool libraries = false;
    while (const dirent* entry = ::readdir(folder)) {
      const char* entry_name = entry->d_name;
      if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
      const unsigned char type = entry->d_type;
      if (type == DT_DIR || type == DT_UNKNOWN || (type == DT_REG && named_as_library(entry_name))) {
        names.emplace_back(entry_name);
        libraries = libraries || named_as_library(entry_name);
      }
    }
    std::sort(names.begin(), names.end());
    // The rows of the libraries in this folder, read in one statement.
    const std::vector<Known> known = libraries ? known_in(path) : std::vector<Known>{};
    ancestors.push_back(self);
    for (const std::string& child : names) {
      if (stopped()) break;
      std::string child_path = path == "/" ? "" : path;
      child_path += '/';
      child_path += child;
      struct ::stat child_info {};
      // Links are never followed.
      if (::fstatat(fd, child.c_str(), &child_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(child_info.st_mode)) {
        walk(fd, child, child_path, ancestors);
      } else if (S_ISREG(child_info.st_mode) && named_as_library(child.c_str())) {
        const auto row =
            std::lower_bound(known.begin(), known.end(), child,
                             [](const Known& k, const std::string& wanted) { return k.name < wanted; });
        found(child_path, child_info, row != known.end() && row->name == child ? &*row : nullptr);
      }
    }
    ancestors.pop_back();
    ::closedir(folder);
  }

  void begin_batch() {
    if (!batch_) batch_.emplace(db_);
  }

  void finish_batch() {
    if (!batch_) return;
    batch_->commit();
    batch_.reset();
    in_batch_ = 0;
    committed();
  }

  // A library's row as the catalog has it.
  struct Known {
    std::string name;  // in its folder
    std::int64_t id;
    std::int64_t device;
    std::int64_t inode;
    std::int64_t size;
    std::int64_t mtime;
    std::int64_t folder;
  };

  // The rows of the libraries right in the folder at path, by name.
  std::vector<Known> known_in(const std::string& path) {
    const std::string prefix = path == "/" ? path : path + "/";
    std::string past = prefix;
    past.back() = '/' + 1;
    Statement& rows = db_.cached(
        "SELECT substr(path, ?3), id, device, inode, size, mtime_ns, folder FROM libraries "
        "WHERE path >= ?1 AND path < ?2 AND instr(substr(path, ?3), '/') = 0 ORDER BY path");
    rows.bind(1, prefix).bind(2, past).bind(3, static_cast<std::int64_t>(prefix.size() + 1));
    std::vector<Known> known;
    while (rows.step()) {
      known.push_back({rows.text(0), rows.number(1), rows.number(2), rows.number(3), rows.number(4),
                       rows.number(5), rows.number(6)});
    }
    rows.reset();
    return known;
  }

  // Nothing is written for a library as it was: a scan with nothing
  // changed only reads.
  void found(const std::string& path, const struct ::stat& info, const Known* row) {
    ++report_.found;
    tell(ScanProgress::Phase::walking, report_.found, 0);
    const auto device = static_cast<std::int64_t>(info.st_dev);
    const auto inode = static_cast<std::int64_t>(info.st_ino);
    const std::int64_t size = info.st_size;
    const std::int64_t mtime =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanoseconds + info.st_mtim.tv_nsec;
    ++matched_;
    if (row) {
      const bool unchanged =
          row->device == device && row->inode == inode && row->size == size && row->mtime == mtime;
      if (unchanged && row->folder == folder_id_) return;
      begin_batch();
      Statement& mark =
          db_.cached("UPDATE libraries SET folder = ?, headers_read = headers_read AND ? WHERE id = ?");
      mark.bind(1, folder_id_).bind(2, std::int64_t{unchanged ? 1 : 0}).bind(3, row->id).run();
    } else {
      begin_batch();
      if (!found_moved(path, device, inode, size, mtime)) {
        Statement& add = db_.cached(
            "INSERT INTO libraries(path, folder, device, inode, size, mtime_ns, found) VALUES (?, ?, ?, ?, "
            "?, ?, ?) ON CONFLICT(path) DO NOTHING");  // a scan beside this one may have found it first
        add.bind(1, path).bind(2, folder_id_).bind(3, device).bind(4, inode).bind(5, size).bind(6, mtime);
        add.bind(7, generation()).run();
      }
    }
    if (++in_batch_ >= kWalkBatch) finish_batch();
  }

  // A file renamed keeps its device and inode: when the path that the row
  // has is gone, the row moves with the file.
  bool found_moved(const std::string& path, std::int64_t device, std::int64_t inode, std::int64_t size,
                   std::int64_t mtime) {
    Statement same =
        db_.prepare("SELECT id, path, size, mtime_ns FROM libraries WHERE device = ? AND inode = ?");
    same.bind(1, device).bind(2, inode);
    while (same.step()) {
      if (!gone(same.text(1))) continue;
      const bool unchanged = same.number(2) == size && same.number(3) == mtime;
      Statement move = db_.prepare(
          "UPDATE libraries SET path = ?, folder = ?, offline = 0, headers_read = headers_read AND ? "
          "WHERE id = ?");
      move.bind(1, path).bind(2, folder_id_).bind(3, std::int64_t{unchanged ? 1 : 0});
      move.bind(4, same.number(0)).run();
      // Its records' places followed the old path.
      leave_order(db_, same.number(0));
      ++report_.moved;
      return true;
    }
    return false;
  }

  // A library whose headers are to be read, and what they said.
  struct ToRead {
    std::int64_t library = 0;
    std::string path;
    bool done = false;  // read (else left for the next scan)
    LibraryFacts facts;
  };

  std::vector<ToRead> fetch_to_read(std::int64_t after) {
    std::vector<ToRead> next;
    Statement& rows = db_.cached(
        "SELECT id, path FROM libraries WHERE headers_read = 0 AND offline = 0 AND id > ? "
        "ORDER BY id LIMIT ?");
    rows.bind(1, after).bind(2, static_cast<std::int64_t>(kReadBatch));
    while (rows.step()) next.push_back({rows.number(0), rows.text(1), false, {}});
    rows.reset();
    return next;
  }

  // Reads the headers of a batch, its libraries shared out among the
  // readers, one library open on each.
  void read_batch(std::vector<ToRead>& batch) {
    std::atomic<std::size_t> next{0};
    auto work = [this, &batch, &next](LibraryReader& reader) {
      for (std::size_t i = next++; i < batch.size(); i = next++) {
        if (options_.stop && options_.stop->load()) return;
        try {
          batch[i].facts = reader.read_headers(batch[i].path);
          batch[i].done = true;
        } catch (const std::exception&) {
          // Left unread: the next scan tries again.
        }
      }
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(readers_.size());
    for (const std::unique_ptr<LibraryReader>& reader : readers_)
      helpers.emplace_back(work, std::ref(*reader));
    work(reader_);
  }

  // While one batch is written, the next is read.
  void read_headers() {
    std::int64_t total = 0;
    {
      Statement count = db_.prepare("SELECT count(*) FROM libraries WHERE headers_read = 0 AND offline = 0");
      if (count.step()) total = count.number(0);
    }
    while (readers_.size() + 1 < kReaders) readers_.push_back(std::make_unique<LibraryReader>());
    std::int64_t done = 0;
    std::vector<ToRead> current = fetch_to_read(0);
    read_batch(current);
    // What the batch before last held is let go of by the thread that reads
    // the next batch, not by the one that writes.
    Stored spent;
    while (!current.empty() && !stopped()) {
      std::vector<ToRead> next = fetch_to_read(current.back().library);
      Stored stored;
      {
        const std::jthread reading([this, &next, &spent] {
          spent = {};
          read_batch(next);
        });
        stored = store(current, done, total);
      }
      spent = std::move(stored);
      spent.read = std::move(current);
      current = std::move(next);
    }
  }

  // What a batch held, once its rows are written.
  struct Stored {
    std::vector<ToRead> read;
    std::vector<std::pair<std::int64_t, LibraryFacts>> libraries;
  };

  // The rows of libraries read, in one transaction.
  Stored store(std::vector<ToRead>& read, std::int64_t& done, std::int64_t total) {
    Stored stored;
    if (read.empty()) return stored;
    Transaction change(db_);
    std::vector<std::pair<std::int64_t, LibraryFacts>>& libraries = stored.libraries;
    for (ToRead& library : read) {
      if (!library.done) continue;
      tell(ScanProgress::Phase::headers, ++done, std::max(total, done));
      LibraryFacts& facts = library.facts;
      if (facts.outcome == ReadOutcome::in_use) {
        ++report_.in_use;
      } else if (facts.outcome == ReadOutcome::unreadable) {
        ++report_.unreadable;
      } else if (facts.outcome == ReadOutcome::not_library) {
        remove_library(db_, library.library);
      } else {
        libraries.emplace_back(library.library, std::move(facts));
      }
    }
    store_headers(db_, libraries);
    report_.read += static_cast<std::int64_t>(libraries.size());
    change.commit();
    committed();
    return stored;
  }

  // The rows of folders that have more rows than the walk found libraries:
  // a row whose path is gone is of a library moved (one of the same size
  // and headers, found new in this scan, takes its rows' analysis) or
  // removed; a row whose path is still there (in a folder that could not
  // be read) stays.
  void sweep(const std::vector<std::int64_t>& folders) {
    for (const std::int64_t folder : folders) {
      std::int64_t after = 0;
      while (true) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
          Statement next = db_.prepare(
              "SELECT id, path FROM libraries WHERE folder = ? AND offline = 0 AND id > ? ORDER BY id LIMIT "
              "?");
          next.bind(1, folder).bind(2, after).bind(3, std::int64_t{kFetch});
          while (next.step()) rows.emplace_back(next.number(0), next.text(1));
        }
        if (rows.empty()) break;
        after = rows.back().first;
        for (const auto& [library, path] : rows) {
          if (gone(path)) sweep_gone(library);
        }
      }
    }
  }

  void sweep_gone(std::int64_t library) {
    Transaction change(db_);
    // A copy is one found new by this scan; a scan that found none has no
    // number.
    Statement copy = db_.prepare(
        "SELECT n.id FROM libraries n JOIN libraries o ON o.id = ? "
        "WHERE n.found = ? AND n.id <> o.id AND n.size = o.size AND n.records = o.records "
        "AND n.headers_hash = o.headers_hash AND n.analysed = 0 AND n.headers_read = 1 LIMIT 1");
    copy.bind(1, library).bind(2, generation_);
    if (generation_ != 0 && copy.step()) {
      const std::int64_t to = copy.number(0);
      Statement take = db_.prepare(
          "UPDATE records SET (fingerprint, channels, bits, rate, seconds, lufs, true_peak) = "
          "(SELECT o.fingerprint, o.channels, o.bits, o.rate, o.seconds, o.lufs, o.true_peak FROM "
          "records o "
          " WHERE o.library = ? AND o.offset = records.offset) WHERE library = ?");
      take.bind(1, library).bind(2, to).run();
      Statement analysed = db_.prepare(
          "UPDATE libraries SET analysed = (SELECT analysed FROM libraries WHERE id = ?) WHERE id = ?");
      analysed.bind(1, library).bind(2, to).run();
      ++report_.moved;
    } else {
      ++report_.removed;
    }
    remove_library(db_, library);
    change.commit();
    committed();
  }

  Database& db_;
  LibraryReader& reader_;
  const ScanOptions& options_;
  ScanReport& report_;
  std::int64_t generation_ = 0;
  std::int64_t folder_id_ = 0;
  std::int64_t root_device_ = 0;
  std::int64_t matched_ = 0;  // libraries the walk of a watched folder found
  std::optional<Transaction> batch_;
  int in_batch_ = 0;
  // The readers beside reader_, made for the first header pass.
  std::vector<std::unique_ptr<LibraryReader>> readers_;
};

}  // namespace

ScanReport scan_headers(Catalog& catalog, const std::vector<std::string>& folders, LibraryReader& reader,
                        const ScanOptions& options) {
  ScanReport report;
  catalog.keep_folders(folders);
  Scan scan(catalog, reader, options, report);
  scan.run(folders);
  return report;
}

void fill_text_index(Catalog& catalog, const ScanOptions& options, ScanReport& report) {
  Database& db = catalog.db();
  // Nothing to index (a scan that found nothing changed): no write at all.
  Statement& left = db.cached("SELECT EXISTS (SELECT 1 FROM libraries WHERE indexed = 0)");
  const bool any = left.step() && left.number(0) != 0;
  left.reset();
  if (!any) return;
  const Unsynced unsynced(db);
  {
    Transaction change(db);
    place_texts(db);
    change.commit();
    if (options.after_commit) options.after_commit();
  }
  while (true) {
    if (options.stop && options.stop->load()) {
      report.stopped = true;
      return;
    }
    Transaction change(db);
    if (!index_texts(db, kIndexBatch)) return;
    change.commit();
    if (options.after_commit) options.after_commit();
  }
}

void analyse(Catalog& catalog, LibraryReader& reader, const ScanOptions& options, ScanReport& report) {
  fill_text_index(catalog, options, report);
  if (report.stopped) return;
  Database& db = catalog.db();
  std::int64_t total = 0;
  {
    Statement count =
        db.prepare("SELECT count(*) FROM libraries WHERE analysed = 0 AND headers_read = 1 AND offline = 0");
    if (count.step()) total = count.number(0);
  }
  std::int64_t done = 0;
  std::int64_t after = 0;
  while (true) {
    struct Next {
      std::int64_t id;
      std::string path;
      FileState state;
    };
    std::vector<Next> next;
    {
      Statement rows = db.prepare(
          "SELECT id, path, device, inode, size, mtime_ns FROM libraries "
          "WHERE analysed = 0 AND headers_read = 1 AND offline = 0 AND id > ? ORDER BY id LIMIT ?");
      rows.bind(1, after).bind(2, std::int64_t{kFetch});
      while (rows.step()) {
        FileState state;
        state.identity = {static_cast<std::uint64_t>(rows.number(2)),
                          static_cast<std::uint64_t>(rows.number(3))};
        state.length = rows.number(4);
        state.modified_ns = rows.number(5);
        next.push_back({rows.number(0), rows.text(1), state});
      }
    }
    if (next.empty()) return;
    // What the chunk's libraries gave, written in one transaction.
    std::vector<std::pair<const Next*, std::vector<FingerprintJob>>> results;
    for (const Next& library : next) {
      after = library.id;
      if (options.stop && options.stop->load()) {
        report.stopped = true;
        break;
      }
      if (options.progress) options.progress({ScanProgress::Phase::analysis, ++done, std::max(total, done)});
      std::vector<FingerprintJob> jobs;
      {
        Statement& records = db.cached(
            "SELECT offset, packed_size, wave, id, loudness IS NULL FROM records WHERE library = ? "
            "AND (fingerprint IS NULL OR channels IS NULL OR loudness IS NULL)");
        records.bind(1, library.id);
        while (records.step()) {
          FingerprintJob job;
          job.offset = static_cast<std::int32_t>(records.number(0));
          job.packed_size = static_cast<std::int32_t>(records.number(1));
          job.row = records.number(3);
          job.wants_loudness = records.number(4) != 0;
          const std::vector<std::uint8_t> wave = records.blob(2);
          std::copy_n(wave.begin(), std::min(wave.size(), job.wave.size()), job.wave.begin());
          jobs.push_back(job);
        }
      }
      // Changed since its headers were read: the next scan reads it again.
      if (!reader.fingerprint(library.path, library.state, jobs)) continue;
      // The loudness: a record of the same fingerprint's, else measured.
      if (!analyse_loudness(db, reader, library.path, library.state, jobs, options.stop)) continue;
      if (options.stop && options.stop->load()) {
        report.stopped = true;
        break;
      }
      const bool measured = std::any_of(jobs.begin(), jobs.end(), [](const FingerprintJob& job) {
        return job.loudness && job.loudness->outcome != LoudnessOutcome::cannot_measure;
      });
      results.emplace_back(&library, std::move(jobs));
      // What took that long is written at once.
      if (measured) break;
    }
    if (!results.empty()) {
      Transaction change(db);
      for (const auto& [library, jobs] : results) {
        // Another program may have read the library again meanwhile.
        Statement& still = db.cached(
            "SELECT 1 FROM libraries WHERE id = ? AND device = ? AND inode = ? AND size = ? AND mtime_ns = ? "
            "AND headers_read = 1");
        still.bind(1, library->id)
            .bind(2, static_cast<std::int64_t>(library->state.identity.device))
            .bind(3, static_cast<std::int64_t>(library->state.identity.inode))
            .bind(4, library->state.length)
            .bind(5, library->state.modified_ns);
        bool unchanged = still.step();
        still.reset();
        // The same file read again by another scan (which took it for new)
        // has rows of its own now: what was worked out for the rows read
        // here is no longer theirs, and the library waits for the next pass.
        Statement& row = db.cached(
            "SELECT 1 FROM records WHERE id = ? AND library = ? AND offset = ? AND packed_size = ?");
        for (const FingerprintJob& job : jobs) {
          if (!unchanged) break;
          row.bind(1, job.row)
              .bind(2, library->id)
              .bind(3, std::int64_t{job.offset})
              .bind(4, std::int64_t{job.packed_size});
          unchanged = row.step();
          row.reset();
        }
        if (!unchanged) continue;
        Statement& store = db.cached("UPDATE records SET fingerprint = ? WHERE id = ? AND packed_size = ?");
        Statement& format = db.cached(
            "UPDATE records SET channels = ?, bits = ?, rate = ?, seconds = ? WHERE id = ? AND packed_size = "
            "?");
        for (const FingerprintJob& job : jobs) {
          if (job.done) {
            store.bind(1, std::span<const std::uint8_t>(job.fingerprint))
                .bind(2, job.row)
                .bind(3, std::int64_t{job.packed_size})
                .run();
          }
          if (job.format) {
            format.bind(1, job.format->channels)
                .bind(2, job.format->bits)
                .bind(3, job.format->rate)
                .bind(4, std::optional<double>(job.format->seconds))
                .bind(5, job.row)
                .bind(6, std::int64_t{job.packed_size})
                .run();
          }
        }
        for (const FingerprintJob& job : jobs) store_loudness(db, job);
        db.cached("UPDATE libraries SET analysed = 1 WHERE id = ?").bind(1, library->id).run();
        ++report.analysed;
      }
      change.commit();
      if (options.after_commit) options.after_commit();
    }
    if (report.stopped) return;
  }
}

}  // namespace sbx::catalog
