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

// Where a code of a stretch starts, as an offset into the stretch's bytes,
// and the number of its block in the stretch: one for the first code that
// starts in each kAnchorSpacing bytes, so that any code's place and number
// are found from the one before it by a short walk.
struct CodeAnchor {
  std::uint32_t offset;
  std::uint32_t block;
};

inline constexpr int kAnchorShift = 8;
inline constexpr std::int64_t kAnchorSpacing = std::int64_t{1} << kAnchorShift;

// The dictionary of a stretch as far as its codes tell it: each entry as a
// word (byte k in bits 8k..8k+7), and for each the positions that still
// hold the value they had at the stretch's start (bit k for byte k), whose
// bytes in the word mean nothing.
struct SegmentDictionary {
  std::uint64_t entries[kEntryCount];
  std::uint8_t unknown[kEntryCount];
};

// A stretch of codes to decode: from code, every code that starts before
// stop, within the bytes from base on. Its blocks go to out, 8 bytes each;
// the notes of the blocks with bytes from the start to unknowns (room for
// one a code), the anchors to anchors (room for one per kAnchorSpacing
// bytes, and one).
struct SegmentRun {
  const std::uint8_t* base;
  const std::uint8_t* code;  // then the first code at or past stop
  const std::uint8_t* stop;
  std::uint8_t* out;
  UnknownBytes* unknowns;
  std::int64_t unknown_count = 0;
  CodeAnchor* anchors;
  std::int64_t anchor_count = 0;
};

// Decodes run from dictionary. Reads at most kLongestCode bytes from each
// code's start. Returns the codes decoded.
using DecodeSegment = std::int64_t (*)(SegmentDictionary& dictionary, SegmentRun& run);

std::int64_t decode_segment_portable(SegmentDictionary& dictionary, SegmentRun& run);
#if defined(SBX_SSSE3_LITERALS)
std::int64_t decode_segment_ssse3(SegmentDictionary& dictionary, SegmentRun& run);
#endif

namespace {

// The loop behind every DecodeSegment; unpack(literals, mask, entry) makes
// the block of a code from its entry's former contents. A block's byte at
// a position that its code leaves to the entry, where the entry still holds
// the start's byte, is the start's byte: no literal can have put another
// there. The code's literals make their positions known.
template <class Unpack>
inline std::int64_t decode_segment_with(Unpack unpack, SegmentDictionary& dictionary, SegmentRun& run) {
  // Everything in locals: the blocks are stored as bytes, which the
  // compiler must otherwise take to change whatever is read through a
  // pointer or reference.
  const std::uint8_t* code = run.code;
  const std::uint8_t* const stop = run.stop;
  const std::uint8_t* const base = run.base;
  std::uint8_t* out = run.out;
  UnknownBytes* const unknowns = run.unknowns;
  CodeAnchor* const anchors = run.anchors;
  std::uint64_t* const entries = dictionary.entries;
  std::uint8_t* const unknown = dictionary.unknown;
  std::int64_t noted = run.unknown_count;
  std::int64_t anchored = run.anchor_count;
  std::uint32_t block = 0;
  std::uint32_t next_anchor = 0;  // the offset from which the next anchor's code may start
  while (code < stop) {
    const auto offset = static_cast<std::uint32_t>(code - base);
    if (offset >= next_anchor) {
      next_anchor = (offset | static_cast<std::uint32_t>(kAnchorSpacing - 1)) + 1;
      anchors[anchored++] = {offset, block};
    }
    const int index = code[0];
    const int mask = code[1];
    const std::uint64_t decoded = unpack(code + 2, mask, entries[index]);
    store_block(decoded, out);
    out += kBlockSize;
    entries[index] = decoded;
    const auto still = static_cast<std::uint8_t>(unknown[index] & ~mask);
    unknown[index] = still;
    if (still != 0) {
      // Runs on one entry (silence) take one note.
      UnknownBytes* const last = unknowns + noted - 1;
      if (noted > 0 && last->entry == index && last->positions == still &&
          last->block + last->count == block && last->count < kLongestUnknownRun) {
        ++last->count;
      } else {
        unknowns[noted++] = {block, 1, static_cast<std::uint8_t>(index), still};
      }
    }
    ++block;
    code += 2 + literal_count(mask);
  }
  run.code = code;
  run.unknown_count = noted;
  run.anchor_count = anchored;
  return block;
}

}  // namespace

}  // namespace sbx
