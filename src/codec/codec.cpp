#include "codec/codec.h"

#include <algorithm>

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

  void step() {
    if (sink_ && since_report_ > kProgressStep) {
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

}  // namespace

std::int32_t compress_stream(CodecContext& codec, const ProgressSink& progress, File& input,
                             File& output, std::int32_t length) {
  ByteReader& reader = codec.reader;
  ByteWriter& writer = codec.writer;
  BlockDictionary& dictionary = codec.dictionary;
  ProgressCounter counter(progress, length);
  std::int64_t written = 0;
  reader.set_end_position(0);
  dictionary.reset();

  Block block{};
  for (;;) {
    counter.step();
    int n = 0;
    while (n < kBlockSize) {
      const std::int16_t byte = reader.next_byte(input);
      if (byte < 0) break;
      block[n++] = static_cast<std::uint8_t>(byte);
    }
    counter.consume(n);
    if (n == 0) break;

    const int entry = dictionary.choose_entry(block.data(), n).entry;
    const Block& chosen = dictionary.entry(entry);
    int mask = 0;
    for (int k = 0; k < n; ++k) {
      if (chosen[k] != block[k]) mask |= 1 << k;
    }
    writer.put_byte(output, entry);
    writer.put_byte(output, mask);
    written += 2;
    for (int k = 0; k < n; ++k) {
      if (mask & (1 << k)) {
        writer.put_byte(output, block[k]);
        ++written;
      }
    }
    if (n < kBlockSize) {
      writer.put_byte(output, n);
      ++written;
      break;
    }
    dictionary.store(entry, block);
  }

  reader.reset();
  writer.flush(output);
  return static_cast<std::int32_t>(written);
}

std::int32_t expand_stream(CodecContext& codec, const ProgressSink& progress, File& input,
                           File& output, std::int32_t length) {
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
    for (int k = 0; k < count; ++k) writer.put_byte(output, pending[k]);
    written += count;
  };

  int index = -1;
  int mask = 0;
  for (;;) {
    counter.step();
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
