#include "codec/parallel_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/block_codes.h"
#include "codec/codec_internal.h"
#include "codec/segment_codes.h"

namespace sbx {

std::int64_t decode_segment_portable(SegmentDictionary& dictionary, SegmentRun& run) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    std::uint64_t spread = 0;
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) {
      spread |= static_cast<std::uint64_t>(literals[kMasks.literal_at[mask][k]]) << (8 * k);
    }
    return (spread & kMasks.byte_mask[mask]) | (entry & ~kMasks.byte_mask[mask]);
  };
  return decode_segment_with(unpack, dictionary, run);
}

int decode_threads_for(CodecContext& codec, std::int64_t length, bool threads_pay) {
  const CodecState& state = codec.state();
  if (length <= 0 || length < state.parallel_decode_from) return 1;
  if (codec.decode_threads != 0) return std::max(codec.decode_threads, 1);
  // Chosen here: only where they pay, and with more than two hardware
  // threads to run on.
  static const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  if (!threads_pay || hardware <= 2 || length < state.automatic_decode_from) return 1;
  if (codec.expected_restored > length / 2 * 7) return 1;  // nearly all silence
  const int most = codec.most_decode_threads > 0 ? codec.most_decode_threads : kMostAutomaticDecodeThreads;
  return std::max(std::min({hardware, kMostAutomaticDecodeThreads, most}), 1);
}

int uptake_decode_threads_for(CodecContext& codec, std::int64_t length) {
  if (codec.decode_threads != 0) return decode_threads_for(codec, length, false);
  static const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  if (hardware <= 2 || length <= 0 || length < codec.state().uptake_decode_from) return 1;
  if (codec.expected_restored > length / 2 * 7) return 1;  // nearly all silence
  const int most = codec.most_decode_threads > 0 ? codec.most_decode_threads : kMostUptakeDecodeThreads;
  return std::max(std::min({hardware, kMostUptakeDecodeThreads, most}), 1);
}

namespace {

// The progress step of every stream (FORMAT.md, "Progress").
constexpr std::int64_t kProgressStep = 10000;

// The bytes of a stream, from the reader or from memory.
class StreamInput {
 public:
  StreamInput() = default;
  virtual ~StreamInput() = default;
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Takes up to count bytes into out, fewer only where the input has run
  // dry: where next_byte gave -1.
  virtual int take(std::uint8_t* out, int count) = 0;
  // The next byte as 0..255, or -1 at the end of the data.
  virtual int next_byte() = 0;
  // Takes up to count bytes where they are, setting taken, when the input
  // is in memory; else none.
  virtual const std::uint8_t* take_in_place(int count, int& taken) {
    (void)count;
    taken = 0;
    return nullptr;
  }
};

// The reader's refills are those the serial decoder makes: each when the
// buffer is empty and a byte is wanted, at the same place in the stream.
class ReaderInput final : public StreamInput {
 public:
  ReaderInput(ByteReader& reader, File& file) : reader_(reader), file_(file) {}
  int take(std::uint8_t* out, int count) override {
    int taken = 0;
    while (taken < count) {
      const int buffered = reader_.buffered_count();
      if (buffered == 0) {
        const int byte = reader_.next_byte(file_);
        if (byte < 0) break;
        out[taken++] = static_cast<std::uint8_t>(byte);
        continue;
      }
      const int part = std::min(buffered, count - taken);
      std::memcpy(out + taken, reader_.buffered_data(), static_cast<std::size_t>(part));
      reader_.skip(part);
      taken += part;
    }
    return taken;
  }
  int next_byte() override { return reader_.next_byte(file_); }

 private:
  ByteReader& reader_;
  File& file_;
};

class MemoryInput final : public StreamInput {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  int take(std::uint8_t* out, int count) override {
    const auto part =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count), bytes_.size() - at_));
    if (part > 0) std::memcpy(out, bytes_.data() + at_, static_cast<std::size_t>(part));
    at_ += static_cast<std::size_t>(part);
    return part;
  }
  int next_byte() override { return at_ < bytes_.size() ? bytes_[at_++] : -1; }
  const std::uint8_t* take_in_place(int count, int& taken) override {
    taken = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count), bytes_.size() - at_));
    const std::uint8_t* const at = bytes_.data() + at_;
    at_ += static_cast<std::size_t>(taken);
    return at;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Where the restored bytes go, in order.
class StreamOutput {
 public:
  StreamOutput() = default;
  virtual ~StreamOutput() = default;
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  virtual void put(const std::uint8_t* data, std::int64_t size) = 0;
  // Where the next size bytes go, for an output in memory that they may be
  // copied to from any thread, in any order; the output then counts them as
  // put. Sets room to the bytes there are room for. None elsewhere.
  virtual std::uint8_t* put_in_place(std::int64_t size, std::int64_t& room) {
    (void)size;
    room = 0;
    return nullptr;
  }
  // For an output that takes the next size bytes at an offset of their own,
  // written there later from any thread with put_at: the offset, counted
  // from the stream's first byte. -1 elsewhere.
  virtual std::int64_t put_later(std::int64_t size) {
    (void)size;
    return -1;
  }
  // Writes size bytes at offset, given by put_later; several threads may
  // write at once, each its own stretch.
  virtual void put_at(std::int64_t offset, const std::uint8_t* data, std::int64_t size) {
    (void)offset;
    (void)data;
    (void)size;
  }
  // The output wants no more: nothing more is read, and what is put is
  // dropped.
  [[nodiscard]] virtual bool stopped() const { return false; }
};

class WriterOutput final : public StreamOutput {
 public:
  WriterOutput(ByteWriter& writer, File& file) : writer_(writer), file_(file) {}
  void put(const std::uint8_t* data, std::int64_t size) override {
    while (size > 0) {
      const int part = static_cast<int>(std::min<std::int64_t>(size, std::numeric_limits<int>::max()));
      writer_.put_bytes(file_, data, part);
      data += part;
      size -= part;
    }
  }

 private:
  ByteWriter& writer_;
  File& file_;
};

// A new regular file written from its position to its end, where every
// byte not written reads as zero: each segment's bytes are written at
// their own place in it, from the thread that filled them in, in pieces of
// many transfer buffers. The stream is seen in transfer buffers from its
// first byte, as the writer sees it, and each one that holds only zeros is
// passed over, which leaves the same holes the writer leaves; finish gives
// the file its length when the last buffer was passed over.
class PositionedOutput final : public StreamOutput {
 public:
  PositionedOutput(File& file, std::int64_t start) : file_(file), start_(start) {}
  std::int64_t put_later(std::int64_t size) override {
    const std::int64_t offset = reserved_;
    reserved_ += size;
    return offset;
  }
  void put_at(std::int64_t offset, const std::uint8_t* data, std::int64_t size) override {
    // Runs of transfer buffers that are not all zeros, up to kLongestWrite.
    const std::int64_t end = offset + size;
    std::int64_t run = offset;  // the first byte of the run not yet written
    std::int64_t at = offset;
    while (at < end) {
      const std::int64_t next = std::min(end, (at / kTransferSize + 1) * kTransferSize);
      if (all_zeros(data + (at - offset), next - at)) {
        write(run, data + (run - offset), at - run);
        run = next;
      } else if (next - run >= kLongestWrite) {
        write(run, data + (run - offset), next - run);
        run = next;
      }
      at = next;
    }
    write(run, data + (run - offset), end - run);
  }
  // The bytes of the tail, in order, after every put_at.
  void put(const std::uint8_t* data, std::int64_t size) override {
    try {
      tail_.insert(tail_.end(), data, data + size);
    } catch (const std::bad_alloc&) {
      failed_.store(true);
    }
  }
  // Writes the tail, sets the file's length and moves its position to the
  // end. True when every write was made.
  bool finish() {
    const std::int64_t offset = reserved_;
    reserved_ += static_cast<std::int64_t>(tail_.size());
    if (!tail_.empty()) put_at(offset, tail_.data(), static_cast<std::int64_t>(tail_.size()));
    // The last transfer buffer was passed over when the bytes up to the end
    // were not all written by a piece ending there.
    if (reserved_ > 0 && !ends_in_write()) {
      if (!file_.truncate(start_ + reserved_)) failed_.store(true);
    }
    if (!file_.seek(start_ + reserved_)) failed_.store(true);
    return !failed_.load();
  }
  [[nodiscard]] bool failed() const { return failed_.load(); }

 private:
  static constexpr std::int64_t kLongestWrite = std::int64_t{64} * kTransferSize;

  static bool all_zeros(const std::uint8_t* bytes, std::int64_t size) {
    return size > 0 && bytes[0] == 0 &&
           std::memcmp(bytes, bytes + 1, static_cast<std::size_t>(size - 1)) == 0;
  }
  void write(std::int64_t offset, const std::uint8_t* data, std::int64_t size) {
    if (size <= 0) return;
    if (!file_.write_at(start_ + offset, data, static_cast<std::size_t>(size))) failed_.store(true);
    if (offset + size > written_end_.load()) {
      std::int64_t seen = written_end_.load();
      while (offset + size > seen && !written_end_.compare_exchange_weak(seen, offset + size)) {
      }
    }
  }
  [[nodiscard]] bool ends_in_write() const { return written_end_.load() == reserved_; }

  File& file_;
  std::int64_t start_;                        // the file position of the stream's first byte
  std::int64_t reserved_ = 0;                 // the bytes given offsets: the caller's thread only
  std::atomic<std::int64_t> written_end_{0};  // the end of the furthest write
  std::atomic<bool> failed_{false};
  std::vector<std::uint8_t> tail_;
};

// Bytes past the end of the output are dropped, and the output says so, as
// a full disk would.
class MemoryOutput final : public StreamOutput {
 public:
  explicit MemoryOutput(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  void put(const std::uint8_t* data, std::int64_t size) override {
    auto part = static_cast<std::size_t>(size);
    if (part > bytes_.size() - at_) {
      part = bytes_.size() - at_;
      failed_ = true;
    }
    if (part > 0) std::memcpy(bytes_.data() + at_, data, part);
    at_ += part;
  }
  std::uint8_t* put_in_place(std::int64_t size, std::int64_t& room) override {
    room = static_cast<std::int64_t>(std::min(static_cast<std::size_t>(size), bytes_.size() - at_));
    if (room < size) failed_ = true;
    std::uint8_t* const at = bytes_.data() + at_;
    at_ += static_cast<std::size_t>(room);
    return at;
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// The restored bytes handed to a taker in the pieces expand_stream_to hands
// them over in from the serial decoder: kRestoredPiece bytes each from the
// stream's first byte, the last one shorter. A piece that lies whole in
// what is put goes straight from there; the others are gathered first.
class TakerOutput final : public StreamOutput {
 public:
  explicit TakerOutput(const RestoredBytes& take)
      : take_(take), piece_(std::make_unique_for_overwrite<std::uint8_t[]>(kRestoredPiece)) {}
  void put(const std::uint8_t* data, std::int64_t size) override {
    while (size > 0 && !stopped_) {
      if (held_ == 0 && size >= kRestoredPiece) {
        hand(data, kRestoredPiece);
        data += kRestoredPiece;
        size -= kRestoredPiece;
        continue;
      }
      const int part = static_cast<int>(std::min<std::int64_t>(size, kRestoredPiece - held_));
      std::memcpy(piece_.get() + held_, data, static_cast<std::size_t>(part));
      held_ += part;
      data += part;
      size -= part;
      if (held_ == kRestoredPiece) {
        held_ = 0;
        hand(piece_.get(), kRestoredPiece);
      }
    }
  }
  // Hands over the last, shorter piece.
  void finish() {
    if (held_ > 0 && !stopped_) hand(piece_.get(), held_);
    held_ = 0;
  }
  [[nodiscard]] bool stopped() const override { return stopped_; }

 private:
  void hand(const std::uint8_t* data, int count) {
    stopped_ = !take_({data, static_cast<std::size_t>(count)});
  }

  const RestoredBytes& take_;
  std::unique_ptr<std::uint8_t[]> piece_;
  int held_ = 0;
  bool stopped_ = false;
};

// The dictionary as words, byte k of an entry in bits 8k..8k+7.
using Dictionary = std::uint64_t[kEntryCount];

void first_state(Dictionary& dictionary) {
  for (int e = 0; e < kEntryCount; ++e) dictionary[e] = 0x0101010101010101ULL * static_cast<std::uint64_t>(e);
}

// The stream is read in pieces of segment_size bytes, each with the first
// kOverlap bytes of the next behind it (a stream in memory is not copied).
// A segment decodes the codes that start in its piece: from a guess, a
// code at least kGuessBytes into the piece and past kGuessLiteralCodes
// codes with literals, as the codes walked from its first byte give it, up
// to the next piece's guess. Where the codes walked from a place that is
// not a code's start fall in step with the true ones within those bytes (in
// a few codes, nearly always; in silence, where every code is two bytes,
// only once a code with literals breaks the stride, hence the count), the
// guess is a true code's start; where they never do (codes of one length
// in another phase, as in runs of 0xFF), the true codes pass over the
// guess, and the next segment is decoded again from their start: at most
// what the serial decoder would spend. Every segment but the last ends at a code followed by at least one
// more whole code, so the stream's end rules apply in its last codes only,
// which are decoded as the serial decoder decodes them.
constexpr std::int32_t kGuessBytes = 4096;
constexpr int kGuessLiteralCodes = 64;
constexpr std::int32_t kGuessReach = 32768;  // but no further
constexpr std::int32_t kOverlap = kGuessReach + 3 * kLongestCode + kBlockSize;

struct Segment {
  enum class Stage { free, decoding, decoded, filling, ready };

  std::unique_ptr<std::uint8_t[]> input;  // its piece, then the next piece's first bytes
  const std::uint8_t* bytes = nullptr;    // the same, in input or where the stream lies in memory
  std::int64_t base = 0;                  // the stream offset of input[0]
  std::int32_t size = 0;                  // the bytes in input
  std::int32_t start = 0;                 // the first code decoded: the guess, then the true one
  std::int32_t stop = 0;                  // the codes decoded start before it
  std::int32_t end = 0;                   // the first code at or past stop, once decoded
  bool last = false;
  std::int64_t first_block = 0;  // the number of the block of its first code in the stream
  std::int64_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> output;
  std::unique_ptr<UnknownBytes[]> unknowns;
  std::int64_t unknown_count = 0;
  std::unique_ptr<CodeAnchor[]> anchors;
  std::int64_t anchor_count = 0;
  SegmentDictionary end_dictionary;  // behind its codes, as far as they tell it
  Dictionary start_dictionary;       // the true one before them, once known
  std::uint8_t* place_to = nullptr;  // where its blocks go when the output is in memory
  std::int64_t place_size = 0;
  std::int64_t write_to = -1;  // the offset its blocks are written at, when the output takes them so
  Stage stage = Stage::free;
};

// Decodes seg from its start, from a dictionary that is not known.
void decode(DecodeSegment decode_segment, Segment& seg) {
  std::fill(std::begin(seg.end_dictionary.entries), std::end(seg.end_dictionary.entries), 0);
  std::fill(std::begin(seg.end_dictionary.unknown), std::end(seg.end_dictionary.unknown), 0xFF);
  const std::uint8_t* const base = seg.bytes;
  SegmentRun run{base,
                 base + seg.start,
                 base + std::max(seg.stop, seg.start),
                 seg.output.get(),
                 seg.unknowns.get(),
                 0,
                 seg.anchors.get(),
                 0};
  seg.blocks = decode_segment(seg.end_dictionary, run);
  seg.end = static_cast<std::int32_t>(run.code - base);
  seg.unknown_count = run.unknown_count;
  seg.anchor_count = run.anchor_count;
}

// Puts the bytes that seg's blocks owe to its start dictionary in place.
void fill_in(Segment& seg) {
  for (std::int64_t n = 0; n < seg.unknown_count; ++n) {
    const UnknownBytes& unknown = seg.unknowns[n];
    const std::uint64_t owed = seg.start_dictionary[unknown.entry];
    const std::uint64_t positions = kMasks.byte_mask[unknown.positions];
    std::uint8_t* block = seg.output.get() + std::size_t{unknown.block} * kBlockSize;
    for (int k = 0; k < unknown.count; ++k, block += kBlockSize) {
      store_block((load_block(block) & ~positions) | (owed & positions), block);
    }
  }
}

std::int64_t blocks_owed(const Segment& seg) {
  std::int64_t blocks = 0;
  for (std::int64_t n = 0; n < seg.unknown_count; ++n) blocks += seg.unknowns[n].count;
  return blocks;
}

// The threads, taking the segments to decode or fill in as they come. With
// none to be had, whoever hands a segment over does the work.
class Crew {
 public:
  Crew(int threads, DecodeSegment decode_segment, StreamOutput& out)
      : decode_segment_(decode_segment), out_(out) {
    for (int k = 0; k < threads; ++k) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none
      }
    }
  }
  ~Crew() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_to_do_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Hands seg over to be decoded (stage decoding) or filled in (filling);
  // it is then decoded or ready. lock holds mutex().
  void hand_over(Segment& seg, Segment::Stage stage, std::unique_lock<std::mutex>& lock) {
    seg.stage = stage;
    if (threads_.empty()) {
      lock.unlock();
      run(seg, stage);
      lock.lock();
      seg.stage = next_stage(stage);
      return;
    }
    // Filling in comes first: the segment is the next one to go out.
    if (stage == Segment::Stage::filling) {
      queue_.push_front(&seg);
    } else {
      queue_.push_back(&seg);
    }
    work_to_do_.notify_one();
  }

  // Waits, holding lock on mutex(), until a segment has changed stage.
  void wait(std::unique_lock<std::mutex>& lock) { work_done_.wait(lock); }
  std::mutex& mutex() { return mutex_; }

 private:
  static Segment::Stage next_stage(Segment::Stage stage) {
    return stage == Segment::Stage::decoding ? Segment::Stage::decoded : Segment::Stage::ready;
  }

  void run(Segment& seg, Segment::Stage stage) const {
    if (stage == Segment::Stage::decoding) {
      decode(decode_segment_, seg);
    } else {
      fill_in(seg);
      if (seg.place_size > 0) {
        std::memcpy(seg.place_to, seg.output.get(), static_cast<std::size_t>(seg.place_size));
      }
      if (seg.write_to >= 0) out_.put_at(seg.write_to, seg.output.get(), seg.blocks * kBlockSize);
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_to_do_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and nothing is left
      Segment& seg = *queue_.front();
      queue_.pop_front();
      const Segment::Stage stage = seg.stage;
      lock.unlock();
      run(seg, stage);
      lock.lock();
      seg.stage = next_stage(stage);
      work_done_.notify_one();
    }
  }

  DecodeSegment decode_segment_;
  StreamOutput& out_;
  std::mutex mutex_;
  std::condition_variable work_to_do_;
  std::condition_variable work_done_;
  std::deque<Segment*> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Segments filled in with fewer blocks owed than this are filled in on the
// way out rather than handed to a thread.
constexpr std::int64_t kBlocksFilledOnTheWay = 16384;

struct Decoded {
  std::int64_t written = 0;
  bool whole = false;
};

}  // namespace

struct DecodeSegments {
  std::int32_t piece = 0;
  std::vector<Segment> segments;
};

void DecodeSegmentsDeleter::operator()(DecodeSegments* segments) const { delete segments; }

namespace {

// The segments for threads threads decoding pieces of piece bytes, made in
// state unless it holds them: none, with nothing read, when there is no
// memory for them. Three more than the threads, so that one can be read,
// one written and one filled in while every thread decodes.
DecodeSegments* segments_for(CodecState& state, int threads, std::int32_t piece) {
  const auto count = static_cast<std::size_t>(threads) + 3;
  if (state.decode_segments && state.decode_segments->piece == piece &&
      state.decode_segments->segments.size() == count) {
    return state.decode_segments.get();
  }
  state.decode_segments.reset();
  const auto bytes = static_cast<std::size_t>(piece) + kOverlap;
  const std::size_t most_blocks = bytes / 2 + 1;  // every code is two bytes or more
  try {
    auto made = std::unique_ptr<DecodeSegments, DecodeSegmentsDeleter>(new DecodeSegments{piece, {}});
    made->segments.resize(count);
    for (Segment& seg : made->segments) {
      seg.input = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
      seg.output = std::make_unique_for_overwrite<std::uint8_t[]>(most_blocks * kBlockSize);
      seg.unknowns = std::make_unique_for_overwrite<UnknownBytes[]>(most_blocks);
      seg.anchors = std::make_unique_for_overwrite<CodeAnchor[]>(bytes / kAnchorSpacing + 2);
    }
    state.decode_segments = std::move(made);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return state.decode_segments.get();
}

class ParallelDecoder {
 public:
  ParallelDecoder(int threads, DecodeSegments& segments, DecodeSegment decode_segment)
      : threads_(threads),
        piece_(segments.piece),
        guess_bytes_(std::min(kGuessBytes, piece_)),
        guess_reach_(std::min(kGuessReach, piece_)),
        decode_segment_(decode_segment),
        segments_(segments.segments) {}

  Decoded run(const ProgressSink& progress, double length, StreamInput& in, StreamOutput& out) {
    progress_ = &progress;
    length_ = length;
    first_state(truth_);
    {
      Crew crew(threads_, decode_segment_, out);
      decode_segments(crew, in, out);
    }
    if (out.stopped()) return {blocks_ * kBlockSize, false};
    const Segment& last = segment(made_ - 1);
    return decode_tail(last.bytes + last.end, last.bytes + last.size, in, out);
  }

 private:
  Segment& segment(std::int64_t n) { return segments_[static_cast<std::size_t>(n) % segments_.size()]; }

  void decode_segments(Crew& crew, StreamInput& in, StreamOutput& out) {
    std::int64_t linked = 0;   // segments whose start is known to be true
    std::int64_t written = 0;  // segments written
    std::int64_t true_start = 0;
    const auto slots = static_cast<std::int64_t>(segments_.size());
    std::unique_lock lock(crew.mutex());
    for (;;) {
      while (!dry_ && !out.stopped() && made_ - written < slots) {
        Segment& seg = segment(made_);
        lock.unlock();
        read_piece(in, seg);
        lock.lock();
        crew.hand_over(seg, Segment::Stage::decoding, lock);
        ++made_;
      }
      if (written == made_) return;  // dry, and every segment written

      bool moved = false;
      if (linked < made_ && segment(linked).stage == Segment::Stage::decoded) {
        Segment& seg = segment(linked);
        if (seg.base + seg.start != true_start) {
          // The guess was not a true code's start: again from the true one.
          seg.start = static_cast<std::int32_t>(true_start - seg.base);
          crew.hand_over(seg, Segment::Stage::decoding, lock);
        } else {
          lock.unlock();
          seg.first_block = blocks_;
          blocks_ += seg.blocks;
          true_start = seg.base + seg.end;
          resolve(seg);
          seg.place_to = out.put_in_place(seg.blocks * kBlockSize, seg.place_size);
          seg.write_to = seg.place_to == nullptr ? out.put_later(seg.blocks * kBlockSize) : -1;
          if (seg.place_to != nullptr) send_lines(seg, nullptr);
          // A segment written at its offset is written by a thread.
          const bool on_the_way =
              seg.place_to == nullptr && seg.write_to < 0 && blocks_owed(seg) < kBlocksFilledOnTheWay;
          if (on_the_way) fill_in(seg);
          lock.lock();
          if (on_the_way) {
            seg.stage = Segment::Stage::ready;
          } else {
            crew.hand_over(seg, Segment::Stage::filling, lock);
          }
          ++linked;
        }
        moved = true;
      }
      if (written < linked && segment(written).stage == Segment::Stage::ready) {
        Segment& seg = segment(written);
        lock.unlock();
        // Its lines, in order, once its bytes are written.
        if (seg.place_to == nullptr) send_lines(seg, seg.write_to < 0 ? &out : nullptr);
        lock.lock();
        seg.stage = Segment::Stage::free;
        ++written;
        moved = true;
      }
      if (!moved) crew.wait(lock);
    }
  }

  // Reads the next piece into seg, behind the bytes of it that the piece
  // before holds, and sets the codes it decodes.
  void read_piece(StreamInput& in, Segment& seg) {
    seg.base = made_ * piece_;
    std::int32_t held = 0;
    if (made_ > 0) {
      const Segment& before = segment(made_ - 1);
      held = before.size - piece_;
      std::memcpy(seg.input.get(), before.bytes + piece_, static_cast<std::size_t>(held));
    }
    const std::int32_t wanted = piece_ + kOverlap - held;
    int taken = 0;
    const std::uint8_t* const in_place = in.take_in_place(wanted, taken);
    if (in_place != nullptr) {
      seg.bytes = in_place - held;  // behind the bytes of the piece before
    } else {
      taken = in.take(seg.input.get() + held, wanted);
      seg.bytes = seg.input.get();
    }
    seg.size = held + taken;
    seg.start = guess_;
    dry_ = taken < wanted;
    seg.last = dry_;
    if (dry_) {
      // Every code that starts at or before limit is whole, and so is the
      // one behind it; the rest is the tail's.
      seg.stop = std::max(seg.size - 2 * kLongestCode + 1, 0);
      return;
    }
    // The next piece's guess, within the bytes held here.
    const std::uint8_t* code = seg.bytes + piece_;
    const std::uint8_t* const least = code + guess_bytes_;
    const std::uint8_t* const most = code + guess_reach_;
    int literal_codes = 0;
    while (code < most && (code < least || literal_codes < kGuessLiteralCodes)) {
      if (code + std::ptrdiff_t{4} * kPlainCode <= most && four_plain_codes(code)) {
        code += std::ptrdiff_t{4} * kPlainCode;
        continue;
      }
      literal_codes += code[1] != 0 ? 1 : 0;
      code = next_code(code);
    }
    seg.stop = static_cast<std::int32_t>(code - seg.bytes);
    guess_ = seg.stop - piece_;
  }

  // seg's start is the true dictionary before it; the one behind it takes
  // its known bytes, the others from the start.
  void resolve(Segment& seg) {
    std::copy(std::begin(truth_), std::end(truth_), std::begin(seg.start_dictionary));
    for (int e = 0; e < kEntryCount; ++e) {
      const std::uint64_t kept = kMasks.byte_mask[seg.end_dictionary.unknown[e]];
      truth_[e] = (truth_[e] & kept) | (seg.end_dictionary.entries[e] & ~kept);
    }
  }

  // Sends the progress lines that fall among seg's blocks, each before the
  // code at the first code start more than kProgressStep bytes past the
  // last line, and with an output, writes the blocks around them: each line
  // while the block before its code is still held back.
  void send_lines(const Segment& seg, StreamOutput* out) {
    std::int64_t done = 0;
    std::int64_t anchor = 0;
    const std::uint8_t* const base = seg.bytes;
    while (*progress_) {
      const std::int64_t due = last_line_ + kProgressStep - seg.base;  // a line at the first code past it
      if (due >= seg.end) break;                                       // in a later segment, or the tail
      while (anchor + 1 < seg.anchor_count && seg.anchors[anchor + 1].offset <= due) ++anchor;
      std::int64_t codes = 0;
      int last_mask = 0;
      const std::uint8_t* const at =
          pass_over_codes_in_turn(base + seg.anchors[anchor].offset, base + due, codes, last_mask);
      const std::int64_t before = seg.anchors[anchor].block + codes - 1;  // blocks written before the line
      if (out != nullptr) out->put(seg.output.get() + done * kBlockSize, (before - done) * kBlockSize);
      done = before;
      last_line_ = seg.base + (at - base);
      (*progress_)(progress_line(static_cast<double>(last_line_), length_));
    }
    if (out != nullptr) out->put(seg.output.get() + done * kBlockSize, (seg.blocks - done) * kBlockSize);
  }

  // The stream's last codes, and its end, as the serial decoder reads them
  // a byte at a time: from the bytes left over, then the input's end as it
  // was met, then the input again, from the true dictionary.
  Decoded decode_tail(const std::uint8_t* left, const std::uint8_t* const left_end, StreamInput& in,
                      StreamOutput& out) {
    bool end_met_again = false;
    const auto next_byte = [&]() -> int {
      if (left < left_end) return *left++;
      if (!end_met_again) {
        end_met_again = true;
        return -1;
      }
      return in.next_byte();
    };

    Decoded decoded{blocks_ * kBlockSize, false};
    const Segment& last = segment(made_ - 1);
    std::int64_t consumed = last.base + last.end;
    Block pending{};
    bool held = false;  // a block is held back
    int pending_mask = 0;
    bool cut = false;  // the stream ended among a code's mask or literals
    for (;;) {
      if (*progress_ && consumed - last_line_ > kProgressStep) {
        last_line_ = consumed;
        (*progress_)(progress_line(static_cast<double>(consumed), length_));
      }
      const int b1 = next_byte();
      if (b1 < 0) {
        if (held) {
          out.put(pending.data(), kBlockSize);
          decoded.written += kBlockSize;
        }
        decoded.whole = !cut;  // without a block held, the empty stream
        break;
      }
      int index = b1;
      int mask = next_byte();
      if (mask < 0) {
        if (held) {
          // b1 was the count byte of a short last block. A count above 8
          // can only come from a damaged stream: never write past the block.
          const int count = std::min(b1, kBlockSize);
          out.put(pending.data(), count);
          decoded.written += count;
          decoded.whole = !cut && b1 >= 1 && b1 < kBlockSize && (pending_mask >> b1) == 0;
          break;
        }
        mask = 0;  // the stream's first code without its mask: a mask of 0
        cut = true;
      } else if (held) {
        out.put(pending.data(), kBlockSize);
        decoded.written += kBlockSize;
      }
      consumed += 2;
      pending_mask = mask;
      std::uint64_t entry = truth_[index];
      for (int k = 0; k < kBlockSize; ++k) {
        if ((mask >> k) & 1) {
          const int literal = next_byte();
          cut = cut || literal < 0;
          // -1 stores 0xFF
          entry = (entry & ~(0xFFULL << (8 * k))) | (static_cast<std::uint64_t>(literal & 0xFF) << (8 * k));
          ++consumed;
        }
      }
      truth_[index] = entry;
      store_block(entry, pending.data());
      held = true;
    }
    return decoded;
  }

  int threads_;
  std::int32_t piece_;
  std::int32_t guess_bytes_;  // how far into a piece its codes are guessed to start, at least
  std::int32_t guess_reach_;  // and at most
  DecodeSegment decode_segment_;
  std::vector<Segment>& segments_;
  const ProgressSink* progress_ = nullptr;
  double length_ = 0;

  Dictionary truth_;         // the true dictionary before the next segment to link, then the tail's
  std::int64_t made_ = 0;    // segments read and handed over
  std::int32_t guess_ = 0;   // where the next segment's codes start, as far as is known
  std::int64_t blocks_ = 0;  // the blocks of the segments linked so far
  bool dry_ = false;

 public:
  std::int64_t redos_ = 0;

 private:
  std::int64_t last_line_ = 0;  // the stream offset of the last progress line
};

std::int32_t piece_size(CodecContext& codec) {
  return std::max(codec.state().decode_segment_size, kShortestDecodeSegment);
}

DecodeSegment decode_segment_for(CodecContext& codec) {
#if defined(SBX_SSSE3_LITERALS)
  if (codec.state().shuffle == LiteralShuffle::ssse3) return decode_segment_ssse3;
#endif
  (void)codec;
  return decode_segment_portable;
}

}  // namespace

std::optional<StreamResult> expand_stream_in_parallel(CodecContext& codec, const ProgressSink& progress,
                                                      File& input, File& output, std::int32_t length,
                                                      int threads) {
  DecodeSegments* const segments = segments_for(codec.state(), threads, piece_size(codec));
  if (segments == nullptr) return std::nullopt;
  ParallelDecoder decoder(threads, *segments, decode_segment_for(codec));
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  reader.clear_failure();
  writer.clear_failure();
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));
  // As the serial decoder does: a stream of a transfer buffer or more moves
  // its reads to a thread of its own.
  if (length >= kTransferSize) reader.read_ahead(input);
  ReaderInput in(reader, input);
  // Into a new file the threads write each segment at its place; elsewhere
  // the writer writes the bytes in order, behind, as the serial decoder
  // has it do.
  const std::int64_t at = writer.leaves_holes() ? output.position() : -1;
  bool written = true;
  Decoded decoded;
  if (at >= 0) {
    PositionedOutput out(output, at);
    decoded = decoder.run(progress, length, in, out);
    written = out.finish();
  } else {
    if (length >= kTransferSize) writer.write_behind(output);
    WriterOutput out(writer, output);
    decoded = decoder.run(progress, length, in, out);
  }
  reader.reset();
  writer.flush(output);
  return StreamResult{static_cast<std::int32_t>(decoded.written), reader.failed(),
                      writer.failed() || !written, StreamStop::none, decoded.whole && !reader.failed()};
}

std::optional<StreamResult> expand_stream_to_in_parallel(CodecContext& codec, File& input,
                                                         std::int32_t length, const RestoredBytes& take,
                                                         int threads) {
  DecodeSegments* const segments = segments_for(codec.state(), threads, piece_size(codec));
  if (segments == nullptr) return std::nullopt;
  ParallelDecoder decoder(threads, *segments, decode_segment_for(codec));
  ByteReader& reader = codec.reader;
  reader.clear_failure();
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));
  if (length >= kTransferSize) reader.read_ahead(input);
  ReaderInput in(reader, input);
  TakerOutput out(take);
  const ProgressSink none;
  const Decoded decoded = decoder.run(none, length, in, out);
  out.finish();
  reader.reset();
  return StreamResult{static_cast<std::int32_t>(decoded.written), reader.failed(), false, StreamStop::none,
                      decoded.whole && !reader.failed()};
}

std::optional<StreamResult> expand_memory_in_parallel(CodecContext& codec, const ProgressSink& progress,
                                                      std::span<const std::uint8_t> stream,
                                                      std::span<std::uint8_t> output, int threads) {
  DecodeSegments* const segments = segments_for(codec.state(), threads, piece_size(codec));
  if (segments == nullptr) return std::nullopt;
  ParallelDecoder decoder(threads, *segments, decode_segment_for(codec));
  MemoryInput in(stream);
  MemoryOutput out(output);
  const Decoded decoded = decoder.run(progress, static_cast<double>(stream.size()), in, out);
  return StreamResult{static_cast<std::int32_t>(decoded.written), false, out.failed(), StreamStop::none,
                      decoded.whole};
}

}  // namespace sbx
