#include "codec/byte_io.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace sbx::testing {
namespace {

class ByteIoTest : public ::testing::Test {
 protected:
  File input_of(std::size_t size) {
    Bytes bytes(size);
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
  reader_.set_end_position(40);
  EXPECT_EQ(reader_.next_byte(in), -1);
  EXPECT_EQ(in.position(), 40);
}

TEST_F(ByteIoTest, ReaderRefillsInChunksAndStopsAtTheEndPosition) {
  File in = input_of(40000);
  in.seek(100);
  reader_.set_end_position(25100);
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
  writer_.put_byte(out, 0x1FF);
  EXPECT_EQ(out.length(), 10000);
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
  writer_.flush(out);
  EXPECT_TRUE(writer_.failed());
}

}  // namespace
}  // namespace sbx::testing
