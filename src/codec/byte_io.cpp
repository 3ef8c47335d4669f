#include "codec/byte_io.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace sbx {

namespace detail {

namespace {

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Where one side of a ring waits for the other. It spins a little first,
// since the other side often answers within microseconds, then sleeps; the
// other side rings after every change, which costs a system call only when
// someone sleeps.
class Doorbell {
 public:
  // Waits until go_on() holds if it comes while spinning; once asleep,
  // until wake_up() does (a stronger condition, so that the other side
  // rings less often).
  template <class GoOn, class WakeUp>
  void wait(GoOn go_on, WakeUp wake_up) {
    for (int spin = 0; spin < 100; ++spin) {
      if (go_on()) return;
      pause();
    }
    std::unique_lock lock(mutex_);
    sleeping_.store(true);
    while (!wake_up()) woken_.wait(lock);
    sleeping_.store(false);
  }

  void ring() {
    if (sleeping_.load()) {
      const std::lock_guard lock(mutex_);
      woken_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::atomic<bool> sleeping_{false};
};

}  // namespace

// Chunks of up to kTransferSize bytes handed one way between a stream and
// its transfer thread, in order. The producer fills chunk n (slot
// n % kChunks) and then counts it in filled; the consumer counts the chunks
// it is done with in emptied, which frees their slots. A side that finds
// the ring full (or, for a side that takes chunks in batches, empty) waits
// until a batch of slots (or chunks) is there, so that the two sides wake
// each other once per batch, not once per chunk.
struct TransferRing {
  static constexpr std::uint32_t kChunks = 32;
  static constexpr std::uint32_t kBatch = kChunks / 2;

  // Not cleared: a chunk is read only after it is filled.
  std::unique_ptr<std::uint8_t[]> data =
      std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{kChunks} * kTransferSize);
  std::int64_t sizes[kChunks] = {};
  // Each counter on a cache line of its own: one side writes it, the other
  // watches it.
  alignas(64) std::atomic<std::uint32_t> filled{0};
  alignas(64) std::atomic<std::uint32_t> emptied{0};
  std::atomic<bool> producer_stopped{false};
  std::atomic<bool> consumer_stopped{false};
  std::atomic<bool> write_failed{false};
  bool holes = false;         // the writer's thread passes over chunks of zeros
  bool ends_in_hole = false;  // and did so with the last; read after the join
  Doorbell producer_bell;
  Doorbell consumer_bell;
  std::thread thread;
  std::uint32_t own = 0;  // chunks the stream's side has handled so far
  bool holding = false;   // the reader is handing out chunk own

  std::uint8_t* chunk(std::uint32_t n) { return data.get() + std::size_t{n % kChunks} * kTransferSize; }
  std::int64_t& size(std::uint32_t n) { return sizes[n % kChunks]; }
  [[nodiscard]] bool running() const { return thread.joinable(); }

  void start() {
    filled.store(0);
    emptied.store(0);
    producer_stopped.store(false);
    consumer_stopped.store(false);
    write_failed.store(false);
    ends_in_hole = false;
    own = 0;
    holding = false;
  }

  // Producer: waits until chunk n has a free slot; false once the consumer
  // has stopped.
  bool wait_to_fill(std::uint32_t n) {
    if (n - emptied.load() >= kChunks) {
      producer_bell.wait([&] { return consumer_stopped.load() || n - emptied.load() < kChunks; },
                         [&] { return consumer_stopped.load() || n - emptied.load() <= kChunks - kBatch; });
    }
    return !consumer_stopped.load();
  }

  // Producer: chunk n is filled. The consumer takes chunks batch at a time.
  void fill(std::uint32_t n, std::uint32_t batch) {
    filled.store(n + 1);
    if (n + 1 - emptied.load() >= batch) consumer_bell.ring();
  }

  void stop_producing() {
    producer_stopped.store(true);
    consumer_bell.ring();
  }

  // Consumer: waits until chunk n is filled, or until batch chunks are when
  // there is none; false once the producer has stopped without filling it.
  bool wait_to_empty(std::uint32_t n, std::uint32_t batch) {
    if (filled.load() <= n) {
      consumer_bell.wait([&] { return producer_stopped.load() || filled.load() > n; },
                         [&] { return producer_stopped.load() || filled.load() >= n + batch; });
    }
    return filled.load() > n;
  }

  // Consumer: done with chunk n.
  void empty(std::uint32_t n) {
    emptied.store(n + 1);
    if (filled.load() - (n + 1) <= kChunks - kBatch) producer_bell.ring();
  }

  void stop_consuming() {
    consumer_stopped.store(true);
    producer_bell.ring();
  }
};

namespace {

// The size of the refill at position: kTransferSize without an end
// position, else what is left before it, at most kTransferSize.
std::int64_t refill_request(std::int32_t end_position, std::int64_t position) {
  if (end_position == 0) return kTransferSize;
  return position < 0 ? 0 : std::min<std::int64_t>(end_position - position, kTransferSize);
}

// The reader's thread: the refills next_byte would make, one after another,
// while there are free slots. It stops after the first refill that asks for
// nothing or brings less than it asked for (the end of the data or a
// failure): the stream then asks the file again itself, as it always does.
void read_ahead_loop(TransferRing& ring, File& file, std::int32_t end_position) {
  std::int64_t position = end_position == 0 ? 0 : file.position();
  for (std::uint32_t n = 0; ring.wait_to_fill(n); ++n) {
    const std::int64_t request = refill_request(end_position, position);
    if (request <= 0) break;
    const std::int64_t got = file.read(ring.chunk(n), static_cast<std::size_t>(request));
    ring.size(n) = got;
    ring.fill(n, 1);
    if (got < request) break;
    position += got;
  }
  ring.stop_producing();
}

bool all_zeros(const std::uint8_t* bytes, std::size_t size) {
  return size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// Moves the file past the skipped bytes of buffers passed over, and counts
// them as moved past; false when the move failed.
bool move_past(File& file, std::int64_t& skipped) {
  const bool moved = skipped == 0 || file.seek_by(skipped);
  skipped = 0;
  return moved;
}

// Writes one buffer, or passes over it when holes may be left and it holds
// only zeros; says which in passed_over. The buffers passed over are only
// counted, in skipped: the file moves past them all at once before the
// next write, not once per buffer (a system call each, on the stream's
// critical path in silence). False when the write or the move failed.
bool write_or_pass_over(File& file, const std::uint8_t* bytes, std::size_t size, bool holes,
                        bool& passed_over, std::int64_t& skipped) {
  passed_over = holes && all_zeros(bytes, size);
  if (passed_over) {
    skipped += static_cast<std::int64_t>(size);
    return true;
  }
  return move_past(file, skipped) && file.write(bytes, size);
}

// The writer's thread: every chunk handed over, in order, until the stream
// says it is done and none is left; then past the last ones passed over.
void write_behind_loop(TransferRing& ring, File& file) {
  std::int64_t skipped = 0;
  for (std::uint32_t n = 0; ring.wait_to_empty(n, TransferRing::kBatch); ++n) {
    if (!write_or_pass_over(file, ring.chunk(n), static_cast<std::size_t>(ring.size(n)), ring.holes,
                            ring.ends_in_hole, skipped)) {
      ring.write_failed.store(true);
    }
    ring.empty(n);
  }
  if (!move_past(file, skipped)) ring.write_failed.store(true);
}

}  // namespace

}  // namespace detail

using detail::TransferRing;

namespace {

// The ring of a reader or writer is made for its first stream, not with the
// reader or writer: a program that never streams (a listing) is spared the
// mapping of its 320 KB. Without memory for it the stream goes without.
bool make_ring(std::unique_ptr<TransferRing>& ring) {
  if (!ring) {
    try {
      ring = std::make_unique<TransferRing>();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

}  // namespace

ByteReader::ByteReader()
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kTransferSize)), data_(buffer_.get()) {}

ByteReader::~ByteReader() { stop_reading_ahead(); }
ByteReader::ByteReader(ByteReader&&) noexcept = default;
ByteReader& ByteReader::operator=(ByteReader&&) noexcept = default;

void ByteReader::read_ahead(File& file) {
  stop_reading_ahead();
  if (remaining_ != 0 || !make_ring(ring_)) return;  // only at the start of a stream
  ring_->start();
  try {
    ring_->thread = std::thread(detail::read_ahead_loop, std::ref(*ring_), std::ref(file), end_position_);
  } catch (const std::system_error&) {
    // No thread to be had: read as the stream needs.
  }
}

void ByteReader::reset() {
  remaining_ = 0;
  stop_reading_ahead();
}

void ByteReader::stop_reading_ahead() {
  if (!ring_ || !ring_->running()) return;
  ring_->stop_consuming();
  ring_->thread.join();
  data_ = buffer_.get();
}

void ByteReader::refill(File& file) {
  if (ring_ && ring_->running() && take_read_ahead()) return;
  refill_now(file);
}

bool ByteReader::take_read_ahead() {
  TransferRing& ring = *ring_;
  if (ring.holding) {
    ring.holding = false;
    ring.empty(ring.own++);
  }
  if (!ring.wait_to_empty(ring.own, 1)) {
    // The thread has stopped and everything it read is handed out.
    stop_reading_ahead();
    return false;
  }
  ring.holding = true;
  data_ = ring.chunk(ring.own);
  const std::int64_t got = ring.size(ring.own);
  if (got < 0) failed_ = true;  // a failed read hands out nothing
  loaded_ = got < 0 ? 0 : static_cast<std::int32_t>(got);
  remaining_ = loaded_;
  return true;
}

void ByteReader::refill_now(File& file) {
  const std::int64_t request =
      detail::refill_request(end_position_, end_position_ == 0 ? 0 : file.position());
  loaded_ = 0;
  if (request > 0) {
    const std::int64_t got = file.read(buffer_.get(), static_cast<std::size_t>(request));
    // A failed read hands out nothing: the stream simply ends here.
    if (got < 0) {
      failed_ = true;
    } else {
      loaded_ = static_cast<std::int32_t>(got);
    }
  }
  data_ = buffer_.get();
  remaining_ = loaded_;
}

int ByteReader::read_bytes_across_refill(File& file, std::uint8_t* out, int count) {
  int taken = 0;
  while (taken < count) {
    const std::int16_t byte = next_byte(file);
    if (byte < 0) break;
    out[taken++] = static_cast<std::uint8_t>(byte);
  }
  return taken;
}

ByteWriter::ByteWriter()
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kTransferSize)), data_(buffer_.get()) {}

ByteWriter::~ByteWriter() { stop_writing_behind(); }
ByteWriter::ByteWriter(ByteWriter&&) noexcept = default;
ByteWriter& ByteWriter::operator=(ByteWriter&&) noexcept = default;

void ByteWriter::write_behind(File& file) {
  stop_writing_behind();
  if (held_ != 0) return;  // only at the start of a stream
  // Buffers of zeros are passed over where they are made, which costs less
  // than handing them to a thread (in silence the thread would only pass
  // over what the stream's side made); the thread starts at the first
  // buffer that is written.
  if (holes_) {
    behind_later_ = true;
    return;
  }
  start_writing_behind(file);
}

void ByteWriter::start_writing_behind(File& file) {
  if (!make_ring(ring_)) return;
  ring_->start();
  ring_->holes = holes_;
  try {
    ring_->thread = std::thread(detail::write_behind_loop, std::ref(*ring_), std::ref(file));
  } catch (const std::system_error&) {
    return;  // no thread to be had: write as the stream goes
  }
  data_ = ring_->chunk(0);
}

void ByteWriter::write_held(File& file) {
  if (behind_later_ && held_ == kTransferSize &&
      !detail::all_zeros(buffer_.get(), static_cast<std::size_t>(held_))) {
    behind_later_ = false;
    if (!detail::move_past(file, skipped_)) failed_ = true;
    start_writing_behind(file);
    if (ring_ && ring_->running()) std::memcpy(data_, buffer_.get(), static_cast<std::size_t>(held_));
  }
  if (!ring_ || !ring_->running()) {
    if (!detail::write_or_pass_over(file, buffer_.get(), static_cast<std::size_t>(held_), holes_,
                                    ends_in_hole_, skipped_)) {
      failed_ = true;
    }
    held_ = 0;
    return;
  }
  TransferRing& ring = *ring_;
  ring.size(ring.own) = held_;
  ring.fill(ring.own++, TransferRing::kBatch);
  held_ = 0;
  ring.wait_to_fill(ring.own);  // the writer's thread never stops first
  data_ = ring.chunk(ring.own);
}

void ByteWriter::flush(File& file) {
  behind_later_ = false;  // the last buffer, which may be short, is written here
  if (held_ > 0) write_held(file);
  stop_writing_behind();
  end_holes(file);
}

// A stream that passed over its last buffers has left the file short of
// them: its length is set to where the stream ended.
void ByteWriter::end_holes(File& file) {
  if (!detail::move_past(file, skipped_)) failed_ = true;
  if (holes_ && ends_in_hole_) {
    const std::int64_t end = file.position();
    if (end < 0 || !file.truncate(end)) failed_ = true;
  }
  holes_ = false;
  ends_in_hole_ = false;
}

void ByteWriter::stop_writing_behind() {
  if (!ring_ || !ring_->running()) return;
  ring_->stop_producing();
  ring_->thread.join();
  if (ring_->write_failed.load()) failed_ = true;
  if (ring_->holes) ends_in_hole_ = ring_->ends_in_hole;
  ring_->holes = false;
  if (held_ > 0) std::memcpy(buffer_.get(), data_, static_cast<std::size_t>(held_));
  data_ = buffer_.get();
}

}  // namespace sbx
