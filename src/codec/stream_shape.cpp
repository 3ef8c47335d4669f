/*
 * Works out how many bytes a stream restores to by walking its codes, without decoding a block.
 * Most codes are passed over inside a buffered chunk; near the chunk's edge or the stream's end,
 * the loop steps code by code through byte_at. A malformed stream or failed read returns before
 * restored is assigned.
 */
#include "codec/stream_shape.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "codec/block_codes.h"

namespace sbx {

StreamShape stream_shape(File& file, std::int64_t start, std::int64_t size) {
  constexpr std::int64_t kChunk = std::int64_t{1} << 20;
  StreamShape shape;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kChunk));
  std::int64_t loaded_from = 0;
  std::int64_t loaded = 0;
  auto byte_at = [&](std::int64_t at) -> int {
    if (at < loaded_from || at >= loaded_from + loaded) {
      loaded_from = at;
      loaded = std::min(kChunk, size - at);
      const std::int64_t got = file.read_fully_at(start + at, buffer.get(), static_cast<std::size_t>(loaded));
      if (got != loaded) {
        shape.read_failed = true;
        // A short read sets no errno, so EIO stands for it.
        shape.error = got < 0 ? errno : EIO;
        loaded = 0;
        return -1;
      }
    }
    return buffer[static_cast<std::size_t>(at - loaded_from)];
  };

  std::int64_t at = 0;
  std::int64_t blocks = 0;
  int last_mask = 0;
  while (at < size) {
    // The codes that lie whole in the chunk, none of them the stream's last
    // byte, are passed over in the buffer itself.
    const std::int64_t last_start = std::min(loaded_from + loaded, size - 1) - kLongestCode;
    // A reload for a mask starts the chunk one byte past at.
    if (at >= loaded_from && at <= last_start) {
      const std::uint8_t* const first = buffer.get() + (at - loaded_from);
      const std::uint8_t* const limit = buffer.get() + (last_start - loaded_from);
      at += pass_over_codes(first, limit, blocks, last_mask) - first;
      continue;
    }
    if (size - at == 1) {
      const int count = byte_at(at);
      // Literals may not lie beyond the count: mask 5 passes with count 3, but not with 2.
      if (count < 0 || blocks == 0 || count < 1 || count > 7 || (last_mask >> count) != 0) return shape;
      // The last block was counted as full: 3 blocks and count 5 give 21.
      shape.restored = 8 * (blocks - 1) + count;
      return shape;
    }
    const int mask = byte_at(at + 1);
    if (mask < 0) return shape;
    at += 2 + literal_count(mask);
    if (at > size) return shape;  // cut short among its literals
    ++blocks;
    last_mask = mask;
  }
  // No count byte followed, so the last block is full; an empty stream gives 0.
  shape.restored = 8 * blocks;
  return shape;
}

}  // namespace sbx
