// The adaptive dictionary of 256 eight-byte entries that encoder and decoder
// start from the same contents and change in the same way.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace sbx {

inline constexpr int kBlockSize = 8;
inline constexpr int kEntryCount = 256;

using Block = std::array<std::uint8_t, kBlockSize>;

struct EntryChoice {
  int entry = 0;
  int equal_bytes = 0;

  friend bool operator==(const EntryChoice&, const EntryChoice&) = default;
};

// How choose_entry finds its entry. All give the same choice; they differ
// only in speed and in what the processor must offer.
enum class EntrySearch {
  exhaustive,  // compares the block with every entry, byte by byte
  portable,    // counts over the position index in 64-bit words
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

// The top bit of each byte that is not 0 in d; every other bit 0.
inline std::uint64_t differing_bytes(std::uint64_t d) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return (((d & kLow7) + kLow7) | d) & ~kLow7;
}

// Bit k set where byte k of a and b differ.
inline int difference_mask(const std::uint8_t* a, const std::uint8_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // The multiplication gathers the eight top bits into the top byte.
    return static_cast<int>((differing_bytes(x ^ y) * 0x0002040810204081ULL) >> 56);
  } else {
    int mask = 0;
    for (int k = 0; k < kBlockSize; ++k) mask |= (a[k] != b[k] ? 1 : 0) << k;
    return mask;
  }
}

// Where the sets of eight bytes lie in the position index, as byte offsets
// from its start: byte k of value v at k * 8192 + v * 32, which fits 16 bits.
struct alignas(16) SetOffsets {
  std::uint16_t at[kBlockSize];
};

class BlockDictionary {
 public:
  BlockDictionary() : search_(fastest_entry_search()) { reset(); }

  // Entry k becomes eight bytes of value k.
  void reset();

  [[nodiscard]] const Block& entry(int index) const { return entries_[index]; }
  void store(int index, const Block& block);

  // Writable entry for the decoder, which fills an entry byte by byte and
  // never searches. The position index is rebuilt before the next search.
  Block& entry_for_decoding(int index) {
    index_current_ = false;
    return entries_[index];
  }

  // The lowest-numbered entry with the most bytes equal, position by
  // position, to the first n bytes of block (0 <= n <= 8).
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
  // reference for choose_and_store, which overlaps consecutive blocks.
  void choose_and_store_one_by_one(const std::uint8_t* blocks, int count, std::uint8_t* entries,
                                   std::uint8_t* masks);

  // Starts loading what a search for the full block will look at, so that
  // the memory is at hand when the search comes. Changes nothing.
  void prefetch_search(const std::uint8_t* block) const;

  // Selects the search that choose_entry uses; false, changing nothing,
  // when this processor cannot run it.
  bool use_search(EntrySearch search);
  [[nodiscard]] EntrySearch search() const { return search_; }

 private:
  void rebuild_index() const;
  // Stores the full block at block into entry index unless it holds it
  // already; returns the positions where they differed.
  int store_if_changed(int index, const std::uint8_t* block);

  std::array<Block, kEntryCount> entries_{};
  EntrySearch search_;
  // holders_[k][v]: the entries whose byte k is v. Kept in step by store;
  // rebuilt after the decoder has written entries directly.
  // entry_sets_[e]: the sets that hold entry e, kept in step with holders_,
  // so that an update need not find them from the entry's contents first.
  // Neither is cleared when the dictionary is made: the first search builds
  // both before anything reads them, and a program that never searches
  // (a listing, an export) never touches their 68 KB.
  mutable std::array<std::array<EntrySet, 256>, kBlockSize> holders_;
  mutable std::array<SetOffsets, kEntryCount> entry_sets_;
  mutable bool index_current_ = false;
};

// The plain search over every entry, stopping at the first full match.
EntryChoice choose_entry_exhaustive(const BlockDictionary& dictionary, const std::uint8_t* block, int n);

}  // namespace sbx
