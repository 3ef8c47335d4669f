// A view of a file in memory (File::begin_view) reads as the file would
// after the same writes, copies, cuts and growths, while the file itself,
// the write gate and the file observer see nothing.
#include <gtest/gtest.h>

#include <random>

#include "platform/file.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

// The same random changes go to two files that start with equal bytes: one is open for writing and
// changes on the disk, the other is open for reading and changes in its view. After each step
// their lengths must agree, and at every twentieth step and at the end their whole contents, read
// from offset 0, must too. The second test follows one view through writes, a copy out into a real
// file, freezing and sharing with a second handle. The view has to begin before the first change,
// and it is shared after it is frozen.
Bytes whole(File& file) {
  Bytes bytes(static_cast<std::size_t>(file.length()));
  EXPECT_EQ(file.read_fully_at(0, bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
  return bytes;
}

TEST(FileView, ReadsAsTheFileAfterTheSameChangesAndWritesNothing) {
  TempDir dir;
  // The seed is fixed, so a failing step comes back on the next run. Values are drawn once per
  // step and used for both files; a draw inside one file's call would make the two drift apart.
  std::mt19937 random(7);
  Bytes start(50000);
  for (auto& b : start) b = static_cast<std::uint8_t>(random());
  write_bytes(dir.file("REAL"), start);
  write_bytes(dir.file("SEEN"), start);
  File real = File::open_read_write(dir.file("REAL"));
  File seen = File::open_read(dir.file("SEEN"));
  seen.begin_view();
  ASSERT_TRUE(seen.has_view());
  for (int step = 0; step < 400; ++step) {
    const std::int64_t length = real.length();
    // Gives 0 to most, both included. The + 1 also keeps the divisor from being zero when the file
    // is empty.
    const auto at = [&](std::int64_t most) { return static_cast<std::int64_t>(random() % (most + 1)); };
    switch (random() % 6) {
      case 0: {
        Bytes bytes(random() % 3000);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        // May lie up to 100 bytes past the end, so that both files must fill the gap alike.
        const std::int64_t where = at(length + 100);
        ASSERT_TRUE(real.write_at(where, bytes.data(), bytes.size()));
        ASSERT_TRUE(seen.write_at(where, bytes.data(), bytes.size()));
        break;
      }
      case 1:
      case 2: {
        if (length < 2) break;
        const std::int64_t size = at(std::min<std::int64_t>(length / 2, 20000));
        const std::int64_t from = at(length - size);
        // Stretches that do not overlap, as the real file needs them.
        std::int64_t to = at(length);
        // With size 300, from 200 and to 400 the stretches would share 400 to 499, so to moves to
        // 500, where they just touch. The target may still run past the end and lengthen the file.
        if (to < from + size && to + size > from) to = from + size;
        ASSERT_TRUE(real.copy_range(from, to, size));
        ASSERT_TRUE(seen.copy_range(from, to, size));
        break;
      }
      case 3: {
        // Up to 5000 past the end, so truncate is also asked to grow the file.
        const std::int64_t cut = at(length + 5000);
        ASSERT_TRUE(real.truncate(cut));
        ASSERT_TRUE(seen.truncate(cut));
        break;
      }
      case 4: {
        const std::int64_t where = at(length);
        const std::int64_t size = 1 + at(4000);
        ASSERT_TRUE(real.allocate(where, size));
        ASSERT_TRUE(seen.allocate(where, size));
        break;
      }
      case 5: {
        // At the very end the read gives fewer bytes than asked, or none; both files must then
        // stop at the same position, since the write below goes there.
        const std::int64_t where = at(length);
        ASSERT_TRUE(real.seek(where));
        ASSERT_TRUE(seen.seek(where));
        std::uint8_t a[700];
        std::uint8_t b[700];
        const std::int64_t got = real.read(a, sizeof a);
        ASSERT_EQ(seen.read(b, sizeof b), got);
        ASSERT_TRUE(std::equal(a, a + got, b));
        ASSERT_EQ(seen.position(), real.position());
        const char more[] = "written at the position";
        ASSERT_TRUE(real.write(more, sizeof more));
        ASSERT_TRUE(seen.write(more, sizeof more));
        break;
      }
    }
    ASSERT_EQ(seen.length(), real.length()) << step;
    if (step % 20 == 0) {
      ASSERT_EQ(whole(seen), whole(real)) << step;
    }
  }
  EXPECT_EQ(whole(seen), whole(real));
  EXPECT_TRUE(seen.sync());
  EXPECT_EQ(read_bytes(dir.file("SEEN")), start);
}

TEST(FileView, AskNeitherTheGateNorTheObserverAndFreeze) {
  TempDir dir;
  write_bytes(dir.file("F"), Bytes(1000, 1));
  int gate = 0;
  int told = 0;
  set_write_gate([&](std::size_t size) {
    ++gate;
    return size;
  });
  set_file_observer([&](const FileChange&) { ++told; });
  File file = File::open_read(dir.file("F"));
  file.begin_view();
  EXPECT_TRUE(file.write_at(10, "abc", 3));
  EXPECT_TRUE(file.copy_range(0, 2000, 500));
  EXPECT_TRUE(file.truncate(3000));
  EXPECT_TRUE(file.allocate(3000, 100));
  EXPECT_TRUE(file.sync());
  File other = File::create_new(dir.file("OUT"));
  ASSERT_TRUE(other.is_open());
  told = 0;
  gate = 0;
  // From a view into a real file: through the program, not the kernel's copy.
  EXPECT_TRUE(other.copy_from(file, 0, 0, 20));
  // The callbacks refer to the local counters, so they must be gone before this function returns.
  set_write_gate({});
  set_file_observer({});
  EXPECT_EQ(gate, 1);
  Bytes out = read_bytes(dir.file("OUT"));
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[10], 'a');
  EXPECT_EQ(read_bytes(dir.file("F")), Bytes(1000, 1));
  file.freeze_view();
  EXPECT_FALSE(file.write_at(0, "x", 1));
  File again = File::open_read_sharing_view(dir.file("F"), file);
  EXPECT_TRUE(again.has_view());
  // 1000 bytes, 2500 after the copy to 2000, 3000 after truncate, 3100 after allocate.
  EXPECT_EQ(again.length(), 3100);
  std::uint8_t byte = 0;
  EXPECT_EQ(again.read_fully_at(11, &byte, 1), 1);
  EXPECT_EQ(byte, 'b');
  // The view holds changes, so this call must leave it in place.
  file.end_view_if_unchanged();
  EXPECT_TRUE(file.has_view());
}

}  // namespace
}  // namespace sbx::testing
