// The parallel export: many records written into files side by side, and
// the names they are written under.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "transfer/batch.h"
#include "transfer/batch_threads.h"

namespace sbx {

namespace {

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::vector<ExportName> export_names(const std::vector<RecordHeader>& records,
                                     const std::vector<std::string>& extensions) {
  std::vector<ExportName> names;
  names.reserve(records.size());
  std::set<std::string> taken;
  for (std::size_t i = 0; i < records.size(); ++i) {
    ExportName name{std::string(records[i].file_name()), false};
    if (!plain_file_name(name.name)) name = {"RECORD-" + std::to_string(i + 1) + ".WAV", true};
    if (i < extensions.size() && !extensions[i].empty()) {
      const std::size_t dot = name.name.rfind('.');
      name.name =
          name.name.substr(0, dot == std::string::npos || dot == 0 ? name.name.size() : dot) + extensions[i];
    }
    if (taken.contains(name.name)) {
      // NAME-2.EXT: the number goes before the extension, if there is one.
      const std::size_t dot = name.name.rfind('.');
      const std::size_t cut = dot == std::string::npos || dot == 0 ? name.name.size() : dot;
      const std::string stem = name.name.substr(0, cut);
      const std::string extension = name.name.substr(cut);
      for (int n = 2;; ++n) {
        std::string numbered = stem;
        numbered += '-';
        numbered += std::to_string(n);
        numbered += extension;
        if (!taken.contains(numbered)) {
          name.name = std::move(numbered);
          break;
        }
      }
    }
    taken.insert(name.name);
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

using batch::start_threads;
using batch::worker_count;

class BatchExport {
 public:
  BatchExport(const std::string& library_path, const File& library, const std::vector<ExportItem>& items)
      : library_path_(library_path), library_file_(library), library_(library.identity()), items_(items) {}

  ExportAllResult run(const std::function<void(std::int64_t)>& done, unsigned workers);

 private:
  void work();
  static Status export_one(Engine& engine, const ExportItem& item, std::string& refused);

  const std::string& library_path_;
  const File& library_file_;  // read through the same view, when it is one
  const FileIdentity library_;
  const std::vector<ExportItem>& items_;

  std::mutex mutex_;
  std::condition_variable changed_;  // an item ended, or a worker did
  std::atomic<std::size_t> next_{0};
  int decode_share_ = 1;  // the decoding threads each worker's record may take, set before they start
  std::atomic<bool> stop_{false};
  std::vector<std::size_t> finished_;  // items written, in the order they ended
  std::vector<std::size_t> damaged_;
  std::vector<std::pair<std::size_t, std::string>> as_wave_;
  bool has_failure_ = false;
  std::size_t failed_ = 0;
  Status failure_ = Status::success();
  unsigned running_ = 0;
};

Status BatchExport::export_one(Engine& engine, const ExportItem& item, std::string& refused) {
  engine.library.current = item.record;
  // The names in the folder are the program's: a link under one is
  // replaced itself, and what it leads to is never written.
  ExportOpen out = open_export_file(engine, item.path, ExportCreation::replace_in_folder);
  if (out.status.failed()) return out.status;
  if (!item.flac) return export_current(engine, out.file, {});
  const Status flac = export_current_flac(engine, out.file, {});
  if (!is_flac_refusal(flac) || item.wave_path.empty()) return flac;
  // Its samples showed what FLAC cannot hold: the .WAV, then.
  refused.assign(flac.text);
  engine.library.current = item.record;
  ExportOpen wave = open_export_file(engine, item.wave_path, ExportCreation::replace_in_folder);
  if (wave.status.failed()) return wave.status;
  return export_current(engine, wave.file, {});
}

void BatchExport::work() {
  std::unique_ptr<Engine> engine;
  Status opened = Status::success();
  try {
    // An open of the library of its own, and a codec of its own.
    batch::check_allocation(AllocationSite::export_worker);
    engine = std::make_unique<Engine>();
    engine->codec.most_decode_threads = decode_share_;
    engine->library.handle = File::open_read_sharing_view(library_path_, library_file_);
    if (!engine->library.handle.is_open() || engine->library.handle.identity() != library_) {
      opened = Status::failure(text::kCannotOpenLibrary, Cause::read_failed,
                               engine->library.handle.is_open() ? 0 : engine->library.handle.open_error());
    }
  } catch (const std::bad_alloc&) {
    opened = Status::failure(text::kCannotOpenLibrary, Cause::none, ENOMEM);
  }
  for (;;) {
    const std::size_t index = next_.fetch_add(1);
    if (index >= items_.size() || stop_.load()) break;
    std::string refused;
    const Status status = opened.ok() ? export_one(*engine, items_[index], refused) : opened;
    const std::lock_guard lock(mutex_);
    if (!refused.empty() && status.ok()) as_wave_.emplace_back(index, std::move(refused));
    if (status.failed()) {
      if (!has_failure_ || index < failed_) {
        has_failure_ = true;
        failed_ = index;
        failure_ = status;
      }
      stop_.store(true);
    } else {
      finished_.push_back(index);
      if (status.cause == Cause::damaged) damaged_.push_back(index);
    }
    changed_.notify_all();
  }
  const std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

ExportAllResult BatchExport::run(const std::function<void(std::int64_t)>& done, unsigned workers) {
  std::vector<std::thread> threads;
  const unsigned count = worker_count(workers, items_.size());
  // The cores are shared between the records written at once and the
  // segments of each one's stream, where the decoder takes threads.
  decode_share_ = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / count));
  start_threads(threads, count, mutex_, running_, [this] { work(); });
  if (threads.empty()) {
    // On this thread, then.
    {
      const std::lock_guard lock(mutex_);
      ++running_;
    }
    work();
  }
  std::int64_t packed_done = 0;
  std::size_t told = 0;
  for (bool over = false; !over;) {
    std::vector<std::size_t> fresh;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return finished_.size() > told || running_ == 0; });
      fresh.assign(finished_.begin() + static_cast<std::ptrdiff_t>(told), finished_.end());
      told = finished_.size();
      over = running_ == 0;
    }
    for (const std::size_t index : fresh) {
      packed_done += std::max<std::int32_t>(items_[index].record.packed_size(), 0);
      if (done) done(packed_done);
    }
  }
  for (std::thread& thread : threads) thread.join();
  ExportAllResult result;
  result.written = finished_.size();
  result.damaged = damaged_;
  std::sort(result.damaged.begin(), result.damaged.end());
  result.as_wave = std::move(as_wave_);
  std::sort(result.as_wave.begin(), result.as_wave.end());
  if (has_failure_) {
    result.status = failure_;
    result.failed = failed_;
  }
  return result;
}

}  // namespace

ExportAllResult export_records(const std::string& library_path, const File& library,
                               const std::vector<ExportItem>& items,
                               const std::function<void(std::int64_t packed_done)>& done, unsigned workers) {
  if (items.empty()) return {};
  BatchExport batch(library_path, library, items);
  return batch.run(done, workers);
}

}  // namespace sbx
