// sbxtool's commands that only look (list, verify, extract, extract --all)
// never write to the library: they read it as the next read-write open
// will leave it, and verify says what that open will do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "sbxtool_fixture.h"
#include "store/pending.h"

namespace sbx::testing {
namespace {

class LookOnlyTest : public SbxtoolTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(sbxtool({"new", library_}).code, 0);
    for (int i = 0; i < 4; ++i) {
      const std::string name = "w" + std::to_string(i) + ".wav";
      ASSERT_EQ(
          sbxtool({"add", library_, wave(name, {.samples = test_samples(i == 0 ? 200 : 30000, i + 1)})}).code,
          0);
    }
    ASSERT_EQ(sbxtool({"delete", library_, "256"}).code, 0);
  }

  // The looking commands, each of which must leave the files as they were.
  void expect_looks_write_nothing() {
    const Bytes before = read_bytes(library_);
    const std::string folder = dir_.file("all" + std::to_string(++folders_));
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    EXPECT_EQ(sbxtool({"list", library_}).code, 0);
    EXPECT_EQ(read_bytes(library_), before);
    EXPECT_EQ(sbxtool({"extract", library_, "--all", folder}).code, 0);
    EXPECT_EQ(read_bytes(library_), before);
  }

  int folders_ = 0;
};

// A pack stopped midway: verify says the next open finishes it, and every
// looking command reads the records as that open will leave them.
TEST_F(LookOnlyTest, AnInterruptedPackIsSeenFinishedAndLeftAsItIs) {
  const Bytes whole = read_bytes(library_);
  int finished = 0;
  for (int allowed = 1; allowed < 60; ++allowed) {
    SCOPED_TRACE(allowed);
    write_bytes(library_, whole);
    {
      Engine engine;
      ASSERT_TRUE(open_library(engine, library_, "L.SBX").ok());
      int writes = 0;
      set_write_gate([&](std::size_t size) -> std::size_t { return ++writes <= allowed ? size : 0; });
      const bool packed = pack_library(engine, {});
      set_write_gate({});
      if (packed) break;                       // it ran to its end
      if (engine.library.is_open()) continue;  // it never began
    }
    const Bytes cut = read_bytes(library_);
    const ToolRun verify = sbxtool({"verify", library_});
    EXPECT_EQ(verify.code, 0) << verify.out;
    const std::string said = verify.out.substr(0, verify.out.find('\n') + 1);
    EXPECT_TRUE(said ==
                    "an interrupted pack will be finished when the library is next opened for a change\n" ||
                said ==
                    "a pack that had moved nothing yet will be called off when the library is next opened "
                    "for a change\n")
        << verify.out;
    EXPECT_EQ(read_bytes(library_), cut);
    const ToolRun listed = sbxtool({"list", library_});
    EXPECT_EQ(listed.code, 0);
    expect_looks_write_nothing();
    // What the looks saw is what the next read-write open leaves.
    Engine engine;
    ASSERT_TRUE(open_library(engine, library_, "L.SBX").ok());
    close_library(engine);
    EXPECT_NE(read_bytes(library_), cut);
    EXPECT_EQ(sbxtool({"list", library_}).out, listed.out);
    const ToolRun after = sbxtool({"verify", library_});
    EXPECT_EQ(verify.out.substr(said.size()), after.out);
    if (after.out == "3 records, sound\n") ++finished;
  }
  EXPECT_GT(finished, 0);
}

// On a library that may only be read (a read-only mount: a file no mode lets
// this user write), a pack cut short is seen finished all the same: verify
// calls it sound, and extract --all writes every record whole.
TEST_F(LookOnlyTest, APackCutShortOnAReadOnlyLibraryIsSeenWhole) {
  std::vector<Bytes> recordings;
  for (int i = 1; i < 4; ++i) recordings.push_back(make_wave({.samples = test_samples(30000, i + 1)}));
  const Bytes whole = read_bytes(library_);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  int seen = 0;
  for (int allowed = 1; allowed < 60; ++allowed) {
    SCOPED_TRACE(allowed);
    ::chmod(library_.c_str(), 0644);
    write_bytes(library_, whole);
    {
      Engine engine;
      ASSERT_TRUE(open_library(engine, library_, "L.SBX").ok());
      int writes = 0;
      set_write_gate([&](std::size_t size) -> std::size_t { return ++writes <= allowed ? size : 0; });
      const bool packed = pack_library(engine, {});
      set_write_gate({});
      if (packed) break;
      if (engine.library.is_open()) continue;
    }
    ASSERT_EQ(::chmod(library_.c_str(), 0444), 0);
    const Bytes cut = read_bytes(library_);
    const std::string folder = dir_.file("out" + std::to_string(allowed));
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // As root, whom no file mode stops, the commands run as nobody.
    const auto as_reader = [&](std::vector<std::string> args) {
      if (::geteuid() != 0) return sbxtool(args);
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", SBXTOOL_PATH});
      return run_program("setpriv", args);
    };
    const ToolRun checked = as_reader({"verify", library_});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find(", sound\n"), std::string::npos) << checked.out;
    const ToolRun all = as_reader({"extract", library_, "--all", folder});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(read_bytes(library_), cut);
    // Every live record whole, whichever names they took.
    std::vector<Bytes> written;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      written.push_back(read_bytes(entry.path().string()));
    }
    std::sort(written.begin(), written.end());
    std::vector<Bytes> expected = recordings;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    ++seen;
  }
  ::chmod(library_.c_str(), 0644);
  EXPECT_GT(seen, 0);
}

// An empty recording, then one whose header has a flipped bit in its
// offset: no command cuts either, and verify calls the library damaged.
class EmptyRecordTest : public SbxtoolTest {};

TEST_F(EmptyRecordTest, BesideADamagedHeaderNothingIsCut) {
  const std::string empty = wave("empty.wav", {.samples = {}});
  const std::string other = wave("other.wav", {.samples = test_samples(2000, 3)});
  const std::string big = wave("big.wav", {.samples = test_samples(200000, 4)});
  for (const bool empty_first : {true, false}) {
    SCOPED_TRACE(empty_first ? "empty first" : "empty second");
    library_ = dir_.file(empty_first ? "FIRST.SBX" : "SECOND.SBX");
    ASSERT_EQ(sbxtool({"new", library_}).code, 0);
    if (!empty_first) {
      ASSERT_EQ(sbxtool({"add", library_, other}).code, 0);
    }
    ASSERT_EQ(sbxtool({"add", library_, empty, big}).code, 0);
    Bytes file = read_bytes(library_);
    // The big record's header lies right behind the empty one's.
    std::size_t at = 256;
    while (le::get32(&file[at + layout::kPackedSize]) != 0)
      at += 256 + le::get32(&file[at + layout::kPackedSize]);
    file[at + 256 + layout::kOffset + 1] ^= 0x10;
    write_bytes(library_, file);
    const ToolRun verify = sbxtool({"verify", library_});
    EXPECT_EQ(verify.code, 1);
    EXPECT_NE(verify.out.find(", damaged\n"), std::string::npos) << verify.out;
    EXPECT_EQ(read_bytes(library_), file);
    EXPECT_EQ(sbxtool({"list", library_}).code, 0);
    EXPECT_EQ(read_bytes(library_), file);
    EXPECT_EQ(sbxtool({"extract", library_, std::to_string(at), dir_.file("e.wav")}).code, 0);
    EXPECT_EQ(read_bytes(library_), file);
    // A changing command's open loses nothing either.
    EXPECT_EQ(sbxtool({"recall", library_}).code, 0);
    EXPECT_EQ(read_bytes(library_), file);
  }
}

// A pack slot with a valid checksum whose copy area lies near 2^63: the
// open writes nothing, lists the records and calls the library damaged.
TEST_F(LookOnlyTest, ACraftedSlotMakesNoOpenWrite) {
  const std::int64_t length = static_cast<std::int64_t>(read_bytes(library_).size());
  PendingChange change;
  change.kind = PendingKind::pack;
  PendingPack& p = change.pack;
  p.stage = PendingPack::Stage::window;
  p.old_length = length;
  p.final_length = length - 656;
  p.copy_capacity = std::int64_t{8} << 20;
  p.copy_at = INT64_MAX - p.copy_capacity;
  p.has_header = true;
  p.to = 256;
  p.data_from = 256 + 656 + 256;
  p.data_size = length - p.data_from;
  p.window = 256;
  p.window_size = 656;
  {
    File file = File::open_read_write(library_);
    ASSERT_TRUE(write_pending(file, change));
  }
  const Bytes crafted = read_bytes(library_);
  // A file-size limit turns a write far out into a signal.
  const ToolRun listed = sbxtool({"list", library_}, "ulimit -f 100000;");
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3);
  EXPECT_NE(listed.err.find("damaged"), std::string::npos);
  EXPECT_EQ(read_bytes(library_), crafted);
  const ToolRun verify = sbxtool({"verify", library_}, "ulimit -f 100000;");
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.out.find("sbxtool salvage"), std::string::npos);
  EXPECT_NE(verify.out.find("damaged"), std::string::npos);
  // A changing command writes nothing either.
  EXPECT_EQ(sbxtool({"pack", library_}, "ulimit -f 100000;").code, 1);
  EXPECT_EQ(read_bytes(library_), crafted);
  const ToolRun saved = sbxtool({"salvage", library_, dir_.file("NEW.SBX")});
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(sbxtool({"verify", dir_.file("NEW.SBX")}).out, "4 records, sound\n");
}

}  // namespace
}  // namespace sbx::testing
