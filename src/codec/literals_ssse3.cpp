// The codec's inner loops for processors with SSSE3 and POPCNT: one byte
// shuffle takes a block's literals out, one puts a code's literals at their
// block positions, and one instruction counts them. This file alone is
// compiled for those; the program calls it only where the processor has
// them.
#include <tmmintrin.h>

#include "codec/block_codes.h"

namespace sbx {

namespace {

struct ShuffleTable {
  // For each mask, the shuffle that takes literal j to the position of the
  // mask's j-th set bit and clears the other positions.
  alignas(8) std::uint8_t unpack[256][kBlockSize];
  // And the one that gathers the bytes at the mask's set bits in front.
  alignas(8) std::uint8_t pack[256][kBlockSize];
};

constexpr ShuffleTable make_shuffle_table() {
  ShuffleTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    for (int k = 0; k < kBlockSize; ++k) {
      table.unpack[mask][k] = ((mask >> k) & 1) ? kMasks.literal_at[mask][k] : 0x80;
      table.pack[mask][k] = kMasks.position_of_literal[mask][k];
    }
  }
  return table;
}

constexpr ShuffleTable kShuffles = make_shuffle_table();

__m128i load8(const void* bytes) { return _mm_loadl_epi64(static_cast<const __m128i*>(bytes)); }

}  // namespace

int format_codes_ssse3(const std::uint8_t* blocks, const std::uint8_t* entries, const std::uint8_t* masks,
                       int count, std::uint8_t* out) {
  const auto pack = [](const std::uint8_t* block, int mask, std::uint8_t* literals) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(literals),
                     _mm_shuffle_epi8(load8(block), load8(kShuffles.pack[mask])));
  };
  return format_codes_with(pack, blocks, entries, masks, count, out);
}

int decode_codes_ssse3(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                       int max_blocks) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    const __m128i spread_bytes = _mm_shuffle_epi8(load8(literals), load8(kShuffles.unpack[mask]));
    const auto spread = static_cast<std::uint64_t>(_mm_cvtsi128_si64(spread_bytes));
    return spread | (entry & ~kMasks.byte_mask[mask]);
  };
  return decode_codes_with(unpack, entries, run, limit, out, max_blocks);
}

}  // namespace sbx
