// The export of many records when the system cannot give a worker what it
// needs: the caller's thread writes them when no thread can be started, and
// a worker without its memory ends the export cleanly, with the files
// written whole and nothing else left in the folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "support/fixtures.h"
#include "support/processes.h"
#include "transfer/batch.h"

namespace sbx::testing {
namespace {

class BatchExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<RecordSpec> records;
    for (int i = 0; i < 6; ++i) {
      const WaveSpec wave{.bits = 16, .samples = test_samples(20000 + 7000 * i, 30 + i)};
      records.push_back({"R" + std::to_string(i), "", wave});
      wholes_["W" + std::to_string(i) + ".WAV"] = make_wave(wave);
    }
    Engine engine;
    fill_library(engine, waves_, library_, records);
    for (int i = 0; i < engine.library.loaded_count; ++i) {
      const RecordHeader& record = engine.library.slot(i);
      items_.push_back({record, out_.file(std::string(record.file_name()))});
    }
    close_library(engine);
  }

  TempDir waves_;
  TempDir out_;
  std::string library_ = waves_.file("LIB.SBX");
  std::vector<ExportItem> items_;
  std::map<std::string, Bytes> wholes_;  // by file name
};

TEST_F(BatchExportTest, WithoutThreadsOrMemoryWritesTheFilesOrFailsCleanly) {
  struct Case {
    std::string name;
    // Refuses what a site asks for; ask counts the asks of that site, from 1.
    std::function<bool(AllocationSite site, int ask)> refuses;
    enum { all_written, failed, either } outcome;
  };
  const Case cases[] = {
      {"no thread: the caller's thread writes them",
       [](AllocationSite site, int) { return site == AllocationSite::thread; }, Case::all_written},
      {"no thread after the first",
       [](AllocationSite site, int ask) { return site == AllocationSite::thread && ask > 1; },
       Case::all_written},
      {"no worker gets memory",
       [](AllocationSite site, int) { return site == AllocationSite::export_worker; }, Case::failed},
      {"no thread, and no memory for the caller's thread",
       [](AllocationSite site, int) {
         return site == AllocationSite::thread || site == AllocationSite::export_worker;
       },
       Case::failed},
      // The other worker may have written every file before this one asks.
      {"one worker of three gets no memory",
       [](AllocationSite site, int ask) { return site == AllocationSite::export_worker && ask == 2; },
       Case::either},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : names_in(out_.path())) std::remove(out_.file(name).c_str());
    std::mutex mutex;
    std::map<AllocationSite, int> asks;
    int refusals = 0;
    ExportAllResult result;
    {
      const File library = File::open_read(library_);
      const AllocationGateScope gate([&](AllocationSite site) {
        const std::lock_guard lock(mutex);
        const bool refused = c.refuses(site, ++asks[site]);
        refusals += refused ? 1 : 0;
        return !refused;
      });
      result = export_records(library_, library, items_, {}, 3);
    }
    EXPECT_GT(refusals, 0);
    const std::set<std::string> names = names_in(out_.path());
    if (c.outcome == Case::all_written) {
      ASSERT_TRUE(result.status.ok()) << result.status.text;
    }
    if (c.outcome == Case::failed) {
      EXPECT_EQ(result.written, 0U);
    }
    if (result.status.failed()) {
      EXPECT_NE(c.outcome, Case::all_written);
      EXPECT_EQ(result.status.text, text::kCannotOpenLibrary);
      EXPECT_EQ(result.status.cause, Cause::none);
      EXPECT_EQ(result.status.error, ENOMEM);
      EXPECT_LT(result.failed, items_.size());
    } else {
      EXPECT_NE(c.outcome, Case::failed);
      EXPECT_EQ(result.written, items_.size());
    }
    // Every file there is one written whole; nothing half-written is left.
    EXPECT_EQ(names.size(), result.written);
    for (const std::string& name : names) {
      ASSERT_TRUE(wholes_.contains(name)) << name;
      EXPECT_EQ(read_bytes(out_.file(name)), wholes_[name]) << name;
    }
    EXPECT_TRUE(result.damaged.empty());
  }
}

}  // namespace
}  // namespace sbx::testing
