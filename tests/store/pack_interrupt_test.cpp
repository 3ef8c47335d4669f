// A pack that is killed, or whose writes fail, at any moment loses no kept
// record: the next open finishes it (or finds it never began), and a pack
// that runs to its end gives the same file and lines as the plain in-place
// pack.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "legacy_journal.h"
#include "store/pack_journal.h"
#include "support/fixtures.h"
#include "support/processes.h"
#include "support/reference_pack.h"

namespace sbx::testing {
namespace {

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

RawRecord record(std::int16_t deleted, std::size_t size, std::uint32_t seed) {
  RawRecord r;
  r.deleted = deleted;
  r.description = "R" + std::to_string(seed);
  r.data = pattern(size, seed);
  return r;
}

struct PackCase {
  std::string name;
  Bytes library;
};

std::vector<PackCase> pack_cases() {
  std::vector<PackCase> cases;
  // Moved by less than a chunk: chunks land on their own source.
  cases.push_back(
      {"small_gap_first", raw_library({record(1, 100, 1), record(0, 25000, 2), record(0, 10000, 3),
                                       record(1, 0, 4), record(0, 0, 5), record(0, 3000, 6)})});
  // Moved by more than a chunk.
  cases.push_back(
      {"large_gap_first", raw_library({record(1, 30000, 7), record(0, 25000, 8), record(0, 12345, 9),
                                       record(1, 5000, 10), record(0, 40000, 11)})});
  // Nothing moves; only the cut drops the deleted tail.
  cases.push_back(
      {"deleted_at_end", raw_library({record(0, 15000, 12), record(0, 0, 13), record(1, 20000, 14)})});
  // Marks other than 0 and 1 are dropped too; nothing stays.
  cases.push_back({"all_dropped", raw_library({record(2, 8000, 15), record(1, 300, 16)})});
  {
    // A break in the chain: the bytes from it on are kept as they are.
    Bytes file = raw_library({record(1, 500, 17), record(0, 12000, 18)});
    RawRecord lying = record(0, 0, 19);
    lying.offset = 7;
    const Bytes header = raw_header(lying, 0);
    file.insert(file.end(), header.begin(), header.end());
    const Bytes rest = pattern(20000, 20);
    file.insert(file.end(), rest.begin(), rest.end());
    cases.push_back({"broken_chain_behind", file});
  }
  {
    // The last record's data is cut short: its header and what is there stay.
    RawRecord cut = record(0, 15000, 21);
    cut.packed_size = 40000;
    cases.push_back({"data_cut_short", raw_library({record(1, 700, 22), record(0, 9000, 23), cut})});
  }
  return cases;
}

class PackInterruptTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("LIB.SBX");
  std::string journal_ = pack_journal_path(path_);

  // Opens the library as the next run of the program would and checks that
  // nothing kept was lost: the file is the packed one, or, when the pack
  // never began to move data, the one from before.
  void expect_recovered(const PackCase& c, const std::string& moment) {
    SCOPED_TRACE(c.name + " " + moment);
    Engine engine;
    const Status status = open_library(engine, path_, "LIB.SBX");
    ASSERT_TRUE(status.ok()) << status.text;
    close_library(engine);
    EXPECT_EQ(file_exists(journal_), FileExists::no);
    const Bytes now = read_bytes(path_);
    const Bytes packed = reference_pack(c.library).file;
    EXPECT_TRUE(now == packed || now == c.library) << "the file is neither the packed one nor the old one";
    EXPECT_EQ(live_records(now), live_records(c.library));
    ++(now == packed ? finished_ : untouched_);
  }

  int finished_ = 0;
  int untouched_ = 0;
};

TEST_F(PackInterruptTest, APackThatRunsToItsEndMatchesThePlainInPlacePack) {
  for (const PackCase& c : pack_cases()) {
    SCOPED_TRACE(c.name);
    write_bytes(path_, c.library);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, "LIB.SBX").ok());
    std::vector<std::string> lines;
    EXPECT_TRUE(pack_library(engine, [&](std::string_view line) { lines.emplace_back(line); }));
    EXPECT_TRUE(engine.library.is_open());
    close_library(engine);
    const PackResult expected = reference_pack(c.library);
    EXPECT_EQ(read_bytes(path_), expected.file);
    EXPECT_EQ(lines, expected.lines);
    EXPECT_EQ(file_exists(journal_), FileExists::no);
  }
}

// The child is killed right before its n-th write; with torn, the n-th write
// puts down only half its bytes and the child dies at the next one.
void kill_pack_at_write(const std::string& path, long n, bool torn) {
  Engine engine;
  if (!open_library(engine, path, "LIB.SBX").ok()) ::_exit(3);
  long count = 0;
  set_write_gate([n, torn, &count](std::size_t size) -> std::size_t {
    ++count;
    if (count == n && torn) return size / 2;
    if (count == n || (torn && count == n + 1)) ::raise(SIGKILL);
    return size;
  });
  (void)pack_library(engine, {});
  ::_exit(0);
}

TEST_F(PackInterruptTest, AKillAtEveryWriteLosesNothing) {
  for (const PackCase& c : pack_cases()) {
    const long total = count_pack_writes(dir_, c.library);
    ASSERT_GT(total, 0);
    for (const bool torn : {false, true}) {
      for (long n = 1; n <= total + 1; ++n) {
        write_bytes(path_, c.library);
        const int status = run_in_child([&] {
          kill_pack_at_write(path_, n, torn);
          return 0;
        });
        ASSERT_TRUE(killed_by(status, SIGKILL) || exited_with(status, 0)) << status;
        expect_recovered(c, (torn ? "torn write " : "before write ") + std::to_string(n));
      }
    }
  }
  std::printf("[ kill ] %d recovered as packed, %d found untouched\n", finished_, untouched_);
  EXPECT_GT(finished_, 0);
}

TEST_F(PackInterruptTest, AKillDuringTheOpenThatFinishesThePackLosesNothing) {
  for (const PackCase& c : pack_cases()) {
    const long total = count_pack_writes(dir_, c.library);
    for (long n = 1; n <= total; n += 5) {
      for (long m = 1; m <= 12; ++m) {
        write_bytes(path_, c.library);
        run_in_child([&] {
          kill_pack_at_write(path_, n, false);
          return 0;
        });
        // The open that finishes the pack is killed at its m-th write.
        run_in_child([&] {
          long count = 0;
          set_write_gate([m, &count](std::size_t size) {
            if (++count == m) ::raise(SIGKILL);
            return size;
          });
          Engine engine;
          (void)open_library(engine, path_, "LIB.SBX");
          return 0;
        });
        expect_recovered(c, "pack write " + std::to_string(n) + ", open write " + std::to_string(m));
      }
    }
  }
}

TEST_F(PackInterruptTest, AKillAtAnyMomentOfALongPackLosesNothing) {
  // Large enough that the pack takes some milliseconds.
  std::vector<RawRecord> records;
  for (std::uint32_t i = 0; i < 24; ++i)
    records.push_back(record(i % 3 == 0 ? 1 : 0, 90000 + 977 * i, 100 + i));
  records[4].data.resize(40);  // a small gap ahead of a long run of records
  records[3].deleted = 1;
  const PackCase c{"long_pack", raw_library(records)};
  int killed = 0;
  for (int delay_us = 0; delay_us <= 20000; delay_us += 400) {
    write_bytes(path_, c.library);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = start_child([&] {
      Engine engine;
      if (!open_library(engine, path_, "LIB.SBX").ok()) return 3;
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) return 4;
      (void)pack_library(engine, {});
      return 0;
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    if (killed_by(status, SIGKILL)) ++killed;
    expect_recovered(c, "after " + std::to_string(delay_us) + " us");
  }
  std::printf("[ kill ] %d of the timed children died midway\n", killed);
}

// In-process failures at every write: once, for good, and as a short write.
TEST_F(PackInterruptTest, AFailedWriteAtAnyMomentLosesNothing) {
  enum class Failure { once, from_then_on, short_from_then_on };
  for (const PackCase& c : pack_cases()) {
    const long total = count_pack_writes(dir_, c.library);
    for (const Failure failure : {Failure::once, Failure::from_then_on, Failure::short_from_then_on}) {
      for (long n = 1; n <= total; ++n) {
        write_bytes(path_, c.library);
        Engine engine;
        ASSERT_TRUE(open_library(engine, path_, "LIB.SBX").ok());
        bool done = false;
        {
          long count = 0;
          WriteGateScope gate([&](std::size_t size) -> std::size_t {
            ++count;
            if (count < n || (failure == Failure::once && count > n)) return size;
            return failure == Failure::short_from_then_on ? size / 2 : 0;
          });
          done = pack_library(engine, {});
        }
        const std::string moment =
            "failure " + std::to_string(static_cast<int>(failure)) + " at write " + std::to_string(n);
        SCOPED_TRACE(c.name + " " + moment);
        if (done) {
          // Finished from the journal right away.
          EXPECT_EQ(read_bytes(path_), reference_pack(c.library).file);
        } else if (engine.library.is_open()) {
          // Refused before anything moved; the library stays usable.
          EXPECT_EQ(read_bytes(path_), c.library);
          EXPECT_EQ(file_exists(journal_), FileExists::no);
        }
        if (failure == Failure::once) {
          EXPECT_TRUE(done || engine.library.is_open());
        }
        close_library(engine);
        expect_recovered(c, moment);
      }
    }
  }
}

TEST_F(PackInterruptTest, APackUnderARealFileSizeLimitLosesNothing) {
  for (const PackCase& c : pack_cases()) {
    const auto length = static_cast<std::int64_t>(c.library.size());
    for (const std::int64_t limit :
         {std::int64_t{100}, std::int64_t{20000}, std::int64_t{60000}, length / 2, length - 1}) {
      write_bytes(path_, c.library);
      const int status = run_in_child([&] {
        Engine engine;
        if (!open_library(engine, path_, "LIB.SBX").ok()) return 3;
        limit_file_size(limit);
        return pack_library(engine, {}) ? 0 : 1;
      });
      ASSERT_TRUE(exited_with(status, 0) || exited_with(status, 1)) << status;
      expect_recovered(c, "limit " + std::to_string(limit));
    }
  }
}

TEST_F(PackInterruptTest, AJournalThatIsNotTheLibrarysOwnIsOnlyRemoved) {
  const PackCase c = pack_cases()[0];
  // An earlier version's journal beside its library: the open finishes the pack.
  const Bytes journal = legacy_pack_journal(c.library);
  write_bytes(path_, c.library);
  write_bytes(journal_, journal);
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, "LIB.SBX").ok());
  }
  EXPECT_EQ(read_bytes(path_), reference_pack(c.library).file);
  EXPECT_EQ(file_exists(journal_), FileExists::no);
  // A different library of the same name must not take it as its own; a
  // journal cut short, or an empty file, is not provably one and stays.
  const Bytes other = raw_library({record(0, 777, 50)});
  for (const Bytes& left : {journal, Bytes(journal.begin(), journal.begin() + 100), Bytes{}}) {
    write_bytes(path_, other);
    write_bytes(journal_, left);
    Engine engine;
    ASSERT_TRUE(open_library(engine, path_, "LIB.SBX").ok());
    close_library(engine);
    EXPECT_EQ(read_bytes(path_), other);
    if (left == journal) {
      EXPECT_EQ(file_exists(journal_), FileExists::no);
    } else {
      EXPECT_EQ(read_bytes(journal_), left);
    }
  }
  // A new library of that name starts without it.
  write_bytes(journal_, journal);
  remove_file(path_);
  Engine engine;
  ASSERT_TRUE(create_library(engine, path_, "LIB.SBX").ok());
  EXPECT_EQ(file_exists(journal_), FileExists::no);
}

}  // namespace
}  // namespace sbx::testing
