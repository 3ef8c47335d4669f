// Damaged .WAV files import and export without reading or writing past what
// exists: the library grows by the header and the stream and nothing more,
// and the export gives back what was there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/fixtures.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

class DamagedWaveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_library(engine_, path_, "L.SBX").ok()); }

  // Imports wave and exports it again; returns the exported bytes.
  Bytes round_trip(const Bytes& wave, const std::string& name) {
    const std::string in = dir_.file(name);
    write_bytes(in, wave);
    const std::int64_t before = engine_.library.handle.length();
    const Status added = add_record(engine_, in, name, "");
    EXPECT_TRUE(added.ok()) << added.text;
    // The record is the last one in the file, whole, and nothing follows it.
    const RecordHeader& record = engine_.library.current;
    EXPECT_EQ(record.offset(), before);
    EXPECT_EQ(engine_.library.handle.length(), before + 256 + record.packed_size());
    EXPECT_FALSE(engine_.library.damaged());
    const std::string out = dir_.file(name + ".out");
    ExportOpen open = open_export_file(engine_, out);
    if (open.status.failed()) {
      // Only a size field asking for more room than the volume has stops it.
      EXPECT_EQ(open.status.text, text::kInsufficientDiskSpace);
      EXPECT_EQ(file_exists(out), FileExists::no);
      return wave;
    }
    EXPECT_TRUE(export_current(engine_, open.file, {}).ok());
    return read_bytes(out);
  }

  TempDir dir_;
  std::string path_ = dir_.file("L.SBX");
  Engine engine_;
};

TEST_F(DamagedWaveTest, WhatIsNoWaveIsRefusedAndChangesNothing) {
  const Bytes library = read_bytes(path_);
  ::mkdir(dir_.file("FOLDER.WAV").c_str(), 0700);
  write_bytes(dir_.file("EMPTY.WAV"), {});
  write_bytes(dir_.file("THREE.WAV"), to_bytes("RIF"));
  for (const char* name : {"FOLDER.WAV", "EMPTY.WAV", "THREE.WAV"}) {
    ImportStart start = begin_import(engine_, dir_.file(name), name);
    EXPECT_TRUE(start.status.failed()) << name;
    EXPECT_FALSE(start.wave.is_open()) << name;
  }
  EXPECT_EQ(read_bytes(path_), library);
}

// A disk that fails while the first 44 bytes are read is a recording that
// cannot be opened, with the system's reason, not one that is no wave file.
TEST_F(DamagedWaveTest, AReadFailureInTheWaveHeaderIsTheFileThatCannotBeOpened) {
  const Bytes library = read_bytes(path_);
  const std::string wave = dir_.file("GOOD.WAV");
  write_bytes(wave, make_wave({.samples = test_samples(5000, 3)}));
  struct Case {
    const char* name;
    ReadGate gate;
  };
  int reads = 0;
  const Case cases[] = {
      {"every read failing", [](std::int64_t, std::size_t) -> std::int64_t { return -1; }},
      {"the second read failing",
       [&reads](std::int64_t, std::size_t) -> std::int64_t { return ++reads == 1 ? 10 : -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads = 0;
    set_read_gate(c.gate);
    ImportStart start = begin_import(engine_, wave, "GOOD.WAV");
    set_read_gate({});
    EXPECT_EQ(start.status.text, text::kCannotOpenWave);
    EXPECT_EQ(start.status.cause, Cause::read_failed);
    EXPECT_EQ(start.status.error, EIO);
    EXPECT_FALSE(start.wave.is_open());
    EXPECT_EQ(read_bytes(path_), library);
  }
  // And with the disk well again, the same file imports.
  ImportStart start = begin_import(engine_, wave, "GOOD.WAV");
  EXPECT_TRUE(start.status.ok());
  cancel_import(engine_, start);
}

// Fewer bytes than the 44 a record keeps of its file could not come back as
// themselves: refused, and nothing changes.
TEST_F(DamagedWaveTest, AShortFileBeginningWithRiffIsRefused) {
  const Bytes library = read_bytes(path_);
  for (std::size_t size = 4; size <= 44; ++size) {
    Bytes wave = to_bytes("RIFF");
    for (std::size_t i = 4; i < size; ++i) wave.push_back(static_cast<std::uint8_t>(0xA0 + i));
    const std::string name = "SHORT" + std::to_string(size);
    write_bytes(dir_.file(name), wave);
    ImportStart start = begin_import(engine_, dir_.file(name), name);
    if (size < 44) {
      EXPECT_EQ(start.status.text, text::kNotAWave) << size;
      EXPECT_FALSE(start.wave.is_open()) << size;
      EXPECT_EQ(read_bytes(path_), library) << size;
    } else {
      // 44 bytes are a record of its own, and come back as themselves.
      ASSERT_TRUE(start.status.ok());
      cancel_import(engine_, start);
      EXPECT_EQ(round_trip(wave, name), wave);
      EXPECT_EQ(engine_.library.current.packed_size(), 0);
    }
  }
}

TEST_F(DamagedWaveTest, HeaderSizesThatLieChangeNothingOfWhatIsStored) {
  struct Lie {
    const char* name;
    std::size_t at;  // riff_size at 4, data_size at 40
    std::uint32_t value;
  };
  const Lie lies[] = {
      {"RIFF0", 4, 0},  {"RIFFNEG", 4, 0xFFFFFFFF},  {"RIFFMIN", 4, 0x80000000},  {"RIFFBIG", 4, 0x7FFFFFF0},
      {"DATA0", 40, 0}, {"DATANEG", 40, 0xFFFFFFFF}, {"DATABIG", 40, 0x7FFFFFFF}, {"DATAODD", 40, 12345},
  };
  for (const Lie& lie : lies) {
    Bytes wave = make_wave({.samples = test_samples(20011, 7)});
    for (int i = 0; i < 4; ++i)
      wave[lie.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(lie.value >> (8 * i));
    EXPECT_EQ(round_trip(wave, lie.name), wave) << lie.name;
  }
}

TEST_F(DamagedWaveTest, ChannelsBitsAndRateThatLieStillBrowseAndExport) {
  Bytes wave = make_wave({.samples = test_samples(999, 8)});
  for (std::size_t at : {22u, 24u, 34u}) wave[at] = wave[at + 1] = 0xFF;
  EXPECT_EQ(round_trip(wave, "ODD.WAV"), wave);
  engine_.criteria.set(1, 8, 11025, "");
  EXPECT_EQ(rebuild_index(engine_, 0), 0);
  engine_.criteria.set(0, 0, 0, "");
  EXPECT_EQ(rebuild_index(engine_, 0), 1);
}

}  // namespace
}  // namespace sbx::testing
