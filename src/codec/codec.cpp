#include "codec/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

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

// The longest block code: index, mask and eight literals.
constexpr int kLongestCode = 2 + kBlockSize;

// What each of the 256 masks means for the literals of a block code.
struct MaskTable {
  std::uint8_t literal_count[256];
  // Block position of the mask's j-th set bit (0 past the last one).
  std::uint8_t position_of_literal[256][kBlockSize];
  // Number of set bits below block position k: which literal goes there.
  std::uint8_t literal_at[256][kBlockSize];
  // 0xFF in byte k where bit k is set.
  std::uint64_t byte_mask[256];
};

constexpr MaskTable make_mask_table() {
  MaskTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    int count = 0;
    for (int k = 0; k < kBlockSize; ++k) {
      table.literal_at[mask][k] = static_cast<std::uint8_t>(count);
      if ((mask >> k) & 1) {
        table.position_of_literal[mask][count++] = static_cast<std::uint8_t>(k);
        table.byte_mask[mask] |= 0xFFULL << (8 * k);
      }
    }
    table.literal_count[mask] = static_cast<std::uint8_t>(count);
  }
  return table;
}

constexpr MaskTable kMasks = make_mask_table();

// Writes the literals of block for mask at out: eight bytes are written,
// the first literal-count of them are the literals.
void pack_literals(const Block& block, int mask, std::uint8_t* out) {
  for (int j = 0; j < kBlockSize; ++j) out[j] = block[kMasks.position_of_literal[mask][j]];
}

// Puts the literals at literals into entry at the positions of mask's bits.
// Reads up to 8 bytes at literals whatever the mask.
void unpack_literals(const std::uint8_t* literals, int mask, Block& entry) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t spread = 0;
    for (int k = 0; k < kBlockSize; ++k) {
      spread |= static_cast<std::uint64_t>(literals[kMasks.literal_at[mask][k]]) << (8 * k);
    }
    std::uint64_t bytes;
    std::memcpy(&bytes, entry.data(), sizeof bytes);
    bytes = (spread & kMasks.byte_mask[mask]) | (bytes & ~kMasks.byte_mask[mask]);
    std::memcpy(entry.data(), &bytes, sizeof bytes);
  } else {
    for (int k = 0; k < kBlockSize; ++k) {
      if ((mask >> k) & 1) entry[k] = literals[kMasks.literal_at[mask][k]];
    }
  }
}

// Codes for a run of full blocks, made all at once.
constexpr int kRunBlocks = 256;
struct RunCodes {
  std::uint8_t entries[kRunBlocks];
  std::uint8_t masks[kRunBlocks];
  std::uint8_t bytes[kRunBlocks * kLongestCode + kBlockSize];  // room for the last eight-byte literal copy
};

// Chooses, codes and stores count full blocks at blocks (count <= kRunBlocks),
// leaving the codes in codes.bytes; returns their length.
int code_run(BlockDictionary& dictionary, const std::uint8_t* blocks, int count, RunCodes& codes) {
  dictionary.choose_and_store(blocks, count, codes.entries, codes.masks);
  std::uint8_t* out = codes.bytes;
  for (int b = 0; b < count; ++b) {
    const int mask = codes.masks[b];
    out[0] = codes.entries[b];
    out[1] = static_cast<std::uint8_t>(mask);
    const std::uint8_t* block = blocks + b * kBlockSize;
    for (int j = 0; j < kBlockSize; ++j) out[2 + j] = block[kMasks.position_of_literal[mask][j]];
    out += 2 + kMasks.literal_count[mask];
  }
  return static_cast<int>(out - codes.bytes);
}

}  // namespace

std::int32_t compress_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                             std::int32_t length) {
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  BlockDictionary& dictionary = codec.dictionary;
  ProgressCounter counter(progress, length);
  std::int64_t written = 0;
  reader.set_end_position(0);
  dictionary.reset();
  RunCodes run_codes;

  Block block{};
  for (;;) {
    counter.step();
    // The full blocks that the reader holds, taken at once up to the next
    // progress line; the same codes in the same order as one by one.
    const int run = static_cast<int>(std::min<std::int64_t>(
        {reader.buffered_count() / kBlockSize, kRunBlocks, counter.blocks_before_report(kBlockSize)}));
    if (run > 0) {
      const int size = code_run(dictionary, reader.buffered_data(), run, run_codes);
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
    pack_literals(block, mask, code + 2);
    int size = 2 + kMasks.literal_count[mask];
    if (n < kBlockSize) code[size++] = static_cast<std::uint8_t>(n);  // the count byte
    writer.put_short_run(output, code, size);
    written += size;
    if (n < kBlockSize) break;
    if (mask != 0) dictionary.store(entry, block);  // an equal entry stays as it is
  }

  reader.reset();
  writer.flush(output);
  return static_cast<std::int32_t>(written);
}

std::int32_t expand_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                           std::int32_t length) {
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  BlockDictionary& dictionary = codec.dictionary;
  ProgressCounter counter(progress, length);
  std::int64_t written = 0;
  dictionary.reset();
  if (length <= 0) {
    // Nothing to read; an end position of 0 would mean "read to the end".
    reader.reset();
    writer.flush(output);
    return 0;
  }
  const std::int64_t start = std::max<std::int64_t>(input.position(), 0);
  reader.set_end_position(static_cast<std::int32_t>(std::min<std::int64_t>(start + length, INT32_MAX)));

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
      // The next block code is buffered whole, so the end of the data
      // cannot come before it: the pending block was full.
      write_pending(kBlockSize);
      const std::uint8_t* code = reader.buffered_data();
      index = code[0];
      mask = code[1];
      Block& entry = dictionary.entry_for_decoding(index);
      unpack_literals(code + 2, mask, entry);  // within the buffered code
      const int size = 2 + kMasks.literal_count[mask];
      reader.skip(size);
      counter.consume(size);
      pending = entry;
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
  return static_cast<std::int32_t>(written);
}

}  // namespace sbx
