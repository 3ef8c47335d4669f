// The entry search over the dictionary's position index, for one block and
// for runs of full blocks, in plain 64-bit code and in 128-bit vectors; the
// one index update; the run loop. run_search_avx2.cpp translates the search
// into 256-bit vectors and runs the same loop over it. Everything here has internal linkage, so
// that each file gets its own copy, compiled with its own options. Internal
// to the codec.
//
// How a search counts. For each position k, the index holds the set of
// entries whose byte k equals the block's byte k. An entry's count of equal
// bytes is the number of those eight sets that hold it; the sets are added
// up bit-sliced, with full adders over 64-bit words, so that bit e of plane
// p is bit p of entry e's count, and a plane all_equal marks the count 8
// (the three planes then read 0). The best entry is then found plane by
// plane from the top: in each word, keep the entries that have the bit
// whenever any has it. The word with the highest count wins, the lower
// word on a tie, and in it the lowest entry kept.
//
// How a run overlaps blocks. Block b's sets are read and added up before
// block b-1's entry is stored, so that the reads need not wait for those
// stores, which often go into the same sets. The counts then still show
// block b-1's entry with its former contents. The search takes every entry,
// so that it need not wait for block b-1's choice either; that entry's true
// count, the bytes that block b shares with block b-1, is merged in after.
// Only when that entry won with its former contents and counts fewer bytes
// now is the search made again without it: any other winner counts true,
// and an entry that counts at least as many now as it did beats every
// other.
//
// A block equal to the block before goes to the same entry without a
// search: that entry holds it now, and no lower entry does, or the block
// before would have gone there. Silence is such blocks one after another.
//
// The figures in the comments are codec_bench cases on one x86-64 machine
// (AMD EPYC, GCC 12, RelWithDebInfo), against the same code without the
// step they speak of.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/block_codes.h"
#include "codec/dictionary.h"

namespace sbx {

namespace {

inline constexpr int kWords = kEntryCount / 64;

// No entry: in no set, and never the entry of the block before a run.
inline constexpr int kNoEntry = kEntryCount;

using PositionIndex = decltype(DictionaryTables::holders);

// Where the sets that hold block's bytes lie in the position index: the
// bytes spread to the 16-bit lanes of two words, times 32, plus k * 8192 in
// lane k, which no lane carries out of.
inline SetOffsets set_offsets_of(const std::uint8_t* block) {
  const auto lanes = [](std::uint64_t four_bytes) {
    four_bytes = (four_bytes | four_bytes << 16) & 0x0000FFFF0000FFFFULL;
    return (four_bytes | four_bytes << 8) & 0x00FF00FF00FF00FFULL;
  };
  const std::uint64_t bytes = load_block(block);
  const std::uint64_t low = (lanes(bytes & 0xFFFFFFFF) << 5) + 0x6000400020000000ULL;
  const std::uint64_t high = (lanes(bytes >> 32) << 5) + 0xE000C000A0008000ULL;
  SetOffsets offsets;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(offsets.at, &low, sizeof low);
    std::memcpy(offsets.at + 4, &high, sizeof high);
  } else {
    for (int k = 0; k < 4; ++k) {
      offsets.at[k] = static_cast<std::uint16_t>(low >> (16 * k));
      offsets.at[k + 4] = static_cast<std::uint16_t>(high >> (16 * k));
    }
  }
  return offsets;
}

// The one index update: stores the full block at block, whose sets lie at
// here, into entry e, moving e in the position index from the sets of its
// former bytes (kept in entry_sets, so that they need not be found from the
// entry's bytes first: compress/noise/avx2 some 6 % faster, though
// compress/speech8/portable some 10 % slower) to those of the new ones.
inline void store_entry(DictionaryTables& tables, int e, const std::uint8_t* block, const SetOffsets& here) {
  char* const words = reinterpret_cast<char*>(&tables.holders) + (e / 64) * sizeof(std::uint64_t);
  const std::uint64_t bit = 1ULL << (e % 64);
  SetOffsets& former = tables.entry_sets[static_cast<std::size_t>(e)];
  // Unrolled: compress/noise/avx2 some 10 % faster.
#pragma GCC unroll 8
  for (int k = 0; k < kBlockSize; ++k) {
    *reinterpret_cast<std::uint64_t*>(words + former.at[k]) &= ~bit;
    *reinterpret_cast<std::uint64_t*>(words + here.at[k]) |= bit;
  }
  former = here;
  std::memcpy(tables.entries[static_cast<std::size_t>(e)].data(), block, kBlockSize);
}

// One comparison of eight bytes, where difference_mask would make the mask
// (choose_and_store/silence16/avx2 some 30 % less time).
inline bool equal_blocks(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, kBlockSize) == 0;
}

// The choice with more equal bytes, or as many at the lower entry.
inline EntryChoice better_choice(EntryChoice a, EntryChoice b) {
  const auto key = [](EntryChoice c) { return c.equal_bytes << 8 | (kEntryCount - 1 - c.entry); };
  const int best = std::max(key(a), key(b));
  return {kEntryCount - 1 - (best & 0xFF), best >> 8};
}

// The count of equal bytes of every entry, in the planes described above.
struct WordPlanes {
  std::uint64_t bit0[kWords];
  std::uint64_t bit1[kWords];
  std::uint64_t bit2[kWords];
  std::uint64_t all_equal[kWords];
};

// The sum bit of a + b + c; the carry bit goes to carry.
inline std::uint64_t full_add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& carry) {
  const std::uint64_t ab = a ^ b;
  carry = (a & b) | (c & ab);
  return ab ^ c;
}

// Adds up the eight sets, entry by entry: full adders take the eight
// one-bit inputs to the bit of weight 1 and four carries of weight 2, and
// those to the bits of weight 2 and 4 and the carry of weight 8.
inline WordPlanes add_up(const EntrySet* const (&sets)[kBlockSize]) {
  WordPlanes planes;
  // Both loops unrolled: compress/noise/portable some 6 % faster for the
  // outer, nearly three times for the inner.
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    std::uint64_t x[kBlockSize];
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) x[k] = sets[k]->words[w];
    std::uint64_t c0, c1, c2, c4;
    const std::uint64_t s0 = full_add(x[0], x[1], x[2], c0);
    const std::uint64_t s1 = full_add(x[3], x[4], x[5], c1);
    const std::uint64_t s2 = full_add(s0, s1, x[6], c2);
    const std::uint64_t c3 = s2 & x[7];
    const std::uint64_t s4 = full_add(c0, c1, c2, c4);
    planes.bit0[w] = s2 ^ x[7];
    planes.bit1[w] = s4 ^ c3;
    planes.bit2[w] = c4 ^ (s4 & c3);
    planes.all_equal[w] = c4 & s4 & c3;
  }
  return planes;
}

// The lowest entry with the most equal bytes but left_out (kNoEntry for
// none). Each word gets a key, its count times 4 plus 3 minus the word, so
// that the highest key names the highest count and the lowest word with it.
inline EntryChoice best_entry(const WordPlanes& planes, int left_out) {
  int best_key = -1;
  int best = 0;
  // Unrolled: compress/speech8/portable some 20 % faster.
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    const std::uint64_t allowed = left_out / 64 == w ? ~(1ULL << (left_out % 64)) : ~0ULL;
    std::uint64_t kept = allowed;
    int count = 0;
    const std::uint64_t* const bits[3] = {planes.bit2, planes.bit1, planes.bit0};
    for (int p = 0; p < 3; ++p) {
      const std::uint64_t with_bit = kept & bits[p][w];
      kept = with_bit != 0 ? with_bit : kept;
      count |= (with_bit != 0 ? 4 : 0) >> p;
    }
    const std::uint64_t equal = allowed & planes.all_equal[w];
    kept = equal != 0 ? equal : kept;
    count = equal != 0 ? kBlockSize : count;
    const int key = count * 4 + (kWords - 1 - w);
    best = key > best_key ? w * 64 + std::countr_zero(kept) : best;  // kept is never empty
    best_key = std::max(best_key, key);
  }
  return {best, best_key >> 2};
}

// The search on the 64-bit words, as the run loop takes it.
struct WordSearch {
  using Planes = WordPlanes;
  // Sixteen words of counts do not fit the registers: the next block's are
  // made into planes of their own before this block's search, whose loads
  // they then overlap (compress/noise/portable some 8 % faster).
  static constexpr bool kCountNextFirst = true;

  static Planes count_equal_bytes(const PositionIndex& holders, const std::uint8_t* block) {
    const EntrySet* sets[kBlockSize];
    // Unrolled: compress/noise/portable some 20 % faster.
#pragma GCC unroll 8
    for (int k = 0; k < kBlockSize; ++k) sets[k] = &holders[k][block[k]];
    return add_up(sets);
  }
  static EntryChoice best(const Planes& planes) { return best_entry(planes, kNoEntry); }
  static EntryChoice best_without(const Planes& planes, int left_out) { return best_entry(planes, left_out); }
  static SetOffsets set_offsets(const std::uint8_t* block) { return set_offsets_of(block); }
};

// Two 64-bit words side by side, as GCC and Clang make vectors on any
// processor: SSE2 registers on x86-64, NEON ones on ARM64.
using Pair = std::uint64_t __attribute__((vector_size(16)));
inline constexpr int kPairs = kWords / 2;

// Its four 32-bit halves.
using Halves = std::uint32_t __attribute__((vector_size(16)));

// The lanes of a pair that are 0, as all ones: both halves 0, as SSE2
// compares no wider (a 64-bit comparison is made there lane by lane in
// plain registers).
inline Pair zero_lanes(Pair x) {
  const Halves zero_halves = std::bit_cast<Halves>(std::bit_cast<Halves>(x) == Halves{});
  return std::bit_cast<Pair>(zero_halves & __builtin_shufflevector(zero_halves, zero_halves, 1, 0, 3, 2));
}

// b where mask is all ones, else a.
inline Pair select(Pair mask, Pair a, Pair b) { return (a & ~mask) | (b & mask); }

// WordPlanes, two words a pair.
struct PairPlanes {
  Pair bit0[kPairs];
  Pair bit1[kPairs];
  Pair bit2[kPairs];
  Pair all_equal[kPairs];
};

// full_add on pairs.
inline Pair full_add(Pair a, Pair b, Pair c, Pair& carry) {
  const Pair ab = a ^ b;
  carry = (a & b) | (c & ab);
  return ab ^ c;
}

// best_entry on pairs, each lane a word. A lane's key is its count times 4
// plus 3 minus the word, as there: it starts as a count of 7 and loses the
// weight of each bit the lane lacks, added as its zero mask (all ones: -1)
// shifted; a whole match then takes the key of a count of 8.
[[gnu::always_inline]] inline EntryChoice best_pair_entry(const PairPlanes& planes,
                                                          const Pair (&allowed)[kPairs]) {
  Pair kept[kPairs];
  Pair key[kPairs];
#pragma GCC unroll 2
  for (int h = 0; h < kPairs; ++h) {
    const auto first = static_cast<std::uint64_t>(kWords - 1 - 2 * h);
    kept[h] = allowed[h];
    key[h] = Pair{28 + first, 27 + first};
    const Pair bits[3] = {planes.bit2[h], planes.bit1[h], planes.bit0[h]};
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p) {
      const Pair with_bit = kept[h] & bits[p];
      const Pair none = zero_lanes(with_bit);
      kept[h] &= bits[p] | none;
      key[h] += none << (4 - p);  // bit 2 - p of the count, times 4
    }
    const Pair equal = allowed[h] & planes.all_equal[h];
    const Pair none_equal = zero_lanes(equal);
    kept[h] = select(none_equal, equal, kept[h]);
    key[h] = select(none_equal, Pair{32 + first, 31 + first}, key[h]);
  }
  // Every word's lowest kept entry is found while the keys are compared, so
  // that the best key then only picks one, as VectorSearch does: word 3's
  // in byte 0 up to word 0's in byte 3 (no branch to mispredict).
  std::uint32_t lowest = 0;
  int best_key = 0;
#pragma GCC unroll 4
  for (int w = 0; w < kWords; ++w) {
    lowest |= static_cast<std::uint32_t>(w * 64 + std::countr_zero(kept[w / 2][w % 2]))
              << (8 * (kWords - 1 - w));
    best_key = std::max(best_key, static_cast<int>(key[w / 2][w % 2]));
  }
  return {static_cast<int>((lowest >> (8 * (best_key & 3))) & 0xFF), best_key >> 2};
}

// The search on pairs of words: WordSearch, step for step, two words at a
// time. What processors without AVX2 run; WordSearch stays for the single
// block and as the plain yardstick of this one.
struct PairSearch {
  using Planes = PairPlanes;
  // Eight vectors of counts fit the sixteen registers of SSE2; made before
  // this block's search, the next block's would not (compress/noise/vector128
  // some 15 % slower).
  static constexpr bool kCountNextFirst = false;

  static Planes count_equal_bytes(const PositionIndex& holders, const std::uint8_t* block) {
    Planes planes;
#pragma GCC unroll 2
    for (int h = 0; h < kPairs; ++h) {
      Pair x[kBlockSize];
#pragma GCC unroll 8
      for (int k = 0; k < kBlockSize; ++k)
        std::memcpy(&x[k], &holders[k][block[k]].words[2 * static_cast<std::size_t>(h)], sizeof x[k]);
      Pair c0, c1, c2, c4;
      const Pair s0 = full_add(x[0], x[1], x[2], c0);
      const Pair s1 = full_add(x[3], x[4], x[5], c1);
      const Pair s2 = full_add(s0, s1, x[6], c2);
      const Pair c3 = s2 & x[7];
      const Pair s4 = full_add(c0, c1, c2, c4);
      planes.bit0[h] = s2 ^ x[7];
      planes.bit1[h] = s4 ^ c3;
      planes.bit2[h] = c4 ^ (s4 & c3);
      planes.all_equal[h] = c4 & s4 & c3;
    }
    return planes;
  }
  [[gnu::always_inline]] static EntryChoice best(const Planes& planes) {
    const Pair every[kPairs] = {~Pair{}, ~Pair{}};
    return best_pair_entry(planes, every);
  }
  [[gnu::always_inline]] static EntryChoice best_without(const Planes& planes, int left_out) {
    const auto word = [left_out](int w) { return left_out / 64 == w ? ~(1ULL << (left_out % 64)) : ~0ULL; };
    const Pair allowed[kPairs] = {{word(0), word(1)}, {word(2), word(3)}};
    return best_pair_entry(planes, allowed);
  }
  // set_offsets_of in vectors: the bytes widened to 16-bit lanes, times 32,
  // plus k * 8192 in lane k.
  static SetOffsets set_offsets(const std::uint8_t* block) {
    using Bytes = std::uint8_t __attribute__((vector_size(8)));
    using Lanes = std::uint16_t __attribute__((vector_size(16)));
    Bytes bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    const Lanes offsets = (__builtin_convertvector(bytes, Lanes) << 5) +
                          Lanes{0, 0x2000, 0x4000, 0x6000, 0x8000, 0xA000, 0xC000, 0xE000};
    SetOffsets result;
    std::memcpy(result.at, &offsets, sizeof offsets);
    return result;
  }
};

// Where the run loop puts each block's choice: sink(entry, mask, block) for
// each block in order, or sink.repeat(entry) for a block equal to the one
// before.
struct EntriesAndMasks {
  std::uint8_t* entries;
  std::uint8_t* masks;
  void operator()(int entry, int mask, const std::uint8_t*) {
    *entries++ = static_cast<std::uint8_t>(entry);
    *masks++ = static_cast<std::uint8_t>(mask);
  }
  void repeat(int entry) { (*this)(entry, 0, nullptr); }
};

// Block codes, one after another.
struct BlockCodes {
  std::uint8_t* out;
  void operator()(int entry, int mask, const std::uint8_t* block) {
    out += write_code(out, entry, mask, block);
  }
  void repeat(int entry) {
    out[0] = static_cast<std::uint8_t>(entry);
    out[1] = 0;
    out += 2;
  }
};

// Chooses and stores the entries of count full blocks at blocks, as
// described above, with the searches of Search, handing each choice to
// sink; returns the sink. The tables must be indexed.
template <class Search, class Sink>
inline Sink search_run(DictionaryTables& tables, const std::uint8_t* blocks, int count, Sink sink) {
  // Before the first block stands one that differs from it everywhere, in
  // no entry.
  Block before;
  for (int k = 0; k < kBlockSize; ++k) before[k] = static_cast<std::uint8_t>(~blocks[k]);
  const std::uint8_t* previous_block = before.data();
  int previous = kNoEntry;

  // This block's counts and the next one's: in planes of their own where
  // the next block's are made first, else in the same planes, made anew
  // once this block's search is done with them.
  typename Search::Planes planes[Search::kCountNextFirst ? 2 : 1];
  const auto planes_of = [&](int block_number) ->
      typename Search::Planes& { return planes[Search::kCountNextFirst ? block_number % 2 : 0]; };
  planes_of(0) = Search::count_equal_bytes(tables.holders, blocks);
  for (int b = 0; b < count; ++b) {
    const std::uint8_t* block = blocks + static_cast<std::ptrdiff_t>(b) * kBlockSize;
    // Also for a next block that repeats this one and will need none: no
    // test to guess (compress/speech16/portable some 3 % faster).
    if constexpr (Search::kCountNextFirst) {
      if (b + 1 < count) planes_of(b + 1) = Search::count_equal_bytes(tables.holders, block + kBlockSize);
    }
    const int changed = difference_mask(previous_block, block);
    previous_block = block;
    if (changed == 0) [[unlikely]] {
      sink.repeat(previous);
      // Nor do the blocks that repeat it in turn need a search; only the
      // next other block's counts are needed, unless made already.
      const int first = b;
      while (b + 1 < count && equal_blocks(previous_block, previous_block + kBlockSize)) {
        previous_block += kBlockSize;
        ++b;
        sink.repeat(previous);
      }
      if (b + 1 < count && (!Search::kCountNextFirst || b != first))
        planes_of(b + 1) = Search::count_equal_bytes(tables.holders, previous_block + kBlockSize);
      continue;
    }
    const typename Search::Planes& here = planes_of(b);
    // The positions that changed are those a code would send as literals.
    const EntryChoice previous_now{previous, kBlockSize - literal_count(changed)};
    const EntryChoice stale_best = Search::best(here);
    EntryChoice choice = better_choice(stale_best, previous_now);
    if (stale_best.entry == previous && previous_now.equal_bytes < stale_best.equal_bytes) [[unlikely]]
      choice = better_choice(Search::best_without(here, previous), previous_now);  // about 3 % of blocks
    if constexpr (!Search::kCountNextFirst) {
      // Before the store below, which these reads must not wait for.
      if (b + 1 < count) planes_of(b + 1) = Search::count_equal_bytes(tables.holders, block + kBlockSize);
    }
    const int e = choice.entry;
    const int mask = difference_mask(tables.entries[static_cast<std::size_t>(e)].data(), block);
    sink(e, mask, block);
    previous = e;
    if (mask != 0)
      store_entry(tables, e, block, Search::set_offsets(block));  // an equal entry stays as it is
  }
  return sink;
}

}  // namespace

}  // namespace sbx
