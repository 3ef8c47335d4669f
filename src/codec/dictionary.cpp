/*
 * Finds, for an eight-byte block, the dictionary entry that shares the most bytes with it at the
 * same positions, and in a run replaces that entry with the block when they differ. The indexed
 * searches work on per-position sets of entry numbers, built when a search first needs them and
 * kept up by store from then on. A flag tells whether those sets match the entries; reset and
 * entry_for_decoding lower it. Runs go to the search set by use_search, of which the exhaustive
 * one compares entries directly, without consulting the sets.
 */
#include "codec/dictionary.h"

#include <algorithm>

#include "codec/run_search.h"

namespace sbx {

namespace {

constexpr EntrySet kNoEntries{};

#if defined(SBX_AVX2_SEARCH)
// The processor is asked once and the answer kept; POPCNT is required too, since the AVX2 run
// search needs both.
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
    case EntrySearch::vector128:
      return true;
    case EntrySearch::avx2:
#if defined(SBX_AVX2_SEARCH)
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
    case EntrySearch::vector128:
      return "vector128";
    case EntrySearch::avx2:
      return "avx2";
  }
  return "?";
}

EntrySearch fastest_entry_search() {
  return entry_search_available(EntrySearch::avx2) ? EntrySearch::avx2 : EntrySearch::vector128;
}

void BlockDictionary::reset() {
  for (int k = 0; k < kEntryCount; ++k) tables_.entries[k].fill(static_cast<std::uint8_t>(k));
  index_current_ = false;  // made by the first search, which the decoder never makes
}

// The sets are emptied first because the loop only adds bits, so stale members would otherwise
// survive. Entry 70, for example, becomes bit 6 of word 1 in eight sets, one for each byte
// position.
void BlockDictionary::index_every_entry() const {
  for (auto& position : tables_.holders) position.fill(kNoEntries);
  for (int e = 0; e < kEntryCount; ++e) {
    for (int k = 0; k < kBlockSize; ++k) {
      tables_.holders[k][tables_.entries[e][k]].words[e / 64] |= 1ULL << (e % 64);
    }
    tables_.entry_sets[e] = set_offsets_of(tables_.entries[e].data());
  }
  index_current_ = true;
}

DictionaryTables& BlockDictionary::indexed_tables() const {
  if (!index_current_) index_every_entry();
  return tables_;
}

// With a stale index the entry alone is written, as the next indexed search rebuilds every set
// anyway.
void BlockDictionary::store(int index, const Block& block) {
  if (index_current_) {
    store_entry(tables_, index, block.data(), set_offsets_of(block.data()));
  } else {
    tables_.entries[index] = block;
  }
}

EntryChoice BlockDictionary::choose_entry(const std::uint8_t* block, int n, EntrySearch search) const {
  if (search == EntrySearch::exhaustive) return choose_entry_exhaustive(*this, block, n);
  const DictionaryTables& tables = indexed_tables();
  // The positions past a short block have no entries.
  const EntrySet* sets[kBlockSize];
  // An empty set adds nothing to any entry's count, so block[k] is never read for k >= n.
  for (int k = 0; k < kBlockSize; ++k) sets[k] = k < n ? &tables.holders[k][block[k]] : &kNoEntries;
  return best_entry(add_up(sets), kNoEntry);
}

void BlockDictionary::choose_and_store(const std::uint8_t* blocks, int count, std::uint8_t* entries,
                                       std::uint8_t* masks) {
  if (count <= 0) return;
  switch (search_) {
    case EntrySearch::exhaustive:
      choose_and_store_one_by_one(blocks, count, entries, masks);
      return;
    case EntrySearch::avx2:
#if defined(SBX_AVX2_SEARCH)
      choose_and_store_avx2(indexed_tables(), blocks, count, entries, masks);
      return;
#endif
    // Also reached from the avx2 case when that search is not compiled in.
    case EntrySearch::vector128:
      search_run<PairSearch>(indexed_tables(), blocks, count, EntriesAndMasks{entries, masks});
      return;
    case EntrySearch::portable:
      break;
  }
  search_run<WordSearch>(indexed_tables(), blocks, count, EntriesAndMasks{entries, masks});
}

int BlockDictionary::choose_store_and_code(const std::uint8_t* blocks, int count, std::uint8_t* out) {
  if (count <= 0) return 0;
  switch (search_) {
    case EntrySearch::exhaustive: {
      BlockCodes sink{out};
      // Blocks go singly so that each code is written from its own entry and mask. A block
      // differing at bytes 1 and 4 has mask 0x12 and takes four bytes: entry, mask and two
      // literals.
      for (int b = 0; b < count; ++b) {
        const std::uint8_t* block = blocks + static_cast<std::ptrdiff_t>(b) * kBlockSize;
        std::uint8_t entry = 0;
        std::uint8_t mask = 0;
        choose_and_store_one_by_one(block, 1, &entry, &mask);
        sink(entry, mask, block);
      }
      return static_cast<int>(sink.out - out);
    }
    case EntrySearch::avx2:
#if defined(SBX_AVX2_SEARCH)
      return choose_store_and_code_avx2(indexed_tables(), blocks, count, out);
#endif
    case EntrySearch::vector128:
      return static_cast<int>(search_run<PairSearch>(indexed_tables(), blocks, count, BlockCodes{out}).out -
                              out);
    case EntrySearch::portable:
      break;
  }
  return static_cast<int>(search_run<WordSearch>(indexed_tables(), blocks, count, BlockCodes{out}).out - out);
}

void BlockDictionary::choose_and_store_one_by_one(const std::uint8_t* blocks, int count,
                                                  std::uint8_t* entries, std::uint8_t* masks) {
  for (int b = 0; b < count; ++b) {
    // The offset is widened before multiplying, since b * 8 would overflow an int from block
    // 268435456 on.
    const std::uint8_t* block = blocks + static_cast<std::ptrdiff_t>(b) * kBlockSize;
    const int entry = choose_entry(block, kBlockSize).entry;
    // The mask must be taken before store overwrites the entry's former contents. Storing before
    // the next block is searched lets that block match this one.
    const int mask = difference_mask(tables_.entries[entry].data(), block);
    entries[b] = static_cast<std::uint8_t>(entry);
    masks[b] = static_cast<std::uint8_t>(mask);
    if (mask != 0) {  // an equal entry stays as it is
      Block copy;
      std::memcpy(copy.data(), block, kBlockSize);
      store(entry, copy);
    }
  }
}

// The run methods do not check availability again, so an unsupported search must be refused here.
bool BlockDictionary::use_search(EntrySearch search) {
  if (!entry_search_available(search)) return false;
  search_ = search;
  return true;
}

EntryChoice choose_entry_exhaustive(const BlockDictionary& dictionary, const std::uint8_t* block, int n) {
  // Starting at -1 lets entry 0 win even with no equal byte, and the strict comparison below keeps
  // the lowest number on a tie. With n = 0 the result is entry 0 with 0 equal bytes.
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
