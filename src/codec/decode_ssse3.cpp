// The decoder's inner loop for processors with SSSE3: one byte shuffle puts
// a code's literals at their block positions. This file alone is compiled
// with SSSE3; the program calls it only where the processor has it.
#include <tmmintrin.h>

#include "codec/block_codes.h"

namespace sbx {

namespace {

// For each mask, the shuffle that takes literal j to the position of the
// mask's j-th set bit and clears the other positions.
struct ShuffleTable {
  alignas(8) std::uint8_t control[256][kBlockSize];
};

constexpr ShuffleTable make_shuffle_table() {
  ShuffleTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    for (int k = 0; k < kBlockSize; ++k) {
      table.control[mask][k] = ((mask >> k) & 1) ? kMasks.literal_at[mask][k] : 0x80;
    }
  }
  return table;
}

constexpr ShuffleTable kShuffles = make_shuffle_table();

}  // namespace

int decode_codes_ssse3(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                       int max_blocks) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(literals));
    const __m128i control = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kShuffles.control[mask]));
    const auto spread = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_shuffle_epi8(bytes, control)));
    return spread | (entry & ~kMasks.byte_mask[mask]);
  };
  return decode_codes_with(unpack, entries, run, limit, out, max_blocks);
}

}  // namespace sbx
