// sbxtool on odd and hostile input: names that are almost UTF-8, wave
// headers whose sizes lie, libraries cut short, files that could not come
// back, numbers spelt in other bases, causes named, read-only libraries,
// and listings that must stay one line a record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sbxtool_fixture.h"
#include "store/text.h"

namespace sbx::testing {
namespace {

class OddInputTest : public SbxtoolTest {
 protected:
  // A library with one record whose stored file name is name.
  void library_with_name(const std::string& name) {
    RawRecord record{.file_name = name, .description = "ODD"};
    record.wave = Bytes(44, 0);
    std::copy_n("RIFF", 4, record.wave.begin());
    write_bytes(library_, raw_library({record}));
  }
};

TEST(Utf8Check, IsExact) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "plain.wav", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x8E\xB5", true},
      {"highest", "\xF4\x8F\xBF\xBF", true},
      {"overlong two", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"overlong four", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"cut short", "caf\xC3", false},
      {"lone continuation", "\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

TEST_F(OddInputTest, JsonListsEveryStoredNameWithoutFailing) {
  for (const std::string& name :
       {std::string("\xED\xA0\x80.wav"), std::string("\xC0\xAF.wav"), std::string("\xF4\x90\x80\x80.wav"),
        std::string("caf\xE9.wav"), std::string("ok \xC3\xA9.wav")}) {
    library_with_name(name);
    const ToolRun run = sbxtool({"list", library_, "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json listed = nlohmann::json::parse(run.out);
    ASSERT_EQ(listed.size(), 1U);
    // Shown as UTF-8 when it is, else read as Latin-1, as the desktop does.
    EXPECT_EQ(listed[0]["file_name"], name_to_utf8(name));
  }
}

TEST_F(OddInputTest, ListingsStayOneLineARecordAndShowFieldsAsStored) {
  RawRecord record{.file_name = "a\tb\nc\\d.wav", .description = "TAB\tAND\nLINE"};
  record.wave = Bytes(44, 0);
  std::copy_n("RIFF", 4, record.wave.begin());
  record.wave[22] = 0xFF;  // 65535 channels
  record.wave[23] = 0xFF;
  record.wave[24] = 0xFF;  // a sample rate of 0xFFFFFFFF
  record.wave[25] = 0xFF;
  record.wave[26] = 0xFF;
  record.wave[27] = 0xFF;
  write_bytes(library_, raw_library({record}));
  const ToolRun lines = sbxtool({"list", library_});
  ASSERT_EQ(lines.code, 0);
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 1);
  EXPECT_NE(lines.out.find("256\tTAB\\tAND\\nLINE\t\ta\\tb\\nc\\\\d.wav\t"), std::string::npos) << lines.out;
  const nlohmann::json listed = nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out);
  EXPECT_EQ(listed[0]["channels"], 65535);
  EXPECT_EQ(listed[0]["sample_rate"], 4294967295U);
  EXPECT_EQ(listed[0]["file_name"], "a\tb\nc\\d.wav");  // JSON escapes them itself
}

TEST_F(OddInputTest, AFullStandardOutputFails) {
  library_with_name("x.wav");
  const std::string command =
      testing::quoted(SBXTOOL_PATH) + " list " + testing::quoted(library_) + " >/dev/full 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// Programs that write a recording to a pipe cannot go back to fill in its
// sizes; a trailing chunk or junk makes the RIFF size shorter than the file.
// Such records are whole: verify notes the claim, and extract gives the
// file back byte for byte.
TEST_F(OddInputTest, RiffSizesThatLieAreNotesNotDamage) {
  struct Claim {
    const char* name;
    std::uint32_t riff_size;  // 0: as made
    Bytes trailing;
  };
  const Claim claims[] = {
      {"piped", 0x7FFFF024, {}},
      {"zero", 0, {}},
      {"all ones", 0xFFFFFFFF, {}},
      {"tag behind", 0, to_bytes("LIST\x04\0\0\0INFO")},
      {"junk behind", 0, Bytes(333, 0xEE)},
  };
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  std::vector<Bytes> waves;
  for (const Claim& c : claims) {
    Bytes wave = make_wave({.samples = test_samples(5000, 3)});
    if (c.riff_size != 0 || c.trailing.empty()) {
      for (int i = 0; i < 4; ++i)
        wave[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.riff_size >> (8 * i));
    }
    wave.insert(wave.end(), c.trailing.begin(), c.trailing.end());
    write_bytes(dir_.file(std::string(c.name) + ".wav"), wave);
    ASSERT_EQ(sbxtool({"add", library_, dir_.file(std::string(c.name) + ".wav")}).code, 0) << c.name;
    waves.push_back(wave);
  }
  const ToolRun verify = sbxtool({"verify", library_});
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_NE(verify.out.find("note: record at offset"), std::string::npos);
  EXPECT_NE(verify.out.find("5 records, sound"), std::string::npos);
  const nlohmann::json listed = nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out);
  for (const auto& record : listed) {
    const std::string out = dir_.file("out.wav");
    ASSERT_EQ(sbxtool({"extract", library_, std::to_string(record["offset"].get<int>()), out}).code, 0);
    const std::string name = record["file_name"];
    const auto at = static_cast<std::size_t>(
        std::find_if(std::begin(claims), std::end(claims),
                     [&](const Claim& c) { return name == std::string(c.name) + ".wav"; }) -
        std::begin(claims));
    ASSERT_LT(at, waves.size()) << name;
    EXPECT_EQ(read_bytes(out), waves[at]) << name;
  }
}

// What the free-space test asks for: the file the header claims, but never
// more than the record can give back.
TEST(ExportSpace, IsBoundedByWhatTheRecordCanRestore) {
  struct Case {
    std::uint32_t riff_size;
    std::int32_t packed;
    std::int64_t needed;
  };
  const Case cases[] = {
      {97952, 60000, 97952 + 2048},          // the claim holds
      {0xFFFFFFFF, 1000, 44 + 4000 + 2048},  // a pipe's claim: bounded
      {0x7FFFF024, 0, 44 + 2048},            // nothing to restore
      {100, 100, 100 + 2048},
      {100, 10, 44 + 40 + 2048},  // 10 stream bytes give back at most 40
  };
  for (const Case& c : cases) {
    RecordHeader record;
    WaveHeader wave;
    wave.set_riff_size(static_cast<std::int32_t>(c.riff_size));
    record.set_wave(wave);
    record.set_packed_size(c.packed);
    EXPECT_EQ(export_space_needed(record), c.needed) << c.riff_size;
  }
}

TEST_F(OddInputTest, ALibraryCutShortSaysSo) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(4000, 1)})}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("b.wav", {.samples = test_samples(9000, 2)})}).code, 0);
  const nlohmann::json listed = nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out);
  const int second = listed[1]["offset"];
  Bytes file = read_bytes(library_);
  file.resize(file.size() - 500);
  write_bytes(library_, file);

  const ToolRun list = sbxtool({"list", library_});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.err, std::string(text::kLibraryDamaged) + " sbxtool verify tells more.\n");
  // What can be restored is written, and the exit says it is not whole.
  const ToolRun extract = sbxtool({"extract", library_, std::to_string(second), dir_.file("cut.wav")});
  EXPECT_EQ(extract.code, 1);
  EXPECT_EQ(extract.err, "The record at offset " + std::to_string(second) +
                             " is damaged: " + dir_.file("cut.wav") + " holds what could be restored.\n");
  const Bytes restored = read_bytes(dir_.file("cut.wav"));
  const Bytes original = make_wave({.samples = test_samples(9000, 2)});
  ASSERT_GT(restored.size(), 44U);
  EXPECT_LT(restored.size(), original.size());
  EXPECT_TRUE(std::equal(restored.begin(), restored.begin() + 44, original.begin()));
}

TEST_F(OddInputTest, EveryFileIsCheckedBeforeTheFirstIsAdded) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  const Bytes library = read_bytes(library_);
  // A recording of 3 GiB, made cheaply: a wave header and a hole.
  const std::string huge = wave("huge.wav", {.samples = Bytes(4, 0)});
  ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{3} << 30), 0);
  const std::string short_riff = dir_.file("short.wav");
  write_bytes(short_riff, to_bytes("RIFF but short"));
  struct Case {
    std::string bad;
    std::string err;
  };
  const Case cases[] = {
      {huge, huge +
                 ": Out of record space. It is larger than the 2 GiB a library can hold, with what it holds "
                 "already.\n"},
      {short_riff, short_riff + ": Not a wave file.\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run =
        sbxtool({"add", library_, wave("good.wav", {.samples = test_samples(3000, 1)}), c.bad});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_bytes(library_), library);
  }
}

TEST_F(OddInputTest, OffsetsAreDecimalOnly) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(3000, 1)})}).code, 0);
  struct Spelling {
    const char* offset;
    int code;
    const char* err;  // the start of standard error
  };
  const Spelling spellings[] = {
      {"256", 0, ""},
      {"0256", 0, ""},  // a leading zero is no octal
      {"01000", 1, "No live record at offset 1000."},
      {"0x100", 2, ""},
      {"+256", 2, ""},
      {"-256", 2, ""},
      {"2.56e2", 2, ""},
      {"", 2, ""},
  };
  for (const Spelling& s : spellings) {
    const ToolRun run = sbxtool({"extract", library_, s.offset, dir_.file("o.wav")});
    EXPECT_EQ(run.code, s.code) << s.offset << ": " << run.err;
    EXPECT_EQ(run.err.substr(0, std::strlen(s.err)), s.err) << s.offset;
  }
}

TEST_F(OddInputTest, ExtractIntoAFolderThatIsNotThereSaysSo) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(3000, 1)})}).code, 0);
  const ToolRun run = sbxtool({"extract", library_, "256", dir_.file("nowhere/o.wav")});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Insuffient disk space. The folder " + dir_.file("nowhere") + " does not exist.\n");
}

// A library that may only be read is listed, verified and extracted from;
// the commands that change it say why they cannot. As root, whom no file
// mode stops, the commands run as nobody.
TEST_F(OddInputTest, AReadOnlyLibraryCanBeLookedAt) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(3000, 1)})}).code, 0);
  const Bytes library = read_bytes(library_);
  ASSERT_EQ(::chmod(library_.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string as =
      ::geteuid() == 0 ? "exec setpriv --reuid=65534 --regid=65534 --clear-groups" : "exec";
  auto run = [&](const std::vector<std::string>& args) {
    std::string command = as + " " + testing::quoted(SBXTOOL_PATH);
    for (const std::string& arg : args) command += " " + testing::quoted(arg);
    command += " >" + testing::quoted(dir_.file("stdout")) + " 2>" + testing::quoted(dir_.file("stderr"));
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run({"list", library_}), 0);
  EXPECT_EQ(run({"verify", library_}), 0);
  EXPECT_EQ(run({"extract", library_, "256", dir_.file("out.wav")}), 0);
  EXPECT_EQ(read_bytes(dir_.file("out.wav")), make_wave({.samples = test_samples(3000, 1)}));
  EXPECT_EQ(run({"delete", library_, "256"}), 1);
  const Bytes err = read_bytes(dir_.file("stderr"));
  EXPECT_EQ(std::string(err.begin(), err.end()),
            "Cannot open the Sonabox library. The library is read-only.\n");
  EXPECT_EQ(read_bytes(library_), library);
}

}  // namespace
}  // namespace sbx::testing

namespace sbx::testing {
namespace {

// While the desktop program has the library open, sbxtool lists, checks and
// extracts from it; its changing commands are refused as in use.
TEST_F(OddInputTest, SbxtoolReadsALibraryTheDesktopProgramHasOpen) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  ASSERT_EQ(sbxtool({"add", library_, wave("a.wav", {.samples = test_samples(3000, 1)})}).code, 0);
  Engine desktop;
  desktop.sharing = Sharing::readers_welcome;
  ASSERT_TRUE(open_library(desktop, library_, "L.SBX").ok());
  EXPECT_EQ(sbxtool({"list", library_}).code, 0);
  EXPECT_EQ(sbxtool({"verify", library_}).code, 0);
  EXPECT_EQ(sbxtool({"extract", library_, "256", dir_.file("out.wav")}).code, 0);
  EXPECT_EQ(read_bytes(dir_.file("out.wav")), make_wave({.samples = test_samples(3000, 1)}));
  const ToolRun refused = sbxtool({"delete", library_, "256"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Cannot open the Sonabox library. The library is in use by another program.\n");
}

}  // namespace
}  // namespace sbx::testing
