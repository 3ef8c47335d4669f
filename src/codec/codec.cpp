#include "codec/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "codec/block_codes.h"

namespace sbx {

namespace {

constexpr std::int32_t kProgressStep = 10000;

// Sends a progress line once more than kProgressStep bytes have been
// consumed since the last one.
class ProgressCounter {
 public:
  ProgressCounter(const ProgressSink& sink, std::int32_t length) : sink_(sink), length_(length) {}

  void consume(std::int32_t bytes) {
    since_report_ += bytes;
    total_ += bytes;
  }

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

StreamResult compress_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                             std::int32_t length, std::int64_t output_limit) {
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  BlockDictionary& dictionary = codec.dictionary;
  ProgressCounter counter(progress, length);
  std::int64_t written = 0;
  StreamStop stop = StreamStop::none;
  reader.clear_failure();
  writer.clear_failure();
  reader.set_end_position(0);
  dictionary.reset();
  reader.read_ahead(input);
  writer.write_behind(output);
  RunCodes run_codes;

  Block block{};
  for (;;) {
    counter.step();
    if (codec.stop_request != nullptr && codec.stop_request->load(std::memory_order_relaxed)) {
      stop = StreamStop::requested;
      break;
    }
    if (written > output_limit) {
      stop = StreamStop::too_long;
      break;
    }
    // The full blocks that the reader holds, taken at once up to the next
    // progress line; the same codes in the same order as one by one.
    const int run = static_cast<int>(std::min<std::int64_t>(
        {reader.buffered_count() / kBlockSize, kRunBlocks, counter.blocks_before_report(kBlockSize)}));
    if (run > 0) {
      const int size = dictionary.choose_store_and_code(reader.buffered_data(), run, run_codes.bytes);
      writer.put_bytes(output, run_codes.bytes, size);
      written += size;
      reader.skip(run * kBlockSize);
      counter.consume(run * kBlockSize);
      continue;
    }
    const int n = reader.read_bytes(input, block.data(), kBlockSize);
    counter.consume(n);
    if (n == 0) break;

    if (reader.buffered_count() >= kBlockSize) dictionary.prefetch_search(reader.buffered_data());
    const int entry = dictionary.choose_entry(block.data(), n).entry;
    // Positions past a short block hold the previous block's bytes; they
    // are neither compared nor sent.
    const int mask = difference_mask(dictionary.entry(entry).data(), block.data()) & ((1 << n) - 1);
    std::uint8_t code[ByteWriter::kShortRun];
    code[0] = static_cast<std::uint8_t>(entry);
    code[1] = static_cast<std::uint8_t>(mask);
    pack_literals(block.data(), mask, code + 2);
    int size = 2 + kMasks.literal_count[mask];
    if (n < kBlockSize) code[size++] = static_cast<std::uint8_t>(n);  // the count byte
    writer.put_short_run(output, code, size);
    written += size;
    if (n < kBlockSize) break;
    if (mask != 0) dictionary.store(entry, block);  // an equal entry stays as it is
  }
  if (stop == StreamStop::none && written > output_limit) stop = StreamStop::too_long;

  reader.reset();
  writer.flush(output);
  return {static_cast<std::int32_t>(written), reader.failed(), writer.failed(), stop};
}

StreamResult expand_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                           std::int32_t length) {
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  BlockDictionary& dictionary = codec.dictionary;
  ProgressCounter counter(progress, length);
  std::int64_t written = 0;
  reader.clear_failure();
  writer.clear_failure();
  dictionary.reset();
  if (length <= 0) {
    // Nothing to read; an end position of 0 would mean "read to the end".
    reader.reset();
    writer.flush(output);
    return {0, false, writer.failed(), StreamStop::none};
  }
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));
  reader.read_ahead(input);
  writer.write_behind(output);

  // The decoder writes entries directly; the dictionary then knows that
  // its search index is out of date.
  Block* const entries = &dictionary.entry_for_decoding(0);
  DecodeCodes decode_codes = decode_codes_portable;
#if defined(SBX_SSSE3_LITERALS)
  if (codec.shuffle == LiteralShuffle::ssse3) decode_codes = decode_codes_ssse3;
#endif

  Block pending{};
  auto write_pending = [&](int count) {
    writer.put_bytes(output, pending.data(), count);
    written += count;
  };

  int index = -1;
  int mask = 0;
  for (;;) {
    counter.step();
    if (index >= 0 && reader.buffered_count() >= kLongestCode) {
      // While the next block code is buffered whole, the end of the data
      // cannot come before it: the pending block was full. Such codes are
      // decoded straight from the buffer, up to the next progress line.
      const std::uint8_t* const first = reader.buffered_data();
      const std::uint8_t* const last = first + (reader.buffered_count() - kLongestCode);
      const std::int64_t budget = counter.bytes_before_report();
      const std::uint8_t* const limit = budget < last - first ? first + budget : last;
      CodeRun run{first, load_block(pending.data())};
      std::int64_t blocks = 0;
      do {
        // Blocks go out in batches, so that the loop keeps its counts in
        // registers rather than in the writer.
        constexpr int kBatchBlocks = 64;
        std::uint8_t batch[kBatchBlocks * kBlockSize];
        const int batched = decode_codes(entries, run, limit, batch, kBatchBlocks);
        writer.put_bytes(output, batch, batched * kBlockSize);
        blocks += batched;
      } while (run.code <= limit);
      store_block(run.block, pending.data());
      const int size = static_cast<int>(run.code - first);
      written += blocks * kBlockSize;
      reader.skip(size);
      counter.consume(size);
      continue;
    }
    if (index < 0) {
      index = reader.next_byte(input);
      if (index < 0) break;
      mask = std::max<int>(reader.next_byte(input), 0);  // a missing mask acts as 0
    } else {
      const int b1 = reader.next_byte(input);
      if (b1 < 0) {
        write_pending(kBlockSize);
        break;
      }
      const int b2 = reader.next_byte(input);
      if (b2 < 0) {
        // b1 was the count byte of a short last block. A count above 8 can
        // only come from a damaged stream: never write past the block.
        write_pending(std::min(b1, kBlockSize));
        break;
      }
      write_pending(kBlockSize);
      index = b1;
      mask = b2;
    }
    counter.consume(2);

    Block& entry = dictionary.entry_for_decoding(index);
    for (int k = 0; k < kBlockSize; ++k) {
      if (mask & 1) {
        entry[k] = static_cast<std::uint8_t>(reader.next_byte(input));  // -1 stores 0xFF
        counter.consume(1);
      }
      mask >>= 1;
      pending[k] = entry[k];
    }
  }

  reader.reset();
  writer.flush(output);
  return {static_cast<std::int32_t>(written), reader.failed(), writer.failed(), StreamStop::none};
}

}  // namespace sbx
