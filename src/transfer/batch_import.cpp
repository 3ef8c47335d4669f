// The parallel import: several .WAV files compressed side by side and
// appended as new records, all or none of them.
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "transfer/batch.h"
#include "transfer/batch_threads.h"

namespace sbx {

namespace {

using batch::start_threads;
using batch::worker_count;

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);
// How often the caller's thread looks at its stop request while it waits:
// a signal handler sets it, and cannot wake anyone.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// Reads up to size bytes from the file's position; the count, or -1 when a
// read fails (as opposed to meeting the end).
std::int64_t read_up_to(File& file, std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got = file.read(bytes + done, size - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

Status stream_failure(const StreamResult& packed) {
  if (packed.stop == StreamStop::requested) return Status::failure(text::kCannotAddRecord, Cause::cancelled);
  if (packed.stop == StreamStop::too_long) return Status::failure(text::kOutOfRecordSpace, Cause::too_large);
  if (packed.write_failed) return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, ENOSPC);
  if (packed.read_failed) return Status::failure(text::kCannotOpenWave, Cause::read_failed, EIO);
  return Status::success();
}

// The stream of one file, from the worker that makes it to the library.
struct Stream {
  bool ready = false;    // compressed, or failed (failure says so)
  bool written = false;  // in the library at at, or failed to get there (failure says so)
  Status failure = Status::success();
  std::int32_t size = 0;
  std::int64_t at = 0;                  // where its header goes, once placed
  const std::uint8_t* bytes = nullptr;  // in the worker's memory; or
  File spilled;                         // in a file of no name, from its start
  std::vector<std::string> lines;       // progress lines not yet handed on
};

class BatchImport {
 public:
  BatchImport(Engine& engine, std::vector<ImportStart>& imports, const BatchProgress& progress,
              const BatchOptions& options)
      : engine_(engine),
        imports_(imports),
        progress_(progress),
        options_(options),
        streams_(imports.size()),
        folder_(folder_of(engine.library.handle.path())) {}

  ~BatchImport() { stop_workers(); }
  BatchImport(const BatchImport&) = delete;
  BatchImport& operator=(const BatchImport&) = delete;

  BatchResult run();

 private:
  // What one worker holds: its codec and its memory for one stream.
  struct Worker {
    Worker(std::size_t memory, const std::atomic<bool>* stop)
        : input(std::make_unique_for_overwrite<std::uint8_t[]>(memory)),
          output(std::make_unique_for_overwrite<std::uint8_t[]>(compressed_bound(memory))),
          capacity(memory) {
      codec.stop_request = stop;
    }
    CodecContext codec;
    std::unique_ptr<std::uint8_t[]> input;
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t capacity;
  };

  void work();
  void compress(Worker& worker, std::size_t index);
  Status read_into_memory(Worker& worker, std::size_t index, std::size_t length);
  Status compress_in_memory(Worker& worker, std::size_t count, Stream& stream, const ProgressSink& sink);
  Status compress_into_spill(Worker& worker, std::size_t index, std::int64_t length, Stream& stream,
                             const ProgressSink& sink);
  void publish(std::size_t index, Stream&& stream);
  void place_ready();
  void write_placed(std::size_t index);
  [[nodiscard]] bool stop_asked() const {
    return engine_.codec.stop_request != nullptr && engine_.codec.stop_request->load();
  }
  bool wait_for(std::size_t index);
  void hand_on_lines(std::size_t index);
  Status write_stream(std::size_t index);
  BatchResult undo(std::size_t index, Status why);
  void stop_workers();

  Engine& engine_;
  std::vector<ImportStart>& imports_;
  const BatchProgress& progress_;
  const BatchOptions options_;
  std::vector<Stream> streams_;
  const std::string folder_;
  std::int64_t old_length_ = 0;
  std::int64_t end_ = 0;    // where the next record goes
  std::size_t placed_ = 0;  // the streams before this one have their places (at)
  std::int64_t limit_ = 0;  // no stream can be longer and fit

  std::mutex mutex_;
  // One worker writes to the library at a time: the kernel takes one file's
  // writes one at a time anyway, and workers that wait for it here sleep,
  // where in the kernel they spin (some 40 % more processor time for the
  // same wall time, 100 recordings on tmpfs).
  std::mutex write_mutex_;
  // Two, so that a wake-up reaches only whom it concerns: the caller's thread
  // wants to hear of every line and written stream, a waiting worker only
  // that streams got their places.
  // For the caller's thread: a stream was written or has a line, or a worker ended.
  std::condition_variable changed_;
  // For the workers: streams were placed, or they are to stop.
  std::condition_variable placed_changed_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  unsigned alive_ = 0;  // workers that may still compress a file
  std::vector<std::thread> workers_;
  std::unique_ptr<Worker> own_worker_;  // the caller's, when no thread can be started
  bool started_ = false;                // something may have been written to the library
};

// A worker takes the next file nobody has taken, compresses it, waits until
// every stream before it has its size and so its own place is known, and
// writes its record there itself: the workers write side by side, each
// while the others compress, and none holds more than one stream, whatever
// the number of files. Only the order of the writes differs from one add
// after another: the first header stays marked unfinished until all of
// them are on the disk, so an interruption at any of them is cut off whole.
void BatchImport::work() {
  std::unique_ptr<Worker> worker;
  try {
    batch::check_allocation(AllocationSite::import_worker);
    worker = std::make_unique<Worker>(options_.memory, &stop_);
  } catch (const std::bad_alloc&) {
    // The files this worker would have taken are left to the others.
  }
  while (worker != nullptr) {
    const std::size_t index = next_.fetch_add(1);
    if (index >= streams_.size() || stop_.load()) break;
    compress(*worker, index);
    {
      std::unique_lock lock(mutex_);
      // A stream that failed is never placed; the caller's thread stops everyone
      // when it comes to it.
      placed_changed_.wait(lock, [&] { return index < placed_ || stop_.load(); });
      if (stop_.load()) break;
    }
    write_placed(index);
  }
  const std::lock_guard lock(mutex_);
  --alive_;
  changed_.notify_all();
}

void BatchImport::compress(Worker& worker, std::size_t index) {
  ImportStart& import = imports_[index];
  Stream stream;
  std::string last;
  // Lines are collected only for a caller that shows them: without a sink
  // the codec makes none, and the caller's thread is not woken every 10000 bytes.
  ProgressSink sink;
  if (progress_.line) {
    sink = [&](std::string_view line) {
      if (line == last) return;
      last.assign(line);
      const std::lock_guard lock(mutex_);
      streams_[index].lines.emplace_back(line);
      changed_.notify_one();
    };
  }
  // A sound file of another kind is decoded here, by the worker that
  // compresses it, into a .WAV of no name that is gone once it has been read.
  const bool decoding = import.kind != formats::SoundKind::wave && !import.decoded;
  Status status = Status::success();
  if (decoding) {
    status = decode_import(import, folder_, part_of(sink, 0, kDecodingShare), worker.codec.stop_request);
    if (sink) sink = part_of(sink, kDecodingShare, 100);
  }
  // The length the file had when it was opened is the one its stream must
  // take; a file that changed since (while the others were asked for) is
  // refused before it is read.
  const std::int64_t length = wave_data_length(import);
  if (status.ok()) status = wave_unchanged(import);
  if (status.ok() && length > INT32_MAX) {
    status = Status::failure(text::kOutOfRecordSpace, Cause::too_large);
  } else if (status.ok() && length <= static_cast<std::int64_t>(worker.capacity)) {
    status = read_into_memory(worker, index, static_cast<std::size_t>(length));
    if (status.ok()) status = compress_in_memory(worker, static_cast<std::size_t>(length), stream, sink);
  } else if (status.ok()) {
    status = compress_into_spill(worker, index, length, stream, sink);
  }
  if (decoding) import.wave.close();
  stream.failure = status;
  publish(index, std::move(stream));
}

// Reads all length bytes of the file into the worker's memory, and tries
// one byte more: fewer or more than that, or a file that is no longer as
// it was opened once they are in, and the file has changed.
Status BatchImport::read_into_memory(Worker& worker, std::size_t index, std::size_t length) {
  const ImportStart& import = imports_[index];
  File& wave = imports_[index].wave;
  const std::int64_t got = read_up_to(wave, worker.input.get(), length);
  std::uint8_t more = 0;
  const std::int64_t beyond = got == static_cast<std::int64_t>(length) ? wave.read(&more, 1) : 0;
  if (got < 0 || beyond < 0) return Status::failure(text::kCannotOpenWave, Cause::read_failed, EIO);
  if (got != static_cast<std::int64_t>(length) || beyond > 0) {
    return Status::failure(text::kWaveChanged, Cause::changed);
  }
  return wave_unchanged(import);
}

Status BatchImport::compress_in_memory(Worker& worker, std::size_t count, Stream& stream,
                                       const ProgressSink& sink) {
  const StreamResult packed = compress_memory(worker.codec, sink, {worker.input.get(), count},
                                              {worker.output.get(), compressed_bound(worker.capacity)});
  if (const Status failed = stream_failure(packed); failed.failed()) return failed;
  if (packed.written > limit_) return Status::failure(text::kOutOfRecordSpace, Cause::too_large);
  stream.size = packed.written;
  stream.bytes = worker.output.get();
  return Status::success();
}

Status BatchImport::compress_into_spill(Worker& worker, std::size_t index, std::int64_t length,
                                        Stream& stream, const ProgressSink& sink) {
  File spill = File::create_unnamed(folder_);
  if (!spill.is_open()) return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, errno);
  const ImportStart& import = imports_[index];
  const StreamResult packed =
      compress_stream(worker.codec, sink, imports_[index].wave, spill,
                      static_cast<std::int32_t>(std::clamp<std::int64_t>(length, 0, INT32_MAX)), limit_);
  // A stream cut short by its output limit, or by a read that failed, may
  // owe it to the change: the change is what the person hears of.
  if (packed.stop != StreamStop::requested) {
    if (const Status changed = wave_unchanged(import); changed.failed()) return changed;
  }
  if (const Status failed = stream_failure(packed); failed.failed()) return failed;
  // The reads met their end at another place than the length the file had
  // when it was opened.
  if (packed.taken != length) return Status::failure(text::kWaveChanged, Cause::changed);
  stream.size = packed.written;
  stream.spilled = std::move(spill);
  return Status::success();
}

void BatchImport::publish(std::size_t index, Stream&& stream) {
  const std::lock_guard lock(mutex_);
  Stream& slot = streams_[index];
  slot.failure = stream.failure;
  slot.size = stream.size;
  slot.bytes = stream.bytes;
  slot.spilled = std::move(stream.spilled);
  slot.ready = true;
  if (slot.failure.failed()) {
    slot.written = true;  // nothing to write: the caller's thread undoes the batch when it comes to it
    changed_.notify_all();
  }
  place_ready();
}

// Gives places to the streams that can have them now: each one right
// behind the one before, once that one's size is known. Called with the
// lock held.
void BatchImport::place_ready() {
  bool any = false;
  while (placed_ < streams_.size() && streams_[placed_].ready && streams_[placed_].failure.ok()) {
    Stream& stream = streams_[placed_];
    if (end_ > INT32_MAX - kHeaderSize - stream.size) {
      stream.failure = Status::failure(text::kOutOfRecordSpace, Cause::too_large);
      stream.written = true;
      changed_.notify_all();
      break;
    }
    stream.at = end_;
    end_ += kHeaderSize + stream.size;
    ++placed_;
    any = true;
  }
  if (any) placed_changed_.notify_all();
}

// Writes a placed stream's record and frees its memory for the next.
void BatchImport::write_placed(std::size_t index) {
  Stream& stream = streams_[index];  // this thread's alone until written is set
  Status status = Status::success();
  {
    const std::lock_guard one_at_a_time(write_mutex_);
    status = write_stream(index);
  }
  stream.bytes = nullptr;
  stream.spilled.close();
  const std::lock_guard lock(mutex_);
  stream.failure = status;
  stream.written = true;
  changed_.notify_all();
}

void BatchImport::hand_on_lines(std::size_t index) {
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(mutex_);
    lines.swap(streams_[index].lines);
  }
  if (progress_.line) {
    for (const std::string& line : lines) progress_.line(index, line);
  }
}

// Waits until file index is in the library (or has failed), handing on
// its progress lines as they come; false when the caller asked to stop
// meanwhile, or when no worker is left to finish it.
bool BatchImport::wait_for(std::size_t index) {
  if (own_worker_ != nullptr) {
    compress(*own_worker_, index);
    if (index < placed_) write_placed(index);
    hand_on_lines(index);
    return !stop_asked();
  }
  for (;;) {
    bool ready = false;
    bool orphaned = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kStopPoll, [&] {
        return streams_[index].written || !streams_[index].lines.empty() || alive_ == 0;
      });
      ready = streams_[index].written;
      orphaned = !ready && alive_ == 0;
    }
    hand_on_lines(index);
    if (stop_asked() || orphaned) return false;
    if (ready) return true;
  }
}

Status BatchImport::write_stream(std::size_t index) {
  Stream& stream = streams_[index];
  RecordHeader& header = imports_[index].header;
  File& library = engine_.library.handle;
  const std::int64_t at = stream.at;
  // The first header is on the disk already, marked unfinished; it gets its
  // size last of all. Every other one goes in once, as it is to stay.
  header.set_deleted(0);
  header.set_offset(static_cast<std::int32_t>(at));
  if (index > 0) {
    header.set_packed_size(stream.size);
    header.data()[layout::kImportMark] = 0;
    if (!library.write_at(at, header.data(), layout::kRecordHeaderSize)) {
      return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, errno);
    }
  }
  const bool written =
      stream.spilled.is_open()
          ? library.copy_from(stream.spilled, 0, at + kHeaderSize, stream.size)
          : library.write_at(at + kHeaderSize, stream.bytes, static_cast<std::size_t>(stream.size));
  if (!written) return Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, errno);
  return Status::success();
}

void BatchImport::stop_workers() {
  {
    const std::lock_guard lock(mutex_);
    stop_.store(true);
    changed_.notify_all();
    placed_changed_.notify_all();
  }
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

BatchResult BatchImport::undo(std::size_t index, Status why) {
  stop_workers();
  for (Stream& stream : streams_) stream.spilled.close();
  LibraryState& library = engine_.library;
  // Should even the cut fail, the first record stays marked unfinished, and
  // the next open cuts all of them off.
  if (started_ && library.handle.length() != old_length_) {
    (void)(library.handle.truncate(old_length_) && library.handle.sync());
  }
  for (ImportStart& import : imports_) import.wave.close();
  if (library.current_index >= 0) library.current = library.slot(library.current_index);
  return {why, index};
}

BatchResult BatchImport::run() {
  LibraryState& library = engine_.library;
  File& file = library.handle;
  const std::size_t count = imports_.size();
  const std::size_t last = count - 1;

  const ChangeAccess access(library);
  if (!access.granted()) return undo(0, Status::failure(text::kCannotAddRecord, Cause::in_use));
  if (library.loaded_count + static_cast<std::int64_t>(count) > kMaxRecords) {
    return undo(0, Status::failure(text::kOutOfRecordSpace));
  }
  // A record appended behind a break in the chain could never be found.
  if (library.damaged()) return undo(0, Status::failure(text::kLibraryDamaged));
  old_length_ = file.length();
  if (old_length_ < 0) {
    return undo(0, Status::failure(text::kInsufficientDiskSpace, Cause::read_failed, errno));
  }
  if (old_length_ > INT32_MAX - kHeaderSize) {
    return undo(0, Status::failure(text::kOutOfRecordSpace, Cause::too_large));
  }
  if (stop_asked()) return undo(0, Status::failure(text::kCannotAddRecord, Cause::cancelled));
  limit_ = INT32_MAX - old_length_ - kHeaderSize;

  // The first header goes first, marked unfinished, and is on the disk
  // before any byte behind it: whatever an interruption leaves, the next
  // open finds the mark and cuts off everything from there.
  RecordHeader& first = imports_[0].header;
  first.set_deleted(0);
  first.set_offset(static_cast<std::int32_t>(old_length_));
  first.set_packed_size(layout::kUnfinished);
  first.data()[layout::kImportMark] = layout::kImporting;
  started_ = true;
  if (!(file.write_at(old_length_, first.data(), layout::kRecordHeaderSize) && file.sync())) {
    return undo(0, Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, errno));
  }
  end_ = old_length_;

  start_threads(workers_, worker_count(options_.workers, count), mutex_, alive_, [this] { work(); });
  if (workers_.empty()) {
    try {
      batch::check_allocation(AllocationSite::import_caller);
      own_worker_ = std::make_unique<Worker>(options_.memory, engine_.codec.stop_request);
    } catch (const std::bad_alloc&) {
      return undo(0, Status::failure(text::kCannotAddRecord, Cause::none, ENOMEM));
    }
  }

  std::int32_t first_size = 0;
  for (std::size_t index = 0; index < count; ++index) {
    if (!wait_for(index)) {
      return undo(index, stop_asked() ? Status::failure(text::kCannotAddRecord, Cause::cancelled)
                                      : Status::failure(text::kCannotAddRecord, Cause::none, ENOMEM));
    }
    Status failure = Status::success();
    {
      const std::lock_guard lock(mutex_);
      failure = streams_[index].failure;
    }
    if (failure.failed()) return undo(index, failure);
    if (index == 0) first_size = streams_[0].size;
    if (progress_.appended) progress_.appended(index);
  }
  stop_workers();

  if (!file.sync()) {
    return undo(last, Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, errno));
  }
  if (stop_asked()) return undo(last, Status::failure(text::kCannotAddRecord, Cause::cancelled));
  // Then the first record's real size and its mark cleared, in one write:
  // from here on every new record is whole.
  first.set_packed_size(first_size);
  first.data()[layout::kImportMark] = 0;
  constexpr std::size_t kFinal = layout::kImportMark + 1 - layout::kPackedSize;
  if (!(file.write_at(old_length_ + static_cast<std::int64_t>(layout::kPackedSize),
                      first.data() + layout::kPackedSize, kFinal) &&
        file.sync())) {
    return undo(last, Status::failure(text::kInsufficientDiskSpace, Cause::write_failed, errno));
  }
  for (ImportStart& import : imports_) import.wave.close();
  rebuild_index(engine_, imports_[last].header.offset());
  return {Status::success(), 0};
}

}  // namespace

BatchResult finish_batch_import(Engine& engine, std::vector<ImportStart>& imports,
                                const BatchProgress& progress, const BatchOptions& options) {
  if (imports.empty()) return {Status::success(), 0};
  if (imports.size() == 1) {
    std::string last;
    const ProgressSink sink = [&](std::string_view line) {
      if (line == last || !progress.line) return;
      last.assign(line);
      progress.line(0, line);
    };
    const Status status = finish_import(engine, imports[0], sink);
    if (status.ok() && progress.appended) progress.appended(0);
    return {status, 0};
  }
  BatchImport batch(engine, imports, progress, options);
  return batch.run();
}

}  // namespace sbx
