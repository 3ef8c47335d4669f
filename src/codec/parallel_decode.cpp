#include "codec/parallel_decode.h"

#include <algorithm>
#include <condition_variable>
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

std::int64_t decode_segment_portable(SegmentDictionary& dictionary, const std::uint8_t* code,
                                     const std::uint8_t* end, std::uint8_t* out, UnknownBytes* unknowns,
                                     std::int64_t& unknown_count) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    std::uint64_t spread = 0;
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) {
      spread |= static_cast<std::uint64_t>(literals[kMasks.literal_at[mask][k]]) << (8 * k);
    }
    return (spread & kMasks.byte_mask[mask]) | (entry & ~kMasks.byte_mask[mask]);
  };
  return decode_segment_with(unpack, dictionary, code, end, out, unknowns, unknown_count);
}

int decode_threads_for(CodecContext& codec, std::int64_t length) {
  if (length <= 0 || length < codec.state().parallel_decode_from || codec.decode_threads == 1) return 1;
  if (codec.decode_threads > 1) return codec.decode_threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? static_cast<int>(cores) : 1;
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
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// The dictionary as words, byte k of an entry in bits 8k..8k+7.
using Dictionary = std::uint64_t[kEntryCount];

void first_state(Dictionary& dictionary) {
  for (int e = 0; e < kEntryCount; ++e) dictionary[e] = 0x0101010101010101ULL * static_cast<std::uint64_t>(e);
}

// A stretch of codes, all whole, each followed by at least one more whole
// code: none of the stream's end rules applies in it.
struct Segment {
  enum class Stage { free, decoding, decoded, filling, ready };

  std::unique_ptr<std::uint8_t[]> input;  // its codes, then the few bytes behind them
  std::int32_t code_bytes = 0;
  std::int64_t first_block = 0;  // the number of the block of its first code in the stream
  std::int64_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> output;
  std::unique_ptr<UnknownBytes[]> unknowns;
  std::int64_t unknown_count = 0;
  SegmentDictionary end;  // the dictionary behind its codes, as far as they tell it
  Dictionary start;       // the true dictionary before them, once known
  Stage stage = Stage::free;
};

// Decodes seg from a dictionary that is not known.
void decode(DecodeSegment decode_segment, Segment& seg) {
  std::fill(std::begin(seg.end.entries), std::end(seg.end.entries), 0);
  std::fill(std::begin(seg.end.unknown), std::end(seg.end.unknown), 0xFF);
  seg.unknown_count = 0;
  decode_segment(seg.end, seg.input.get(), seg.input.get() + seg.code_bytes, seg.output.get(),
                 seg.unknowns.get(), seg.unknown_count);
}

// Puts the bytes that seg's blocks owe to its start dictionary in place.
void fill_in(Segment& seg) {
  for (std::int64_t n = 0; n < seg.unknown_count; ++n) {
    const UnknownBytes& unknown = seg.unknowns[n];
    const std::uint64_t owed = seg.start[unknown.entry];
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
  Crew(int threads, DecodeSegment decode_segment) : decode_segment_(decode_segment) {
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
    queue_.push_back(&seg);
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
  std::mutex mutex_;
  std::condition_variable work_to_do_;
  std::condition_variable work_done_;
  std::deque<Segment*> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// A progress line to send before the code of block `block`, at stream
// offset `at`: after the blocks before the one held back are written.
struct ProgressPoint {
  std::int64_t block;
  std::int64_t at;
};

// Segments filled in with fewer blocks owed than this are filled in on the
// way out rather than handed to a thread.
constexpr std::int64_t kBlocksFilledOnTheWay = 16384;

struct Decoded {
  std::int64_t written = 0;
  bool whole = false;
};

class ParallelDecoder {
 public:
  ParallelDecoder(int threads, std::int32_t segment_size, DecodeSegment decode_segment)
      : threads_(std::max(threads, 1)),
        segment_size_(std::max(segment_size, kShortestDecodeSegment)),
        decode_segment_(decode_segment),
        segments_(static_cast<std::size_t>(threads_) + 3) {}

  // Makes the segments' buffers: false, with nothing read, when there is
  // no memory for them.
  bool make_buffers() {
    // Every code is two bytes or more.
    const std::size_t most_blocks = static_cast<std::size_t>(segment_size_) / 2 + 1;
    try {
      for (Segment& seg : segments_) {
        // Room for the reads of a code's eight literals as eight bytes.
        seg.input = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(segment_size_) +
                                                                   kBlockSize);
        seg.output = std::make_unique_for_overwrite<std::uint8_t[]>(most_blocks * kBlockSize);
        seg.unknowns = std::make_unique_for_overwrite<UnknownBytes[]>(most_blocks);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  Decoded run(const ProgressSink& progress, double length, StreamInput& in, StreamOutput& out) {
    progress_ = &progress;
    length_ = length;
    first_state(truth_);
    {
      Crew crew(threads_, decode_segment_);
      decode_segments(crew, in, out);
    }
    return decode_tail(in, out);
  }

 private:
  Segment& segment(std::int64_t n) { return segments_[static_cast<std::size_t>(n) % segments_.size()]; }

  void decode_segments(Crew& crew, StreamInput& in, StreamOutput& out) {
    std::int64_t produced = 0;
    std::int64_t resolved = 0;
    std::int64_t written = 0;
    const auto slots = static_cast<std::int64_t>(segments_.size());
    std::unique_lock lock(crew.mutex());
    for (;;) {
      while (!dry_ && produced - written < slots) {
        Segment& seg = segment(produced);
        lock.unlock();
        const bool made = cut_segment(in, seg);
        lock.lock();
        if (made) {
          crew.hand_over(seg, Segment::Stage::decoding, lock);
          ++produced;
        }
      }
      if (written == produced) return;  // dry, and every segment written

      // The next segment's start follows from the one before; the one
      // after the last written goes out once it is filled in.
      bool moved = false;
      if (resolved < produced && segment(resolved).stage == Segment::Stage::decoded) {
        Segment& seg = segment(resolved);
        lock.unlock();
        resolve(seg);
        const bool on_the_way = blocks_owed(seg) < kBlocksFilledOnTheWay;
        if (on_the_way) fill_in(seg);
        lock.lock();
        if (on_the_way) {
          seg.stage = Segment::Stage::ready;
        } else {
          crew.hand_over(seg, Segment::Stage::filling, lock);
        }
        ++resolved;
        moved = true;
      }
      if (written < resolved && segment(written).stage == Segment::Stage::ready) {
        Segment& seg = segment(written);
        lock.unlock();
        write(seg, out);
        lock.lock();
        seg.stage = Segment::Stage::free;
        ++written;
        moved = true;
      }
      if (!moved) crew.wait(lock);
    }
  }

  // Takes the next bytes of the stream into seg behind those left over and
  // cuts the segment from them: false when they hold no code that another
  // whole code follows, at the stream's end. What follows the segment is
  // left over for the next one, or for the tail.
  bool cut_segment(StreamInput& in, Segment& seg) {
    std::uint8_t* const bytes = seg.input.get();
    std::memcpy(bytes, left_over_, static_cast<std::size_t>(left_over_size_));
    const int wanted = segment_size_ - left_over_size_;
    const int taken = in.take(bytes + left_over_size_, wanted);
    dry_ = taken < wanted;
    const int size = left_over_size_ + taken;
    // Every code that starts at or before limit is whole, and so is the
    // one behind it: the longest code is kLongestCode bytes.
    const int limit = size - 2 * kLongestCode;
    if (limit < 0) {
      std::memcpy(left_over_, bytes, static_cast<std::size_t>(size));
      left_over_size_ = size;
      return false;
    }
    std::int64_t codes = 0;
    const std::uint8_t* const end = pass_over(bytes, bytes + limit, codes);
    seg.code_bytes = static_cast<std::int32_t>(end - bytes);
    seg.first_block = blocks_;
    seg.blocks = codes;
    blocks_ += codes;
    left_over_size_ = size - seg.code_bytes;
    std::memcpy(left_over_, end, static_cast<std::size_t>(left_over_size_));
    at_ += seg.code_bytes;
    return true;
  }

  // Passes over the codes from first that start at or before limit, and
  // notes where a progress line falls: at the first code (or the stream's
  // end) more than kProgressStep bytes after the last line. Returns where
  // the first code past limit starts.
  const std::uint8_t* pass_over(const std::uint8_t* first, const std::uint8_t* limit, std::int64_t& codes) {
    const std::uint8_t* code = first;
    int last_mask = 0;
    while (code <= limit) {
      const std::uint8_t* stop = limit;
      if (*progress_) {
        const std::int64_t due = last_line_ + kProgressStep - at_;
        if (due < stop - first) stop = first + std::max<std::int64_t>(due, code - first);
      }
      code = pass_over_codes(code, stop, codes, last_mask);
      const std::int64_t at = at_ + (code - first);
      if (*progress_ && at - last_line_ > kProgressStep) {
        points_.push_back({blocks_ + codes, at});
        last_line_ = at;
      }
    }
    return code;
  }

  // seg's start is the true dictionary before it; the one behind it takes
  // its known bytes, the others from the start.
  void resolve(Segment& seg) {
    std::copy(std::begin(truth_), std::end(truth_), std::begin(seg.start));
    for (int e = 0; e < kEntryCount; ++e) {
      const std::uint64_t kept = kMasks.byte_mask[seg.end.unknown[e]];
      truth_[e] = (truth_[e] & kept) | (seg.end.entries[e] & ~kept);
    }
  }

  // Writes seg's blocks, with the progress lines that fall among them.
  void write(const Segment& seg, StreamOutput& out) {
    std::int64_t done = 0;
    const std::int64_t last = seg.first_block + seg.blocks;
    while (!points_.empty() && points_.front().block <= last) {
      // The line comes before the code of its block is read, while the
      // block before it is still held back.
      const std::int64_t before = points_.front().block - 1 - seg.first_block;
      out.put(seg.output.get() + done * kBlockSize, (before - done) * kBlockSize);
      done = before;
      (*progress_)(progress_line(static_cast<double>(points_.front().at), length_));
      points_.pop_front();
    }
    out.put(seg.output.get() + done * kBlockSize, (seg.blocks - done) * kBlockSize);
  }

  // The stream's last codes, and its end, as the serial decoder reads them
  // a byte at a time: from the bytes left over, then the input's end as it
  // was met, then the input again, from the true dictionary.
  Decoded decode_tail(StreamInput& in, StreamOutput& out) {
    const std::uint8_t* left = left_over_;
    const std::uint8_t* const left_end = left_over_ + left_over_size_;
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
    std::int64_t consumed = at_;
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
  std::int32_t segment_size_;
  DecodeSegment decode_segment_;
  std::vector<Segment> segments_;
  const ProgressSink* progress_ = nullptr;
  double length_ = 0;

  Dictionary truth_;  // the true dictionary before the next segment to resolve, then the tail's
  std::uint8_t left_over_[2 * kLongestCode];
  int left_over_size_ = 0;
  std::int64_t at_ = 0;      // the stream offset of the bytes left over
  std::int64_t blocks_ = 0;  // the blocks of the segments cut so far
  bool dry_ = false;
  std::int64_t last_line_ = 0;  // the stream offset of the last progress line
  std::deque<ProgressPoint> points_;
};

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
  auto decoder = std::make_unique<ParallelDecoder>(threads, codec.state().decode_segment_size,
                                                   decode_segment_for(codec));
  if (!decoder->make_buffers()) return std::nullopt;
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  reader.clear_failure();
  writer.clear_failure();
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));
  // As the serial decoder does: a stream of a transfer buffer or more moves
  // its file requests to threads of their own.
  if (length >= kTransferSize) {
    reader.read_ahead(input);
    writer.write_behind(output);
  }
  ReaderInput in(reader, input);
  WriterOutput out(writer, output);
  const Decoded decoded = decoder->run(progress, length, in, out);
  reader.reset();
  writer.flush(output);
  return StreamResult{static_cast<std::int32_t>(decoded.written), reader.failed(), writer.failed(),
                      StreamStop::none, decoded.whole && !reader.failed()};
}

std::optional<StreamResult> expand_memory_in_parallel(CodecContext& codec, const ProgressSink& progress,
                                                      std::span<const std::uint8_t> stream,
                                                      std::span<std::uint8_t> output, int threads) {
  auto decoder = std::make_unique<ParallelDecoder>(threads, codec.state().decode_segment_size,
                                                   decode_segment_for(codec));
  if (!decoder->make_buffers()) return std::nullopt;
  MemoryInput in(stream);
  MemoryOutput out(output);
  const Decoded decoded = decoder->run(progress, static_cast<double>(stream.size()), in, out);
  return StreamResult{static_cast<std::int32_t>(decoded.written), false, out.failed(), StreamStop::none,
                      decoded.whole};
}

}  // namespace sbx
