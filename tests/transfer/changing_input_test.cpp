// A recording that another program changes while it is being added: cut,
// grown, replaced under its name or rewritten in place, before its reading
// begins or halfway through it. The add fails saying so, and the library
// is byte for byte as it was, for a single add and for a batch, whether
// the batch holds the file in memory or streams it into a file of no name.
// A read that finds the end before the length the file had when it was
// opened fails the same way, though the file itself looks unchanged.
#include <gtest/gtest.h>

#include <set>

#include "support/fixtures.h"
#include "support/input_changes.h"
#include "transfer/batch.h"

namespace sbx::testing {
namespace {

constexpr char kLibrary[] = "LIB.SBX";
// The victim's samples, and the byte of it whose reading sets off the
// change: well inside it, beyond every other file's end.
constexpr std::size_t kVictimSamples = 600000;
constexpr std::int64_t kHalfway = 300000;

enum class Add {
  single,           // finish_import
  batch_in_memory,  // the victim among others, held in a worker's memory
  batch_spilled,    // the same, streamed into a file of no name
};

std::string name_of(Add add) {
  switch (add) {
    case Add::single:
      return "single add";
    case Add::batch_in_memory:
      return "batch in memory";
    case Add::batch_spilled:
      return "batch spilled";
  }
  return "?";
}

class ChangingInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine engine;
    fill_library(engine, dir_, path_, {{"OLD ONE", "x", {.samples = test_samples(3000, 10)}}});
    close_library(engine);
    before_ = read_bytes(path_);
    folder_names_ = names_in(dir_.path());
  }

  // Fresh files for each case: the victim (old, as a recording is) between
  // two small ones.
  std::vector<std::string> write_waves() {
    const std::vector<std::pair<std::string, Bytes>> waves = {
        {"SMALL.WAV", make_wave({.samples = test_samples(5000, 1)})},
        {"VICTIM.WAV", make_wave({.bits = 16, .samples = test_samples(kVictimSamples, 2)})},
        {"OTHER.WAV", make_wave({.channels = 2, .samples = test_samples(20000, 3)})},
    };
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : waves) {
      write_bytes(waves_.file(name), bytes);
      make_old(waves_.file(name));
      paths.push_back(waves_.file(name));
    }
    return paths;
  }

  // Prepares the imports of paths, as sbxtool and the desktop program do.
  static std::vector<ImportStart> begin_all(Engine& engine, const std::vector<std::string>& paths) {
    std::vector<ImportStart> imports;
    for (const std::string& path : paths) {
      ImportStart start = begin_import(engine, path, path.substr(path.rfind('/') + 1));
      EXPECT_TRUE(start.status.ok()) << path;
      start.header.set_description("NEW");
      imports.push_back(std::move(start));
    }
    return imports;
  }

  // Runs the add of the victim (alone, or second of three), with gate
  // installed while it runs; what it says, and which file it names.
  static BatchResult run(Engine& engine, Add add, std::vector<ImportStart>& imports, ReadGate gate) {
    const ReadGateScope scope(std::move(gate));
    if (add == Add::single) return {finish_import(engine, imports[0], {}), 0};
    BatchOptions options;
    options.workers = 2;
    if (add == Add::batch_spilled) options.memory = 100000;
    return finish_batch_import(engine, imports, {}, options);
  }

  static std::vector<std::string> inputs(Add add, const std::vector<std::string>& paths) {
    return add == Add::single ? std::vector<std::string>{paths[1]} : paths;
  }
  static std::size_t victim_index(Add add) { return add == Add::single ? 0 : 1; }

  // After a failure: the library in memory and on the disk as before, the
  // files closed, and nothing new in the library's folder.
  void expect_unchanged(Engine& engine, const std::vector<ImportStart>& imports) {
    EXPECT_EQ(engine.library.loaded_count, 1);
    ASSERT_GE(engine.library.current_index, 0);
    EXPECT_TRUE(engine.library.current == engine.library.slot(engine.library.current_index));
    for (const ImportStart& import : imports) EXPECT_FALSE(import.wave.is_open());
    close_library(engine);
    EXPECT_EQ(read_bytes(path_), before_);
    EXPECT_EQ(names_in(dir_.path()), folder_names_);
  }

  TempDir dir_;
  TempDir waves_;
  std::string path_ = dir_.file(kLibrary);
  Bytes before_;
  std::set<std::string> folder_names_;
};

constexpr Add kAdds[] = {Add::single, Add::batch_in_memory, Add::batch_spilled};
constexpr InputChange kChanges[] = {InputChange::cut, InputChange::grown, InputChange::replaced,
                                    InputChange::rewritten};

TEST_F(ChangingInputTest, AFileChangedHalfwayThroughItsReadingFailsTheAdd) {
  for (const Add add : kAdds) {
    for (const InputChange change : kChanges) {
      SCOPED_TRACE(name_of(add) + ", " + name_of(change));
      const std::vector<std::string> paths = write_waves();
      const std::string& victim = paths[1];
      write_bytes(path_, before_);
      Engine engine;
      ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
      std::vector<ImportStart> imports = begin_all(engine, inputs(add, paths));
      bool changed = false;
      const BatchResult result = run(engine, add, imports, at_first_read_past(kHalfway, [&] {
                                       change_input(victim, change);
                                       changed = true;
                                     }));
      ASSERT_TRUE(changed) << "the reading never came halfway";
      EXPECT_EQ(result.status.text, text::kWaveChanged);
      EXPECT_EQ(result.status.cause, Cause::changed);
      EXPECT_EQ(result.file, victim_index(add));
      expect_unchanged(engine, imports);
    }
  }
}

// Changed after it was opened and before the add begins (while the person
// typed its description, or the other files were asked for): refused
// before a byte is written.
TEST_F(ChangingInputTest, AFileChangedBeforeItsReadingBeginsFailsTheAdd) {
  for (const Add add : kAdds) {
    for (const InputChange change : kChanges) {
      SCOPED_TRACE(name_of(add) + ", " + name_of(change));
      const std::vector<std::string> paths = write_waves();
      write_bytes(path_, before_);
      Engine engine;
      ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
      std::vector<ImportStart> imports = begin_all(engine, inputs(add, paths));
      change_input(paths[1], change);
      long writes = 0;
      set_file_observer([&](const FileChange& seen) {
        if (seen.kind == FileChange::Kind::write && seen.file == engine.library.handle.identity()) ++writes;
      });
      const BatchResult result = run(engine, add, imports, {});
      set_file_observer({});
      EXPECT_EQ(result.status.text, text::kWaveChanged);
      EXPECT_EQ(result.file, victim_index(add));
      // A batch writes its first header before any file is read.
      if (add == Add::single) {
        EXPECT_EQ(writes, 0);
      }
      expect_unchanged(engine, imports);
    }
  }
}

// The stream must take exactly the bytes the file had when it was opened:
// a read that finds the end early (the file looks as it was) fails too.
TEST_F(ChangingInputTest, AReadThatEndsEarlyFailsTheAdd) {
  for (const Add add : kAdds) {
    SCOPED_TRACE(name_of(add));
    const std::vector<std::string> paths = write_waves();
    const Bytes victim = read_bytes(paths[1]);
    write_bytes(path_, before_);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    std::vector<ImportStart> imports = begin_all(engine, inputs(add, paths));
    const BatchResult result = run(engine, add, imports, end_early_past(kHalfway));
    EXPECT_EQ(result.status.text, text::kWaveChanged);
    EXPECT_EQ(result.file, victim_index(add));
    expect_unchanged(engine, imports);
    EXPECT_EQ(read_bytes(paths[1]), victim);
  }
}

// The same gates with nothing changed, and a change to the file's
// neighbour in its folder: the add goes through, and the record gives the
// file back byte for byte.
TEST_F(ChangingInputTest, AFileLeftAsItIsIsAdded) {
  for (const Add add : kAdds) {
    SCOPED_TRACE(name_of(add));
    const std::vector<std::string> paths = write_waves();
    const Bytes victim = read_bytes(paths[1]);
    write_bytes(path_, before_);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, kLibrary).ok());
    std::vector<ImportStart> imports = begin_all(engine, inputs(add, paths));
    const BatchResult result = run(engine, add, imports, at_first_read_past(kHalfway, [&] {
                                     write_bytes(waves_.file("NEIGHBOUR.WAV"), to_bytes("RIFF next door"));
                                   }));
    ASSERT_TRUE(result.status.ok()) << result.status.text;
    const RecordHeader stored = imports[victim_index(add)].header;
    engine.library.current = stored;
    ExportOpen out = open_export_file(engine, waves_.file("BACK.WAV"));
    ASSERT_TRUE(out.status.ok());
    ASSERT_TRUE(export_current(engine, out.file, {}).ok());
    EXPECT_EQ(read_bytes(waves_.file("BACK.WAV")), victim);
    close_library(engine);
  }
}

}  // namespace
}  // namespace sbx::testing
