/*
 * Checks buffered byte reading and writing against real files, using file position, length and
 * reported writes to see when the 10000-byte buffers are filled or emptied. Reader tests lay down
 * a known pattern, may set a start and an end, then pull bytes until -1. Writer tests put bytes,
 * flush, and compare the file with what went in. The last two also hook an observer or a write
 * gate into file access through free functions, and have to unhook them before their locals go
 * away.
 */
#include "codec/byte_io.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace sbx::testing {
namespace {

class ByteIoTest : public ::testing::Test {
 protected:
  File input_of(std::size_t size) {
    Bytes bytes(size);
    // Since 7 is odd, each 256 bytes in a row hold every value once, FF included (i = 73). A chunk
    // handed out twice shows up too, because 10000 is no multiple of 256.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    write_bytes(dir_.file("in"), bytes);
    return File::open_read(dir_.file("in"));
  }

  TempDir dir_;
  ByteReader reader_;
  ByteWriter writer_;
};

TEST_F(ByteIoTest, ReaderOnAnEmptyFileEndsAtOnce) {
  File in = input_of(0);
  EXPECT_EQ(reader_.next_byte(in), -1);
  EXPECT_EQ(reader_.next_byte(in), -1);
}

TEST_F(ByteIoTest, ReaderWithEndAtThePositionReadsNothing) {
  File in = input_of(100);
  in.seek(40);
  // The end is an absolute file offset, not a count from the current position. The position must
  // stay at 40, so nothing may be read ahead past the end either.
  reader_.set_end_position(40);
  EXPECT_EQ(reader_.next_byte(in), -1);
  EXPECT_EQ(in.position(), 40);
}

TEST_F(ByteIoTest, ReaderRefillsInChunksAndStopsAtTheEndPosition) {
  File in = input_of(40000);
  in.seek(100);
  reader_.set_end_position(25100);
  // Positions after each refill: 100 + 10000, then 20100, then only the 5000 bytes left before the
  // end at 25100. They are checked at i = 0, 10000 and 20000, right after the byte that forces the
  // refill.
  const std::int64_t expected_positions[] = {10100, 20100, 25100};
  int refill = 0;
  for (int i = 0; i < 25000; ++i) {
    const std::int16_t byte = reader_.next_byte(in);
    ASSERT_EQ(byte, static_cast<std::uint8_t>((100 + i) * 7)) << i;
    if (i % 10000 == 0) {
      EXPECT_EQ(in.position(), expected_positions[refill++]);
    }
  }
  EXPECT_EQ(reader_.next_byte(in), -1);
  EXPECT_EQ(in.position(), 25100);
}

TEST_F(ByteIoTest, ReaderAtAMultipleOfTheBufferEndsAfterTheLastChunk) {
  File in = input_of(20000);
  int count = 0;
  while (reader_.next_byte(in) >= 0) ++count;
  EXPECT_EQ(count, 20000);
}

TEST_F(ByteIoTest, ByteFFIsNotTheEnd) {
  write_bytes(dir_.file("ff"), {0xFF, 0xFF});
  File in = File::open_read(dir_.file("ff"));
  // The result is wider than a byte so that 255 and the end mark -1 stay distinct.
  EXPECT_EQ(reader_.next_byte(in), 255);
  EXPECT_EQ(reader_.next_byte(in), 255);
  EXPECT_EQ(reader_.next_byte(in), -1);
}

TEST_F(ByteIoTest, ResetDiscardsBufferedBytes) {
  File in = input_of(30);
  EXPECT_EQ(reader_.next_byte(in), 0);
  reader_.reset();
  // The whole file was read ahead; nothing is handed out again.
  EXPECT_EQ(reader_.next_byte(in), -1);
}

TEST_F(ByteIoTest, WriterWritesOnTheTenThousandthByteAndFlushesTheRest) {
  File out = File::create_truncate(dir_.file("out"));
  for (int i = 0; i < 9999; ++i) writer_.put_byte(out, i);
  EXPECT_EQ(out.length(), 0);
  // The 10000th byte fills the buffer and triggers the write without a flush. Only the low eight
  // bits are kept, so 0x1FF is stored as FF.
  writer_.put_byte(out, 0x1FF);
  EXPECT_EQ(out.length(), 10000);
  // Nothing is pending here, so this flush must not lengthen the file.
  writer_.flush(out);
  EXPECT_EQ(out.length(), 10000);
  writer_.put_byte(out, 0x2AB);
  writer_.flush(out);
  out.close();
  const Bytes written = read_bytes(dir_.file("out"));
  ASSERT_EQ(written.size(), 10001U);
  EXPECT_EQ(written[9999], 0xFF);
  EXPECT_EQ(written[10000], 0xAB);
  EXPECT_FALSE(writer_.failed());
}

TEST_F(ByteIoTest, WriterNotesAFailedWrite) {
  File out = File::open_read(input_of(5).path());  // not writable
  writer_.put_byte(out, 1);
  // The put only buffers its byte; the flush makes the first write, and the failure shows in
  // failed().
  writer_.flush(out);
  EXPECT_TRUE(writer_.failed());
}

// A stream into a new file may leave its buffers of zeros as holes: the
// file reads back byte for byte the same, whatever its last buffer holds,
// with and without the writer's thread, and the next stream writes every
// buffer again.
TEST_F(ByteIoTest, WriterLeavesHolesForBuffersOfZerosOnlyWhenAsked) {
  struct Piece {
    std::size_t size;
    bool zeros;
  };
  struct Case {
    std::string name;
    std::vector<Piece> pieces;
    std::size_t passed_over;  // bytes of the stream that no write carries
  };
  // Only whole 10000-byte buffers of zeros count, cut from the start of the stream. In the first
  // case zeros cover bytes 10000 to 35000: two buffers are passed over, while the one from 30000
  // also holds sound and is written.
  const Case cases[] = {
      {"zeros between sounds", {{10000, false}, {25000, true}, {3000, false}}, 20000},
      {"ends in whole and short buffers of zeros", {{5000, false}, {35000, true}}, 30000},
      {"nothing but zeros", {{20000, true}}, 20000},
      {"zeros that fill no buffer", {{4000, false}, {9000, true}, {4000, false}}, 0},
      // The writer's thread starts only at the first buffer written.
      {"zeros first, then sound and zeros", {{25000, true}, {10000, false}, {25000, true}}, 40000},
  };
  constexpr std::size_t kHead = 44;
  for (const Case& c : cases) {
    for (const bool behind : {false, true}) {
      SCOPED_TRACE(c.name + (behind ? ", writing behind" : ""));
      Bytes stream;
      for (const Piece& piece : c.pieces) {
        for (std::size_t i = 0; i < piece.size; ++i) {
          // Values run from 1 to 251, so sound never contains a zero that could blur the count.
          stream.push_back(piece.zeros ? 0 : static_cast<std::uint8_t>(i % 251 + 1));
        }
      }
      const std::string path = dir_.file("holes");
      (void)remove_file(path);
      File out = File::create_new(path);
      const Bytes head(kHead, 0x5A);
      // Written before the observer is set, so the head is not counted; it also makes the stream
      // start at 44, off the buffer grid.
      ASSERT_TRUE(out.write(head.data(), head.size()));
      std::mutex mutex;
      std::int64_t carried = 0;
      set_file_observer([&](const FileChange& change) {
        // With write_behind the reports may come from the writer's thread, hence the lock.
        const std::lock_guard lock(mutex);
        if (change.kind == FileChange::Kind::write) carried += change.length;
      });
      // The second pass overwrites the same file without asking for holes, which shows that the
      // request lasts for one stream only.
      for (const bool holes : {true, false}) {
        ASSERT_TRUE(out.seek(kHead));
        carried = 0;
        if (holes) writer_.leave_holes();
        if (behind) writer_.write_behind(out);
        writer_.put_bytes(out, stream.data(), static_cast<int>(stream.size()));
        writer_.flush(out);
        EXPECT_FALSE(writer_.failed());
        EXPECT_EQ(carried, static_cast<std::int64_t>(stream.size() - (holes ? c.passed_over : 0)));
        Bytes expected = head;
        expected.insert(expected.end(), stream.begin(), stream.end());
        EXPECT_EQ(read_bytes(path), expected) << (holes ? "with holes" : "written again");
      }
      // The observer refers to mutex and carried, which end with this iteration.
      set_file_observer({});
    }
  }
}

// A write that fails behind buffers of zeros passed over, the writer's
// thread started there or not, fails the stream; the bytes that were
// written went where they belong.
TEST_F(ByteIoTest, AFailedWriteAfterZerosPassedOverFailsTheStream) {
  Bytes stream(30000, 0);
  // Bytes 0 to 19999 are zeros, two buffers to pass over; the third buffer is the only one that
  // needs a write.
  for (std::size_t i = 20000; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i % 251 + 1);
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "writing behind" : "writing in turn");
    const std::string path = dir_.file(behind ? "failing-behind" : "failing");
    File out = File::create_new(path);
    std::mutex mutex;
    std::vector<std::int64_t> offsets;
    set_file_observer([&](const FileChange& change) {
      const std::lock_guard lock(mutex);
      if (change.kind == FileChange::Kind::write) offsets.push_back(change.offset);
    });
    // The gate lets no bytes through, so the single write fails and no write is reported.
    set_write_gate([](std::size_t) { return std::size_t{0}; });
    writer_.leave_holes();
    if (behind) writer_.write_behind(out);
    writer_.put_bytes(out, stream.data(), static_cast<int>(stream.size()));
    writer_.flush(out);
    set_write_gate({});
    set_file_observer({});
    EXPECT_TRUE(writer_.failed());
    EXPECT_TRUE(offsets.empty());
    // The failure outlasts the flush, and the same writer is used again below.
    writer_.clear_failure();

    // The same stream with room: the one buffer written lands behind the holes.
    (void)remove_file(path);
    out = File::create_new(path);
    writer_.leave_holes();
    if (behind) writer_.write_behind(out);
    writer_.put_bytes(out, stream.data(), static_cast<int>(stream.size()));
    writer_.flush(out);
    EXPECT_FALSE(writer_.failed());
    // The position must count the 20000 bytes passed over as well as the 10000 written.
    EXPECT_EQ(out.position(), 30000);
    EXPECT_EQ(read_bytes(path), stream);
  }
}

}  // namespace
}  // namespace sbx::testing
