// The walk along the chain of records against the plainest walk there is:
// every header read alone. The walk takes the headers of short records from
// one read of several, and must see exactly what the plain walk sees.
#include "store/chain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

// Serves two purposes: the first record starts at byte 256 of the library, and every header read
// asks for 256 bytes.
constexpr std::int64_t kHeader = 256;

// One step of a walk in a flat form, so that the defaulted comparison takes in the header, the
// bytes read for it and what the link check found.
struct Seen {
  std::int64_t position = 0;
  std::int64_t bytes_read = 0;
  RecordHeader header;
  bool header_whole = false;
  bool size_sound = false;
  std::int64_t next = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// A failed read adds no step, so end and read_failed are its only trace.
struct Walk {
  std::vector<Seen> steps;
  std::int64_t end = 0;
  bool read_failed = false;
};

Seen seen(std::int64_t position, std::int64_t bytes_read, const RecordHeader& header, const ChainLink& link) {
  return {position, bytes_read, header, link.header_whole, link.size_sound, link.next};
}

// Every header read by itself, one read a header.
Walk plain_walk(File& file, std::int64_t length, std::size_t stop_after) {
  Walk walk;
  std::int64_t position = kHeader;
  while (position < length) {
    RecordHeader header;
    const std::int64_t got = file.read_fully_at(position, header.data(), kHeader);
    // A failure leaves position on the header that could not be read. A short read is no failure:
    // it goes on to check_link with the smaller count.
    if (got < 0) {
      walk.read_failed = true;
      break;
    }
    const ChainLink link = check_link(header, position, got, length);
    walk.steps.push_back(seen(position, got, header, link));
    // The size is at least 1 here, so a stop_after of 0 never matches and the walk runs to its
    // natural end. On a stop or a bad link, position stays on the step just taken and does not
    // move to link.next.
    if (walk.steps.size() == stop_after || !link.valid()) break;
    position = link.next;
  }
  walk.end = position;
  return walk;
}

// Brings what walk_chain hands to its callback into the form plain_walk gives, with the same
// meaning of stop_after.
Walk chain_walk(File& file, std::int64_t length, std::size_t stop_after) {
  Walk walk;
  const ChainEnd end = walk_chain(file, kHeader, length, [&](const ChainStep& step) {
    walk.steps.push_back(seen(step.position, step.bytes_read, step.header, step.link));
    return walk.steps.size() == stop_after ? WalkOn::stop : WalkOn::next;
  });
  walk.end = end.position;
  walk.read_failed = end.read_failed;
  return walk;
}

void expect_same_walk(const Walk& got, const Walk& plain) {
  EXPECT_EQ(got.end, plain.end);
  EXPECT_EQ(got.read_failed, plain.read_failed);
  // Must be an ASSERT: it leaves the function when the counts differ, and the loop below indexes
  // both vectors by the length of one.
  ASSERT_EQ(got.steps.size(), plain.steps.size());
  for (std::size_t i = 0; i < got.steps.size(); ++i)
    EXPECT_TRUE(got.steps[i] == plain.steps[i]) << "step " << i;
}

RawRecord record_of_size(std::size_t size, std::uint8_t fill = 0x5A) {
  RawRecord record;
  record.description = "R" + std::to_string(size);
  record.data = Bytes(size, fill);
  return record;
}

std::vector<RawRecord> records_of_sizes(const std::vector<std::size_t>& sizes) {
  std::vector<RawRecord> records;
  records.reserve(sizes.size());
  for (const std::size_t size : sizes) records.push_back(record_of_size(size));
  return records;
}

struct ChainCase {
  std::string name;
  std::vector<RawRecord> records;
  Bytes tail;  // bytes behind the last record
};

std::vector<ChainCase> chain_cases() {
  std::vector<ChainCase> cases;
  cases.push_back({"no records", {}, {}});
  std::vector<std::size_t> short_sizes;
  // Gives 0, 977, 1954, 2931, 908 and so on: uneven sizes below 3000, the first record without
  // data.
  for (std::size_t i = 0; i < 100; ++i) short_sizes.push_back((i * 977) % 3000);
  cases.push_back({"a hundred short records", records_of_sizes(short_sizes), {}});
  // Around the size after which the next header is read alone.
  cases.push_back({"short and long records mixed",
                   records_of_sizes({100, 40000, 10, 0, 0, 20000, 16127, 5, 16128, 7, 16129, 3, 0}),
                   {}});
  // The window read at the third header ends 100 bytes into the fourth.
  cases.push_back(
      {"a header across the end of a read", records_of_sizes({10, 10, 16384 - 100 - 2 * 256 - 10, 10}), {}});
  {
    ChainCase c{"the last header cut short", records_of_sizes({10, 20, 30}), {}};
    const Bytes header = raw_header(record_of_size(10), 0);
    // Only 100 of the 256 header bytes are there, so the file ends inside a header.
    c.tail.assign(header.begin(), header.begin() + 100);
    cases.push_back(c);
  }
  {
    ChainCase c{"a header whose offset is not its position", records_of_sizes({10, 20, 30, 40}), {}};
    // No record can start at 5, since the first one starts at 256.
    c.records[2].offset = 5;
    cases.push_back(c);
  }
  {
    ChainCase c{"data that runs past the end", records_of_sizes({10, 20, 30}), {}};
    c.records[2].packed_size = 100000;
    cases.push_back(c);
  }
  {
    ChainCase c{"a negative size", records_of_sizes({10, 20, 30}), {}};
    // Taken at its word, -20 would put the next header 236 bytes after this one, inside this very
    // header.
    c.records[1].packed_size = -20;
    cases.push_back(c);
  }
  // 300 bytes are more than a header, so the walk reads 256 whole bytes of junk here, not a short
  // header.
  cases.push_back({"stray bytes behind the last record", records_of_sizes({10, 20}), Bytes(300, 0xEE)});
  return cases;
}

class ChainWalk : public ::testing::Test {
 protected:
  File write_library(const ChainCase& c) {
    Bytes bytes = raw_library(c.records);
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    write_bytes(path_, bytes);
    return File::open_read(path_);
  }

  // Must stay above path_, whose initializer calls it.
  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
};

TEST_F(ChainWalk, SeesWhatHeadersReadOneByOneShow) {
  for (const ChainCase& c : chain_cases()) {
    SCOPED_TRACE(c.name);
    File file = write_library(c);
    ASSERT_TRUE(file.is_open());
    const std::int64_t length = file.length();
    // 0 walks to the end, 1 stops on the first header and 3 stops a few records in.
    for (const std::size_t stop_after : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE("stopping after " + std::to_string(stop_after));
      expect_same_walk(chain_walk(file, length, stop_after), plain_walk(file, length, stop_after));
    }
  }
}

TEST_F(ChainWalk, AReadThatFailsFailsOnlyWhereAHeaderIsRead) {
  const ChainCase c{"mixed", records_of_sizes({10, 3000, 20000, 0, 40, 16000, 7}), {}};
  File file = write_library(c);
  ASSERT_TRUE(file.is_open());
  const std::int64_t length = file.length();
  // Taken before any gate is set, to learn where the headers are.
  const Walk whole = plain_walk(file, length, 0);
  // A broken byte in each header, and in the data of each record, where a
  // read of several headers takes it in but a read of one header does not.
  std::vector<std::int64_t> broken_bytes;
  for (const Seen& step : whole.steps) {
    broken_bytes.push_back(step.position + 10);
    // A record without data gets no second broken byte. The first record, at 256 with 10 bytes of
    // data, gives 266 in its header and 513 in its data.
    if (step.next > step.position + kHeader) broken_bytes.push_back(step.position + kHeader + 1);
  }
  for (const std::int64_t broken : broken_bytes) {
    SCOPED_TRACE(broken);
    // Fails a read whose range [position, end) holds the broken byte and lets others through in
    // full. With byte 513 broken, a read of 256 bytes at 256 ends at 512 and succeeds, while a
    // longer one from there fails; the walk must then still see what single reads show.
    set_read_gate([broken](std::int64_t position, std::size_t size) -> std::int64_t {
      const std::int64_t end = position + static_cast<std::int64_t>(size);
      return position <= broken && broken < end ? -1 : static_cast<std::int64_t>(size);
    });
    const Walk plain = plain_walk(file, length, 0);
    const Walk got = chain_walk(file, length, 0);
    // Cleared before the comparison, so the gate covers the two walks and nothing else.
    set_read_gate({});
    expect_same_walk(got, plain);
  }
}

}  // namespace
}  // namespace sbx::testing
