// What the next open makes of records that an import of several files left
// behind a record still marked unfinished: the marked record and everything
// behind it go while its size is not yet written; once it is, and the chain
// behind it runs whole to the end of the file, only the mark goes.
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace sbx::testing {
namespace {

constexpr std::size_t kKept = 1;  // the records before the import

enum class Expect { cut_at_marked, unmarked, left_alone };

struct Case {
  std::string name;
  std::optional<std::int32_t> marked_size;  // none: the real size
  bool behind_whole = true;                 // the records behind it are whole
  Expect expect;
};

TEST(UnfinishedImportTest, AMarkedRecordWithRecordsBehindItIsCutOffOrUnmarked) {
  const Bytes wave = make_wave({});
  const Bytes wave_header(wave.begin(), wave.begin() + 44);
  auto record = [&](const std::string& description, std::uint32_t seed) {
    return RawRecord{.wave = wave_header, .description = description, .data = test_samples(900, seed)};
  };
  const Case cases[] = {
      {"size not yet written", layout::kUnfinished, true, Expect::cut_at_marked},
      // A power cut while the real size went in: its low bytes over the
      // mark's.
      {"size half written", static_cast<std::int32_t>(0xFFFF0384), true, Expect::cut_at_marked},
      {"size written, not the mark", std::nullopt, true, Expect::unmarked},
      // Never written by an import: not taken for one.
      {"size written, the chain behind it broken", std::nullopt, false, Expect::left_alone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RawRecord> kept = {record("OLD", 1)};
    std::vector<RawRecord> all = kept;
    all.push_back(record("FIRST NEW", 2));
    all.back().packed_size = c.marked_size;
    all.push_back(record("SECOND NEW", 3));
    all.push_back(record("THIRD NEW", 4));
    Bytes file = raw_library(all);
    const std::size_t marked_at = raw_library(kept).size();
    file[marked_at + layout::kImportMark] = layout::kImporting;
    if (!c.behind_whole) file.resize(file.size() - 1);

    TempDir dir;
    const std::string path = dir.file("L.SBX");
    write_bytes(path, file);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path, "L.SBX").ok());
    const int loaded = engine.library.loaded_count;
    const bool mended = engine.library.mended;
    close_library(engine);
    const Bytes now = read_bytes(path);
    switch (c.expect) {
      case Expect::cut_at_marked:
        EXPECT_TRUE(mended);
        EXPECT_EQ(loaded, static_cast<int>(kKept));
        EXPECT_EQ(now, raw_library(kept));
        break;
      case Expect::unmarked:
        EXPECT_TRUE(mended);
        EXPECT_EQ(loaded, 4);
        EXPECT_EQ(now, raw_library(all));
        break;
      case Expect::left_alone:
        EXPECT_FALSE(mended);
        EXPECT_EQ(now, file);
        break;
    }
  }
}

}  // namespace
}  // namespace sbx::testing
