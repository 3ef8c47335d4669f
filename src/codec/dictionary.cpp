#include "codec/dictionary.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SBX_AVX2_SEARCH 1
#include <immintrin.h>
#endif

namespace sbx {

namespace {

constexpr int kWords = kEntryCount / 64;
constexpr EntrySet kNoEntries{};

// The sets of entries holding the block's byte at each position; for the
// positions past a short block, no entries.
using PositionSets = std::array<const EntrySet*, kBlockSize>;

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

  std::uint64_t planes[3][kWords];
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    std::uint64_t x[kBlockSize];
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) x[k] = sets[k]->words[w];
    // Full adders over the eight one-bit inputs.
    const std::uint64_t s0 = x[0] ^ x[1] ^ x[2];
    const std::uint64_t c0 = (x[0] & x[1]) | (x[2] & (x[0] ^ x[1]));
    const std::uint64_t s1 = x[3] ^ x[4] ^ x[5];
    const std::uint64_t c1 = (x[3] & x[4]) | (x[5] & (x[3] ^ x[4]));
    const std::uint64_t s2 = s0 ^ s1 ^ x[6];
    const std::uint64_t c2 = (s0 & s1) | (x[6] & (s0 ^ s1));
    const std::uint64_t c3 = s2 & x[7];
    const std::uint64_t s4 = c0 ^ c1 ^ c2;
    const std::uint64_t c4 = (c0 & c1) | (c2 & (c0 ^ c1));
    planes[0][w] = s2 ^ x[7];
    planes[1][w] = s4 ^ c3;
    planes[2][w] = c4 ^ (s4 & c3);
  }

  std::uint64_t candidates[kWords] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  int count = 0;
  for (int p = 2; p >= 0; --p) {
    std::uint64_t kept[kWords];
    std::uint64_t any = 0;
    for (int w = 0; w < kWords; ++w) {
      kept[w] = candidates[w] & planes[p][w];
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

  __m256i c0, c1, c2, c4;
  const __m256i s0 = full_add(x[0], x[1], x[2], c0);
  const __m256i s1 = full_add(x[3], x[4], x[5], c1);
  const __m256i s2 = full_add(s0, s1, x[6], c2);
  const __m256i c3 = _mm256_and_si256(s2, x[7]);
  const __m256i s4 = full_add(c0, c1, c2, c4);
  const __m256i planes[3] = {_mm256_xor_si256(s2, x[7]), _mm256_xor_si256(s4, c3),
                             _mm256_xor_si256(c4, _mm256_and_si256(s4, c3))};

  // The entries with at least t equal bytes, for t = 0..7, all tested for
  // emptiness at once rather than one after the other.
  const __m256i b0 = planes[0];
  const __m256i b1 = planes[1];
  const __m256i b2 = planes[2];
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

bool processor_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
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
  }
  entries_[index] = block;
}

void BlockDictionary::choose_and_store(const std::uint8_t* blocks, int count, std::uint8_t* entries,
                                       std::uint8_t* masks) {
  for (int b = 0; b < count; ++b) {
    const std::uint8_t* block = blocks + b * kBlockSize;
    if (b + 1 < count) prefetch_search(block + kBlockSize);
    const int entry = choose_entry(block, kBlockSize).entry;
    const int mask = difference_mask(entries_[entry].data(), block);
    entries[b] = static_cast<std::uint8_t>(entry);
    masks[b] = static_cast<std::uint8_t>(mask);
    if (mask != 0) {  // an equal entry stays as it is
      Block copy;
      std::memcpy(copy.data(), block, kBlockSize);
      store(entry, copy);
    }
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
