#include "codec/reference.h"

#include <algorithm>
#include <array>

namespace sbx::reference {

namespace {

constexpr int kBlockSize = 8;
constexpr int kEntryCount = 256;
constexpr std::int64_t kProgressStep = 10000;

using Block = std::array<std::uint8_t, kBlockSize>;
using Dictionary = std::array<Block, kEntryCount>;

// Entry k holds eight bytes of value k.
Dictionary first_dictionary() {
  Dictionary dictionary;
  for (int e = 0; e < kEntryCount; ++e) dictionary[e].fill(static_cast<std::uint8_t>(e));
  return dictionary;
}

// Counts the bytes consumed and sends a line once more than kProgressStep
// have been consumed since the last.
class Progress {
 public:
  Progress(const ProgressSink& sink, std::size_t length)
      : sink_(sink), length_(static_cast<double>(length)) {}

  void consume(int bytes) {
    since_ += bytes;
    total_ += bytes;
  }

  void step() {
    if (sink_ && since_ > kProgressStep) {
      since_ = 0;
      sink_(progress_line(static_cast<double>(total_), length_));
    }
  }

 private:
  const ProgressSink& sink_;
  double length_;
  std::int64_t since_ = 0;
  std::int64_t total_ = 0;
};

}  // namespace

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> input, const ProgressSink& progress) {
  std::vector<std::uint8_t> stream;
  Progress counter(progress, input.size());
  Dictionary dictionary = first_dictionary();
  std::size_t at = 0;
  for (;;) {
    counter.step();
    Block block{};
    int n = 0;
    while (n < kBlockSize && at < input.size()) block[n++] = input[at++];
    counter.consume(n);
    if (n == 0) break;

    // The lowest entry with the most equal bytes; a whole match ends the
    // search.
    int best = -1;
    int chosen = 0;
    for (int e = 0; e < kEntryCount; ++e) {
      int equal = 0;
      for (int k = 0; k < n; ++k) equal += dictionary[e][k] == block[k] ? 1 : 0;
      if (equal > best) {
        best = equal;
        chosen = e;
        if (equal == n) break;
      }
    }

    int mask = 0;
    for (int k = 0; k < n; ++k) mask |= (dictionary[chosen][k] != block[k] ? 1 : 0) << k;
    stream.push_back(static_cast<std::uint8_t>(chosen));
    stream.push_back(static_cast<std::uint8_t>(mask));
    for (int k = 0; k < n; ++k) {
      if (mask & (1 << k)) stream.push_back(block[k]);
    }
    if (n < kBlockSize) {
      stream.push_back(static_cast<std::uint8_t>(n));  // the count byte
      break;
    }
    dictionary[chosen] = block;
  }
  return stream;
}

std::vector<std::uint8_t> expand(std::span<const std::uint8_t> stream, const ProgressSink& progress) {
  std::vector<std::uint8_t> restored;
  Progress counter(progress, stream.size());
  Dictionary dictionary = first_dictionary();
  std::size_t at = 0;
  auto next = [&]() -> int { return at < stream.size() ? stream[at++] : -1; };
  Block pending{};  // the block decoded last, not yet written
  auto write = [&](int count) { restored.insert(restored.end(), pending.begin(), pending.begin() + count); };

  int index = -1;  // none until the first code is read
  int mask = 0;
  for (;;) {
    counter.step();
    if (index < 0) {
      index = next();
      if (index < 0) break;        // the empty stream
      mask = std::max(next(), 0);  // a missing mask acts as 0
    } else {
      const int b1 = next();
      if (b1 < 0) {  // the pending block was a full last block
        write(kBlockSize);
        break;
      }
      const int b2 = next();
      if (b2 < 0) {  // b1 was the count byte; never more than the block
        write(std::min(b1, kBlockSize));
        break;
      }
      write(kBlockSize);
      index = b1;
      mask = b2;
    }
    counter.consume(2);
    for (int k = 0; k < kBlockSize; ++k) {
      if (mask & 1) {
        dictionary[index][k] = static_cast<std::uint8_t>(next());  // a missing literal stores 0xFF
        counter.consume(1);
      }
      mask >>= 1;
      pending[k] = dictionary[index][k];
    }
  }
  return restored;
}

}  // namespace sbx::reference
