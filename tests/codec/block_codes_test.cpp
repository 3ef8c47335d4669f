// The small pieces every coding loop is made of, against plain loops.
#include "codec/block_codes.h"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace sbx
