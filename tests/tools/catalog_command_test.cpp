// sbxtool's catalog and find: watched folders kept as a setting apart from
// the catalog, a scan, lines that extract takes on from, every change a
// command makes to a library found at once, and a catalog file that is no
// catalog set aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/places.h"
#include "sbxtool_fixture.h"
#include "support/chunks.h"

namespace sbx::testing {
namespace {

class CatalogCommandTest : public SbxtoolTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", dir_.file("cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    std::filesystem::create_directories(music_ + "/inner");
    ASSERT_EQ(sbxtool({"new", storms_}).code, 0);
    ASSERT_EQ(sbxtool({"add", storms_, wave("rain.wav", {.samples = test_samples(4000, 1)}), "--description",
                       "RAIN ON A ROOF", "--keywords", "WET"})
                  .code,
              0);
    ASSERT_EQ(sbxtool({"add", storms_, wave("sundown.wav", {.samples = test_samples(3000, 2)})}).code, 0);
  }
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  std::string music_ = dir_.file("music");
  std::string storms_ = music_ + "/inner/STORMS.SBX";
};

TEST_F(CatalogCommandTest, FindGivesLinesThatExtractTakesOnFrom) {
  ASSERT_EQ(sbxtool({"catalog", "add", music_}).code, 0);
  const ToolRun scan = sbxtool({"catalog", "scan"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_EQ(scan.out, "1 library found, 1 read, 0 gone, 0 moved, 0 offline, 1 analysed.\n");
  EXPECT_EQ(sbxtool({"catalog", "list"}).out, music_ + "\t1 library\t2 records\n");

  const ToolRun found = sbxtool({"find", "roo", "r"});
  ASSERT_EQ(found.code, 0);
  EXPECT_EQ(found.out, storms_ + "\t256\tRAIN ON A ROOF\tWET\train.wav\twhole\n");
  const std::string offset = found.out.substr(storms_.size() + 1, 3);
  ASSERT_EQ(sbxtool({"extract", storms_, offset, dir_.file("out.wav")}).code, 0);
  EXPECT_EQ(read_bytes(dir_.file("out.wav")), read_bytes(dir_.file("rain.wav")));

  const ToolRun none = sbxtool({"find", "hail"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No matching records found.\n");
}

TEST_F(CatalogCommandTest, EveryChangeToALibraryIsFoundAtOnce) {
  ASSERT_EQ(sbxtool({"catalog", "add", music_}).code, 0);
  ASSERT_EQ(sbxtool({"catalog", "scan"}).code, 0);
  auto found = [&](const std::string& word) { return sbxtool({"find", word}).out; };
  ASSERT_EQ(sbxtool({"edit", storms_, "256", "--description", "HAIL ON A ROOF"}).code, 0);
  EXPECT_NE(found("hail").find("HAIL ON A ROOF"), std::string::npos);
  ASSERT_EQ(sbxtool({"delete", storms_, "256"}).code, 0);
  EXPECT_EQ(found("hail"), "");
  ASSERT_EQ(sbxtool({"recall", storms_}).code, 0);
  EXPECT_NE(found("hail"), "");
  ASSERT_EQ(sbxtool({"add", storms_, wave("drizzle.wav", {.samples = test_samples(2000, 3)})}).code, 0);
  EXPECT_NE(found("drizzle"), "");
  ASSERT_EQ(sbxtool({"delete", storms_, "256"}).code, 0);
  ASSERT_EQ(sbxtool({"pack", storms_}).code, 0);
  EXPECT_EQ(found("hail"), "");
  EXPECT_NE(found("sundown").find(storms_ + "\t256\t"), std::string::npos);  // moved up by the pack
  const std::string fresh = music_ + "/NEW.SBX";
  ASSERT_EQ(sbxtool({"new", fresh}).code, 0);
  EXPECT_NE(sbxtool({"catalog", "list"}).out.find("2 libraries"), std::string::npos);
  // A failed change changes nothing in the catalog either.
  EXPECT_NE(sbxtool({"edit", storms_, "999", "--description", "NOT THERE"}).code, 0);
  EXPECT_EQ(found("there"), "");
}

// The analysis reads each record's true format from the start of its
// stream: a record whose chunks do not lie where the stored header's fixed
// places are read (a JUNK chunk before fmt) is filtered by its chunks'
// word, not by those places.
TEST_F(CatalogCommandTest, FindFiltersOnTheTrueFormatTheAnalysisReads) {
  ASSERT_EQ(sbxtool({"catalog", "add", music_}).code, 0);
  ASSERT_EQ(sbxtool({"add", storms_,
                     wave("stereo.wav",
                          {.channels = 2, .bits = 16, .rate = 44100, .samples = test_samples(105840, 4)}),
                     "--description", "STEREO TONE"})
                .code,
            0);
  write_bytes(dir_.file("junk.wav"),
              riff_file({chunk("JUNK", Bytes(28, 0)), chunk("fmt ", fmt_plain(1, 2, 22050, 24)),
                         chunk("data", test_samples(105840, 5))}));
  ASSERT_EQ(sbxtool({"add", storms_, dir_.file("junk.wav"), "--description", "WIDE TONE"}).code, 0);
  ASSERT_EQ(sbxtool({"catalog", "scan"}).code, 0);

  // The descriptions found, in the order found.
  auto found = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "find");
    const ToolRun run = sbxtool(args);
    std::vector<std::string> descriptions;
    std::size_t at = 0;
    while (at < run.out.size()) {
      const std::size_t end = run.out.find('\n', at);
      const std::size_t start = run.out.find('\t', run.out.find('\t', at) + 1) + 1;
      descriptions.push_back(run.out.substr(start, run.out.find('\t', start) - start));
      at = end + 1;
    }
    return descriptions;
  };
  using Found = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    Found found;
  };
  const std::vector<Case> cases = {
      {{"tone", "--channels", "2"}, {"STEREO TONE", "WIDE TONE"}},
      {{"roof", "--channels", "1"}, {"RAIN ON A ROOF"}},
      {{"tone", "--bits", "24"}, {"WIDE TONE"}},
      {{"tone", "--rate", "22050"}, {"WIDE TONE"}},
      {{"roof", "--rate", "11025", "--bits", "8"}, {"RAIN ON A ROOF"}},
      {{"tone", "--longer", "0.7"}, {"WIDE TONE"}},  // 0.8 s against 0.6 s
      {{"tone", "--shorter", "0.7"}, {"STEREO TONE"}},
      {{"roof", "--shorter", "0.5"}, {"RAIN ON A ROOF"}},  // 0.36 s
      {{"tone", "--channels", "6"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(found(c.args), c.found);
  }
  // An edit of the texts keeps what the analysis found of the same bytes.
  ASSERT_EQ(sbxtool({"edit", storms_, "256", "--description", "RAIN ON A TIN ROOF"}).code, 0);
  EXPECT_EQ(found({"tin", "--channels", "1"}), Found{"RAIN ON A TIN ROOF"});
  EXPECT_EQ(found({"tin", "--channels", "2"}), Found{});
}

TEST_F(CatalogCommandTest, DuplicatesAreGroupedAcrossLibraries) {
  ASSERT_EQ(sbxtool({"catalog", "add", music_}).code, 0);
  const std::string copy = music_ + "/COPY.SBX";
  ASSERT_EQ(sbxtool({"new", copy}).code, 0);
  ASSERT_EQ(sbxtool({"add", copy, dir_.file("rain.wav"), "--description", "SAME SOUND"}).code, 0);
  ASSERT_EQ(sbxtool({"catalog", "scan"}).code, 0);
  EXPECT_EQ(sbxtool({"find", "--duplicates"}).out, copy + "\t256\tSAME SOUND\t\train.wav\twhole\n" + storms_ +
                                                       "\t256\tRAIN ON A ROOF\tWET\train.wav\twhole\n");
}

TEST_F(CatalogCommandTest, TheFoldersOutliveTheCatalog) {
  ASSERT_EQ(sbxtool({"catalog", "add", music_, music_ + "/inner/."}).code, 0);
  ASSERT_EQ(sbxtool({"catalog", "scan"}).code, 0);
  const std::string catalog = dir_.file("cache/sonabox/catalog.sqlite");
  std::filesystem::remove(catalog + "-wal");
  std::filesystem::remove(catalog + "-shm");
  write_bytes(catalog, Bytes(10000, 7));
  const ToolRun scan = sbxtool({"catalog", "scan"});
  ASSERT_EQ(scan.code, 0);
  EXPECT_NE(scan.err.find("set aside as " + catalog + ".damaged"), std::string::npos) << scan.err;
  EXPECT_NE(sbxtool({"find", "rain"}).out, "");
  EXPECT_EQ(sbxtool({"catalog", "remove", music_}).code, 0);
  EXPECT_EQ(sbxtool({"catalog", "list"}).out, music_ + "/inner\t1 library\t2 records\n");
  const ToolRun again = sbxtool({"catalog", "remove", music_});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, music_ + " is not a watched folder.\n");
  EXPECT_EQ(sbxtool({"catalog", "add", dir_.file("nowhere")}).code, 2);
}

// list --loudness of a catalogued library takes what the catalog has and
// keeps there what it measures; find --json shows what the catalog has.
TEST_F(CatalogCommandTest, ListTakesTheCatalogsLoudnessAndKeepsWhatItMeasures) {
  ASSERT_EQ(sbxtool({"catalog", "add", music_}).code, 0);
  ASSERT_EQ(sbxtool({"catalog", "scan"}).code, 0);
  const auto listed_peak = [&] {
    const ToolRun run = sbxtool({"list", storms_, "--json", "--loudness"});
    EXPECT_EQ(run.code, 0) << run.err;
    for (const nlohmann::json& record : nlohmann::json::parse(run.out)) {
      if (record["offset"] == 256) return record["true_peak_dbtp"];
    }
    return nlohmann::json();
  };
  const auto catalog_peak = [] {
    catalog::Catalog catalog = catalog::Catalog::open(catalog::catalog_file());
    catalog::Statement row =
        catalog.db().prepare("SELECT loudness, true_peak FROM records WHERE offset = 256");
    EXPECT_TRUE(row.step());
    return std::pair(row.is_null(0) ? -1 : row.number(0), row.real(1));
  };
  const auto change = [](const char* sql) {
    catalog::Catalog catalog = catalog::Catalog::open(catalog::catalog_file());
    catalog.db().run(sql);
  };
  const double measured = catalog_peak().second;
  ASSERT_LT(measured, 0.0);  // the scan's analysis worked it out
  // find --json shows it too; the record is too short for a gating block.
  const nlohmann::json found = nlohmann::json::parse(sbxtool({"find", "roof", "--json"}).out);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0]["true_peak_dbtp"], measured);
  EXPECT_TRUE(found[0]["loudness_lufs"].is_null());
  // A value no meter gives: list shows the catalog's.
  change("UPDATE records SET true_peak = -42.5 WHERE offset = 256");
  EXPECT_EQ(listed_peak(), -42.5);
  // Not worked out yet: list measures it and the catalog keeps it.
  change("UPDATE records SET loudness = NULL, lufs = NULL, true_peak = NULL WHERE offset = 256");
  EXPECT_EQ(listed_peak(), measured);
  EXPECT_EQ(catalog_peak(), std::pair(std::int64_t{1}, measured));
}

}  // namespace
}  // namespace sbx::testing
