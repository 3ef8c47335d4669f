// The parallel decoder's inner loop for processors with SSSE3 and POPCNT:
// one byte shuffle spreads a code's literals over their positions. This
// file alone is compiled for those; the program calls it only where the
// processor has them.
#include <tmmintrin.h>

#include "codec/segment_codes.h"

namespace sbx {

std::int64_t decode_segment_ssse3(SegmentDictionary& dictionary, SegmentRun& run) {
  const auto unpack = [](const std::uint8_t* literals, int mask, std::uint64_t entry) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(literals));
    const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kMasks.literal_at[mask]));
    const auto spread = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_shuffle_epi8(bytes, order)));
    const std::uint64_t literal_bytes = kMasks.byte_mask[mask];
    return (spread & literal_bytes) | (entry & ~literal_bytes);
  };
  return decode_segment_with(unpack, dictionary, run);
}

}  // namespace sbx
