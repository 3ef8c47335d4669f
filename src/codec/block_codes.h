// What the block codes' masks mean, the one writer of block codes, and the
// inner loop that decodes them. The decoding loop is built twice: plainly,
// and in a file of its own compiled for processors with SSSE3 shuffles and
// POPCNT. Everything here has internal linkage, so that each file gets its
// own copy, compiled with its own options. Internal to the codec.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__SSE2__) && !defined(SBX_PORTABLE_ONLY)
#include <emmintrin.h>
#endif

#include "codec/dictionary.h"

namespace sbx {

// The longest block code: index, mask and eight literals.
inline constexpr int kLongestCode = 2 + kBlockSize;

// Where a run of block codes stands: the next code, and the block decoded
// last (the pending block, not yet written) with the mask of its code.
struct CodeRun {
  const std::uint8_t* code;
  std::uint64_t block;  // byte k of the block in bits 8k..8k+7
  int mask = 0;
};

// Decodes the block code at run.code and those behind it, at most
// max_blocks of them, for as long as each next one starts at or before
// limit. For every code the pending block is first put at out (8 bytes
// each); the code's entry then becomes the new pending block. Reads at most
// kLongestCode bytes from each code's start. Returns the codes decoded.
using DecodeCodes = int (*)(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                            int max_blocks);

int decode_codes_portable(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                          int max_blocks);
#if defined(SBX_SSSE3_LITERALS)
int decode_codes_ssse3(Block* entries, CodeRun& run, const std::uint8_t* limit, std::uint8_t* out,
                       int max_blocks);
#endif

// Passes over the block codes from code on, for as long as each next one
// starts at or before limit: adds their number to codes and keeps the mask
// of the last in last_mask (untouched when there is none). Reads at most
// kLongestCode bytes from each code's start. Returns where the first code
// past limit starts. The walk behind a stream's shape; the fastest this
// processor runs.
const std::uint8_t* pass_over_codes(const std::uint8_t* code, const std::uint8_t* limit, std::int64_t& codes,
                                    int& last_mask);
#if defined(SBX_SSSE3_LITERALS)
const std::uint8_t* pass_over_codes_popcnt(const std::uint8_t* code, const std::uint8_t* limit,
                                           std::int64_t& codes, int& last_mask);
#endif

namespace {

// Bit k set where byte k of a and b differ, in 64-bit arithmetic.
inline int difference_mask_in_words(const std::uint8_t* a, const std::uint8_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // The top bit of each byte that differs, the others 0; the
    // multiplication then gathers the eight top bits into the top byte.
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t d = x ^ y;
    const std::uint64_t differing = (((d & kLow7) + kLow7) | d) & ~kLow7;
    return static_cast<int>((differing * 0x0002040810204081ULL) >> 56);
  } else {
    int mask = 0;
    for (int k = 0; k < kBlockSize; ++k) mask |= (a[k] != b[k] ? 1 : 0) << k;
    return mask;
  }
}

// The same with one byte comparison on x86-64, whose SSE2 every processor
// has (compress/speech16/avx2 some 3 % faster); not in a build of the
// portable code alone.
inline int difference_mask(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__) && !defined(SBX_PORTABLE_ONLY)
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return ~_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) & 0xFF;
#else
  return difference_mask_in_words(a, b);
#endif
}

// What each of the 256 masks means for the literals of a block code.
struct MaskTable {
  std::uint8_t literal_count[256];
  // Block position of the mask's j-th set bit (0 past the last one).
  std::uint8_t position_of_literal[256][kBlockSize];
  // Number of set bits below block position k: which literal goes there.
  std::uint8_t literal_at[256][kBlockSize];
  // 0xFF in byte k where bit k is set.
  std::uint64_t byte_mask[256];
  // The bytes that move 1, 2 and 4 places down, in turn, to gather the
  // literals at the bottom of a word: each moves by the number of non-literal
  // positions below it, its weights of 1, 2 and 4 one after another, and so
  // never onto a byte that is still there.
  std::uint64_t gather_moves[256][3];
};

constexpr MaskTable make_mask_table() {
  MaskTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    int count = 0;
    for (int k = 0; k < kBlockSize; ++k) {
      table.literal_at[mask][k] = static_cast<std::uint8_t>(count);
      if ((mask >> k) & 1) {
        table.position_of_literal[mask][count++] = static_cast<std::uint8_t>(k);
        table.byte_mask[mask] |= 0xFFULL << (8 * k);
      }
    }
    table.literal_count[mask] = static_cast<std::uint8_t>(count);
    int place[kBlockSize];
    for (int k = 0; k < kBlockSize; ++k) place[k] = k;
    for (int step = 0; step < 3; ++step) {
      for (int k = 0; k < kBlockSize; ++k) {
        const int distance = k - table.literal_at[mask][k];
        if (((mask >> k) & 1) && ((distance >> step) & 1)) {
          table.gather_moves[mask][step] |= 0xFFULL << (8 * place[k]);
          place[k] -= 1 << step;
        }
      }
    }
  }
  return table;
}

inline constexpr MaskTable kMasks = make_mask_table();

// The number of literals behind a code with mask: one instruction in the
// file built for processors that have it, a table elsewhere. The decoder
// finds each code from the one before, so this is on its critical path.
inline int literal_count(int mask) {
#if defined(__POPCNT__)
  return __builtin_popcount(static_cast<unsigned>(mask));
#else
  return kMasks.literal_count[mask];
#endif
}

// Eight bytes as one word, byte k in bits 8k..8k+7.
inline std::uint64_t load_block(const void* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

inline void store_block(std::uint64_t word, void* bytes) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(bytes, &word, sizeof word);
}

// Writes the literals of block for mask at out: eight bytes are written,
// the first literal-count of them are the literals. One byte shuffle in the
// files built for processors that have it, shifts of one word elsewhere.
inline void pack_literals(const std::uint8_t* block, int mask, std::uint8_t* out) {
#if defined(__SSSE3__)
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block));
  const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kMasks.position_of_literal[mask]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, order));
#else
  // The literals gathered in one word and stored at once
  // (compress/speech16/vector128 some 10 % faster than a byte at a time).
  std::uint64_t word = load_block(block) & kMasks.byte_mask[mask];
#pragma GCC unroll 3
  for (int step = 0; step < 3; ++step) {
    const std::uint64_t moving = word & kMasks.gather_moves[mask][step];
    word = (word ^ moving) | (moving >> (8 << step));
  }
  store_block(word, out);
#endif
}

// Writes the code of the full block at block against entry with mask (the
// positions where they differ) at out; returns its length. Writes up to 8
// bytes past the code.
inline int write_code(std::uint8_t* out, int entry, int mask, const std::uint8_t* block) {
  out[0] = static_cast<std::uint8_t>(entry);
  out[1] = static_cast<std::uint8_t>(mask);
  pack_literals(block, mask, out + 2);
  return 2 + literal_count(mask);
}

// The stride of codes without literals.
inline constexpr int kPlainCode = 2;

// True when the four codes from code on have no literals: their masks, the
// odd bytes of the eight bytes there, are all 0. Reads 8 bytes at code.
inline bool four_plain_codes(const std::uint8_t* code) {
  constexpr std::uint64_t kMaskBytes = 0xFF00FF00FF00FF00ULL;
  return (load_block(code) & kMaskBytes) == 0;
}

// True when the eight codes from code on have no literals and one entry:
// the sixteen bytes there are that entry's number and a zero mask, eight
// times. Reads 16 bytes at code.
inline bool eight_plain_codes_of_one_entry(const std::uint8_t* code) {
  const std::uint64_t pair = std::uint64_t{code[0]} * 0x0001000100010001ULL;
  return load_block(code) == pair && load_block(code + kBlockSize) == pair;
}

// Where the code after the one at code starts.
inline const std::uint8_t* next_code(const std::uint8_t* code) { return code + 2 + literal_count(code[1]); }

// The codes from code on, for as long as each next one starts at or before
// limit, are passed over one after another: counts the codes and keeps the
// mask of the last (untouched when there is none). Reads at most
// kLongestCode bytes from each code's start. Returns where the first code
// past limit starts.
inline const std::uint8_t* pass_over_codes_in_turn(const std::uint8_t* code, const std::uint8_t* limit,
                                                   std::int64_t& codes, int& last_mask) {
  while (code <= limit) {
    // Silence: codes without literals four at a time.
    if (code + std::ptrdiff_t{3} * kPlainCode <= limit && four_plain_codes(code)) {
      code += std::ptrdiff_t{4} * kPlainCode;
      codes += 4;
      last_mask = 0;
      continue;
    }
    last_mask = code[1];
    code = next_code(code);
    ++codes;
  }
  return code;
}

// The same, faster over long stretches. Each code's place comes from the
// mask of the one before, a chain of a read and a count per code that the
// processor cannot overlap. So the stretch is cut in parts, and the parts
// are walked side by side, each from a guess: its first byte. The walk of
// the part before then ends on the part's true first code, at most
// kLongestCode - 1 bytes past the guess; from there the true walk is
// followed until it meets the guessed one, which it nearly always does
// within a few codes, and the guessed walk's count holds from the meeting
// on. Where they never meet in the part, the true walk goes on alone.
inline const std::uint8_t* pass_over_codes_with(const std::uint8_t* code, const std::uint8_t* limit,
                                                std::int64_t& codes, int& last_mask) {
  constexpr std::ptrdiff_t kShortestSplit = 4096;
  constexpr int kParts = 4;
  // Silence goes faster in turn, four codes at a time, than in parts one
  // by one: a stretch that starts with it is taken in turn.
  if (limit - code < kShortestSplit || four_plain_codes(code)) {
    return pass_over_codes_in_turn(code, limit, codes, last_mask);
  }

  struct Walk {
    const std::uint8_t* at;
    std::int64_t codes = 0;
    int last_mask = 0;
  };
  const std::uint8_t* starts[kParts + 1];  // each part's guess; the last part ends past limit
  // Parts of an even length: in silence, whose codes are two bytes each,
  // every guess is then right.
  const std::ptrdiff_t part = (limit - code) / kParts / 2 * 2;
  for (int k = 0; k < kParts; ++k) starts[k] = code + k * part;
  starts[kParts] = limit + 1;
  Walk walks[kParts];
  for (int k = 0; k < kParts; ++k) walks[k].at = starts[k];
  const auto step = [](Walk& walk) {
    walk.last_mask = walk.at[1];
    walk.at = next_code(walk.at);
    ++walk.codes;
  };

  // Side by side while every part has codes left, then each alone.
  while (walks[0].at < starts[1] && walks[1].at < starts[2] && walks[2].at < starts[3] &&
         walks[3].at < starts[4]) {
    for (Walk& walk : walks) step(walk);
  }
  for (int k = 0; k < kParts; ++k) {
    while (walks[k].at < starts[k + 1]) step(walks[k]);
  }

  Walk whole = walks[0];
  for (int k = 1; k < kParts; ++k) {
    const std::uint8_t* const end = starts[k + 1];
    Walk truly{whole.at};
    const std::uint8_t* guessed = starts[k];
    std::int64_t guessed_codes = 0;
    // The one behind steps, until they meet or one leaves the part.
    while (truly.at != guessed && truly.at < end && guessed < end) {
      if (truly.at < guessed) {
        step(truly);
      } else {
        guessed = next_code(guessed);
        ++guessed_codes;
      }
    }
    if (truly.at == guessed && guessed < end) {
      // Met before the guessed walk's last code: the rest is that walk's.
      whole.codes += truly.codes + walks[k].codes - guessed_codes;
      whole.at = walks[k].at;
      whole.last_mask = walks[k].last_mask;
      continue;
    }
    truly.at = pass_over_codes_in_turn(truly.at, end - 1, truly.codes, truly.last_mask);
    whole.codes += truly.codes;
    whole.at = truly.at;
    if (truly.codes > 0) whole.last_mask = truly.last_mask;
  }
  codes += whole.codes;
  last_mask = whole.last_mask;
  return whole.at;
}

// The loop behind every DecodeCodes; unpack(literals, mask, entry) makes
// the block of a code from its entry's former contents.
//
// Where the masks stay 0 (silence: each block equals its entry), the codes
// have a fixed stride of two bytes, and a run of them is decoded with the
// next place known in advance instead of read from the mask before: each
// block is a copy of its entry, and the entries stay as they are, as the
// codes one by one would leave them. Such a run is entered only once four
// such codes in a row make a long one likely. Within it, eight codes of one
// entry (silence, where every code is entry 0's) are decoded at once: the
// pending block, then the entry seven times.
template <class Unpack>
inline int decode_codes_with(Unpack unpack, Block* entries, CodeRun& run, const std::uint8_t* limit,
                             std::uint8_t* out, int max_blocks) {
  const std::uint8_t* code = run.code;
  std::uint64_t block = run.block;
  int mask = run.mask;
  std::uint8_t* next_out = out;
  std::uint8_t* const out_end = out + static_cast<std::ptrdiff_t>(max_blocks) * kBlockSize;
  do {
    if (four_plain_codes(code)) {
      mask = 0;
      do {
        constexpr std::ptrdiff_t kEight = 8;
        if (code + (kEight - 1) * kPlainCode <= limit && out_end - next_out >= kEight * kBlockSize &&
            eight_plain_codes_of_one_entry(code)) {
          const std::uint64_t entry = load_block(&entries[code[0]]);
          store_block(block, next_out);
#pragma GCC unroll 7
          for (std::ptrdiff_t k = 1; k < kEight; ++k) store_block(entry, next_out + k * kBlockSize);
          block = entry;
          next_out += kEight * kBlockSize;
          code += kEight * kPlainCode;
          continue;
        }
        store_block(block, next_out);
        next_out += kBlockSize;
        block = load_block(&entries[code[0]]);
        code += kPlainCode;
      } while (code <= limit && next_out != out_end && code[1] == 0);
      continue;
    }
    store_block(block, next_out);
    next_out += kBlockSize;
    const int index = code[0];
    mask = code[1];
    block = unpack(code + 2, mask, load_block(&entries[index]));
    store_block(block, &entries[index]);
    code += 2 + literal_count(mask);
  } while (code <= limit && next_out != out_end);
  run.code = code;
  run.block = block;
  run.mask = mask;
  return static_cast<int>((next_out - out) / kBlockSize);
}

}  // namespace

}  // namespace sbx
