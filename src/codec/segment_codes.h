// The inner loop of the parallel decoder: a stretch of block codes decoded
// from a dictionary that is not known, only where its bytes came from.
// Built twice, as the serial loop is: plainly, and in a file of its own for
// processors with SSSE3 shuffles and POPCNT. Internal to the codec.
#pragma once

#include <cstdint>

#include "codec/block_codes.h"

namespace sbx {

// Blocks that hold bytes of the dictionary as it was where their stretch
// began: count blocks from block on (numbered within the stretch), all
// decoded against entry, each with the start's byte (entry, k) at every
// position k set in positions.
struct UnknownBytes {
  std::uint32_t block;
  std::uint16_t count;
  std::uint8_t entry;
  std::uint8_t positions;
};

inline constexpr std::uint16_t kLongestUnknownRun = 0xFFFF;

// The dictionary of a stretch as far as its codes tell it: each entry as a
// word (byte k in bits 8k..8k+7), and for each the positions that still
// hold the value they had at the stretch's start (bit k for byte k), whose
// bytes in the word mean nothing.
struct SegmentDictionary {
  std::uint64_t entries[kEntryCount];
  std::uint8_t unknown[kEntryCount];
};

// Decodes the codes from code up to end (where the last of them ends) into
// out, 8 bytes a code, from dictionary, and notes the blocks with bytes
// from the start at unknowns, count of them so far in unknown_count.
// unknowns has room for one a code. Reads at most kLongestCode bytes from
// each code's start. Returns the codes decoded.
using DecodeSegment = std::int64_t (*)(SegmentDictionary& dictionary, const std::uint8_t* code,
                                       const std::uint8_t* end, std::uint8_t* out, UnknownBytes* unknowns,
                                       std::int64_t& unknown_count);

std::int64_t decode_segment_portable(SegmentDictionary& dictionary, const std::uint8_t* code,
                                     const std::uint8_t* end, std::uint8_t* out, UnknownBytes* unknowns,
                                     std::int64_t& unknown_count);
#if defined(SBX_SSSE3_LITERALS)
std::int64_t decode_segment_ssse3(SegmentDictionary& dictionary, const std::uint8_t* code,
                                  const std::uint8_t* end, std::uint8_t* out, UnknownBytes* unknowns,
                                  std::int64_t& unknown_count);
#endif

namespace {

// The loop behind every DecodeSegment; unpack(literals, mask, entry) makes
// the block of a code from its entry's former contents. A block's byte at
// a position that its code leaves to the entry, where the entry still holds
// the start's byte, is the start's byte: no literal can have put another
// there. The code's literals make their positions known.
template <class Unpack>
inline std::int64_t decode_segment_with(Unpack unpack, SegmentDictionary& dictionary,
                                        const std::uint8_t* code, const std::uint8_t* end, std::uint8_t* out,
                                        UnknownBytes* unknowns, std::int64_t& unknown_count) {
  std::int64_t noted = unknown_count;
  std::uint32_t block = 0;
  while (code < end) {
    const int index = code[0];
    const int mask = code[1];
    const std::uint64_t decoded = unpack(code + 2, mask, dictionary.entries[index]);
    store_block(decoded, out + std::size_t{block} * kBlockSize);
    dictionary.entries[index] = decoded;
    const auto still = static_cast<std::uint8_t>(dictionary.unknown[index] & ~mask);
    dictionary.unknown[index] = still;
    if (still != 0) {
      // Runs on one entry (silence) take one note.
      if (noted > 0 && unknowns[noted - 1].entry == index && unknowns[noted - 1].positions == still &&
          unknowns[noted - 1].block + unknowns[noted - 1].count == block &&
          unknowns[noted - 1].count < kLongestUnknownRun) {
        ++unknowns[noted - 1].count;
      } else {
        unknowns[noted++] = {block, 1, static_cast<std::uint8_t>(index), still};
      }
    }
    ++block;
    code += 2 + literal_count(mask);
  }
  unknown_count = noted;
  return block;
}

}  // namespace

}  // namespace sbx
