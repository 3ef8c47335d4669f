// The decoder's inner loop for processors with SSSE3 and POPCNT: one byte
// shuffle puts a code's literals at their block positions, and one
// instruction counts them, which also shortens the walk over a stream's
// codes. This file alone is compiled for those; the program calls it only
// where the processor has them.
#include <tmmintrin.h>

#include "codec/block_codes.h"

namespace sbx {

namespace {

struct ShuffleTable {
  // For each mask, the shuffle that takes literal j to the position of the
  // mask's j-th set bit and clears the other positions.
  alignas(8) std::uint8_t unpack[256][kBlockSize];
};

constexpr ShuffleTable make_shuffle_table() {
  ShuffleTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    for (int k = 0; k < kBlockSize; ++k) {
      table.unpack[mask][k] = ((mask >> k) & 1) ? kMasks.literal_at[mask][k] : 0x80;
    }
  }
  return table;
}

constexpr ShuffleTable kShuffles = make_shuffle_table();

__m128i load8(const void* bytes) { return _mm_loadl_epi64(static_cast<const __m128i*>(bytes)); }

}  // namespace

int decode_codes_ssse3(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                       int max_blocks) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    const __m128i spread_bytes = _mm_shuffle_epi8(load8(literals), load8(kShuffles.unpack[mask]));
    const auto spread = static_cast<std::uint64_t>(_mm_cvtsi128_si64(spread_bytes));
    return spread | (entry & ~kMasks.byte_mask[mask]);
  };
  return decode_codes_with(unpack, entries, run, limit, out, max_blocks);
}

const std::uint8_t* pass_over_codes_popcnt(const std::uint8_t* code, const std::uint8_t* limit,
                                           std::int64_t& codes, int& last_mask) {
  return pass_over_codes_with(code, limit, codes, last_mask);
}

}  // namespace sbx
