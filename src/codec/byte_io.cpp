#include "codec/byte_io.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace sbx {

namespace detail {

// Chunks of up to kTransferSize bytes handed one way between a stream and
// its transfer thread, in order. The producing side fills chunk n (slot
// n % kChunks) and then counts it in filled; the consuming side counts the
// chunks it is done with in emptied, which frees their slots. The top bit
// of a counter says that the side counting there has stopped.
struct TransferRing {
  static constexpr std::uint32_t kChunks = 8;
  static constexpr std::uint32_t kStopped = 1U << 31;

  std::unique_ptr<std::uint8_t[]> data = std::make_unique<std::uint8_t[]>(kChunks * kTransferSize);
  std::int64_t sizes[kChunks] = {};
  // Each counter on a cache line of its own: one side writes it, the other
  // watches it.
  alignas(64) std::atomic<std::uint32_t> filled{0};
  alignas(64) std::atomic<std::uint32_t> emptied{0};
  std::atomic<bool> write_failed{false};
  std::thread thread;
  std::uint32_t own = 0;  // chunks the stream's side has handled so far
  bool holding = false;   // the reader is handing out chunk own

  std::uint8_t* chunk(std::uint32_t n) { return data.get() + (n % kChunks) * kTransferSize; }
  [[nodiscard]] bool running() const { return thread.joinable(); }

  void start() {
    filled.store(0, std::memory_order_relaxed);
    emptied.store(0, std::memory_order_relaxed);
    write_failed.store(false, std::memory_order_relaxed);
    own = 0;
    holding = false;
  }
};

namespace {

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until counter no longer holds seen and returns what it holds then.
// The other side usually answers within microseconds, so it spins first.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& counter, std::uint32_t seen) {
  for (int spin = 0; spin < 2000; ++spin) {
    const std::uint32_t now = counter.load(std::memory_order_acquire);
    if (now != seen) return now;
    pause();
  }
  counter.wait(seen, std::memory_order_acquire);
  return counter.load(std::memory_order_acquire);
}

void count_one(std::atomic<std::uint32_t>& counter) {
  counter.fetch_add(1, std::memory_order_release);
  counter.notify_one();
}

void mark_stopped(std::atomic<std::uint32_t>& counter) {
  counter.fetch_or(TransferRing::kStopped, std::memory_order_release);
  counter.notify_one();
}

constexpr std::uint32_t count_of(std::uint32_t counter) { return counter & ~TransferRing::kStopped; }
constexpr bool stopped(std::uint32_t counter) { return (counter & TransferRing::kStopped) != 0; }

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
  for (std::uint32_t n = 0;; ++n) {
    std::uint32_t emptied = ring.emptied.load(std::memory_order_acquire);
    while (!stopped(emptied) && n - count_of(emptied) >= TransferRing::kChunks) {
      emptied = wait_for_change(ring.emptied, emptied);
    }
    if (stopped(emptied)) break;
    const std::int64_t request = refill_request(end_position, position);
    if (request <= 0) break;
    const std::int64_t got = file.read(ring.chunk(n), static_cast<std::size_t>(request));
    ring.sizes[n % TransferRing::kChunks] = got;
    count_one(ring.filled);
    if (got < request) break;
    position += got;
  }
  mark_stopped(ring.filled);
}

// The writer's thread: every chunk handed over, in order, until the stream
// says it is done and none is left.
void write_behind_loop(TransferRing& ring, File& file) {
  for (std::uint32_t n = 0;; ++n) {
    std::uint32_t filled = ring.filled.load(std::memory_order_acquire);
    while (count_of(filled) <= n && !stopped(filled)) filled = wait_for_change(ring.filled, filled);
    if (count_of(filled) <= n) break;
    const std::int64_t size = ring.sizes[n % TransferRing::kChunks];
    if (!file.write(ring.chunk(n), static_cast<std::size_t>(size))) {
      ring.write_failed.store(true, std::memory_order_relaxed);
    }
    count_one(ring.emptied);
  }
}

}  // namespace

}  // namespace detail

using detail::TransferRing;

ByteReader::ByteReader()
    : buffer_(std::make_unique<std::uint8_t[]>(kTransferSize)),
      data_(buffer_.get()),
      ring_(std::make_unique<TransferRing>()) {}

ByteReader::~ByteReader() { stop_reading_ahead(); }
ByteReader::ByteReader(ByteReader&&) noexcept = default;
ByteReader& ByteReader::operator=(ByteReader&&) noexcept = default;

void ByteReader::read_ahead(File& file) {
  stop_reading_ahead();
  if (!ring_ || remaining_ != 0) return;  // only at the start of a stream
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
  detail::mark_stopped(ring_->emptied);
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
    ++ring.own;
    detail::count_one(ring.emptied);
  }
  std::uint32_t filled = ring.filled.load(std::memory_order_acquire);
  while (detail::count_of(filled) <= ring.own && !detail::stopped(filled)) {
    filled = detail::wait_for_change(ring.filled, filled);
  }
  if (detail::count_of(filled) <= ring.own) {
    // The thread has stopped and everything it read is handed out.
    stop_reading_ahead();
    return false;
  }
  ring.holding = true;
  data_ = ring.chunk(ring.own);
  const std::int64_t got = ring.sizes[ring.own % TransferRing::kChunks];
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
    : buffer_(std::make_unique<std::uint8_t[]>(kTransferSize)),
      data_(buffer_.get()),
      ring_(std::make_unique<TransferRing>()) {}

ByteWriter::~ByteWriter() { stop_writing_behind(); }
ByteWriter::ByteWriter(ByteWriter&&) noexcept = default;
ByteWriter& ByteWriter::operator=(ByteWriter&&) noexcept = default;

void ByteWriter::write_behind(File& file) {
  stop_writing_behind();
  if (!ring_ || held_ != 0) return;  // only at the start of a stream
  ring_->start();
  try {
    ring_->thread = std::thread(detail::write_behind_loop, std::ref(*ring_), std::ref(file));
  } catch (const std::system_error&) {
    return;  // no thread to be had: write as the stream goes
  }
  data_ = ring_->chunk(0);
}

void ByteWriter::write_held(File& file) {
  if (!ring_ || !ring_->running()) {
    if (!file.write(buffer_.get(), static_cast<std::size_t>(held_))) failed_ = true;
    held_ = 0;
    return;
  }
  TransferRing& ring = *ring_;
  ring.sizes[ring.own % TransferRing::kChunks] = held_;
  ++ring.own;
  detail::count_one(ring.filled);
  held_ = 0;
  std::uint32_t emptied = ring.emptied.load(std::memory_order_acquire);
  while (ring.own - detail::count_of(emptied) >= TransferRing::kChunks) {
    emptied = detail::wait_for_change(ring.emptied, emptied);
  }
  data_ = ring.chunk(ring.own);
}

void ByteWriter::flush(File& file) {
  if (held_ > 0) write_held(file);
  stop_writing_behind();
}

void ByteWriter::stop_writing_behind() {
  if (!ring_ || !ring_->running()) return;
  detail::mark_stopped(ring_->filled);
  ring_->thread.join();
  if (ring_->write_failed.load(std::memory_order_relaxed)) failed_ = true;
  if (held_ > 0) std::memcpy(buffer_.get(), data_, static_cast<std::size_t>(held_));
  data_ = buffer_.get();
}

}  // namespace sbx
