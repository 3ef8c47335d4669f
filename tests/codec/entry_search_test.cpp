// The indexed searches must choose exactly the entry the plain search
// chooses, on every block of every kind of data, as the dictionary evolves.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codec/dictionary.h"
#include "support/sample_data.h"

namespace sbx {

void PrintTo(const EntryChoice& choice, std::ostream* out) {
  *out << "entry " << choice.entry << " with " << choice.equal_bytes << " equal";
}

namespace {

using testing::Bytes;

class IndexedSearch : public ::testing::TestWithParam<EntrySearch> {
 protected:
  void SetUp() override {
    if (!entry_search_available(GetParam()))
      GTEST_SKIP() << "this processor lacks " << entry_search_name(GetParam());
  }

  // Walks data block by block as the encoder does, checking every choice.
  void expect_same_choices(BlockDictionary& dictionary, const Bytes& data, const std::string& what) {
    for (std::size_t at = 0; at < data.size(); at += kBlockSize) {
      const int n = static_cast<int>(std::min<std::size_t>(kBlockSize, data.size() - at));
      const std::uint8_t* block = data.data() + at;
      const EntryChoice expected = choose_entry_exhaustive(dictionary, block, n);
      const EntryChoice got = dictionary.choose_entry(block, n, GetParam());
      ASSERT_EQ(got, expected) << what << ", block at byte " << at << ", n = " << n;
      if (n == kBlockSize) {
        Block copy;
        std::copy_n(block, kBlockSize, copy.begin());
        dictionary.store(expected.entry, copy);
      }
    }
  }
};

TEST_P(IndexedSearch, ChoosesLikeThePlainSearchOnVariedData) {
  for (const auto& sample : testing::varied_data()) {
    BlockDictionary dictionary;
    expect_same_choices(dictionary, sample.bytes, sample.name);
  }
}

TEST_P(IndexedSearch, ChoosesLikeThePlainSearchOnEveryShortLength) {
  for (const auto& sample : testing::varied_data()) {
    for (std::size_t length = 0; length <= 17; ++length) {
      BlockDictionary dictionary;
      const Bytes head(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      expect_same_choices(dictionary, head, sample.name + " cut to " + std::to_string(length));
    }
  }
}

TEST_P(IndexedSearch, ShortBlocksAgainstAnEvolvedDictionary) {
  // A short block compares only its first n positions, whatever the
  // entries hold behind them.
  for (const auto& sample : testing::varied_data()) {
    BlockDictionary dictionary;
    expect_same_choices(dictionary, Bytes(sample.bytes.begin(), sample.bytes.begin() + 8000), sample.name);
    for (int n = 0; n < kBlockSize; ++n) {
      for (std::size_t at = 8000; at < 8400; at += 8) {
        const std::uint8_t* block = sample.bytes.data() + at;
        EXPECT_EQ(dictionary.choose_entry(block, n, GetParam()),
                  choose_entry_exhaustive(dictionary, block, n))
            << sample.name << " n = " << n << " at " << at;
      }
    }
  }
}

TEST_P(IndexedSearch, TiesInADictionaryOfFewValues) {
  // Every entry drawn from two or three byte values: most blocks tie with
  // dozens of entries on the best count.
  std::mt19937 rng(7);
  for (int values = 2; values <= 3; ++values) {
    BlockDictionary dictionary;
    for (int e = 0; e < kEntryCount; ++e) {
      Block entry;
      for (auto& b : entry) b = static_cast<std::uint8_t>(rng() % values);
      dictionary.store(e, entry);
    }
    for (int round = 0; round < 4000; ++round) {
      Block block;
      for (auto& b : block) b = static_cast<std::uint8_t>(rng() % (values + 1));
      const int n = round % 9;
      EXPECT_EQ(dictionary.choose_entry(block.data(), n, GetParam()),
                choose_entry_exhaustive(dictionary, block.data(), n))
          << "values " << values << " round " << round;
    }
  }
}

TEST_P(IndexedSearch, FullMatchGoesToTheLowestEqualEntry) {
  BlockDictionary dictionary;
  const Block block{1, 2, 3, 4, 5, 6, 7, 8};
  dictionary.store(250, block);
  dictionary.store(130, block);
  dictionary.store(64, block);
  EXPECT_EQ(dictionary.choose_entry(block.data(), 8, GetParam()), (EntryChoice{64, 8}));
  dictionary.store(64, Block{});  // entry 64 no longer matches; entry 0 matches nowhere
  EXPECT_EQ(dictionary.choose_entry(block.data(), 8, GetParam()), (EntryChoice{130, 8}));
  // A prefix of a stored block is a full match of a short block.
  EXPECT_EQ(dictionary.choose_entry(block.data(), 3, GetParam()), (EntryChoice{130, 3}));
}

TEST_P(IndexedSearch, EntriesInEveryWordOfTheSets) {
  // The best entry in each quarter of the dictionary in turn, so that each
  // 64-bit word of the sets carries the answer once.
  for (int best : {0, 63, 64, 127, 128, 191, 192, 255}) {
    BlockDictionary dictionary;
    const Block block{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    Block near = block;
    near[7] = 0;
    dictionary.store(best, near);
    EXPECT_EQ(dictionary.choose_entry(block.data(), 8, GetParam()), (EntryChoice{best, 7})) << best;
    dictionary.store(best, block);
    EXPECT_EQ(dictionary.choose_entry(block.data(), 8, GetParam()), (EntryChoice{best, 8})) << best;
  }
}

TEST_P(IndexedSearch, NoEqualByteAnywhereChoosesEntryZero) {
  BlockDictionary dictionary;
  for (int e = 0; e < kEntryCount; ++e) dictionary.store(e, Block{1, 1, 1, 1, 1, 1, 1, 1});
  const Block block{2, 2, 2, 2, 2, 2, 2, 2};
  for (int n = 0; n <= kBlockSize; ++n) {
    EXPECT_EQ(dictionary.choose_entry(block.data(), n, GetParam()), (EntryChoice{0, 0})) << n;
  }
}

TEST_P(IndexedSearch, SeesWhatTheDecoderWroteIntoEntries) {
  // The decoder fills entries in place; a search afterwards must see them.
  BlockDictionary dictionary;
  const Block probe{9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(dictionary.choose_entry(probe.data(), 8, GetParam()), (EntryChoice{2, 1}));
  Block& entry = dictionary.entry_for_decoding(200);
  entry = probe;
  EXPECT_EQ(dictionary.choose_entry(probe.data(), 8, GetParam()), (EntryChoice{200, 8}));
  // Stores after the rebuild keep it in step again.
  dictionary.store(200, Block{});
  dictionary.store(17, probe);
  EXPECT_EQ(dictionary.choose_entry(probe.data(), 8, GetParam()), (EntryChoice{17, 8}));
  dictionary.reset();
  EXPECT_EQ(dictionary.choose_entry(probe.data(), 8, GetParam()), (EntryChoice{2, 1}));
}

TEST_P(IndexedSearch, RunsChooseAndStoreLikeThePlainSearchBlockByBlock) {
  // Runs of every length up to a few hundred blocks, one after another on
  // the same dictionary, against the plain search and store one by one.
  for (const auto& sample : testing::varied_data()) {
    BlockDictionary dictionary;
    ASSERT_TRUE(dictionary.use_search(GetParam()));
    BlockDictionary reference;
    ASSERT_TRUE(reference.use_search(EntrySearch::exhaustive));
    const std::size_t blocks = sample.bytes.size() / kBlockSize;
    std::size_t at = 0;
    for (int run = 1; at < blocks; run = run % 300 + 7) {
      const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(run), blocks - at));
      std::uint8_t entries[300];
      std::uint8_t masks[300];
      dictionary.choose_and_store(sample.bytes.data() + at * kBlockSize, count, entries, masks);
      for (int b = 0; b < count; ++b, ++at) {
        const std::uint8_t* block = sample.bytes.data() + at * kBlockSize;
        const EntryChoice expected = choose_entry_exhaustive(reference, block, kBlockSize);
        int mask = 0;
        for (int k = 0; k < kBlockSize; ++k)
          mask |= (reference.entry(expected.entry)[k] != block[k] ? 1 : 0) << k;
        ASSERT_EQ(entries[b], expected.entry) << sample.name << ", block " << at;
        ASSERT_EQ(masks[b], mask) << sample.name << ", block " << at;
        Block copy;
        std::copy_n(block, kBlockSize, copy.begin());
        reference.store(expected.entry, copy);
      }
      for (int e = 0; e < kEntryCount; ++e) ASSERT_EQ(dictionary.entry(e), reference.entry(e)) << sample.name;
    }
  }
}

// Data on which consecutive blocks share most of their bytes, so that the
// entry of the block before is often the best, ties with others, or is the
// best no longer, and the same few entries are chosen again and again.
std::vector<testing::SampleData> neighbourly_data() {
  constexpr std::size_t kBlocks = 3000;
  std::mt19937 rng(21);
  std::vector<testing::SampleData> data;

  // Each block the one before with up to three bytes changed, from few values.
  Bytes walk(kBlockSize);
  while (walk.size() < kBlocks * kBlockSize) {
    const auto last = walk.end() - kBlockSize;
    Bytes next(last, walk.end());
    for (int changes = static_cast<int>(rng() % 4); changes > 0; --changes) {
      next[rng() % kBlockSize] = static_cast<std::uint8_t>(rng() % 3);
    }
    walk.insert(walk.end(), next.begin(), next.end());
  }
  data.push_back({"walk_few_values", walk});

  // Two or three blocks in turn, each now and then with one byte changed:
  // the entry two blocks back is the best, the one just before is not.
  for (int period : {2, 3}) {
    Bytes turns;
    Bytes shapes = testing::random_bytes(static_cast<std::size_t>(period) * kBlockSize, 22);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const std::size_t shape = b % static_cast<std::size_t>(period);
      if (rng() % 5 == 0) shapes[shape * kBlockSize + rng() % kBlockSize] = static_cast<std::uint8_t>(rng());
      turns.insert(turns.end(), shapes.begin() + static_cast<std::ptrdiff_t>(shape * kBlockSize),
                   shapes.begin() + static_cast<std::ptrdiff_t>((shape + 1) * kBlockSize));
    }
    data.push_back({"turns_of_" + std::to_string(period), turns});
  }

  // The same block many times over, then a neighbour of it many times.
  Bytes repeated;
  Block block{3, 1, 4, 1, 5, 9, 2, 6};
  for (std::size_t b = 0; b < kBlocks; ++b) {
    if (b % 40 == 0) block[rng() % kBlockSize] = static_cast<std::uint8_t>(rng() % 8);
    repeated.insert(repeated.end(), block.begin(), block.end());
  }
  data.push_back({"repeated_blocks", repeated});
  return data;
}

std::vector<testing::SampleData> run_test_data() {
  std::vector<testing::SampleData> data = testing::varied_data();
  for (auto& sample : neighbourly_data()) data.push_back(std::move(sample));
  return data;
}

// Codes count blocks from block first of data as one run, and the same
// block by block with the plain search on reference; both must choose,
// mask and store alike.
void expect_run_like_reference(BlockDictionary& dictionary, BlockDictionary& reference, const Bytes& data,
                               std::size_t first, int count, const std::string& what) {
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> masks(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> expected_entries(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> expected_masks(static_cast<std::size_t>(count));
  const std::uint8_t* blocks = data.data() + first * kBlockSize;
  dictionary.choose_and_store(blocks, count, entries.data(), masks.data());
  reference.choose_and_store_one_by_one(blocks, count, expected_entries.data(), expected_masks.data());
  for (int b = 0; b < count; ++b) {
    const auto i = static_cast<std::size_t>(b);
    ASSERT_EQ(entries[i], expected_entries[i]) << what << ", run of " << count << ", block " << first + i;
    ASSERT_EQ(masks[i], expected_masks[i]) << what << ", run of " << count << ", block " << first + i;
  }
  for (int e = 0; e < kEntryCount; ++e)
    ASSERT_EQ(dictionary.entry(e), reference.entry(e)) << what << ", entry " << e;
}

TEST_P(IndexedSearch, RunsOfEveryLengthCodeLikeThePlainSearch) {
  // Runs of 1 to 300 blocks from all over the data, one after another on
  // the same dictionary, so that each run meets an evolved dictionary. A
  // few kinds of data suffice for the lengths; the test below walks every
  // kind through.
  for (const auto& sample : run_test_data()) {
    if (sample.name != "audio16" && sample.name != "pieced_ties" && sample.name != "walk_few_values" &&
        sample.name != "turns_of_2")
      continue;
    BlockDictionary dictionary;
    ASSERT_TRUE(dictionary.use_search(GetParam()));
    BlockDictionary reference;
    ASSERT_TRUE(reference.use_search(EntrySearch::exhaustive));
    const std::size_t blocks = sample.bytes.size() / kBlockSize;
    for (int count = 1; count <= 300; ++count) {
      const std::size_t first =
          static_cast<std::size_t>(count) * 7919 % (blocks - static_cast<std::size_t>(count));
      expect_run_like_reference(dictionary, reference, sample.bytes, first, count, sample.name);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(IndexedSearch, WholeDataInRunsOfTheEncoderCodesLikeThePlainSearch) {
  // As the encoder codes a recording: runs of 256 blocks, then the rest.
  for (const auto& sample : run_test_data()) {
    BlockDictionary dictionary;
    ASSERT_TRUE(dictionary.use_search(GetParam()));
    BlockDictionary reference;
    ASSERT_TRUE(reference.use_search(EntrySearch::exhaustive));
    const std::size_t blocks = sample.bytes.size() / kBlockSize;
    for (std::size_t first = 0; first < blocks; first += 256) {
      const int count = static_cast<int>(std::min<std::size_t>(256, blocks - first));
      expect_run_like_reference(dictionary, reference, sample.bytes, first, count, sample.name);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(IndexedSearch, RunAfterTheDecoderWroteEntries) {
  // A run right after entries were written in place rebuilds the index
  // first; the entries written are ones the run then chooses.
  const Bytes data = testing::audio16(4096, 23);
  BlockDictionary dictionary;
  ASSERT_TRUE(dictionary.use_search(GetParam()));
  BlockDictionary reference;
  ASSERT_TRUE(reference.use_search(EntrySearch::exhaustive));
  for (int e = 0; e < kEntryCount; e += 5) {
    const std::size_t at = static_cast<std::size_t>(e) * 3 * kBlockSize;
    Block block;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), kBlockSize, block.begin());
    dictionary.entry_for_decoding(e) = block;
    reference.entry_for_decoding(e) = block;
  }
  expect_run_like_reference(dictionary, reference, data, 0, 256, "after decoding");
}

TEST_P(IndexedSearch, DuplicateWholeMatchesInARunGoToTheLowest) {
  // The decoder can leave two entries equal. The block matches entries 5
  // and 70 whole; entry 71, in 70's word, matches it in four places, more
  // than any other entry in 5's word, which must not tip the choice.
  const Block block{0, 1, 2, 3, 4, 5, 6, 7};
  const Block half{0, 1, 2, 3, 99, 99, 99, 99};
  for (const int second : {70, 130, 200}) {
    BlockDictionary dictionary;
    ASSERT_TRUE(dictionary.use_search(GetParam()));
    dictionary.entry_for_decoding(5) = block;
    dictionary.entry_for_decoding(second) = block;
    dictionary.entry_for_decoding(second + 1) = half;
    std::uint8_t entry = 0;
    std::uint8_t mask = 0xEE;
    dictionary.choose_and_store(block.data(), 1, &entry, &mask);
    EXPECT_EQ(entry, 5) << "second copy at " << second;
    EXPECT_EQ(mask, 0) << "second copy at " << second;
  }
}

TEST_P(IndexedSearch, EmptyRunChangesNothing) {
  BlockDictionary dictionary;
  ASSERT_TRUE(dictionary.use_search(GetParam()));
  const Block block{1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t entry = 0xEE;
  std::uint8_t mask = 0xEE;
  dictionary.choose_and_store(block.data(), 0, &entry, &mask);
  EXPECT_EQ(entry, 0xEE);
  EXPECT_EQ(mask, 0xEE);
  for (int e = 0; e < kEntryCount; ++e) EXPECT_EQ(dictionary.entry(e), BlockDictionary().entry(e)) << e;
}

INSTANTIATE_TEST_SUITE_P(Searches, IndexedSearch,
                         ::testing::Values(EntrySearch::portable, EntrySearch::vector128, EntrySearch::avx2),
                         [](const auto& param_info) { return entry_search_name(param_info.param); });

TEST(EntrySearchChoice, TheFastestAvailableIsTheDefault) {
  const BlockDictionary dictionary;
  EXPECT_EQ(dictionary.search(), fastest_entry_search());
  EXPECT_TRUE(entry_search_available(fastest_entry_search()));
  EXPECT_NE(fastest_entry_search(), EntrySearch::exhaustive);
  // Without AVX2, the 128-bit vectors that every 64-bit processor has.
  EXPECT_EQ(fastest_entry_search(),
            entry_search_available(EntrySearch::avx2) ? EntrySearch::avx2 : EntrySearch::vector128);
}

TEST(EntrySearchChoice, AnUnavailableSearchIsRefused) {
  BlockDictionary dictionary;
  ASSERT_TRUE(dictionary.use_search(EntrySearch::exhaustive));
  EXPECT_EQ(dictionary.search(), EntrySearch::exhaustive);
  EXPECT_EQ(dictionary.use_search(EntrySearch::avx2), entry_search_available(EntrySearch::avx2));
  EXPECT_EQ(dictionary.search(),
            entry_search_available(EntrySearch::avx2) ? EntrySearch::avx2 : EntrySearch::exhaustive);
}

}  // namespace
}  // namespace sbx
