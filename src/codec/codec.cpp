#include "codec/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "codec/block_codes.h"
#include "codec/codec_internal.h"
#include "codec/parallel_decode.h"

namespace sbx {

namespace {

constexpr std::int32_t kProgressStep = 10000;

// Sends a progress line once more than kProgressStep bytes have been
// consumed since the last one.
class ProgressCounter {
 public:
  ProgressCounter(const ProgressSink& sink, double length) : sink_(sink), length_(length) {}

  void consume(std::int32_t bytes) {
    since_report_ += bytes;
    total_ += bytes;
  }
  [[nodiscard]] std::int64_t total() const { return total_; }

  // How many blocks of block_bytes each can follow, the next one included,
  // before a step would send a line: the steps before all of them but the
  // first would send nothing.
  [[nodiscard]] std::int64_t blocks_before_report(int block_bytes) const {
    if (!sink_) return std::numeric_limits<std::int64_t>::max();
    return (kProgressStep - since_report_) / block_bytes + 1;
  }

  // How many more bytes may be consumed with every step before them
  // sending nothing: a step sends a line once more than kProgressStep have
  // been consumed since the last.
  [[nodiscard]] std::int64_t bytes_before_report() const {
    if (!sink_) return std::numeric_limits<std::int64_t>::max();
    return kProgressStep - since_report_;
  }

  void step() {
    if (since_report_ > kProgressStep && sink_) {
      since_report_ = 0;
      sink_(progress_line(static_cast<double>(total_), length_));
    }
  }

 private:
  const ProgressSink& sink_;
  double length_;
  std::int64_t since_report_ = 0;
  std::int64_t total_ = 0;
};

// Codes for a run of full blocks, made all at once: at most a transfer
// buffer's worth, all the reader ever holds.
constexpr int kRunBlocks = kTransferSize / kBlockSize;
struct RunCodes {
  std::uint8_t bytes[kRunBlocks * kLongestCode + kBlockSize];  // room for the last eight-byte literal copy
};

// Where a stream's bytes come from and where its output goes: the reader
// and writer over files, or memory. The coding loops below are written once
// for both; a port over memory holds all of its input as buffered.

class FileSource {
 public:
  FileSource(ByteReader& reader, File& file) : reader_(reader), file_(file) {}
  [[nodiscard]] const std::uint8_t* buffered_data() const { return reader_.buffered_data(); }
  [[nodiscard]] int buffered_count() const { return reader_.buffered_count(); }
  void skip(int count) { reader_.skip(count); }
  int read_bytes(std::uint8_t* out, int count) { return reader_.read_bytes(file_, out, count); }
  int next_byte() { return reader_.next_byte(file_); }

 private:
  ByteReader& reader_;
  File& file_;
};

class FileSink {
 public:
  FileSink(ByteWriter& writer, File& file) : writer_(writer), file_(file) {}
  void put_bytes(const std::uint8_t* data, int count) { writer_.put_bytes(file_, data, count); }
  void put_short_run(const std::uint8_t (&data)[ByteWriter::kShortRun], int count) {
    writer_.put_short_run(file_, data, count);
  }
  [[nodiscard]] std::uint8_t* room() { return writer_.room(); }
  [[nodiscard]] int room_size() const { return writer_.room_size(); }
  void commit(int count) { writer_.commit(file_, count); }

 private:
  ByteWriter& writer_;
  File& file_;
};

class MemorySource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}
  [[nodiscard]] const std::uint8_t* buffered_data() const { return at_; }
  // Counts are ints; more than this at once is never asked for.
  [[nodiscard]] int buffered_count() const {
    return static_cast<int>(std::min<std::ptrdiff_t>(end_ - at_, std::numeric_limits<int>::max()));
  }
  void skip(int count) { at_ += count; }
  int read_bytes(std::uint8_t* out, int count) {
    const int taken = std::min(count, buffered_count());
    if (taken == 0) return 0;  // an empty span may have no bytes at all
    std::memcpy(out, at_, static_cast<std::size_t>(taken));
    at_ += taken;
    return taken;
  }
  int next_byte() { return at_ < end_ ? *at_++ : -1; }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Bytes past the end of the output are dropped, and the sink says so, as a
// full disk would.
class MemorySink {
 public:
  explicit MemorySink(std::span<std::uint8_t> bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}
  void put_bytes(const std::uint8_t* data, int count) {
    const auto room = static_cast<std::size_t>(end_ - at_);
    std::size_t size = static_cast<std::size_t>(count);
    if (size > room) {
      size = room;
      failed_ = true;
    }
    if (size == 0) return;  // an empty span may have no bytes at all
    std::memcpy(at_, data, size);
    at_ += size;
  }
  void put_short_run(const std::uint8_t (&data)[ByteWriter::kShortRun], int count) { put_bytes(data, count); }
  // The output not yet written, for bytes made in place; commit then takes
  // the first count of them. Counts are ints; the room says no more.
  [[nodiscard]] std::uint8_t* room() { return at_; }
  [[nodiscard]] int room_size() const {
    return static_cast<int>(std::min<std::ptrdiff_t>(end_ - at_, std::numeric_limits<int>::max()));
  }
  void commit(int count) { at_ += count; }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::uint8_t* at_;
  std::uint8_t* end_;
  bool failed_ = false;
};

struct Coded {
  std::int64_t written = 0;
  StreamStop stop = StreamStop::none;
  std::int64_t taken = 0;  // input bytes coded
};

}  // namespace

int decode_codes_portable(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                          int max_blocks) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    std::uint64_t spread = 0;
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) {
      spread |= static_cast<std::uint64_t>(literals[kMasks.literal_at[mask][k]]) << (8 * k);
    }
    return (spread & kMasks.byte_mask[mask]) | (entry & ~kMasks.byte_mask[mask]);
  };
  return decode_codes_with(unpack, entries, run, limit, out, max_blocks);
}

const std::uint8_t* pass_over_codes(const std::uint8_t* code, const std::uint8_t* limit, std::int64_t& codes,
                                    int& last_mask) {
#if defined(SBX_SSSE3_LITERALS)
  static const bool counts_in_one = literal_shuffle_available(LiteralShuffle::ssse3);
  if (counts_in_one) return pass_over_codes_popcnt(code, limit, codes, last_mask);
#endif
  return pass_over_codes_with(code, limit, codes, last_mask);
}

CodecContext::CodecContext() : state_(std::make_unique<CodecState>()) {}
CodecContext::~CodecContext() = default;
CodecContext::CodecContext(CodecContext&&) noexcept = default;
CodecContext& CodecContext::operator=(CodecContext&&) noexcept = default;

bool literal_shuffle_available(LiteralShuffle shuffle) {
  switch (shuffle) {
    case LiteralShuffle::portable:
      return true;
    case LiteralShuffle::ssse3:
#if defined(SBX_SSSE3_LITERALS)
      return __builtin_cpu_supports("ssse3") != 0 && __builtin_cpu_supports("popcnt") != 0;
#else
      return false;
#endif
  }
  return false;
}

LiteralShuffle fastest_literal_shuffle() {
  return literal_shuffle_available(LiteralShuffle::ssse3) ? LiteralShuffle::ssse3 : LiteralShuffle::portable;
}

namespace {

// The encoder over any source and sink: from the dictionary's first state
// to the end of the input, a stop request or the output limit.
template <class Source, class Sink>
Coded encode(CodecContext& codec, ProgressCounter& counter, Source& in, Sink& out,
             std::int64_t output_limit) {
  BlockDictionary& dictionary = codec.state().dictionary;
  dictionary.reset();
  RunCodes run_codes;
  Coded coded;
  std::int64_t& written = coded.written;

  Block block{};
  for (;;) {
    counter.step();
    if (codec.stop_request != nullptr && codec.stop_request->load(std::memory_order_relaxed)) {
      coded.stop = StreamStop::requested;
      break;
    }
    if (written > output_limit) {
      coded.stop = StreamStop::too_long;
      break;
    }
    // The full blocks that the source holds, taken at once up to the next
    // progress line; the same codes in the same order as one by one.
    const int run = static_cast<int>(std::min<std::int64_t>(
        {in.buffered_count() / kBlockSize, kRunBlocks, counter.blocks_before_report(kBlockSize)}));
    if (run > 0) {
      const int size = dictionary.choose_store_and_code(in.buffered_data(), run, run_codes.bytes);
      out.put_bytes(run_codes.bytes, size);
      written += size;
      in.skip(run * kBlockSize);
      counter.consume(run * kBlockSize);
      continue;
    }
    const int n = in.read_bytes(block.data(), kBlockSize);
    counter.consume(n);
    if (n == 0) break;

    // A block across a refill, or the last one. Positions past a short
    // block hold the previous block's bytes; they are neither compared nor
    // sent.
    const int entry = dictionary.choose_entry(block.data(), n).entry;
    const int mask = difference_mask(dictionary.entry(entry).data(), block.data()) & ((1 << n) - 1);
    std::uint8_t code[ByteWriter::kShortRun];
    int size = write_code(code, entry, mask, block.data());
    if (n < kBlockSize) code[size++] = static_cast<std::uint8_t>(n);  // the count byte
    out.put_short_run(code, size);
    written += size;
    if (n < kBlockSize) break;
    if (mask != 0) dictionary.store(entry, block);  // an equal entry stays as it is
  }
  if (coded.stop == StreamStop::none && written > output_limit) coded.stop = StreamStop::too_long;
  coded.taken = counter.total();
  return coded;
}

// What the decoder made of a stream: the bytes restored, and whether the
// stream was whole (FORMAT.md): its last code complete, and nothing behind
// it but a count byte of 1 to 7 whose positions hold every set bit of that
// code's mask. The same answer stream_shape gives from the stream alone.
struct Decoded {
  std::int64_t written = 0;
  bool whole = false;
};

// The decoder's fast path, for while the next block code is buffered whole:
// then the end of the data cannot come before it, and the pending block was
// full. Such codes are decoded straight from the source's buffer, up to the
// next progress line; pending and pending_mask become the last code's
// block and mask. Returns the bytes written.
template <class Source, class Sink>
std::int64_t decode_buffered(DecodeCodes decode_codes, Block* entries, ProgressCounter& counter, Source& in,
                             Sink& out, Block& pending, int& pending_mask) {
  const std::uint8_t* const first = in.buffered_data();
  const std::uint8_t* const last = first + (in.buffered_count() - kLongestCode);
  const std::int64_t budget = counter.bytes_before_report();
  const std::uint8_t* const limit = budget < last - first ? first + budget : last;
  CodeRun run{first, load_block(pending.data()), pending_mask};
  std::int64_t blocks = 0;
  do {
    // Blocks are decoded straight into the output's free room, as many at a
    // time as it holds, so that the loop keeps its counts in registers
    // rather than in the writer. Where less than a block is free, a batch
    // goes out through put_bytes, across the boundary.
    const int room = out.room_size() / kBlockSize;
    if (room > 0) {
      const int made = decode_codes(entries, run, limit, out.room(), room);
      out.commit(made * kBlockSize);
      blocks += made;
    } else {
      constexpr int kBatchBlocks = 64;
      std::uint8_t batch[kBatchBlocks * kBlockSize];
      const int batched = decode_codes(entries, run, limit, batch, kBatchBlocks);
      out.put_bytes(batch, batched * kBlockSize);
      blocks += batched;
    }
  } while (run.code <= limit);
  store_block(run.block, pending.data());
  pending_mask = run.mask;
  const int size = static_cast<int>(run.code - first);
  in.skip(size);
  counter.consume(size);
  return blocks * kBlockSize;
}

// The decoder over any source and sink, from the dictionary's first state
// to the end of the source.
template <class Source, class Sink>
Decoded decode(CodecContext& codec, ProgressCounter& counter, Source& in, Sink& out) {
  BlockDictionary& dictionary = codec.state().dictionary;
  dictionary.reset();
  std::int64_t written = 0;

  // The decoder writes entries directly; the dictionary then knows that
  // its search index is out of date.
  Block* const entries = &dictionary.entry_for_decoding(0);
  DecodeCodes decode_codes = decode_codes_portable;
#if defined(SBX_SSSE3_LITERALS)
  if (codec.state().shuffle == LiteralShuffle::ssse3) decode_codes = decode_codes_ssse3;
#endif

  Block pending{};
  auto write_pending = [&](int count) {
    out.put_bytes(pending.data(), count);
    written += count;
  };

  int index = -1;
  int mask = 0;
  int pending_mask = 0;  // the mask of the pending block's code
  bool cut = false;      // the stream ended among a code's mask or literals
  bool whole = false;
  for (;;) {
    counter.step();
    if (index >= 0 && in.buffered_count() >= kLongestCode) {
      written += decode_buffered(decode_codes, entries, counter, in, out, pending, pending_mask);
      continue;
    }
    if (index < 0) {
      index = in.next_byte();
      if (index < 0) {
        whole = true;  // the empty stream
        break;
      }
      mask = in.next_byte();
      if (mask < 0) {
        mask = 0;  // a missing mask acts as 0
        cut = true;
      }
    } else {
      const int b1 = in.next_byte();
      if (b1 < 0) {
        write_pending(kBlockSize);
        whole = !cut;
        break;
      }
      const int b2 = in.next_byte();
      if (b2 < 0) {
        // b1 was the count byte of a short last block. A count above 8 can
        // only come from a damaged stream: never write past the block.
        write_pending(std::min(b1, kBlockSize));
        whole = !cut && b1 >= 1 && b1 < kBlockSize && (pending_mask >> b1) == 0;
        break;
      }
      write_pending(kBlockSize);
      index = b1;
      mask = b2;
    }
    counter.consume(2);

    pending_mask = mask;
    Block& entry = dictionary.entry_for_decoding(index);
    for (int k = 0; k < kBlockSize; ++k) {
      if (mask & 1) {
        const int literal = in.next_byte();
        cut = cut || literal < 0;
        entry[k] = static_cast<std::uint8_t>(literal);  // -1 stores 0xFF
        counter.consume(1);
      }
      mask >>= 1;
      pending[k] = entry[k];
    }
  }
  return {written, whole};
}

// Moves the file requests of a stream that reads to_read bytes (less than
// 0: not known) to threads of their own. A stream that reads less than one
// transfer buffer makes a single refill: for it the threads would cost more
// to start than they save.
void start_transfer_threads(CodecContext& codec, File& input, File& output, std::int64_t to_read) {
  if (to_read >= 0 && to_read < kTransferSize) return;
  codec.reader.read_ahead(input);
  codec.writer.write_behind(output);
}

}  // namespace

// The restored bytes handed on in pieces of a fixed size, until whoever
// takes them says it has enough.
class CallbackSink {
 public:
  explicit CallbackSink(const RestoredBytes& take) : take_(take) {}
  void put_bytes(const std::uint8_t* data, int count) {
    while (count > 0 && !stopped_) {
      const int part = std::min(count, kRestoredPiece - held_);
      std::memcpy(piece_ + held_, data, static_cast<std::size_t>(part));
      held_ += part;
      data += part;
      count -= part;
      if (held_ == kRestoredPiece) flush();
    }
  }
  void put_short_run(const std::uint8_t (&data)[ByteWriter::kShortRun], int count) { put_bytes(data, count); }
  [[nodiscard]] std::uint8_t* room() { return piece_ + held_; }
  [[nodiscard]] int room_size() const { return stopped_ ? 0 : kRestoredPiece - held_; }
  void commit(int count) {
    held_ += count;
    if (held_ == kRestoredPiece) flush();
  }
  void flush() {
    if (held_ > 0 && !stopped_) stopped_ = !take_({piece_, static_cast<std::size_t>(held_)});
    held_ = 0;
  }
  [[nodiscard]] const bool& stopped() const { return stopped_; }

 private:
  const RestoredBytes& take_;
  std::uint8_t piece_[kRestoredPiece];
  int held_ = 0;
  bool stopped_ = false;
};

// A source that runs dry once its sink has had enough.
template <class Inner>
class UntilStopped {
 public:
  UntilStopped(Inner& inner, const bool& stopped) : inner_(inner), stopped_(stopped) {}
  [[nodiscard]] const std::uint8_t* buffered_data() const { return inner_.buffered_data(); }
  [[nodiscard]] int buffered_count() const { return stopped_ ? 0 : inner_.buffered_count(); }
  void skip(int count) { inner_.skip(count); }
  int read_bytes(std::uint8_t* out, int count) { return stopped_ ? 0 : inner_.read_bytes(out, count); }
  int next_byte() { return stopped_ ? -1 : inner_.next_byte(); }

 private:
  Inner& inner_;
  const bool& stopped_;
};

StreamResult compress_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                             std::int32_t length, std::int64_t output_limit) {
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  reader.clear_failure();
  writer.clear_failure();
  reader.set_end_position(0);
  const std::int64_t input_end = input.length();
  const std::int64_t input_start = input.position();
  const std::int64_t to_read =
      input_end < 0 || input_start < 0 ? -1 : std::max<std::int64_t>(input_end - input_start, 0);
  start_transfer_threads(codec, input, output, to_read);
  ProgressCounter counter(progress, length);
  FileSource in(reader, input);
  FileSink out(writer, output);
  const Coded coded = encode(codec, counter, in, out, output_limit);
  reader.reset();
  writer.flush(output);
  return {static_cast<std::int32_t>(coded.written),
          reader.failed(),
          writer.failed(),
          coded.stop,
          false,
          coded.taken};
}

namespace {

// Threads pay of their own accord into a new file (the writer told to leave
// holes), which they write at its places themselves, on a disk: on a file
// system in memory the copies into its pages are the floor, one file's
// writes at a time, and the serial decoder keeps up with it
// (bench/RESULTS.md).
bool threads_pay_into(CodecContext& codec, const File& output) {
  return codec.writer.leaves_holes() && !output.on_memory_file_system();
}

}  // namespace

StreamResult expand_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                           std::int32_t length) {
  if (const int threads = decode_threads_for(codec, length, threads_pay_into(codec, output)); threads > 1) {
    if (auto result = expand_stream_in_parallel(codec, progress, input, output, length, threads))
      return *result;
  }
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  reader.clear_failure();
  writer.clear_failure();
  if (length <= 0) {
    // Nothing to read; an end position of 0 would mean "read to the end".
    reader.reset();
    writer.flush(output);
    return {0, false, writer.failed(), StreamStop::none, length == 0};  // the empty stream is whole
  }
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));
  start_transfer_threads(codec, input, output, length);
  ProgressCounter counter(progress, length);
  FileSource in(reader, input);
  FileSink out(writer, output);
  const Decoded decoded = decode(codec, counter, in, out);
  reader.reset();
  writer.flush(output);
  return {static_cast<std::int32_t>(decoded.written), reader.failed(), writer.failed(), StreamStop::none,
          decoded.whole && !reader.failed()};
}

StreamResult expand_stream_to(CodecContext& codec, File& input, std::int32_t length,
                              const RestoredBytes& take, Uptake uptake) {
  if (uptake == Uptake::all) {
    if (const int threads = uptake_decode_threads_for(codec, length); threads > 1) {
      if (auto result = expand_stream_to_in_parallel(codec, input, length, take, threads)) return *result;
    }
  }
  ByteReader& reader = codec.reader;
  reader.clear_failure();
  if (length <= 0) {
    reader.reset();
    return {.whole = length == 0};  // the empty stream is whole
  }
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));
  if (length >= kTransferSize) reader.read_ahead(input);
  const ProgressSink none;
  ProgressCounter counter(none, length);
  FileSource file(reader, input);
  const auto sink = std::make_unique<CallbackSink>(take);
  UntilStopped<FileSource> in(file, sink->stopped());
  const Decoded decoded = decode(codec, counter, in, *sink);
  sink->flush();
  reader.reset();
  return {static_cast<std::int32_t>(decoded.written), reader.failed(), false, StreamStop::none,
          decoded.whole && !reader.failed()};
}

std::size_t compressed_bound(std::size_t size) {
  const std::size_t rest = size % kBlockSize;
  return size / kBlockSize * kLongestCode + (rest != 0 ? rest + 3 : 0);
}

std::size_t expanded_bound(std::size_t size) {
  // Every code of two bytes or more gives a block, and so does a stream of
  // one byte; a count byte only shortens the last.
  return size == 1 ? kBlockSize : size / 2 * kBlockSize;
}

StreamResult compress_memory(CodecContext& codec, const ProgressSink& progress,
                             std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  ProgressCounter counter(progress, static_cast<double>(input.size()));
  MemorySource in(input);
  MemorySink out(output);
  const Coded coded = encode(codec, counter, in, out, kNoOutputLimit);
  return {static_cast<std::int32_t>(coded.written), false, out.failed(), coded.stop, false, coded.taken};
}

StreamResult expand_memory(CodecContext& codec, const ProgressSink& progress,
                           std::span<const std::uint8_t> stream, std::span<std::uint8_t> output) {
  if (const int threads = decode_threads_for(codec, static_cast<std::int64_t>(stream.size()), false);
      threads > 1) {
    if (auto result = expand_memory_in_parallel(codec, progress, stream, output, threads)) return *result;
  }
  ProgressCounter counter(progress, static_cast<double>(stream.size()));
  MemorySource in(stream);
  MemorySink out(output);
  const Decoded decoded = decode(codec, counter, in, out);
  return {static_cast<std::int32_t>(decoded.written), false, out.failed(), StreamStop::none, decoded.whole};
}

}  // namespace sbx
