// sbxtool run as a person runs it: arguments in, exit code, standard output
// and standard error out, and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "analysis/loudness.h"
#include "sbxtool_fixture.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

// The same steps run twice, once through sbxtool and once through the engine's own calls in this
// process, and the two library files must agree byte for byte. They are compared after the adds
// and again after the edits, so a difference is pinned to one half or the other.
TEST_F(SbxtoolTest, WritesWhatTheEngineWrites) {
  const std::string a =
      wave("Alpha.wav", {.channels = 2, .bits = 16, .rate = 44100, .samples = test_samples(30000, 1)});
  const std::string b = wave("beta.wav", {.samples = test_samples(999, 2)});
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  // The key words go in here in small letters, and the engine below is given them in capitals. The
  // files agree only if the tool capitalises them itself, and if it makes the descriptions ALPHA
  // and BETA out of the file names Alpha.wav and beta.wav.
  ASSERT_EQ(sbxtool({"add", library_, a, b, "--keywords", "dog, bark"}).code, 0);

  Engine engine;
  const std::string mine = dir_.file("MINE.SBX");
  ASSERT_TRUE(create_library(engine, mine, "MINE.SBX").ok());
  ASSERT_TRUE(add_record(engine, a, "ALPHA", "DOG, BARK").ok());
  ASSERT_TRUE(add_record(engine, b, "BETA", "DOG, BARK").ok());
  close_library(engine);
  EXPECT_EQ(read_bytes(library_), read_bytes(mine));

  // Edit, delete, recall and pack, the same way round.
  const int beta = 256 + 256 + static_cast<int>(engine.library.slot(0).packed_size());
  ASSERT_TRUE(open_library(engine, mine, "MINE.SBX").ok());
  // The table is in description order, so ALPHA is at position 0 and BETA at position 1.
  select_position(engine.library, 1);
  // Checks the sum above before the tool is given it as an argument: 256 bytes of library header,
  // 256 of the first record's header, then its packed data, and there the second record starts.
  // The engine goes by table position and the tool by file offset, so both must mean the same
  // record.
  ASSERT_EQ(engine.library.current.offset(), beta);
  engine.library.current.set_key_words("OWL");
  ASSERT_TRUE(commit_current_edit(engine).ok());
  ASSERT_TRUE(mark_current_deleted(engine).ok());
  ASSERT_TRUE(recall_deleted(engine).ok());
  // Now ALPHA, the record at offset 256. With it deleted the pack has something to remove, and
  // BETA has to move down to take its place.
  select_position(engine.library, 0);
  ASSERT_TRUE(mark_current_deleted(engine).ok());
  ASSERT_TRUE(pack_library(engine, {}));
  close_library(engine);

  // From here the tool repeats the engine's steps in the same order, with each record named by its
  // offset: BETA by the computed one, ALPHA by 256.
  EXPECT_EQ(sbxtool({"edit", library_, std::to_string(beta), "--keywords", "owl"}).code, 0);
  EXPECT_EQ(sbxtool({"delete", library_, std::to_string(beta)}).code, 0);
  EXPECT_EQ(sbxtool({"recall", library_}).code, 0);
  EXPECT_EQ(sbxtool({"delete", library_, "256"}).code, 0);
  EXPECT_EQ(sbxtool({"pack", library_}).code, 0);
  // Stands for all five commands at once: an edit, a delete, a recall or a pack that left even one
  // byte different from the engine's would show here.
  EXPECT_EQ(read_bytes(library_), read_bytes(mine));
}

// Every regular file in folder, with its bytes.
std::map<std::string, Bytes> files_in(const std::string& folder) {
  std::map<std::string, Bytes> files;
  for (const std::string& name : names_in(folder)) {
    struct stat info {};
    const std::string path = path_in(folder, name);
    // The type is looked at before anything is opened: reading a FIFO without a writer would block
    // for good, and a folder has no bytes to read. stat follows symbolic links, so a link to a
    // regular file counts as that file; a test that must tell the two apart needs lstat.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      files[name] = read_bytes(path);
    }
  }
  return files;
}
using FileSet = std::map<std::string, Bytes>;

// Several files at once, side by side, give the library that adding them
// one at a time gives, whatever the number of streams at a time; a failure
// among them leaves it as it was; nothing else is left in its folder.
TEST_F(SbxtoolTest, AddsSeveralFilesAsAddingThemOneAtATimeDoes) {
  // The waves have a folder of their own, so that the comparison of names in dir_ sees just the
  // library and what the tool leaves beside it.
  const TempDir waves;
  auto make = [&](const std::string& name, const WaveSpec& spec) {
    write_bytes(waves.file(name), make_wave(spec));
    return waves.file(name);
  };
  // Different sizes and formats; the longest is more than a worker keeps
  // in memory.
  const std::vector<std::string> files = {
      make("one.wav", {.samples = test_samples(4000, 1)}),
      make("Two.wav", {.channels = 2, .bits = 16, .rate = 44100, .samples = test_samples(2'300'001, 2)}),
      make("three.wav", {}),
      make("four.wav", {.bits = 16, .samples = test_samples(60000, 3), .trailing = to_bytes("junk")}),
      make("five.wav", {.rate = 22050, .samples = test_samples(9, 4)}),
  };
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  // One record is there already, so the batches below add to a library in use and a failed batch
  // has something to leave as it was.
  ASSERT_EQ(sbxtool({"add", library_, wave("old.wav", {.samples = test_samples(3000, 5)})}).code, 0);
  const Bytes before = read_bytes(library_);
  // The reference library starts from the same bytes as the batches will and takes the files one
  // run at a time, in the order the batch names them.
  const std::string single = dir_.file("SINGLE.SBX");
  write_bytes(single, before);
  for (const std::string& file : files) {
    ASSERT_EQ(sbxtool({"add", single, file, "--keywords", "many"}).code, 0);
  }
  const Bytes one_at_a_time = read_bytes(single);
  // Removed before the names are noted, or the list would hold a file that is gone. By now the
  // earlier runs have left their stdout and stderr files in the folder, so these belong to the
  // expected names and later runs add none.
  remove_file(single);
  const std::set<std::string> names = names_in(dir_.path());

  // The empty entry leaves --jobs out and so tests the default. With 2 or 3 streams the short
  // files can be ready before the long Two.wav, and the records must still land in command-line
  // order.
  for (const std::vector<std::string>& jobs :
       std::vector<std::vector<std::string>>{{}, {"--jobs", "1"}, {"--jobs", "2"}, {"--jobs", "3"}}) {
    SCOPED_TRACE(::testing::PrintToString(jobs));
    // Each round starts again from the one-record library; without this the second round would add
    // the five files on top of the first round's.
    write_bytes(library_, before);
    std::vector<std::string> args = {"add", library_};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"--keywords", "many"});
    args.insert(args.end(), jobs.begin(), jobs.end());
    const ToolRun run = sbxtool(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");  // no progress lines when standard error is no terminal
    EXPECT_EQ(read_bytes(library_), one_at_a_time);
    EXPECT_EQ(names_in(dir_.path()), names);
  }

  // A disk that fills up during the batch, and files that cannot be added
  // as they are looked at before the first is added.
  std::vector<std::string> with_text = {"add", library_};
  with_text.insert(with_text.end(), files.begin(), files.end());
  // The file that the shell sends standard output to. The shell has emptied it before the tool
  // starts, so it exists but holds no wave, and it is among the expected names already. It stands
  // last, after five files that could be added, so a library left unchanged shows that none of
  // those was kept.
  with_text.push_back(dir_.file("stdout"));
  struct Failure {
    std::vector<std::string> args;
    std::string prefix;
    std::string err;  // a part of standard error
  };
  std::vector<std::string> all = {"add", library_};
  all.insert(all.end(), files.begin(), files.end());
  // ulimit -f caps the size of any file the tool writes, which stands in for a full disk. Going
  // past the cap normally kills the process with SIGXFSZ; the trap has the signal ignored, which
  // lasts through exec, so the write fails with an error the tool can report.
  const Failure failures[] = {
      {all, "trap '' XFSZ; ulimit -f 200;", ": Insuffient disk space. "},
      {with_text, "", dir_.file("stdout") + ": Not a wave file.\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.prefix);
    write_bytes(library_, before);
    const ToolRun run = sbxtool(f.args, f.prefix);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(f.err), std::string::npos) << run.err;
    EXPECT_EQ(read_bytes(library_), before);
    EXPECT_EQ(names_in(dir_.path()), names);
  }
}

// A recording still being written while it is added (another program
// appends to it all the while): the add fails naming it, alone or among
// others, and the library is as it was. Whether the other program gets to
// write while one add reads depends on the machine's load, so each form is
// tried until the change has been seen; an add that finished between two of
// its writes must have stored a beginning of the file, whole.
TEST_F(SbxtoolTest, ARecordingThatGrowsWhileItIsAddedIsRefused) {
  // Four million bytes make the add last long enough for the writer to get a turn in the middle of
  // it.
  const std::string growing = wave("growing.wav", {.bits = 16, .samples = test_samples(4'000'000, 6)});
  const std::string small = wave("small.wav", {.samples = test_samples(3000, 7)});
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, small}).code, 0);
  const Bytes before = read_bytes(library_);
  // The pipe carries one byte from the child, to say that it has the file open and has begun to
  // write.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = start_child([&] {
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    static const char kPiece[512] = {0x11};
    // One byte goes into the recording before the parent is told, so the file has already grown by
    // the time the first add starts.
    if (fd < 0 || ::write(fd, kPiece, 1) != 1 || ::write(ready[1], kPiece, 1) != 1) return 1;
    // Bounded, should the test never come to end it.
    for (int i = 0; i < 200'000; ++i) {
      // With 200,000 turns that sleep at least 100 us each, the child goes on for 20 seconds or
      // more and adds at most 102,400,000 bytes.
      if (::write(fd, kPiece, sizeof kPiece) != static_cast<ssize_t>(sizeof kPiece)) return 2;
      ::usleep(100);
    }
    return 0;
  });
  char byte = 0;
  // Blocks until the child has reported its first write, so no add runs before the recording has
  // begun to grow.
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"add", library_, growing}, {"add", library_, small, growing}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    bool refused = false;
    for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
      // An earlier attempt may have succeeded and stored the recording; putting the old bytes back
      // gives each attempt the same start and makes the comparison after a refusal mean something.
      write_bytes(library_, before);
      const ToolRun run = sbxtool(args);
      if (run.code == 1) {
        EXPECT_EQ(run.err, growing + ": The wave file changed while it was being added.\n");
        EXPECT_EQ(read_bytes(library_), before);
        refused = true;
        // Goes back to the loop's condition, which ends the attempts now that refused is set. The
        // checks below are for an add that succeeded.
        continue;
      }
      // Not caught in the act: what was stored is whole, and a beginning of
      // the file as it is now.
      ASSERT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(sbxtool({"verify", library_}).code, 0);
      const ToolRun listed = sbxtool({"list", library_, "--json", "--all"});
      const nlohmann::json records = nlohmann::json::parse(listed.out);
      for (const nlohmann::json& record : records) {
        // The library holds small.wav too, once or twice depending on the form, and just the
        // growing file's record is of interest.
        if (record["file_name"] != "growing.wav") continue;
        const std::string out = dir_.file("stored.wav");
        ASSERT_EQ(sbxtool({"extract", library_, std::to_string(record["offset"].get<int>()), out}).code, 0);
        const Bytes stored = read_bytes(out);
        // Read after the extract, and the writer does nothing but append, so this copy can be no
        // shorter than what was stored and its beginning cannot have changed. The stored bytes
        // must therefore match it from the first byte on.
        const Bytes now = read_bytes(growing);
        ASSERT_LE(stored.size(), now.size());
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), now.begin()));
      }
    }
    EXPECT_TRUE(refused) << "the change was never seen in 50 adds";
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// extract --all: every live record in file order into a folder, under its
// stored name made unique and safe, byte for byte what extracting each
// record alone writes.
class ExtractAllTest : public SbxtoolTest {
 protected:
  // Adds seven recordings, deletes the fourth and rewrites the names of the last three inside the
  // file. Six live records remain, and offsets_, singles_ and names_ describe them at the same
  // index: offsets_[1], singles_[1] and names_[1] all belong to the second song.wav.
  void SetUp() override {
    // A second folder, because two recordings called song.wav cannot lie in one. Both are stored
    // under the same name, which is what makes extract --all invent song-2.wav.
    const TempDir other;
    ASSERT_EQ(sbxtool({"new", library_}).code, 0);
    const std::string gone = wave("gone.wav", {.samples = test_samples(500, 9)});
    write_bytes(other.file("song.wav"), make_wave({.bits = 16, .samples = test_samples(7000, 2)}));
    const std::vector<std::string> waves = {
        wave("song.wav", {.samples = test_samples(5000, 1)}),
        other.file("song.wav"),
        wave("other.wav", {.channels = 2, .samples = test_samples(300000, 3)}),
        gone,
        wave("x.wav", {.samples = test_samples(900, 4)}),
        wave("y.wav", {}),
        wave("z.wav", {.samples = test_samples(20000, 5)}),
    };
    for (const std::string& w : waves) ASSERT_EQ(sbxtool({"add", library_, w}).code, 0);
    Engine engine;
    // The offsets are read through the engine, not through the tool's own listing, and the library
    // is closed again before sbxtool changes it.
    ASSERT_TRUE(open_library(engine, library_, "L.SBX").ok());
    for (int i = 0; i < engine.library.loaded_count; ++i) offsets_.push_back(engine.library.slot(i).offset());
    close_library(engine);
    std::sort(offsets_.begin(), offsets_.end());  // the table is in description order
    // offsets_[3] is gone.wav. It stays in the file as a deleted record between live ones, so
    // extract --all has to step over it.
    ASSERT_EQ(sbxtool({"delete", library_, std::to_string(offsets_[3])}).code, 0);
    // Names no import gives, as another program could have stored them.
    Bytes file = read_bytes(library_);
    // The numbers count all seven recordings from zero, the deleted one included: 4 is x.wav, 5 is
    // y.wav and 6 is z.wav. The new names are a path that leads out of the folder, an empty one,
    // and one with a control character.
    const std::pair<std::size_t, std::string> hostile[] = {{4, "../x.wav"}, {5, ""}, {6, "z\x01.wav"}};
    for (const auto& [record, name] : hostile) {
      const auto at = static_cast<std::size_t>(offsets_[record]) + layout::kFileName;
      // The whole field is cleared first, so nothing of the old name is left behind a new one. For
      // the empty name the copy writes nothing, and the zeros alone blank it.
      std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at), layout::kFileNameSize, 0);
      std::copy(name.begin(), name.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    }
    write_bytes(library_, file);
    // Has to come after the renaming, whose indexes still count the deleted record. From here on
    // index 3 is the recording that was x.wav.
    offsets_.erase(offsets_.begin() + 3);
    // What extracting each record alone writes.
    for (const std::int32_t offset : offsets_) {
      ASSERT_EQ(sbxtool({"extract", library_, std::to_string(offset), dir_.file("single.wav")}).code, 0);
      singles_.push_back(read_bytes(dir_.file("single.wav")));
    }
  }

  std::vector<std::int32_t> offsets_;  // of the live records, in file order
  // What extracting each record by its offset gives, in the order of offsets_; the tests hold the
  // files of extract --all against these.
  std::vector<Bytes> singles_;
  // The names expected of extract --all. The second song.wav gets a number to set it apart. A
  // record without a usable name is called after its place among the live records, counted from
  // one: x.wav was added fifth, but with gone.wav deleted it is the fourth live one, so
  // RECORD-4.WAV.
  const std::vector<std::string> names_ = {"song.wav",     "song-2.wav",   "other.wav",
                                           "RECORD-4.WAV", "RECORD-5.WAV", "RECORD-6.WAV"};
};

TEST_F(ExtractAllTest, WritesEveryLiveRecordUnderAUniqueSafeName) {
  for (const std::vector<std::string>& jobs :
       std::vector<std::vector<std::string>>{{}, {"--jobs", "1"}, {"--jobs", "4"}}) {
    SCOPED_TRACE(::testing::PrintToString(jobs));
    const TempDir out;
    // A file of a record's name is replaced; any other stays.
    write_bytes(out.file("other.wav"), to_bytes("old"));
    write_bytes(out.file("keep.txt"), to_bytes("keep"));
    std::vector<std::string> args = {"extract", library_, "--all", out.path()};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const ToolRun run = sbxtool(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // The notes must come in file order whatever the number of jobs, and nothing else may be on
    // standard error. The control character is shown as the four characters \x01 and not sent to
    // the terminal as it is.
    EXPECT_EQ(run.err, "The record at offset " + std::to_string(offsets_[3]) +
                           " has no plain file name (\"../x.wav\"): it is written as RECORD-4.WAV.\n"
                           "The record at offset " +
                           std::to_string(offsets_[4]) +
                           " has no plain file name (\"\"): it is written as RECORD-5.WAV.\n"
                           "The record at offset " +
                           std::to_string(offsets_[5]) +
                           " has no plain file name (\"z\\x01.wav\"): it is written as RECORD-6.WAV.\n");
    // The whole folder is compared, so a leftover temporary file, a file for the deleted record or
    // a lost keep.txt would fail here. The old other.wav must now hold the record's bytes.
    FileSet expected;
    for (std::size_t i = 0; i < names_.size(); ++i) expected[names_[i]] = singles_[i];
    expected["keep.txt"] = to_bytes("keep");
    EXPECT_EQ(files_in(out.path()), expected);
  }
}

// The names in DIR are the program's: whatever is under one, a symbolic
// link included, is replaced by the record's file, and nothing a link leads
// to is written, neither a file outside DIR nor the library itself. A
// single extract to a link the user named writes the file it leads to.
TEST_F(ExtractAllTest, ReplacesLinksUnderItsNamesAndNeverWritesWhereTheyLead) {
  const TempDir outside;
  const std::string precious = outside.file("precious.txt");
  write_bytes(precious, to_bytes("precious"));
  const Bytes library = read_bytes(library_);
  for (const std::vector<std::string>& jobs :
       std::vector<std::vector<std::string>>{{"--jobs", "1"}, {"--jobs", "4"}}) {
    SCOPED_TRACE(::testing::PrintToString(jobs));
    const TempDir out;
    // Four things lie under names the tool is about to use: a link to a file outside, a link to
    // the library being read, a link to a file that does not exist, and a FIFO. Opening the third
    // to write would create outside/none, and opening the FIFO to write would wait for a reader
    // that never comes.
    ASSERT_EQ(::symlink(precious.c_str(), out.file("song.wav").c_str()), 0);
    ASSERT_EQ(::symlink(library_.c_str(), out.file("song-2.wav").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("none").c_str(), out.file("other.wav").c_str()), 0);
    ASSERT_EQ(::mkfifo(out.file("RECORD-4.WAV").c_str(), 0644), 0);
    std::vector<std::string> args = {"extract", library_, "--all", out.path()};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const ToolRun run = sbxtool(args);
    EXPECT_EQ(run.code, 0) << run.err;
    FileSet expected;
    for (std::size_t i = 0; i < names_.size(); ++i) expected[names_[i]] = singles_[i];
    EXPECT_EQ(files_in(out.path()), expected);
    for (const std::string& name : names_) {
      struct stat info {};
      // files_in follows links, so a link to a file with the right bytes would have passed it.
      // lstat looks at the name itself and shows that a regular file has taken the link's or the
      // FIFO's place.
      ASSERT_EQ(::lstat(out.file(name).c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    }
    EXPECT_EQ(read_bytes(precious), to_bytes("precious"));
    // The folder outside still holds one name, so the dangling link was not followed to create the
    // file it points to.
    EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"precious.txt"});
    EXPECT_EQ(read_bytes(library_), library);
  }

  const std::string link = dir_.file("named-link.wav");
  ASSERT_EQ(::symlink(precious.c_str(), link.c_str()), 0);
  // The other half of the rule: here the user gave the link as the output, so precious.txt
  // receives the record and the link itself must still be a link afterwards.
  ASSERT_EQ(sbxtool({"extract", library_, std::to_string(offsets_[0]), link}).code, 0);
  EXPECT_EQ(read_bytes(precious), singles_[0]);
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(ExtractAllTest, AFailureNamesTheRecordAndKeepsWhatWasWritten) {
  struct Case {
    std::string what;
    std::string prefix;                // shell words before sbxtool
    std::string in_the_way;            // a folder where a record's file goes
    std::string err;                   // a part of standard error
    std::vector<std::size_t> written;  // at least these, and whole
  };
  const std::string other_offset = std::to_string(offsets_[2]);
  // Both cases fail at other.wav, the third live record. In the first a folder has its name. In
  // the second the size cap lets through the two song files of 5,044 and 7,044 bytes but not
  // other.wav with its 300,044.
  const Case cases[] = {
      {"a folder in the way",
       "",
       "other.wav",
       "The record at offset " + other_offset + " was not written to ",
       {0, 1}},
      {"a disk that fills up", "trap '' XFSZ; ulimit -f 100;", "", "Insuffient disk space.", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir out;
    if (!c.in_the_way.empty()) {
      // A folder cannot be replaced by a file through a rename, so the tool has to report this
      // record as not written.
      ASSERT_EQ(::mkdir(out.file(c.in_the_way).c_str(), 0755), 0);
    }
    // One at a time, so that the records before the failure are written
    // and none after it is begun.
    const ToolRun run = sbxtool({"extract", library_, "--all", out.path(), "--jobs", "1"}, c.prefix);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // files_in leaves out folders, so the one put in the way is not taken for an output.
    const FileSet left = files_in(out.path());
    for (const std::size_t i : c.written) {
      ASSERT_TRUE(left.contains(names_[i])) << names_[i];
      EXPECT_EQ(left.at(names_[i]), singles_[i]) << names_[i];
    }
    // Nothing half written, nothing after the failure.
    for (const auto& [name, bytes] : left) {
      const auto known = std::find(names_.begin(), names_.end(), name);
      ASSERT_NE(known, names_.end()) << name;
      const auto i = static_cast<std::size_t>(known - names_.begin());
      EXPECT_EQ(bytes, singles_[i]) << name;
      // Index 3 and up are the records after the failing one. With one job none of them may have
      // been started, so none of their names may appear.
      EXPECT_LT(i, 3u) << name;
    }
  }

  // A folder that is not there, and a record whose data is cut short.
  const ToolRun missing = sbxtool({"extract", library_, "--all", dir_.file("none")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "The folder " + dir_.file("none") + " does not exist.\n");
  Bytes cut = read_bytes(library_);
  // The last 100 bytes of the file belong to the last record, so the damage falls on offsets_[5]
  // alone.
  cut.resize(cut.size() - 100);
  write_bytes(library_, cut);
  const TempDir out;
  const ToolRun damaged = sbxtool({"extract", library_, "--all", out.path()});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_NE(damaged.err.find("The record at offset " + std::to_string(offsets_[5]) +
                             " is damaged: " + out.file("RECORD-6.WAV") + " holds what could be restored.\n"),
            std::string::npos)
      << damaged.err;
  // A damaged record fails with code 1 when extracted alone as well, yet what could be restored is
  // written. The next line checks that both ways of extracting restore the same bytes.
  ASSERT_EQ(sbxtool({"extract", library_, std::to_string(offsets_[5]), dir_.file("single.wav")}).code, 1);
  EXPECT_EQ(read_bytes(out.file("RECORD-6.WAV")), read_bytes(dir_.file("single.wav")));
}

// Adds a mono and a stereo recording, then checks the text form, the JSON form, the filters and
// the listing of deleted records against values worked out from the waves that went in.
TEST_F(SbxtoolTest, ListsWhatThePanelShows) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_,
                     wave("m.wav", {.channels = 1, .bits = 8, .rate = 11025, .samples = Bytes(11025, 0x80)}),
                     "--description", "caf\xC3\xA9 mono", "--keywords", "quiet"})
                .code,
            0);
  ASSERT_EQ(
      sbxtool({"add", library_,
               wave("s.wav", {.channels = 2, .bits = 16, .rate = 22050, .samples = test_samples(8820, 3)})})
          .code,
      0);

  const ToolRun text = sbxtool({"list", library_});
  EXPECT_EQ(text.code, 0);
  // The description comes back in capitals, the accented letter included, and in UTF-8. The size
  // is that of the wave file: 11,025 bytes of samples and a 44-byte header make 11,069.
  EXPECT_NE(text.out.find("256\tCAF\xC3\x89 MONO\tQUIET\tm.wav\t11069 bytes\t"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\tmono\t8 bits\t11.025 kHz\t1.0 seconds\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\tS\t\ts.wav\t8864 bytes\t"), std::string::npos) << text.out;

  // The channel filter leaves out the mono recording, so the list's single entry is s.wav.
  const ToolRun json = sbxtool({"list", library_, "--json", "--channels", "2"});
  ASSERT_EQ(json.code, 0);
  const nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 1U);
  const nlohmann::json& s = list[0];
  EXPECT_EQ(s["description"], "S");
  EXPECT_EQ(s["key_words"], "");
  EXPECT_EQ(s["file_name"], "s.wav");
  EXPECT_EQ(s["channels"], 2);
  EXPECT_EQ(s["bits_per_sample"], 16);
  EXPECT_EQ(s["sample_rate"], 22050);
  // The size in the RIFF header leaves out its own first 8 bytes: 8,820 bytes of samples plus 36
  // make 8,856, against the 8,864 bytes of the whole file in the text list.
  EXPECT_EQ(s["riff_size"], 8856);
  EXPECT_EQ(s["data_size"], 8820);
  EXPECT_EQ(s["deleted"], 0);
  // The first record starts at 256, right after the library header, so the second must lie further
  // on.
  EXPECT_GT(s["offset"], 256);
  EXPECT_GT(s["packed_size"], 0);

  // Finding nothing is not a failure: the exit code stays 0, and the message goes to standard
  // error so that a script reading standard output gets nothing.
  const ToolRun none = sbxtool({"list", library_, "--keywords", "loud"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No matching records found.\n");

  // The mono record's one key word is QUIET. It is found although the words "a" and "room" are not
  // among its key words, and although the case differs.
  const ToolRun quiet = sbxtool({"list", library_, "--keywords", "a quiet room", "--json"});
  EXPECT_EQ(nlohmann::json::parse(quiet.out).size(), 1U);

  ASSERT_EQ(sbxtool({"delete", library_, "256"}).code, 0);
  // With --all a deleted record is listed too and carries a deleted value of 1. It comes first
  // here, as CAFÉ MONO stands before S.
  const nlohmann::json all = nlohmann::json::parse(sbxtool({"list", library_, "--all", "--json"}).out);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0]["deleted"], 1);
}

TEST_F(SbxtoolTest, DefaultDescriptionIsTheNameInLatin1Capitals) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  // The name is a music note, a space and "café". The note has no place in Latin-1 and becomes a
  // question mark in the description, while the accented letter has a Latin-1 capital and keeps
  // its accent. The stored file name is not converted and must come back as it was.
  ASSERT_EQ(sbxtool({"add", library_, wave("\xE2\x99\xAA caf\xC3\xA9.wav", {})}).code, 0);
  const nlohmann::json list = nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out);
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0]["description"], "? CAF\xC3\x89");
  EXPECT_EQ(list[0]["file_name"], "\xE2\x99\xAA caf\xC3\xA9.wav");
}

TEST_F(SbxtoolTest, ExtractsByteForByte) {
  // 50,001 bytes of samples are 12,500 stereo 16-bit frames of 4 bytes and one byte over, and more
  // bytes follow the samples. Both must come back, so the tool may not round to whole frames or
  // drop what stands after the sound.
  const Bytes original = make_wave({.channels = 2,
                                    .bits = 16,
                                    .rate = 44100,
                                    .samples = test_samples(50001, 4),
                                    .trailing = to_bytes("junk at the end")});
  write_bytes(dir_.file("in.wav"), original);
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, dir_.file("in.wav")}).code, 0);
  const ToolRun run = sbxtool({"extract", library_, "256", dir_.file("out.wav")});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");  // no progress lines when standard error is no terminal
  EXPECT_EQ(read_bytes(dir_.file("out.wav")), original);
}

TEST_F(SbxtoolTest, OnATerminalShowsEachPercentageOnce) {
  // Run under a pseudo-terminal (script(1)): a stream of 3 MB reports
  // about 300 times, but the same percentage is written only once.
  write_bytes(dir_.file("in.wav"), make_wave({.samples = test_samples(3000000, 5)}));
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  const std::string command =
      "exec " SBXTOOL_PATH " add " + testing::quoted(library_) + " " + testing::quoted(dir_.file("in.wav"));
  // script runs the command on a terminal of its own, so the progress lines, which are written for
  // a terminal alone, reach run.out. With -e it passes on the command's exit code, and /dev/null
  // takes the transcript it would otherwise leave as a file.
  const ToolRun run = run_program("script", {"-qec", command, "/dev/null"});
  ASSERT_EQ(run.code, 0) << run.err;
  std::vector<std::string> shown;
  std::string text = run.out;
  for (std::size_t at = text.find("% complete"); at != std::string::npos;
       at = text.find("% complete", at + 1)) {
    // Steps back from the percent sign over the digits before it: from "42% complete" it takes
    // "42".
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0) --start;
    shown.push_back(text.substr(start, at - start));
  }
  ASSERT_FALSE(shown.empty()) << text;
  // Each number must be greater than the one before it, which rules out a repeated percentage as
  // well as one that goes back.
  for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_LT(std::stoi(shown[i - 1]), std::stoi(shown[i])) << i;
  EXPECT_EQ(shown.back(), "100");
  // The last progress line has to be ended, or whatever the terminal shows next would follow on
  // the same line.
  EXPECT_NE(text.find('\n', text.rfind("% complete")), std::string::npos) << "no newline after the last line";
}

// Several files on a terminal: each file's percentages in turn, as adding
// it alone shows them, each file's ended by a line end.
TEST_F(SbxtoolTest, OnATerminalShowsEachFilesLinesInTurn) {
  const std::vector<std::string> files = {wave("big.wav", {.samples = test_samples(3000000, 5)}),
                                          wave("small.wav", {.samples = test_samples(1000000, 6)}),
                                          wave("large.wav", {.samples = test_samples(2000000, 7)})};
  // For each line end, the percentages before it.
  auto percentages = [&](const std::vector<std::string>& waves) {
    // Each call starts with a new, empty library, so adding a file alone and adding it among
    // others are measured from the same state.
    remove_file(library_);
    // The checks in this lambda are EXPECTs because it returns a value: an ASSERT leaves its
    // function with a plain return and would not compile here.
    EXPECT_EQ(sbxtool({"new", library_}).code, 0);
    std::string command = "exec " SBXTOOL_PATH " add " + testing::quoted(library_);
    for (const std::string& w : waves) command += " " + testing::quoted(w);
    const ToolRun run = run_program("script", {"-qec", command, "/dev/null"});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::vector<int>> shown;
    const std::string& text = run.out;
    std::size_t from = 0;
    // Cuts the output at its line ends. The percentages of one file overwrite each other on one
    // terminal line, so each line end closes one file's list, and an output of three files gives
    // three lists. Anything after the last line end is not looked at.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', end + 1)) {
      std::vector<int>& line = shown.emplace_back();
      for (std::size_t at = text.find("% complete", from); at != std::string::npos && at < end;
           at = text.find("% complete", at + 1)) {
        std::size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0) --start;
        line.push_back(std::stoi(text.substr(start, at - start)));
      }
      from = end;
    }
    return shown;
  };
  std::vector<std::vector<int>> alone;
  for (const std::string& file : files) {
    const std::vector<std::vector<int>> one = percentages({file});
    // A file added alone must end exactly one line, or the lists could not be set side by side
    // with those of the batch.
    ASSERT_EQ(one.size(), 1U);
    ASSERT_FALSE(one.front().empty());
    alone.push_back(one.front());
  }
  // The batch must show the three lists in the order the files were named, with no numbers of one
  // file mixed into another's, even where they are compressed side by side.
  EXPECT_EQ(percentages(files), alone);
}

// Code 1 is for a command that was understood but could not be done, code 2 for a command line
// that was refused. Most of the commands aim at an empty library, which has to be unchanged at the
// end.
TEST_F(SbxtoolTest, FailuresAndUsageErrors) {
  write_bytes(dir_.file("text.txt"), to_bytes("plain text, long enough to be a library header? no."));
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  const Bytes empty_library = read_bytes(library_);
  const std::string good = wave("good.wav", {.samples = Bytes(100, 1)});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  };
  // Several cases lie just past a limit: a description of 40 characters where 39 fit, 32768
  // channels where 32767 is the highest accepted, and a rate of -1. The key word that is refused
  // is the euro sign, which Latin-1 does not have. Offset 256 is where a first record would stand,
  // but there is none.
  const Case cases[] = {
      {{"new", library_}, 1, "Cannot create a new Sonabox library.\n"},
      {{"list", dir_.file("text.txt")}, 1, "Not a Sonabox library.\n"},
      {{"list", dir_.file("missing.SBX")}, 1, "Cannot open the Sonabox library.\n"},
      {{"add", library_, good, dir_.file("text.txt")}, 1, dir_.file("text.txt") + ": Not a wave file.\n"},
      {{"add", library_, dir_.file("none.wav")}, 1, dir_.file("none.wav") + ": Cannot open wave file.\n"},
      {{"add", library_, good, "--description", std::string(40, 'x')},
       2,
       "The description is longer than 39"},
      {{"add", library_, good, "--keywords", "\xE2\x82\xAC"}, 2, "The key words must be Latin-1"},
      {{"extract", library_, "256", dir_.file("o.wav")}, 1, "No live record at offset 256.\n"},
      {{"delete", library_, "12"}, 1, "No live record at offset 12.\n"},
      {{"list", library_, "--rate", "-1"}, 2, ""},
      {{"list", library_, "--channels", "32768"}, 2, ""},
      {{"info", library_, "256"}, 1, "No live record at offset 256.\n"},
      {{"list"}, 2, ""},
      {{}, 2, ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = sbxtool(c.args);
    EXPECT_EQ(run.code, c.code) << ::testing::PrintToString(c.args);
    // Compares just as many characters as the case gives, so an empty text accepts any message and
    // such a case checks the exit code alone.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.args);
  }
  // One comparison serves all the cases. It also shows that adding good.wav together with a text
  // file did not keep the good one.
  EXPECT_EQ(read_bytes(library_), empty_library);
  EXPECT_EQ(sbxtool({"--help"}).code, 0);
}

// The main help page names every command, and each command's page its
// arguments, wherever on the command line the command and the request for
// help stand.
TEST_F(SbxtoolTest, HelpNamesEveryCommandAndItsArguments) {
  struct Case {
    std::string command;
    std::vector<std::string> arguments;  // as its help page lists them
  };
  const std::string library = "LIBRARY TEXT REQUIRED";
  const std::string offset = "OFFSET TEXT:DECIMAL REQUIRED";
  const Case cases[] = {
      {"new", {library}},
      {"add", {library, "WAVE TEXT ... REQUIRED", "--description TEXT", "--keywords TEXT"}},
      {"list",
       {library, "--json", "--all", "--channels INT:INT in [0 - 32767]", "--bits INT:INT in [0 - 32767]",
        "--rate INT:INT in [0 - 2147483647]", "--keywords TEXT"}},
      {"info", {library, offset, "--json"}},
      {"extract", {library, offset, "OUTPUT TEXT REQUIRED"}},
      {"edit", {library, offset, "--description TEXT", "--keywords TEXT", "--from-file-tags"}},
      {"delete", {library, offset}},
      {"recall", {library}},
      {"pack", {library}},
      {"verify", {library, "--threads UINT:POSITIVE"}},
      {"salvage", {"DAMAGED TEXT REQUIRED", "NEW TEXT REQUIRED"}},
      {"compress", {"INPUT TEXT REQUIRED", "OUTPUT TEXT REQUIRED"}},
      {"expand", {"INPUT TEXT REQUIRED", "OUTPUT TEXT REQUIRED"}},
  };
  const ToolRun main_page = sbxtool({"--help"});
  EXPECT_EQ(main_page.code, 0);
  for (const Case& c : cases) {
    // Two spaces after a line break and a space after the name tie the match to the list of
    // commands, so a name that merely occurs in a sentence does not count.
    EXPECT_NE(main_page.out.find("\n  " + c.command + " "), std::string::npos) << c.command;
    // Help is asked for after the command, before it, after a stray argument, and after the word
    // "new", which is a command's name itself. The page must be that of the first command named in
    // each case.
    const std::vector<std::string> asked[] = {
        {c.command, "--help"}, {"--help", c.command}, {c.command, "-h", "stray"}, {c.command, "new", "-h"}};
    for (const std::vector<std::string>& args : asked) {
      const ToolRun run = sbxtool(args);
      EXPECT_EQ(run.code, 0) << ::testing::PrintToString(args);
      EXPECT_NE(run.out.find(" " + c.command + " [OPTIONS]"), std::string::npos)
          << ::testing::PrintToString(args);
      for (const std::string& argument : c.arguments) {
        EXPECT_NE(run.out.find("\n  " + argument), std::string::npos)
            << argument << " in " << ::testing::PrintToString(args);
      }
    }
  }
}

TEST_F(SbxtoolTest, VerifyNamesDamage) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(
      sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(5000, 5)}), "--description", "first"})
          .code,
      0);
  ASSERT_EQ(
      sbxtool({"add", library_, wave("b.wav", {.samples = test_samples(5000, 6)}), "--description", "second"})
          .code,
      0);
  const ToolRun sound = sbxtool({"verify", library_});
  EXPECT_EQ(sound.code, 0);
  EXPECT_EQ(sound.out, "2 records, sound\n");

  // The first record's header claims a larger file than its data gives,
  // and the second record is cut short.
  Bytes file = read_bytes(library_);
  // Raises one byte of the size in the first record's header, so that it claims 5,001 bytes while
  // its data still restores 5,000.
  file[256 + 14] = static_cast<std::uint8_t>(file[256 + 14] + 1);
  // The last 10 bytes of the file are the end of the second record's data; its header stays whole,
  // which is why verify can still name it.
  file.resize(file.size() - 10);
  write_bytes(library_, file);
  const ToolRun damaged = sbxtool({"verify", library_});
  EXPECT_EQ(damaged.code, 1);
  // Both records are reported, so verify does not stop at the first damage it meets. The
  // descriptions show which record is meant, in the capitals they are stored in.
  EXPECT_NE(damaged.out.find("record at offset 256 (FIRST): restores 5000 bytes instead of 5001"),
            std::string::npos)
      << damaged.out;
  EXPECT_NE(damaged.out.find("(SECOND): its data runs past the end of the file"), std::string::npos)
      << damaged.out;
  EXPECT_NE(damaged.out.find("the chain of records breaks"), std::string::npos) << damaged.out;
  // The damage is the same on any number of decoding threads.
  for (const char* threads : {"1", "3"}) {
    // The single-threaded report and the one from three threads must match the default run to the
    // byte, so the order of the lines may not depend on which record is decoded first.
    const ToolRun on_threads = sbxtool({"verify", "--threads", threads, library_});
    EXPECT_EQ(on_threads.code, damaged.code) << threads;
    EXPECT_EQ(on_threads.out, damaged.out) << threads;
  }
}

TEST_F(SbxtoolTest, APackThatCannotWriteSaysSoAndChangesNothing) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(30000, 7)})}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("b.wav", {.samples = test_samples(30000, 8)})}).code, 0);
  // Leaves a gap at the front of the file, so the pack has a record to move and a reason to write.
  ASSERT_EQ(sbxtool({"delete", library_, "256"}).code, 0);
  const Bytes before = read_bytes(library_);
  // No file may grow past 512 bytes: room for the error text, not for the
  // pack's journal.
  const ToolRun run = sbxtool({"pack", library_}, "trap '' XFSZ; ulimit -f 1;");
  EXPECT_EQ(run.code, 1);
  // With SIGXFSZ ignored the write past the cap fails with EFBIG, and "File too large" is the
  // system's text for that error. The message also has to tell the user that nothing was changed,
  // which the next two lines check.
  EXPECT_EQ(run.err, "Cannot pack the Sonabox library. File too large. The library is unchanged.\n");
  EXPECT_EQ(read_bytes(library_), before);
  EXPECT_EQ(sbxtool({"verify", library_}).code, 0);
}

TEST_F(SbxtoolTest, RawStreams) {
  const Bytes input = test_samples(33333, 9);
  write_bytes(dir_.file("in"), input);
  ASSERT_EQ(sbxtool({"compress", dir_.file("in"), dir_.file("z")}).code, 0);
  EXPECT_LT(read_bytes(dir_.file("z")).size(), input.size());
  ASSERT_EQ(sbxtool({"expand", dir_.file("z"), dir_.file("back")}).code, 0);
  EXPECT_EQ(read_bytes(dir_.file("back")), input);
  // A fixed stream of 12 bytes with its 19 expected bytes tests expand by itself. The round trip
  // above would also pass if compress and expand made the same mistake.
  write_bytes(dir_.file("worked"), {0x80, 0x00, 0x80, 0x4A, 0x81, 0x7F, 0x82, 0x7F, 0x06, 0x80, 0x80, 0x03});
  ASSERT_EQ(sbxtool({"expand", dir_.file("worked"), dir_.file("w")}).code, 0);
  EXPECT_EQ(read_bytes(dir_.file("w")), (Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81,
                                               0x80, 0x7F, 0x80, 0x80, 0x82, 0x80, 0x7F, 0x80, 0x80}));
}

TEST_F(SbxtoolTest, NoOutputIsAllowedToDestroyItsOwnSource) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(20000, 7)})}).code, 0);
  const Bytes library = read_bytes(library_);
  // The two links reach the library in different ways: the symbolic link is a path that leads to
  // it, while the hard link is a second name for the same file and cannot be told from it by
  // following paths. Comparing names would miss both; what must be compared is the file they lead
  // to.
  ASSERT_EQ(::symlink(library_.c_str(), dir_.file("link.wav").c_str()), 0);
  ASSERT_EQ(::link(library_.c_str(), dir_.file("hard.wav").c_str()), 0);
  // The library itself, under its name or any other, is no output.
  for (const std::string& out : {library_, dir_.file("link.wav"), dir_.file("hard.wav")}) {
    const ToolRun run = sbxtool({"extract", library_, "256", out});
    EXPECT_EQ(run.code, 1) << out;
    EXPECT_EQ(run.err, "Cannot open wave file. " + out + " is the library itself.\n");
    EXPECT_EQ(read_bytes(library_), library);
  }
  EXPECT_EQ(sbxtool({"verify", library_}).code, 0);

  // compress and expand onto their own input, or of a folder.
  const Bytes input = test_samples(5000, 8);
  write_bytes(dir_.file("in"), input);
  for (const char* command : {"compress", "expand"}) {
    const ToolRun same = sbxtool({command, dir_.file("in"), dir_.file("in")});
    // The input is plain samples and no compressed stream, yet expand gives the same message as
    // compress. The check therefore comes before the input is decoded, and before the output is
    // opened in a way that would empty it.
    EXPECT_EQ(same.code, 1) << command;
    EXPECT_EQ(same.err, "Cannot write " + dir_.file("in") + ": it is the input itself.\n");
    EXPECT_EQ(read_bytes(dir_.file("in")), input);
    const ToolRun folder = sbxtool({command, dir_.path(), dir_.file("out")});
    EXPECT_EQ(folder.code, 1) << command;
    EXPECT_EQ(folder.err, "Cannot open " + dir_.path() + ". Is a directory.\n");
    // The output may not be created before the input has turned out to be readable.
    EXPECT_EQ(file_exists(dir_.file("out")), FileExists::no);
  }
}

TEST_F(SbxtoolTest, SalvageCopiesEveryRecordThatCanBeRead) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  const char* names[] = {"caf\xC3\xA9", "second", "third", "fourth"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // Each recording has its own length and its own seed, 3,000 to 3,300 bytes, so one record
    // cannot pass for another when the salvaged one is compared at the end.
    const std::string w = wave("w" + std::to_string(i) + ".wav",
                               {.samples = test_samples(3000 + 100 * i, static_cast<std::uint32_t>(20 + i))});
    ASSERT_EQ(sbxtool({"add", library_, w, "--description", names[i]}).code, 0);
  }
  std::map<std::string, std::int64_t> offsets;
  // The offsets are taken from the listing and kept by description, since the order of the list is
  // not that of the file.
  for (const nlohmann::json& record : nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out)) {
    offsets[record["description"]] = record["offset"];
  }
  const std::int64_t second = offsets["SECOND"];
  const std::int64_t third = offsets["THIRD"];
  const std::int64_t fourth = offsets["FOURTH"];
  // The expected report below relies on the records lying in the order they were added, so this is
  // checked before the file is damaged.
  ASSERT_EQ(offsets["CAF\xC3\x89"], 256);
  ASSERT_LT(second, third);
  ASSERT_LT(third, fourth);
  ASSERT_EQ(sbxtool({"delete", library_, std::to_string(second)}).code, 0);
  // The third header no longer names its position, nor one a flipped bit
  // away from it: the chain breaks there.
  Bytes file = read_bytes(library_);
  // 0x41 has two bits set, so the stored offset is wrong in two places. A single wrong bit would
  // be mended and the record kept, which is what the next test is about.
  file[static_cast<std::size_t>(third) + 2] ^= 0x41;
  write_bytes(library_, file);

  const std::string salvaged = dir_.file("NEW.SBX");
  const ToolRun run = sbxtool({"salvage", library_, salvaged});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string s = std::to_string(second);
  const std::string t = std::to_string(third);
  const std::string f = std::to_string(fourth);
  // The third record reaches up to the fourth, so this is its full length, header and packed data,
  // and the number of bytes salvage must report as skipped.
  const std::string gap = std::to_string(fourth - third);
  // A kept line gives the old offset, then the new one. The first two records stay where they
  // were, and the fourth moves down to where the third began. The deleted record is copied too and
  // stays deleted.
  EXPECT_EQ(run.out,
            "kept\t256\t256\tlive\tCAF\xC3\x89\n"
            "kept\t" +
                s + "\t" + s +
                "\tdeleted\tSECOND\n"
                "skipped\t" +
                t + "\t" + f + "\t" + gap +
                "\n"
                "kept\t" +
                f + "\t" + t +
                "\tlive\tFOURTH\n"
                "3 records saved into " +
                salvaged + ", 1 of them deleted; " + gap + " bytes skipped in 1 stretch.\n");
  // Salvage reads the damaged library and must not change it, so that another attempt is possible.
  EXPECT_EQ(read_bytes(library_), file);

  const ToolRun damaged = sbxtool({"verify", library_});
  EXPECT_NE(
      damaged.out.find("\nsbxtool salvage LIBRARY NEW copies every record that can still be read into a "
                       "new library.\n"),
      std::string::npos)
      << damaged.out;
  // The three records include the deleted one, and the new file's chain is whole again although
  // the fourth record has moved.
  EXPECT_EQ(sbxtool({"verify", salvaged}).out, "3 records, sound\n");
  // In the new library the offset t belongs to the fourth recording, so what is extracted there
  // must be w3.wav.
  ASSERT_EQ(sbxtool({"extract", salvaged, t, dir_.file("out.wav")}).code, 0);
  EXPECT_EQ(read_bytes(dir_.file("out.wav")), read_bytes(dir_.file("w3.wav")));
}

TEST_F(SbxtoolTest, SalvageMendsAnOffsetOneBitOffWhereTheChainLeads) {
  // An empty recording first, then one whose header lost a bit of its
  // offset: the chain from the first record leads there, and salvage keeps
  // both, the offset mended.
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  // Without samples the first record is its 256-byte header alone, so the next header starts at
  // 512, the position the damage below counts from.
  const std::string empty = wave("empty.wav", {.samples = {}});
  const std::string full = wave("full.wav", {.samples = test_samples(30000, 31)});
  ASSERT_EQ(sbxtool({"add", library_, empty, "--description", "empty"}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, full, "--description", "full"}).code, 0);
  const Bytes sound = read_bytes(library_);
  // One bit in each of the four bytes of the stored offset, the lowest and the highest among them.
  for (const int bit : {0, 9, 17, 31}) {
    SCOPED_TRACE(bit);
    Bytes file = sound;
    // The offset field starts 2 bytes into the record's header. For bit 9 this is byte 512 + 2 + 1
    // = 515 with the mask 1 << 1 = 2.
    file[512 + 2 + static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    write_bytes(library_, file);
    const std::string salvaged = dir_.file("NEW" + std::to_string(bit) + ".SBX");
    const ToolRun run = sbxtool({"salvage", library_, salvaged});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "kept\t256\t256\tlive\tEMPTY\nkept\t512\t512\tlive\tFULL\n2 records saved into " +
                           salvaged + ", 0 of them deleted; 0 bytes skipped in 0 stretches.\n");
    // The result equals the library before the damage in every byte, so the offset is mended and
    // nothing else in either record is altered.
    EXPECT_EQ(read_bytes(salvaged), sound);
  }
}

TEST_F(SbxtoolTest, SalvageNotesWaveSizesThatLieAndWhatIsLeftOut) {
  // Eight bytes of silence, as the codec writes them; the first record's
  // wave header says its file is empty, as a program streaming to a pipe
  // leaves it.
  Bytes wave_header = make_wave({.samples = Bytes(8, 0x80)});
  // Keeps just the 44 bytes before the samples; raw_library is given the header and the packed
  // data apart.
  wave_header.resize(44);
  // Two records more than a library may hold, which is a state the add command is not used to
  // reach here. All are alike until the first is given its false size, and each gets its own
  // description to be known by in the report.
  std::vector<RawRecord> records(kMaxRecords + 2, RawRecord{.wave = wave_header, .data = {0x80, 0x00}});
  for (std::size_t i = 0; i < records.size(); ++i) records[i].description = "R" + std::to_string(i);
  // Bytes 4 to 7 of a wave file hold the RIFF size. Set to 0 it claims 0 - 36 = -36 bytes of
  // samples, the figure expected in the note.
  std::fill_n(records[0].wave.begin() + 4, 4, 0x00);
  write_bytes(library_, raw_library(records));

  const std::string salvaged = dir_.file("NEW.SBX");
  const ToolRun run = sbxtool({"salvage", library_, salvaged});
  EXPECT_EQ(run.code, 0) << run.err;
  // rfind with position 0 can match at the very start alone, so this asks whether the report
  // begins with these lines. The false size earns a note, and the record is kept all the same.
  EXPECT_EQ(
      run.out.rfind("kept\t256\t256\tlive\tR0\nnote\t256\trestores 8 bytes; its wave header claims -36\n"
                    "kept\t514\t514\tlive\tR1\n",
                    0),
      0U)
      << run.out;
  // Each record takes 256 bytes of header and 2 of data, 258 together. The last of the 102 starts
  // after 101 others: 256 + 101 * 258 = 26,314.
  const std::int64_t last = 256 + (kMaxRecords + 1) * 258;
  EXPECT_NE(
      run.out.find("\nleft-out\t" + std::to_string(last - 258) + "\t-\tlive\tR100\nleft-out\t" +
                   std::to_string(last) + "\t-\tlive\tR101\n100 records saved into " + salvaged +
                   ", 0 of them deleted; 2 records left out beyond the limit of 100; 0 bytes skipped in "
                   "0 stretches.\n"),
      std::string::npos)
      << run.out;
  records.resize(kMaxRecords);
  // The first hundred records come through unchanged, the false wave size of the first included:
  // salvage reports it and does not correct it.
  EXPECT_EQ(read_bytes(salvaged), raw_library(records));
}

TEST_F(SbxtoolTest, SalvageRefusals) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(20000, 30)})}).code, 0);
  const Bytes library = read_bytes(library_);
  const std::string taken = dir_.file("TAKEN.SBX");
  write_bytes(taken, to_bytes("mine"));
  const std::string garbage = dir_.file("GARBAGE.SBX");
  Bytes garbage_bytes = read_bytes(library_);
  // The library header stays as it was and everything after it is overwritten, so the file opens
  // as a library but has no record in it to find.
  std::fill(garbage_bytes.begin() + 256, garbage_bytes.end(), 0xFF);
  write_bytes(garbage, garbage_bytes);
  const std::string fresh = dir_.file("FRESH.SBX");

  struct Case {
    std::vector<std::string> args;
    std::string prefix;  // shell words before sbxtool
    int code;
    std::string out;
    std::string err;
  };
  const std::string garbage_end = std::to_string(garbage_bytes.size());
  // The new library must not exist yet, whether it is some other file or the source itself. A
  // source without any record still gets its skipped line on standard output before the failure.
  // When the new file cannot be written in full, what was begun is removed again.
  const Case cases[] = {
      {{"salvage", library_, taken},
       "",
       1,
       "",
       "Cannot create a new Sonabox library. " + taken + " exists already.\n"},
      {{"salvage", library_, library_},
       "",
       1,
       "",
       "Cannot create a new Sonabox library. " + library_ + " exists already.\n"},
      {{"salvage", garbage, fresh},
       "",
       1,
       "skipped\t256\t" + garbage_end + "\t" + std::to_string(garbage_bytes.size() - 256) + "\n",
       "No record in the file can be saved.\n"},
      {{"salvage", dir_.file("MISSING.SBX"), fresh},
       "",
       1,
       "",
       "Cannot open the Sonabox library. No such file or directory.\n"},
      // No file may grow past 512 bytes.
      {{"salvage", library_, fresh},
       "trap '' XFSZ; ulimit -f 1;",
       1,
       "",
       "Cannot create a new Sonabox library. File too large. Nothing was left at " + fresh + ".\n"},
      {{"salvage", library_}, "", 2, "", ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = sbxtool(c.args, c.prefix);
    EXPECT_EQ(run.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    // For a refused command line the wording of the message is left open; the exit code and the
    // empty standard output are still checked.
    if (c.code != 2) {
      EXPECT_EQ(run.err, c.err) << ::testing::PrintToString(c.args);
    }
    // No case may leave a file at this name, neither the salvage that found no record nor the one
    // that ran into the size cap. Each case that uses the name can therefore count on it being
    // free.
    EXPECT_EQ(file_exists(fresh), FileExists::no);
  }
  EXPECT_EQ(read_bytes(library_), library);
  EXPECT_EQ(read_bytes(taken), to_bytes("mine"));
}

}  // namespace
}  // namespace sbx::testing

namespace sbx::testing {
namespace {

// list --json --loudness gives each record what the engine's meter gives,
// null where nothing can be measured; without --loudness nothing is
// worked out, and --loudness alone is refused.
TEST_F(SbxtoolTest, ListsLoudnessWhenAsked) {
  // Two seconds of a tone at about 1,053 Hz (0.3 radians a sample at 22,050 samples a second), as
  // unsigned 8-bit samples. These have their zero at 128, so the values run from about 28 to 228
  // and never leave the byte's range.
  Bytes tone;
  for (int i = 0; i < 22050 * 2; ++i) {
    tone.push_back(static_cast<std::uint8_t>(128 + static_cast<int>(100 * std::sin(i * 0.3))));
  }
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  // In the second wave all samples are 128, the middle of the 8-bit range, which is one second of
  // silence.
  ASSERT_EQ(sbxtool({"add", library_, wave("tone.wav", {1, 8, 22050, tone, {}}),
                     wave("silence.wav", {1, 8, 22050, Bytes(22050, 128), {}})})
                .code,
            0);
  const ToolRun run = sbxtool({"list", library_, "--json", "--loudness"});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json listed = nlohmann::json::parse(run.out);
  ASSERT_EQ(listed.size(), 2U);
  Engine engine;
  ASSERT_TRUE(open_library(engine, library_, "L.SBX").ok());
  // The listing and the engine's table are matched by offset, so the test does not depend on
  // either one's order.
  for (const nlohmann::json& record : listed) {
    const int offset = record["offset"].get<int>();
    const RecordHeader* header = nullptr;
    for (int i = 0; i < engine.library.loaded_count; ++i) {
      if (engine.library.slot(i).offset() == offset) header = &engine.library.slot(i);
    }
    ASSERT_NE(header, nullptr);
    const std::optional<Loudness> expected = record_loudness(engine.codec, engine.library.handle, *header);
    // The meter returns a result for the silent record as well, so a null in the listing means
    // that the sound has no measurable loudness, not that its data could not be read.
    ASSERT_TRUE(expected.has_value());
    if (record["file_name"] == "silence.wav") {
      EXPECT_TRUE(record["loudness_lufs"].is_null());
      EXPECT_TRUE(record["true_peak_dbtp"].is_null());
    } else {
      // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place, so the listing has
      // to print the numbers with nearly all their digits; values rounded to one or two decimals
      // would fail.
      EXPECT_DOUBLE_EQ(record["loudness_lufs"].get<double>(), expected->integrated_lufs);
      EXPECT_DOUBLE_EQ(record["true_peak_dbtp"].get<double>(), expected->true_peak_dbtp);
    }
  }
  close_library(engine);
  const nlohmann::json plain = nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out);
  EXPECT_FALSE(plain[0].contains("loudness_lufs"));
  EXPECT_NE(sbxtool({"list", library_, "--loudness"}).code, 0);
}

}  // namespace
}  // namespace sbx::testing
