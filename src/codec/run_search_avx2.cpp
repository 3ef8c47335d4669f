// The run search of run_search.h translated into 256-bit vectors: the four
// 64-bit words of a set side by side in the lanes of one vector. The run
// loop is the same; only the counting, the choice of the best entry and
// the set offsets are written anew here, step for step as WordSearch makes
// them. This file alone is compiled for processors with AVX2 and POPCNT;
// the program calls it only where the processor has them. The figures are
// codec_bench cases, as in run_search.h.
#include <immintrin.h>

#include "codec/run_search.h"

namespace sbx {

namespace {

static_assert(sizeof(EntrySet) == sizeof(__m256i));

// WordPlanes, a plane a vector.
struct VectorPlanes {
  __m256i bit0;
  __m256i bit1;
  __m256i bit2;
  __m256i all_equal;
};

// full_add.
__m256i full_add(__m256i a, __m256i b, __m256i c, __m256i& carry) {
  const __m256i ab = _mm256_xor_si256(a, b);
  carry = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, ab));
  return _mm256_xor_si256(ab, c);
}

// add_up, all four words at once.
VectorPlanes add_up(const __m256i (&x)[kBlockSize]) {
  __m256i c0, c1, c2, c4;
  const __m256i s0 = full_add(x[0], x[1], x[2], c0);
  const __m256i s1 = full_add(x[3], x[4], x[5], c1);
  const __m256i s2 = full_add(s0, s1, x[6], c2);
  const __m256i c3 = _mm256_and_si256(s2, x[7]);
  const __m256i s4 = full_add(c0, c1, c2, c4);
  const __m256i s4_and_c3 = _mm256_and_si256(s4, c3);
  return {_mm256_xor_si256(s2, x[7]), _mm256_xor_si256(s4, c3), _mm256_xor_si256(c4, s4_and_c3),
          _mm256_and_si256(c4, s4_and_c3)};
}

// The allowed entries of best_entry: every entry but left_out.
__m256i all_but(int left_out) {
  const __m256i left = _mm256_set1_epi64x(left_out);
  const __m256i left_bit =
      _mm256_sllv_epi64(_mm256_set1_epi64x(1), _mm256_and_si256(left, _mm256_set1_epi64x(63)));
  const __m256i left_lane = _mm256_cmpeq_epi64(_mm256_srli_epi64(left, 6), _mm256_setr_epi64x(0, 1, 2, 3));
  return _mm256_andnot_si256(_mm256_and_si256(left_bit, left_lane), _mm256_set1_epi64x(-1));
}

// best_entry, each lane a word. A lane's key is its count times 4 plus 3
// minus the lane, as there: it starts as a count of 7 and loses the weight
// of each bit the lane lacks, added as its none mask (all ones: -1)
// shifted; a whole match then takes the key of a count of 8. Always inlined,
// as the planes are then never stored (choose_and_store/speech16/avx2 some
// 40 % less time).
[[gnu::always_inline]] inline EntryChoice best_entry(const VectorPlanes& planes, __m256i allowed) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i kept = allowed;
  __m256i key = _mm256_setr_epi64x(31, 30, 29, 28);
  const __m256i bits[3] = {planes.bit2, planes.bit1, planes.bit0};
  // Unrolled: compress/speech16/avx2 some 20 % faster.
#pragma GCC unroll 3
  for (int p = 0; p < 3; ++p) {
    const __m256i with_bit = _mm256_and_si256(kept, bits[p]);
    const __m256i none = _mm256_cmpeq_epi64(with_bit, zero);
    kept = _mm256_blendv_epi8(with_bit, kept, none);
    key = _mm256_add_epi64(key, _mm256_slli_epi64(none, 4 - p));  // bit 2 - p of the count, times 4
  }
  const __m256i equal = _mm256_and_si256(allowed, planes.all_equal);
  const __m256i none_equal = _mm256_cmpeq_epi64(equal, zero);
  kept = _mm256_blendv_epi8(equal, kept, none_equal);
  key = _mm256_blendv_epi8(_mm256_setr_epi64x(35, 34, 33, 32), key, none_equal);

  // The keys fit the low 32 bits of each lane; the high ones are 0.
  __m256i top = _mm256_max_epi32(key, _mm256_permute4x64_epi64(key, 0x4E));
  top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0x4E));
  // Every lane's lowest kept entry is found while the keys are compared, so
  // that the best key then only picks one: lane 3's in byte 0 up to lane
  // 0's in byte 3 (compress/speech16/avx2 some 10 % faster than finding it
  // after). No lane is ever empty.
  alignas(32) std::uint64_t words[kWords];
  _mm256_store_si256(reinterpret_cast<__m256i*>(words), kept);
  std::uint32_t lowest = 0;
  // Unrolled: compress/speech16/avx2 some 20 % faster.
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w)
    lowest |= static_cast<std::uint32_t>(w * 64 + std::countr_zero(words[w])) << (8 * (kWords - 1 - w));
  const int best_key = _mm_cvtsi128_si32(_mm256_castsi256_si128(top));
  return {static_cast<int>((lowest >> (8 * (best_key & 3))) & 0xFF), best_key >> 2};
}

// WordSearch in vectors.
struct VectorSearch {
  using Planes = VectorPlanes;
  // Four vectors of counts fit the registers; made before this block's
  // search, the next block's would not (choose_and_store/speech16/avx2 some
  // 50 % more time).
  static constexpr bool kCountNextFirst = false;

  static Planes count_equal_bytes(const PositionIndex& holders, const std::uint8_t* block) {
    __m256i x[kBlockSize];
    // Unrolled: compress/speech16/avx2 some 25 % faster.
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k)
      x[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&holders[k][block[k]]));
    return add_up(x);
  }
  static EntryChoice best(const Planes& planes) { return best_entry(planes, _mm256_set1_epi64x(-1)); }
  // set_offsets_of in one vector step (compress/speech16/avx2 some 12 %
  // faster).
  static SetOffsets set_offsets(const std::uint8_t* block) {
    const __m128i values = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block)));
    const __m128i positions =
        _mm_setr_epi16(0, 0x2000, 0x4000, 0x6000, static_cast<short>(0x8000), static_cast<short>(0xA000),
                       static_cast<short>(0xC000), static_cast<short>(0xE000));
    SetOffsets offsets;
    _mm_store_si128(reinterpret_cast<__m128i*>(offsets.at),
                    _mm_add_epi16(_mm_slli_epi16(values, 5), positions));
    return offsets;
  }
  static EntryChoice best_without(const Planes& planes, int left_out) {
    return best_entry(planes, all_but(left_out));
  }
};

}  // namespace

void choose_and_store_avx2(DictionaryTables& tables, const std::uint8_t* blocks, int count,
                           std::uint8_t* entries, std::uint8_t* masks) {
  search_run<VectorSearch>(tables, blocks, count, EntriesAndMasks{entries, masks});
}

int choose_store_and_code_avx2(DictionaryTables& tables, const std::uint8_t* blocks, int count,
                               std::uint8_t* out) {
  return static_cast<int>(search_run<VectorSearch>(tables, blocks, count, BlockCodes{out}).out - out);
}

}  // namespace sbx
