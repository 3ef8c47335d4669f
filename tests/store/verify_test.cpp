// verify on threads: the data of a long damaged record is expanded on
// several threads, one record after another, and the report is the one the
// serial decoder gives, for whole libraries, records cut short by the end
// of the file and records whose flipped bits cut their streams.
#include "store/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_internal.h"
#include "support/fixtures.h"
#include "support/sample_data.h"

namespace sbx {
namespace {

using testing::Bytes;

// Everything a report says, in one text to compare.
std::string told(const LibraryReport& report) {
  std::string out = std::to_string(report.records) + " records";
  for (const RecordProblem& p : report.problems) {
    out += "; problem at " + std::to_string(p.offset) + " (" + p.description + "): expected " +
           std::to_string(p.expected) + ", restored " + std::to_string(p.restored) +
           (p.data_cut ? ", data cut" : "") + (p.stream_cut ? ", stream cut" : "");
  }
  for (const RecordNote& n : report.notes) {
    out += "; note at " + std::to_string(n.offset) + ": claimed " + std::to_string(n.claimed) +
           ", restored " + std::to_string(n.restored);
  }
  out += report.chain_broken ? "; chain broken at " + std::to_string(report.chain_end) : "";
  out += report.read_failed ? "; read failed" : "";
  return out + (report.sound() ? "; sound" : "; not sound");
}

// How the records' data is expanded.
struct Decoding {
  int threads = 1;  // 0: as many as the decoder chooses
  std::int32_t segment = kDecodeSegmentSize;

  [[nodiscard]] std::string name() const {
    return (threads == 0 ? std::string("threads of its own accord") : std::to_string(threads) + " threads") +
           ", segments of " + std::to_string(segment);
  }
};

class VerifyOnThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two long records: speech of 16-bit samples, and noise whose data
    // ends in a short block; then a short one that never takes threads.
    Engine engine;
    testing::fill_library(
        engine, dir_, library_,
        {{"speech", "", {.channels = 1, .bits = 16, .rate = 22050, .samples = testing::audio16(700000, 91)}},
         {"noise",
          "",
          {.channels = 2, .bits = 16, .rate = 44100, .samples = testing::random_bytes(600003, 92)}},
         {"short", "", {.samples = testing::test_samples(3000, 93)}}});
    close_library(engine);
    whole_ = testing::read_bytes(library_);
    Engine look;
    ASSERT_TRUE(open_library(look, library_, "L.SBX", Access::read_only).ok());
    for (int i = 0; i < look.library.loaded_count; ++i) {
      const RecordHeader& record = look.library.slot(i);
      streams_.push_back({record.offset() + 256, record.packed_size()});
    }
    close_library(look);
    std::sort(streams_.begin(), streams_.end(),
              [](const Stream& a, const Stream& b) { return a.start < b.start; });
    ASSERT_EQ(streams_.size(), 3U);
  }

  struct Stream {
    std::int64_t start = 0;
    std::int64_t size = 0;
  };

  LibraryReport verify(const Bytes& library, const Decoding& decoding) {
    testing::write_bytes(library_, library);
    Engine engine;
    EXPECT_TRUE(open_library(engine, library_, "L.SBX", Access::read_only).ok());
    engine.codec.decode_threads = decoding.threads;
    engine.codec.state().parallel_decode_from = 0;
    engine.codec.state().uptake_decode_from = 0;
    engine.codec.state().decode_segment_size = decoding.segment;
    LibraryReport report = verify_library(engine);
    close_library(engine);
    return report;
  }

  testing::TempDir dir_;
  std::string library_ = dir_.file("L.SBX");
  Bytes whole_;
  std::vector<Stream> streams_;  // in file order
};

TEST_F(VerifyOnThreads, EveryDamageIsToldAsTheSerialDecoderTellsIt) {
  std::vector<std::pair<std::string, Bytes>> cases = {{"whole", whole_}};
  // The end of the file cuts the last records, anywhere in their data.
  const Stream& noise = streams_[1];
  for (const std::int64_t cut : {noise.start + 1, noise.start + noise.size / 2, noise.start + noise.size - 1,
                                 static_cast<std::int64_t>(whole_.size()) - 5}) {
    cases.emplace_back("cut at " + std::to_string(cut),
                       Bytes(whole_.begin(), whole_.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  // Bits flipped in the speech's last codes (the codes' walk falls back in
  // step within a few codes after a flip further in): the first places
  // where the stream is then cut short among its codes, and one where it
  // stays whole.
  const Stream& speech = streams_[0];
  int cut_short = 0;
  bool stayed_whole = false;
  for (std::int64_t at = speech.start + speech.size - 1; cut_short < 3 || !stayed_whole; --at) {
    ASSERT_GT(at, speech.start + speech.size - 100) << "no flip cuts the stream";
    Bytes flipped = whole_;
    flipped[static_cast<std::size_t>(at)] ^= 0x3C;
    const bool sound = verify(flipped, {}).sound();
    if (sound) {
      if (stayed_whole) continue;
      stayed_whole = true;
    } else {
      if (cut_short == 3) continue;
      ++cut_short;
    }
    cases.emplace_back("bits flipped at " + std::to_string(at), flipped);
    // With the end of the file cut as well: two records expanded in turn.
    if (!sound && cut_short == 1) {
      cases.emplace_back("bits flipped at " + std::to_string(at) + ", and cut",
                         Bytes(flipped.begin(), flipped.begin() + noise.start + noise.size / 2));
    }
  }

  const std::vector<Decoding> decodings = {{2, 4096}, {3, 65536}, {15, 30011}, {0, 50000}};
  for (const auto& [what, library] : cases) {
    const LibraryReport serial = verify(library, {});
    if (what != "whole" && what.find("flipped") == std::string::npos) {
      ASSERT_FALSE(serial.problems.empty()) << what << ": " << told(serial);
    }
    for (const Decoding& decoding : decodings) {
      EXPECT_EQ(told(verify(library, decoding)), told(serial)) << what << ", " << decoding.name();
    }
  }
}

}  // namespace
}  // namespace sbx
