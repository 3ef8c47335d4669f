// The adaptive dictionary of 256 eight-byte entries that encoder and decoder
// start from the same contents and change in the same way. Internal to the
// codec.
#pragma once

#include <array>
#include <cstdint>

namespace sbx {

inline constexpr int kBlockSize = 8;
inline constexpr int kEntryCount = 256;

using Block = std::array<std::uint8_t, kBlockSize>;

struct EntryChoice {
  int entry = 0;
  int equal_bytes = 0;

  friend bool operator==(const EntryChoice&, const EntryChoice&) = default;
};

// How the encoder finds its entries. All give the same choice; they differ
// only in speed and in what the processor must offer.
enum class EntrySearch {
  exhaustive,  // compares the block with every entry, byte by byte
  portable,    // counts over the position index in 64-bit words
  vector128,   // the same counting in 128-bit vectors (every 64-bit processor)
  avx2,        // the same counting in 256-bit vectors (x86-64 with AVX2)
};

[[nodiscard]] bool entry_search_available(EntrySearch search);
[[nodiscard]] const char* entry_search_name(EntrySearch search);
// The fastest search this processor runs.
[[nodiscard]] EntrySearch fastest_entry_search();

// A set of entry numbers, bit e of word e / 64 standing for entry e.
struct alignas(32) EntrySet {
  std::array<std::uint64_t, kEntryCount / 64> words;
};

// Where the sets of a block's eight bytes lie in the position index, as
// byte offsets from its start: byte k of value v at k * 8192 + v * 32, which
// fits 16 bits.
struct alignas(16) SetOffsets {
  std::uint16_t at[kBlockSize];
};

// The dictionary's contents and its position index: holders[k][v] is the
// set of the entries whose byte k is v, and entry_sets[e] says where the
// sets that hold entry e lie. The index is kept in step with the entries by
// every store.
struct DictionaryTables {
  std::array<Block, kEntryCount> entries;
  std::array<std::array<EntrySet, 256>, kBlockSize> holders;
  std::array<SetOffsets, kEntryCount> entry_sets;
};

class BlockDictionary {
 public:
  BlockDictionary() : search_(fastest_entry_search()) { reset(); }

  // Entry k becomes eight bytes of value k.
  void reset();

  [[nodiscard]] const Block& entry(int index) const { return tables_.entries[index]; }
  void store(int index, const Block& block);

  // Writable entry for the decoder, which fills an entry byte by byte and
  // never searches. The position index is made anew before the next search.
  Block& entry_for_decoding(int index) {
    index_current_ = false;
    return tables_.entries[index];
  }

  // The lowest-numbered entry with the most bytes equal, position by
  // position, to the first n bytes of block (0 <= n <= 8). The indexed
  // searches share one search for a single block; they differ in runs.
  [[nodiscard]] EntryChoice choose_entry(const std::uint8_t* block, int n) const {
    return choose_entry(block, n, search_);
  }
  // The same with a given search, which must be available here.
  [[nodiscard]] EntryChoice choose_entry(const std::uint8_t* block, int n, EntrySearch search) const;

  // Codes count full blocks at blocks, one after another, exactly as
  // choose_entry followed by store would: block b's entry goes to
  // entries[b], and the positions where it differs from that entry's former
  // contents to masks[b] (bit k for byte k).
  void choose_and_store(const std::uint8_t* blocks, int count, std::uint8_t* entries, std::uint8_t* masks);
  // The same, writing the blocks' codes instead (entry, mask, and the
  // block's bytes at the mask's positions), one after another at out;
  // returns their length. Writes up to 8 bytes past the last code.
  int choose_store_and_code(const std::uint8_t* blocks, int count, std::uint8_t* out);
  // The same one block at a time through choose_entry and store, as a
  // reference for choose_and_store.
  void choose_and_store_one_by_one(const std::uint8_t* blocks, int count, std::uint8_t* entries,
                                   std::uint8_t* masks);

  // Selects the search that choose_entry uses; false, changing nothing,
  // when this processor cannot run it.
  bool use_search(EntrySearch search);
  [[nodiscard]] EntrySearch search() const { return search_; }

 private:
  // Makes the position index anew from the entries.
  void index_every_entry() const;
  // The position index, made anew if the decoder has written entries.
  DictionaryTables& indexed_tables() const;

  // Not cleared when the dictionary is made: reset fills the entries, and the
  // first search builds the position index before anything reads it, so a
  // program that never searches (a listing, an export) never touches its
  // 68 KB.
  mutable DictionaryTables tables_;
  EntrySearch search_;
  mutable bool index_current_ = false;
};

// The plain search over every entry, stopping at the first full match.
EntryChoice choose_entry_exhaustive(const BlockDictionary& dictionary, const std::uint8_t* block, int n);

#if defined(SBX_AVX2_SEARCH)
// The run search in 256-bit vectors (run_search_avx2.cpp), for processors
// with AVX2 and POPCNT: choose_and_store and choose_store_and_code on
// indexed tables.
void choose_and_store_avx2(DictionaryTables& tables, const std::uint8_t* blocks, int count,
                           std::uint8_t* entries, std::uint8_t* masks);
int choose_store_and_code_avx2(DictionaryTables& tables, const std::uint8_t* blocks, int count,
                               std::uint8_t* out);
#endif

}  // namespace sbx
