// The small pieces every coding loop is made of, against plain loops.
#include "codec/block_codes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/sample_data.h"

namespace sbx {
namespace {

int plain_difference_mask(const std::uint8_t* a, const std::uint8_t* b) {
  int mask = 0;
  for (int k = 0; k < kBlockSize; ++k) mask |= (a[k] != b[k] ? 1 : 0) << k;
  return mask;
}

TEST(BlockCodes, DifferenceMasksOfEveryKind) {
  // Every mask, from bytes that differ by one bit (the top one and the
  // bottom one) and by every value, so that no carry crosses a byte.
  std::mt19937 rng(60);
  for (int round = 0; round < 20000; ++round) {
    std::uint8_t a[kBlockSize];
    std::uint8_t b[kBlockSize];
    const int mask = round % 256;
    for (int k = 0; k < kBlockSize; ++k) {
      a[k] = static_cast<std::uint8_t>(rng());
      const int change = round / 256 % 3 == 0   ? 0x80
                         : round / 256 % 3 == 1 ? 0x01
                                                : 1 + static_cast<int>(rng() % 255);
      b[k] = static_cast<std::uint8_t>((mask >> k) & 1 ? a[k] ^ change : a[k]);
    }
    ASSERT_EQ(plain_difference_mask(a, b), mask);
    ASSERT_EQ(difference_mask(a, b), mask) << "round " << round;
    ASSERT_EQ(difference_mask_in_words(a, b), mask) << "round " << round;
  }
}

TEST(BlockCodes, CodesHoldTheLiteralsInPositionOrder) {
  const testing::Bytes block = testing::random_bytes(kBlockSize, 61);
  for (int mask = 0; mask < 256; ++mask) {
    std::uint8_t code[kLongestCode + kBlockSize];
    const int size = write_code(code, 0xA5, mask, block.data());
    testing::Bytes expected = {0xA5, static_cast<std::uint8_t>(mask)};
    for (int k = 0; k < kBlockSize; ++k) {
      if ((mask >> k) & 1) expected.push_back(block[static_cast<std::size_t>(k)]);
    }
    ASSERT_EQ(size, static_cast<int>(expected.size())) << mask;
    ASSERT_EQ(testing::Bytes(code, code + size), expected) << mask;
  }
}

TEST(BlockCodes, TheWalkInPartsCountsAsTheWalkInTurn) {
  // Any bytes walk as codes. Random bytes, where guessed walks meet the
  // true ones at once or late; silence whose parts start off its codes, so
  // that they never meet; runs without literals between literals; lengths
  // around the shortest stretch that is cut in parts.
  struct Case {
    std::string what;
    testing::Bytes bytes;
  };
  std::vector<Case> cases;
  for (std::size_t size : {0u, 1u, 2u, 11u, 4095u, 4096u, 4097u, 4106u, 4107u, 20000u, 300001u}) {
    cases.push_back({"random, " + std::to_string(size), testing::random_bytes(size, 62)});
  }
  for (std::size_t offset : {0u, 1u, 2u, 3u}) {
    testing::Bytes silence = testing::random_bytes(offset, 63);
    silence.resize(offset + 50001, 0x00);
    cases.push_back({"silence after " + std::to_string(offset), silence});
  }
  {
    // Behind a code of three bytes, codes of entry 3 without literals: a
    // guess on the other parity reads each entry as a mask of two literals
    // and stays on its parity to the end, with another last mask.
    testing::Bytes off_grid = {0x05, 0x01, 0x77};
    for (int k = 0; k < 40000; ++k) off_grid.insert(off_grid.end(), {0x03, 0x00});
    cases.push_back({"codes that guesses never meet", off_grid});
  }
  {
    std::mt19937 rng(64);
    testing::Bytes mixed;
    while (mixed.size() < 200000) {
      const testing::Bytes sound = testing::random_bytes(rng() % 3000, static_cast<std::uint32_t>(rng()));
      mixed.insert(mixed.end(), sound.begin(), sound.end());
      mixed.resize(mixed.size() + rng() % 5000, static_cast<std::uint8_t>(rng() % 2 == 0 ? 0x00 : 0x80));
    }
    cases.push_back({"sound and silence", mixed});
  }
  {
    testing::Bytes literals;
    for (int k = 0; k < 30000; ++k) {
      literals.push_back(static_cast<std::uint8_t>(k));
      literals.push_back(0xFF);
      literals.resize(literals.size() + kBlockSize, static_cast<std::uint8_t>(k * 7));
    }
    cases.push_back({"all literals", literals});
  }
  for (const Case& c : cases) {
    // The walk may read a code's whole length from each start up to limit.
    testing::Bytes buffer = c.bytes;
    buffer.resize(c.bytes.size() + kLongestCode, 0xFF);
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      if (from >= c.bytes.size()) continue;
      const std::uint8_t* const code = buffer.data() + from;
      const std::uint8_t* const limit = buffer.data() + c.bytes.size() - 1;
      std::int64_t in_turn_codes = 3;  // counts add on
      int in_turn_mask = -1;
      const std::uint8_t* const in_turn = pass_over_codes_in_turn(code, limit, in_turn_codes, in_turn_mask);
      std::int64_t parts_codes = 3;
      int parts_mask = -1;
      const std::uint8_t* const parts = pass_over_codes_with(code, limit, parts_codes, parts_mask);
      EXPECT_EQ(parts - buffer.data(), in_turn - buffer.data()) << c.what << " from " << from;
      EXPECT_EQ(parts_codes, in_turn_codes) << c.what << " from " << from;
      EXPECT_EQ(parts_mask, in_turn_mask) << c.what << " from " << from;
    }
  }
}

}  // namespace
}  // namespace sbx
