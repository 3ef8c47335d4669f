// The adaptive dictionary of 256 eight-byte entries that encoder and decoder
// start from the same contents and change in the same way.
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
};

class BlockDictionary {
 public:
  BlockDictionary() { reset(); }

  // Entry k becomes eight bytes of value k.
  void reset();

  [[nodiscard]] const Block& entry(int index) const { return entries_[index]; }
  void store(int index, const Block& block) { entries_[index] = block; }

  // Writable entry for the decoder, which fills an entry byte by byte.
  Block& entry_for_decoding(int index) { return entries_[index]; }

  // The lowest-numbered entry with the most bytes equal, position by
  // position, to the first n bytes of block (1 <= n <= 8).
  [[nodiscard]] EntryChoice choose_entry(const std::uint8_t* block, int n) const;

 private:
  std::array<Block, kEntryCount> entries_{};
};

// The plain search over every entry, stopping at the first full match.
EntryChoice choose_entry_exhaustive(const BlockDictionary& dictionary, const std::uint8_t* block,
                                    int n);

}  // namespace sbx
