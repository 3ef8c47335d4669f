// Exports killed at spread moments on a file system that cannot make files
// without a name: what a kill leaves are the outputs' temporary files, each
// holding a beginning of its output, and the next run of the same export
// removes every one of them; a file that only looks like one stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>

#include "store/salvage.h"
#include "support/fixtures.h"
#include "support/processes.h"
#include "transfer/batch.h"

namespace sbx::testing {
namespace {

constexpr char kPartial[] = ".partial-";

class InterruptedExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<RecordSpec> specs;
    for (int i = 0; i < 4; ++i) {
      const WaveSpec wave{.channels = 2, .bits = 16, .samples = test_samples(2'000'000, 20 + i)};
      specs.push_back({"R" + std::to_string(i), "", wave});
      wholes_["W" + std::to_string(i) + ".WAV"] = make_wave(wave);
    }
    Engine engine;
    fill_library(engine, waves_, library_, specs);
    for (int i = 0; i < engine.library.loaded_count; ++i) records_.push_back(engine.library.slot(i));
    close_library(engine);
    for (const RecordHeader& record : records_) {
      items_.push_back({record, out_.file(std::string(record.file_name()))});
    }
  }

  ExportAllResult export_all() {
    File library = File::open_read(library_);
    return export_records(library_, library, items_, {}, 2);
  }

  TempDir waves_;
  TempDir out_;
  std::string library_ = waves_.file("LIB.SBX");
  std::vector<RecordHeader> records_;
  std::vector<ExportItem> items_;
  std::map<std::string, Bytes> wholes_;  // by file name
};

TEST_F(InterruptedExportTest, TheNextRunRemovesWhatAKillLeftWithoutUnnamedFiles) {
  const WithoutUnnamedFiles seam;
  // Not its own: the name of another output, and bytes it did not write.
  const std::string stranger = ".W0.WAV.partial-ZZZZZZ";
  write_bytes(out_.file(stranger), to_bytes("RIFF, but not this recording"));
  write_bytes(out_.file(".OTHER.WAV.partial-ZZZZZZ"), {});
  int leftovers = 0;
  for (int delay_us = 0; delay_us < 40000; delay_us += 2000) {
    const std::string moment = "killed after " + std::to_string(delay_us) + " us";
    const pid_t child = start_child([&] { return export_all().status.ok() ? 0 : 1; });
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const std::string& name : names_in(out_.path())) {
      SCOPED_TRACE(std::string(moment).append(": ").append(name));
      if (name == stranger || name == ".OTHER.WAV.partial-ZZZZZZ") continue;
      const Bytes bytes = read_bytes(out_.file(name));
      if (wholes_.contains(name)) {
        EXPECT_EQ(bytes, wholes_.at(name));
        continue;
      }
      // One of an output's temporary files, holding a beginning of it.
      const std::size_t dot = name.find(kPartial);
      ASSERT_NE(dot, std::string::npos);
      const std::string target = name.substr(1, dot - 1);
      ASSERT_TRUE(wholes_.contains(target));
      const Bytes& whole = wholes_.at(target);
      ASSERT_LE(bytes.size(), whole.size());
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin()));
      ++leftovers;
    }
    // The next run takes away what this one left, and only that.
    ASSERT_TRUE(export_all().status.ok()) << moment;
    std::set<std::string> expected = {stranger, ".OTHER.WAV.partial-ZZZZZZ"};
    for (const auto& [name, bytes] : wholes_) expected.insert(name);
    ASSERT_EQ(names_in(out_.path()), expected) << moment;
    for (const auto& [name, bytes] : wholes_) EXPECT_EQ(read_bytes(out_.file(name)), bytes) << name;
    for (const auto& [name, bytes] : wholes_) remove_file(out_.file(name));
  }
  std::printf("[ kill ] export without unnamed files: %d temporary files left, all removed by the next run\n",
              leftovers);
  EXPECT_GT(leftovers, 0);
  EXPECT_EQ(read_bytes(out_.file(stranger)), to_bytes("RIFF, but not this recording"));
}

// The listening copy, a new library and a salvaged one take their name in
// the same way: what an interrupted run left under a temporary name of that
// name goes with the next whole one.
TEST_F(InterruptedExportTest, NewNamesClearWhatAnInterruptedRunLeftToo) {
  const WithoutUnnamedFiles seam;
  const TempDir dir;
  const Bytes fresh = raw_library({});
  const std::string partial = ".NEW.SBX.partial-abc123";
  write_bytes(dir.file(partial), Bytes(fresh.begin(), fresh.begin() + 100));
  Engine engine;
  ASSERT_TRUE(create_library(engine, dir.file("NEW.SBX"), "NEW.SBX").ok());
  close_library(engine);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"NEW.SBX"});

  write_bytes(dir.file(".SAVED.SBX.partial-abc123"), Bytes(fresh.begin(), fresh.begin() + 40));
  ASSERT_TRUE(salvage_library(library_, dir.file("SAVED.SBX")).status.ok());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"NEW.SBX", "SAVED.SBX"}));
  EXPECT_EQ(read_bytes(dir.file("SAVED.SBX")), read_bytes(library_));

  ASSERT_TRUE(open_library(engine, library_, "LIB.SBX").ok());
  const std::optional<std::string> listening = make_listening_path(dir.path());
  ASSERT_TRUE(listening);
  const std::string name = listening->substr(dir.path().size() + 1);
  const Bytes& copy = wholes_.at(std::string(engine.library.current.file_name()));
  write_bytes(dir.file("." + name + kPartial + "Q1w2E3"), Bytes(copy.begin(), copy.begin() + 5000));
  ExportOpen open = open_export_file(engine, *listening, ExportCreation::create_new);
  ASSERT_TRUE(open.status.ok());
  ASSERT_TRUE(export_current(engine, open.file, {}).ok());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"NEW.SBX", "SAVED.SBX", name}));
  EXPECT_EQ(read_bytes(*listening), copy);
  close_library(engine);
}

}  // namespace
}  // namespace sbx::testing
