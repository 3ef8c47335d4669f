#include "codec/dictionary.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/block_codes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SBX_AVX2_SEARCH 1
#include <immintrin.h>
#endif

namespace sbx {

namespace {

constexpr int kWords = kEntryCount / 64;
constexpr EntrySet kNoEntries{};

// Where the sets that hold block's bytes lie in the position index.
SetOffsets sets_holding(const Block& block) {
  SetOffsets offsets;
  for (int k = 0; k < kBlockSize; ++k) {
    offsets.at[k] = static_cast<std::uint16_t>((k * 256 + block[k]) * sizeof(EntrySet));
  }
  return offsets;
}

// The sets of entries holding the block's byte at each position; for the
// positions past a short block, no entries.
using PositionSets = std::array<const EntrySet*, kBlockSize>;

// The count of equal bytes of every entry with a full block, bit-sliced in
// 64-bit words: bit e of bit0..bit2 holds bits 0..2 of entry e's count, and
// bit e of all_equal says the count is 8 (bits 0..2 then read 0).
struct WordPlanes {
  std::uint64_t bit0[kWords];
  std::uint64_t bit1[kWords];
  std::uint64_t bit2[kWords];
  std::uint64_t all_equal[kWords];
};

// Adds up the eight sets, entry by entry, with full adders over the eight
// one-bit inputs.
[[gnu::always_inline]] inline void add_up(const PositionSets& sets, WordPlanes& planes) {
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    std::uint64_t x[kBlockSize];
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) x[k] = sets[k]->words[w];
    const std::uint64_t s0 = x[0] ^ x[1] ^ x[2];
    const std::uint64_t c0 = (x[0] & x[1]) | (x[2] & (x[0] ^ x[1]));
    const std::uint64_t s1 = x[3] ^ x[4] ^ x[5];
    const std::uint64_t c1 = (x[3] & x[4]) | (x[5] & (x[3] ^ x[4]));
    const std::uint64_t s2 = s0 ^ s1 ^ x[6];
    const std::uint64_t c2 = (s0 & s1) | (x[6] & (s0 ^ s1));
    const std::uint64_t c3 = s2 & x[7];
    const std::uint64_t s4 = c0 ^ c1 ^ c2;
    const std::uint64_t c4 = (c0 & c1) | (c2 & (c0 ^ c1));
    planes.bit0[w] = s2 ^ x[7];
    planes.bit1[w] = s4 ^ c3;
    planes.bit2[w] = c4 ^ (s4 & c3);
    planes.all_equal[w] = c4 & s4 & c3;  // the carry out of bit 2
  }
}

// The search runs in two steps. An entry in the sets of all n positions
// matches the whole block, and the lowest such entry is the answer.
// Otherwise each entry's count of equal bytes is added up bit-sliced: bit e
// of plane p is bit p of entry e's count. The largest count is then found
// plane by plane from the top, keeping the entries that have the bit
// whenever any has it, and the lowest entry left has the most equal bytes.
// With no full match a count is at most 7, so three planes hold it.

template <int kFixedLength>
EntryChoice search_portable(const PositionSets& sets, int n) {
  if constexpr (kFixedLength != 0) n = kFixedLength;
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    std::uint64_t all = ~0ULL;
#pragma GCC unroll 8
    for (int k = 0; k < n; ++k) all &= sets[k]->words[w];
    if (all != 0) return {w * 64 + std::countr_zero(all), n};
  }

  WordPlanes planes;
  add_up(sets, planes);
  const std::uint64_t* const bits[3] = {planes.bit0, planes.bit1, planes.bit2};

  std::uint64_t candidates[kWords] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  int count = 0;
  for (int p = 2; p >= 0; --p) {
    std::uint64_t kept[kWords];
    std::uint64_t any = 0;
    for (int w = 0; w < kWords; ++w) {
      kept[w] = candidates[w] & bits[p][w];
      any |= kept[w];
    }
    const std::uint64_t take = any != 0 ? ~0ULL : 0;
    for (int w = 0; w < kWords; ++w) candidates[w] = (kept[w] & take) | (candidates[w] & ~take);
    count |= static_cast<int>(take & 1U) << p;
  }
  for (int w = 0; w < kWords; ++w) {
    if (candidates[w] != 0) return {w * 64 + std::countr_zero(candidates[w]), count};
  }
  return {0, count};  // not reached: some candidate always remains
}

// Coding a run of full blocks, choose_and_store overlaps consecutive blocks:
// block b's position sets are read and added up before block b-1's entry is
// stored, so that the reads need not wait for those stores, which often go
// into the same sets, and block b's search need not wait for block b-1's.
// The sets then still show block b-1's entry with its former contents; it
// now holds block b-1, and that count is merged in directly. The portable
// code leaves the entry out of every search. The AVX2 code searches all
// entries, so that the search need not wait for block b-1's choice, and
// searches again without that entry only when it won with its former
// contents and its new ones count fewer equal bytes: any other winner
// counts true, and an entry that counts at least as many now as it did
// beats every other.
//
// A block equal to the block before goes to the same entry without a
// search: that entry holds it now, and no lower entry does, or the block
// before would have gone there. Silence is such blocks one after another.

using PositionIndex = std::array<std::array<EntrySet, 256>, kBlockSize>;

// No entry: matches no word of a set.
constexpr int kNoEntry = kEntryCount;

[[gnu::always_inline]] inline int equal_bytes(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  // A 1 in each byte that differs, then their sum in the top byte.
  const std::uint64_t differs = differing_bytes(x ^ y) >> 7;
  return kBlockSize - static_cast<int>((differs * 0x0101010101010101ULL) >> 56);
}

// The choice with more equal bytes, or as many at the lower entry; without
// branches, as either wins about as often.
[[gnu::always_inline]] inline EntryChoice better_choice(EntryChoice a, EntryChoice b) {
  const auto key = [](EntryChoice c) { return c.equal_bytes << 8 | (kEntryCount - 1 - c.entry); };
  const int best = std::max(key(a), key(b));
  return {kEntryCount - 1 - (best & 0xFF), best >> 8};
}

[[gnu::always_inline]] inline void count_equal_bytes(const PositionIndex& holders, const std::uint8_t* block,
                                                     WordPlanes& planes) {
  PositionSets sets;
#pragma GCC unroll 8
  for (int k = 0; k < kBlockSize; ++k) sets[k] = &holders[k][block[k]];
  add_up(sets, planes);
}

// The lowest entry with the most equal bytes but left_out (kNoEntry for
// none). In each word the entries with the highest count there are kept
// plane by plane from the top; then the word with the highest count wins,
// the lower word on a tie.
[[gnu::always_inline]] inline EntryChoice best_entry_except(const WordPlanes& planes, int left_out) {
  int best_key = -1;
  std::uint64_t best_entries = 0;
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    const std::uint64_t allowed = left_out / 64 == w ? ~(1ULL << (left_out % 64)) : ~0ULL;
    std::uint64_t kept = allowed;
    int count = 0;
    const std::uint64_t* const bits[3] = {planes.bit2, planes.bit1, planes.bit0};
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p) {
      const std::uint64_t with_bit = kept & bits[p][w];
      kept = with_bit != 0 ? with_bit : kept;
      count |= (with_bit != 0 ? 4 : 0) >> p;
    }
    const std::uint64_t equal = allowed & planes.all_equal[w];
    kept = equal != 0 ? equal : kept;
    count = equal != 0 ? kBlockSize : count;
    const int key = count * 4 + (kWords - 1 - w);
    best_entries = key > best_key ? kept : best_entries;
    best_key = std::max(best_key, key);
  }
  const int word = kWords - 1 - (best_key & 3);
  return {word * 64 + std::countr_zero(best_entries), best_key >> 2};
}

// choose_and_store on the 64-bit words. store(entry, block) stores and
// returns the difference mask. The two blocks' planes live in memory: in
// variables they would not fit the registers.
template <typename Store>
void choose_and_store_portable(const PositionIndex& holders, const std::uint8_t* blocks, int count,
                               std::uint8_t* entries, std::uint8_t* masks, Store store) {
  WordPlanes planes[2];
  count_equal_bytes(holders, blocks, planes[0]);
  int previous = kNoEntry;  // the entry of the block before
  for (int b = 0; b < count; ++b) {
    const std::uint8_t* block = blocks + b * kBlockSize;
    // Before the store below, which this read must not wait for; not for a
    // next block that repeats this one, which needs no search.
    if (b + 1 < count && difference_mask(block, block + kBlockSize) != 0)
      count_equal_bytes(holders, block + kBlockSize, planes[(b + 1) % 2]);
    const int equal_to_previous = b > 0 ? equal_bytes(block - kBlockSize, block) : 0;
    if (b > 0 && equal_to_previous == kBlockSize) [[unlikely]] {  // a repeat needs no search, stores nothing
      entries[b] = static_cast<std::uint8_t>(previous);
      masks[b] = 0;
      continue;
    }
    EntryChoice choice = best_entry_except(planes[b % 2], previous);
    if (b > 0) choice = better_choice(choice, {previous, equal_to_previous});
    entries[b] = static_cast<std::uint8_t>(choice.entry);
    masks[b] = static_cast<std::uint8_t>(store(choice.entry, block));
    previous = choice.entry;
  }
}

#ifdef SBX_AVX2_SEARCH

__attribute__((target("avx2"))) int lowest_entry(__m256i set) {
  // One bit per 64-bit word that is all zero.
  const int empty_words =
      _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(set, _mm256_setzero_si256())));
  const int w = std::countr_zero(static_cast<unsigned>(~empty_words & 0xF));
  alignas(32) std::uint64_t words[kWords];
  _mm256_store_si256(reinterpret_cast<__m256i*>(words), set);
  return w * 64 + std::countr_zero(words[w]);
}

__attribute__((target("avx2"))) __m256i load(const EntrySet* set) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(set->words.data()));
}

// The sum bit of a + b + c; the carry bit goes to carry.
__attribute__((target("avx2"))) __m256i full_add(__m256i a, __m256i b, __m256i c, __m256i& carry) {
  const __m256i ab = _mm256_xor_si256(a, b);
  carry = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, ab));
  return _mm256_xor_si256(ab, c);
}

// The planes of WordPlanes in 256-bit vectors.
struct VectorPlanes {
  __m256i bit0;
  __m256i bit1;
  __m256i bit2;
  __m256i all_equal;
};

// add_up on the eight sets, loaded into x.
__attribute__((target("avx2"), always_inline)) inline VectorPlanes add_up_avx2(
    const __m256i (&x)[kBlockSize]) {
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

template <int kFixedLength>
__attribute__((target("avx2"))) EntryChoice search_avx2(const PositionSets& sets, int n) {
  if constexpr (kFixedLength != 0) n = kFixedLength;
  __m256i x[kBlockSize];
#pragma GCC unroll 8
  for (int k = 0; k < kBlockSize; ++k) x[k] = load(sets[k]);
  __m256i all = _mm256_set1_epi64x(-1);
#pragma GCC unroll 8
  for (int k = 0; k < n; ++k) all = _mm256_and_si256(all, x[k]);
  if (!_mm256_testz_si256(all, all)) return {lowest_entry(all), n};

  const VectorPlanes planes = add_up_avx2(x);

  // The entries with at least t equal bytes, for t = 0..7, all tested for
  // emptiness at once rather than one after the other.
  const __m256i b0 = planes.bit0;
  const __m256i b1 = planes.bit1;
  const __m256i b2 = planes.bit2;
  const __m256i b1_and_b0 = _mm256_and_si256(b1, b0);
  __m256i at_least[8];
  at_least[0] = _mm256_set1_epi64x(-1);
  at_least[1] = _mm256_or_si256(b2, _mm256_or_si256(b1, b0));
  at_least[2] = _mm256_or_si256(b2, b1);
  at_least[3] = _mm256_or_si256(b2, b1_and_b0);
  at_least[4] = b2;
  at_least[5] = _mm256_and_si256(b2, _mm256_or_si256(b1, b0));
  at_least[6] = _mm256_and_si256(b2, b1);
  at_least[7] = _mm256_and_si256(b2, b1_and_b0);
  unsigned reached = 1;
#pragma GCC unroll 7
  for (int t = 1; t < kBlockSize; ++t)
    reached |= static_cast<unsigned>(!_mm256_testz_si256(at_least[t], at_least[t])) << t;
  const int count = std::bit_width(reached) - 1;
  return {lowest_entry(at_least[count]), count};
}

static_assert(sizeof(EntrySet) == 32 && sizeof(PositionIndex) == 65536);

// sets_holding in one vector step.
__attribute__((target("avx2"), always_inline)) inline void find_sets(const std::uint8_t* bytes,
                                                                     SetOffsets& offsets) {
  const __m128i values = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  const __m128i positions =
      _mm_setr_epi16(0, 0x2000, 0x4000, 0x6000, static_cast<short>(0x8000), static_cast<short>(0xA000),
                     static_cast<short>(0xC000), static_cast<short>(0xE000));
  _mm_store_si128(reinterpret_cast<__m128i*>(offsets.at),
                  _mm_add_epi16(_mm_slli_epi16(values, 5), positions));
}

// The offsets as the compiler must read them back from memory: for the
// search, taking them out of the vector one by one would cost more than
// the loads.
[[gnu::always_inline]] inline const std::uint16_t* from_memory(const SetOffsets& offsets) {
  const std::uint16_t* at = offsets.at;
  asm("" : "+r"(at));
  return at;
}

__attribute__((target("avx2"), always_inline)) inline VectorPlanes count_equal_bytes_avx2(
    const PositionIndex& holders, const SetOffsets& offsets) {
  const auto* base = reinterpret_cast<const char*>(&holders);
  const std::uint16_t* at = from_memory(offsets);
  __m256i x[kBlockSize];
#pragma GCC unroll 8
  for (int k = 0; k < kBlockSize; ++k)
    x[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(base + at[k]));
  return add_up_avx2(x);
}

// Bit k set where byte k of a and b differ.
__attribute__((target("avx2"), always_inline)) inline int differing_positions(const std::uint8_t* a,
                                                                              const std::uint8_t* b) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return ~_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) & 0xFF;
}

// Every entry but left_out, as a set in a vector.
__attribute__((target("avx2"), always_inline)) inline __m256i all_but(int left_out) {
  const __m256i left = _mm256_set1_epi64x(left_out);
  const __m256i left_bit =
      _mm256_sllv_epi64(_mm256_set1_epi64x(1), _mm256_and_si256(left, _mm256_set1_epi64x(63)));
  const __m256i left_lane = _mm256_cmpeq_epi64(_mm256_srli_epi64(left, 6), _mm256_setr_epi64x(0, 1, 2, 3));
  return _mm256_andnot_si256(_mm256_and_si256(left_bit, left_lane), _mm256_set1_epi64x(-1));
}

// Which entries best_entry_avx2 chooses among: every entry; those of
// allowed (never empty); every entry, known to include none that matches
// the whole block, which saves that step.
enum class Entries { every, allowed, every_partial };

// best_entry_except with the four words side by side in the lanes of the
// vectors. Each lane's key is its count times 4 plus 3 - lane, so that the
// highest key names the highest count and the lowest lane having it. The
// entries that match the whole block come first: they have no count bits,
// so a lane that keeps them keeps the key 32 + 3 - lane.
template <Entries kEntries>
__attribute__((target("avx2"), always_inline)) inline EntryChoice best_entry_avx2(const VectorPlanes& planes,
                                                                                  __m256i allowed) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i kept = _mm256_set1_epi64x(-1);
  // Each lane's key starts as if the lane had every bit of the count (and
  // a whole match, where there can be one) and loses the weight of each it
  // lacks, added as its none mask (all ones: -1) shifted: no constants to
  // keep in registers.
  __m256i key = kEntries == Entries::every_partial ? _mm256_setr_epi64x(31, 30, 29, 28)
                                                   : _mm256_setr_epi64x(63, 62, 61, 60);
  if constexpr (kEntries != Entries::every_partial) {
    const bool every = kEntries == Entries::every;
    const __m256i equal = every ? planes.all_equal : _mm256_and_si256(allowed, planes.all_equal);
    const __m256i none_equal = _mm256_cmpeq_epi64(equal, zero);
    // With every entry allowed, a lane without a whole match keeps them all.
    kept = every ? _mm256_or_si256(equal, none_equal) : _mm256_blendv_epi8(equal, allowed, none_equal);
    key = _mm256_add_epi64(key, _mm256_slli_epi64(none_equal, 5));  // 8 * 4
  }
  const __m256i bits[3] = {planes.bit2, planes.bit1, planes.bit0};
#pragma GCC unroll 3
  for (int p = 0; p < 3; ++p) {
    // With every entry kept, the top plane needs no narrowing, and a lane
    // without its bit keeps all.
    const bool first_of_all = kEntries == Entries::every_partial && p == 0;
    const __m256i with_bit = first_of_all ? bits[0] : _mm256_and_si256(kept, bits[p]);
    const __m256i none = _mm256_cmpeq_epi64(with_bit, zero);
    kept = first_of_all ? _mm256_or_si256(with_bit, none) : _mm256_blendv_epi8(with_bit, kept, none);
    key = _mm256_add_epi64(key, _mm256_slli_epi64(none, 4 - p));  // bit 2 - p of the count, times 4
  }

  // The keys fit the low 32 bits of each lane; the high ones are 0.
  __m256i top = _mm256_max_epi32(key, _mm256_permute4x64_epi64(key, 0x4E));
  top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0x4E));
  // Every lane's lowest kept entry is found while the keys are compared, so
  // that the best key then only picks one: lane 3's in byte 0 up to lane
  // 0's in byte 3. No lane is ever empty.
  alignas(32) std::uint64_t words[kWords];
  _mm256_store_si256(reinterpret_cast<__m256i*>(words), kept);
  std::uint32_t lowest = 0;
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w)
    lowest |= static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(words[w])) << (8 * (kWords - 1 - w));
  const int best_key = _mm_cvtsi128_si32(_mm256_castsi256_si128(top));
  return {static_cast<int>((lowest >> (8 * (best_key & 3))) & 0xFF), best_key >> 2};
}

// Where run_search_avx2 puts each block's choice: sink(b, entry, mask,
// block) for block b, in order, or sink.repeat(b, entry) for a block equal
// to the one before.
struct EntriesAndMasks {
  std::uint8_t* entries;
  std::uint8_t* masks;
  [[gnu::always_inline]] void operator()(int b, int entry, int mask, const std::uint8_t*) const {
    entries[b] = static_cast<std::uint8_t>(entry);
    masks[b] = static_cast<std::uint8_t>(mask);
  }
  [[gnu::always_inline]] void repeat(int b, int entry) const { (*this)(b, entry, 0, nullptr); }
};

// Block codes one after another, the literals taken out with one byte
// shuffle (which every AVX2 processor has).
struct BlockCodes {
  std::uint8_t* out;
  __attribute__((target("avx2"), always_inline)) void operator()(int, int entry, int mask,
                                                                 const std::uint8_t* block) {
    out[0] = static_cast<std::uint8_t>(entry);
    out[1] = static_cast<std::uint8_t>(mask);
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block));
    const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kMasks.position_of_literal[mask]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2), _mm_shuffle_epi8(bytes, order));
    out += 2 + std::popcount(static_cast<unsigned>(mask));
  }
  [[gnu::always_inline]] void repeat(int, int entry) {
    out[0] = static_cast<std::uint8_t>(entry);
    out[1] = 0;
    out += 2;
  }
};

// choose_and_store_portable in 256-bit vectors, each block's choice going
// to sink; the planes of the next block stay in registers. The index update
// is made here as well.
template <class Sink>
__attribute__((target("avx2,popcnt"), always_inline)) inline void run_search_avx2(
    PositionIndex& holders, std::array<Block, kEntryCount>& contents,
    std::array<SetOffsets, kEntryCount>& entry_sets, const std::uint8_t* blocks, int count, Sink& sink) {
  // Before the first block stands one that differs from it everywhere, and
  // no entry holds that.
  Block before;
  for (int k = 0; k < kBlockSize; ++k) before[k] = static_cast<std::uint8_t>(~blocks[k]);
  const std::uint8_t* previous_block = before.data();
  int previous = kNoEntry;

  char* const index = reinterpret_cast<char*>(&holders);
  SetOffsets after;  // the next block's, for its search
  find_sets(blocks, after);
  VectorPlanes next = count_equal_bytes_avx2(holders, after);
  for (int b = 0; b < count; ++b) {
    const std::uint8_t* block = blocks + b * kBlockSize;
    const VectorPlanes planes = next;
    const int equal_to_previous =
        kBlockSize - std::popcount(static_cast<unsigned>(differing_positions(previous_block, block)));
    previous_block = block;
    if (equal_to_previous == kBlockSize) [[unlikely]] {  // a repeat needs no search, stores nothing
      sink.repeat(b, previous);
      // Nor do the blocks that repeat it in turn (silence is long runs of
      // them); only the next other block's sets are needed.
      while (b + 1 < count && differing_positions(previous_block, previous_block + kBlockSize) == 0) {
        previous_block += kBlockSize;
        sink.repeat(++b, previous);
      }
      if (b + 1 < count) {
        find_sets(previous_block + kBlockSize, after);
        next = count_equal_bytes_avx2(holders, after);
      }
      continue;
    }
    const __m256i every = _mm256_set1_epi64x(-1);
    // Whole matches are rare but for repeats, which never come here.
    const EntryChoice stale_best = _mm256_testz_si256(planes.all_equal, planes.all_equal)
                                       ? best_entry_avx2<Entries::every_partial>(planes, every)
                                       : best_entry_avx2<Entries::every>(planes, every);
    EntryChoice choice = better_choice(stale_best, {previous, equal_to_previous});
    // One branch, taken for about 3 % of blocks: as two, the first (the
    // winner is the previous entry, a third of the time) would be guessed
    // wrong often.
    unsigned winner_stands = static_cast<unsigned>(stale_best.entry ^ previous) |
                             static_cast<unsigned>(equal_to_previous >= stale_best.equal_bytes);
    asm("" : "+r"(winner_stands));  // keeps the compiler from splitting the test again
    if (winner_stands == 0) [[unlikely]]
      choice = better_choice(best_entry_avx2<Entries::allowed>(planes, all_but(previous)),
                             {previous, equal_to_previous});
    // Before the store below, which this read must not wait for.
    if (b + 1 < count) {
      find_sets(block + kBlockSize, after);
      next = count_equal_bytes_avx2(holders, after);
    }
    const int e = choice.entry;
    std::uint8_t* old = contents[static_cast<std::size_t>(e)].data();
    const int mask = differing_positions(old, block);
    sink(b, e, mask, block);
    previous = e;
    if (mask == 0) continue;  // an equal entry stays as it is
    SetOffsets& former = entry_sets[static_cast<std::size_t>(e)];
    // This block's offsets are found again and taken out of the vector one
    // by one: the loads' ports are the busier here, with the former sets'
    // offsets and the sixteen words to read.
    SetOffsets here;
    find_sets(block, here);
    const std::uint16_t* from = from_memory(former);
    const std::uint16_t* to = here.at;
    const std::uint64_t bit = 1ULL << (e % 64);
    char* const words = index + (e / 64) * sizeof(std::uint64_t);
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) {
      *reinterpret_cast<std::uint64_t*>(words + from[k]) &= ~bit;
      *reinterpret_cast<std::uint64_t*>(words + to[k]) |= bit;
    }
    std::memcpy(old, block, kBlockSize);
    former = here;
  }
}

// The loop's two uses, each with its sink inlined.
__attribute__((target("avx2,popcnt"))) void choose_and_store_avx2(
    PositionIndex& holders, std::array<Block, kEntryCount>& contents,
    std::array<SetOffsets, kEntryCount>& entry_sets, const std::uint8_t* blocks, int count,
    std::uint8_t* entries, std::uint8_t* masks) {
  EntriesAndMasks sink{entries, masks};
  run_search_avx2(holders, contents, entry_sets, blocks, count, sink);
}

__attribute__((target("avx2,popcnt"))) int choose_store_and_code_avx2(
    PositionIndex& holders, std::array<Block, kEntryCount>& contents,
    std::array<SetOffsets, kEntryCount>& entry_sets, const std::uint8_t* blocks, int count,
    std::uint8_t* out) {
  BlockCodes sink{out};
  run_search_avx2(holders, contents, entry_sets, blocks, count, sink);
  return static_cast<int>(sink.out - out);
}

bool processor_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
  return has;
}

#endif

}  // namespace

bool entry_search_available(EntrySearch search) {
  switch (search) {
    case EntrySearch::exhaustive:
    case EntrySearch::portable:
      return true;
    case EntrySearch::avx2:
#ifdef SBX_AVX2_SEARCH
      return processor_has_avx2();
#else
      return false;
#endif
  }
  return false;
}

const char* entry_search_name(EntrySearch search) {
  switch (search) {
    case EntrySearch::exhaustive:
      return "exhaustive";
    case EntrySearch::portable:
      return "portable";
    case EntrySearch::avx2:
      return "avx2";
  }
  return "?";
}

EntrySearch fastest_entry_search() {
  return entry_search_available(EntrySearch::avx2) ? EntrySearch::avx2 : EntrySearch::portable;
}

void BlockDictionary::reset() {
  for (int k = 0; k < kEntryCount; ++k) entries_[k].fill(static_cast<std::uint8_t>(k));
  index_current_ = false;  // built by the first search, which the decoder never makes
}

void BlockDictionary::rebuild_index() const {
  for (auto& position : holders_) position.fill(kNoEntries);
  for (int e = 0; e < kEntryCount; ++e) {
    for (int k = 0; k < kBlockSize; ++k) holders_[k][entries_[e][k]].words[e / 64] |= 1ULL << (e % 64);
    entry_sets_[e] = sets_holding(entries_[e]);
  }
  index_current_ = true;
}

void BlockDictionary::store(int index, const Block& block) {
  if (index_current_) {
    const int word = index / 64;
    const std::uint64_t bit = 1ULL << (index % 64);
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) {
      holders_[k][entries_[index][k]].words[word] &= ~bit;
      holders_[k][block[k]].words[word] |= bit;
    }
    entry_sets_[index] = sets_holding(block);
  }
  entries_[index] = block;
}

int BlockDictionary::store_if_changed(int index, const std::uint8_t* block) {
  const int mask = difference_mask(entries_[index].data(), block);
  if (mask != 0) {  // an equal entry stays as it is
    Block copy;
    std::memcpy(copy.data(), block, kBlockSize);
    store(index, copy);
  }
  return mask;
}

void BlockDictionary::choose_and_store(const std::uint8_t* blocks, int count, std::uint8_t* entries,
                                       std::uint8_t* masks) {
  if (count <= 0) return;
  if (search_ == EntrySearch::exhaustive) {
    choose_and_store_one_by_one(blocks, count, entries, masks);
    return;
  }
  if (!index_current_) rebuild_index();
  const auto store_block = [this](int index, const std::uint8_t* block) {
    return store_if_changed(index, block);
  };
#ifdef SBX_AVX2_SEARCH
  if (search_ == EntrySearch::avx2) {
    choose_and_store_avx2(holders_, entries_, entry_sets_, blocks, count, entries, masks);
    return;
  }
#endif
  choose_and_store_portable(holders_, blocks, count, entries, masks, store_block);
}

int BlockDictionary::choose_store_and_code(const std::uint8_t* blocks, int count, std::uint8_t* out) {
#ifdef SBX_AVX2_SEARCH
  if (search_ == EntrySearch::avx2 && count > 0) {
    if (!index_current_) rebuild_index();
    return choose_store_and_code_avx2(holders_, entries_, entry_sets_, blocks, count, out);
  }
#endif
  // Elsewhere the choices are made first and coded after, a piece at a time.
  constexpr int kPiece = 256;
  std::uint8_t entries[kPiece];
  std::uint8_t masks[kPiece];
  int written = 0;
  for (int first = 0; first < count; first += kPiece) {
    const int n = std::min(kPiece, count - first);
    const std::uint8_t* piece = blocks + first * kBlockSize;
    choose_and_store(piece, n, entries, masks);
    written += format_codes(piece, entries, masks, n, out + written);
  }
  return written;
}

void BlockDictionary::choose_and_store_one_by_one(const std::uint8_t* blocks, int count,
                                                  std::uint8_t* entries, std::uint8_t* masks) {
  for (int b = 0; b < count; ++b) {
    const std::uint8_t* block = blocks + b * kBlockSize;
    if (b + 1 < count) prefetch_search(block + kBlockSize);
    const int entry = choose_entry(block, kBlockSize).entry;
    entries[b] = static_cast<std::uint8_t>(entry);
    masks[b] = static_cast<std::uint8_t>(store_if_changed(entry, block));
  }
}

void BlockDictionary::prefetch_search(const std::uint8_t* block) const {
#if defined(__GNUC__) || defined(__clang__)
  if (!index_current_) return;
#pragma GCC unroll 8
  for (int k = 0; k < kBlockSize; ++k) __builtin_prefetch(&holders_[k][block[k]]);
#else
  (void)block;
#endif
}

bool BlockDictionary::use_search(EntrySearch search) {
  if (!entry_search_available(search)) return false;
  search_ = search;
  return true;
}

EntryChoice BlockDictionary::choose_entry(const std::uint8_t* block, int n, EntrySearch search) const {
  if (search == EntrySearch::exhaustive) return choose_entry_exhaustive(*this, block, n);
  if (!index_current_) rebuild_index();
  PositionSets sets;
#pragma GCC unroll 8
  for (int k = 0; k < kBlockSize; ++k) sets[k] = k < n ? &holders_[k][block[k]] : &kNoEntries;
    // Every block but the last is full: that case gets its own unrolled code.
#ifdef SBX_AVX2_SEARCH
  if (search == EntrySearch::avx2)
    return n == kBlockSize ? search_avx2<kBlockSize>(sets, n) : search_avx2<0>(sets, n);
#endif
  return n == kBlockSize ? search_portable<kBlockSize>(sets, n) : search_portable<0>(sets, n);
}

EntryChoice choose_entry_exhaustive(const BlockDictionary& dictionary, const std::uint8_t* block, int n) {
  EntryChoice best{0, -1};
  for (int e = 0; e < kEntryCount; ++e) {
    const Block& candidate = dictionary.entry(e);
    int equal = 0;
    for (int k = 0; k < n; ++k) equal += candidate[k] == block[k] ? 1 : 0;
    if (equal > best.equal_bytes) {
      best = {e, equal};
      if (equal == n) break;
    }
  }
  return best;
}

}  // namespace sbx
