// A power cut at any moment of an operation that writes leaves, after the
// next open, the library exactly as it was before the operation or as the
// operation made it, with every live record whole; an extracted file is the
// old one (or none) or the whole new one. Each operation runs once with its
// changes recorded; every crash state that the record allows is then laid
// down in a folder of its own and opened as the next run would open it.
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "crash_states.h"

namespace sbx::testing {
namespace {

constexpr char kLibrary[] = "LIB.SBX";
// ---------------------------------------------------------------------------
// The harness itself, on sequences made by hand.

RecordedChange write_change(const FileIdentity& file, std::int64_t offset, std::size_t size, char fill) {
  RecordedChange change;
  change.kind = FileChange::Kind::write;
  change.file = file;
  change.offset = offset;
  change.bytes.assign(size, static_cast<std::uint8_t>(fill));
  return change;
}

RecordedChange sync_change(const FileIdentity& file) {
  RecordedChange change;
  change.kind = FileChange::Kind::sync;
  change.file = file;
  return change;
}

Bytes filled(std::initializer_list<std::pair<std::size_t, char>> runs) {
  Bytes out;
  for (const auto& [count, fill] : runs) out.insert(out.end(), count, static_cast<std::uint8_t>(fill));
  return out;
}

// The new states each crash point gives, as the files hold them.
std::map<std::size_t, std::set<FileSet>> states_by_point(const Snapshot& snapshot,
                                                         const std::vector<RecordedChange>& changes,
                                                         CrashSummary& summary) {
  std::map<std::size_t, std::set<FileSet>> states;
  summary = for_each_crash_state(snapshot, changes, {}, [&](const CrashState& state) {
    EXPECT_TRUE(states[state.point].insert(state.files).second) << "given twice: " << state.how;
  });
  return states;
}

TEST(CrashStateTest, AWriteASyncAndTwoWritesGiveTheStatesADiskCouldLeave) {
  const FileIdentity f{1, 1};
  Snapshot snapshot;
  snapshot.folder = "/lib";
  snapshot.files["F"] = {f, filled({{700, 'a'}})};
  // 600 bytes over the start, a sync, 10 bytes inside the first sector, and
  // 600 bytes from 600 on, which make the file 1200 bytes long.
  const std::vector<RecordedChange> changes = {write_change(f, 0, 600, 'b'), sync_change(f),
                                               write_change(f, 100, 10, 'c'), write_change(f, 600, 600, 'd')};
  CrashSummary summary;
  const auto states = states_by_point(snapshot, changes, summary);

  const Bytes old = filled({{700, 'a'}});
  const Bytes first = filled({{600, 'b'}, {100, 'a'}});
  const Bytes first_torn = filled({{512, 'b'}, {188, 'a'}});
  const Bytes second = filled({{100, 'b'}, {10, 'c'}, {490, 'b'}, {100, 'a'}});
  const Bytes all = filled({{100, 'b'}, {10, 'c'}, {490, 'b'}, {600, 'd'}});
  const Bytes all_torn = filled({{100, 'b'}, {10, 'c'}, {490, 'b'}, {424, 'd'}});
  const Bytes third_alone = filled({{600, 'b'}, {600, 'd'}});
  const Bytes third_alone_torn = filled({{600, 'b'}, {424, 'd'}});
  const auto only_f = [](const Bytes& bytes) { return FileSet{{"F", bytes}}; };
  const std::map<std::size_t, std::set<FileSet>> expected = {
      {0, {only_f(old)}},
      // The first write landed whole, or its first sector alone.
      {1, {only_f(first), only_f(first_torn)}},
      // After the sync the first write stays; the second lands or not.
      {3, {only_f(second)}},
      // Either of the last two, or both, the last one torn where the file
      // then ends, at 1024.
      {4, {only_f(all), only_f(all_torn), only_f(third_alone), only_f(third_alone_torn)}},
  };
  EXPECT_EQ(states, expected);
  EXPECT_EQ(summary.points, 5u);
  EXPECT_EQ(summary.states, 8u);
  EXPECT_EQ(summary.untracked, 0u);
  EXPECT_EQ(final_files(snapshot, changes), only_f(all));
}

TEST(CrashStateTest, ANameHoldsOnlyOnceItsFolderIsSynced) {
  const FileIdentity old_file{1, 1};
  const FileIdentity new_file{1, 2};
  Snapshot snapshot;
  snapshot.folder = "/out";
  snapshot.files["OUT.WAV"] = {old_file, to_bytes("old")};
  RecordedChange create;
  create.kind = FileChange::Kind::create;
  create.file = new_file;
  create.path = "/out/TMP";
  RecordedChange rename;
  rename.kind = FileChange::Kind::rename;
  rename.path = "/out/TMP";
  rename.to = "/out/OUT.WAV";
  RecordedChange folder_sync;
  folder_sync.kind = FileChange::Kind::sync_folder;
  folder_sync.path = "/out";
  // A file written in the folder of another name does not count.
  RecordedChange elsewhere = create;
  elsewhere.file = {1, 3};
  elsewhere.path = "/elsewhere/TMP";
  const std::vector<RecordedChange> changes = {
      create, write_change(new_file, 0, 3, 'n'), sync_change(new_file), rename, elsewhere, folder_sync};
  CrashSummary summary;
  const auto states = states_by_point(snapshot, changes, summary);

  const FileSet old_only = {{"OUT.WAV", to_bytes("old")}};
  const std::map<std::size_t, std::set<FileSet>> expected = {
      {0, {old_only}},
      // The new name may be there before anything is written to it.
      {1, {{{"OUT.WAV", to_bytes("old")}, {"TMP", {}}}}},
      {2, {{{"OUT.WAV", to_bytes("old")}, {"TMP", to_bytes("nnn")}}}},
      // The rename lands or not, until the folder is synced.
      {4, {{{"OUT.WAV", to_bytes("nnn")}}}},
  };
  EXPECT_EQ(states, expected);
  EXPECT_EQ(summary.states, 4u);
  EXPECT_EQ(final_files(snapshot, changes), (FileSet{{"OUT.WAV", to_bytes("nnn")}}));
}

}  // namespace
}  // namespace sbx::testing
