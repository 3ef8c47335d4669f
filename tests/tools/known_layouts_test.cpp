// sbxtool and today's recordings: every layout of the table listed, found,
// detailed and titled by its true values, the stored header's fields kept
// in the listing as they were, and hostile layouts told by verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "recording/riff.h"
#include "support/chunks.h"
#include "tools/sbxtool_fixture.h"

namespace sbx::testing {
namespace {

// The number with a fixed count of decimals and a '.' whatever the locale, as to_chars takes none:
// fixed(44.1, 3) gives "44.100". The tests build the rate and length columns they expect with it.
std::string fixed(double value, int decimals) {
  char digits[64];
  const std::to_chars_result end =
      std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals);
  // to_chars writes no terminating zero, so the string is made from the range it filled, not from
  // digits alone.
  return {digits, end.ptr};
}

// The scratch file name of row i, its number padded to two digits: for i = 7, "107" loses its
// first character and gives "r07.wav". It stays unique for fewer than 100 rows; row 100 would give
// "r00.wav" again. The tests use this name as the key between a row and its record in the listing.
std::string row_file(std::size_t i) { return "r" + std::to_string(100 + i).substr(1) + ".wav"; }

// A head read knows the data size declared (or, streamed, the file's
// length); the rows give the real one, which only a whole read knows.
recording::RecordingFormat head_format(const Bytes &file) {
  // Zero-filled first, so that a file shorter than the header leaves zeros behind its own bytes,
  // and the copy stops at the shorter of the two.
  WaveHeader::Bytes b{};
  std::copy_n(file.begin(), std::min(file.size(), b.size()), b.begin());
  recording::Recording known = recording::know_recording(WaveHeader(b), file, recording::WalkMode::head);
  // The first call goes without the file's length. A walk that succeeded but has no data size is
  // done again with the length as the last argument; a failed walk is not repeated, and the format
  // it came with is returned.
  if (known.layout.ok() && !known.layout.data_size) {
    known = recording::know_recording(WaveHeader(b), file, recording::WalkMode::head,
                                      static_cast<std::int64_t>(file.size()));
  }
  return known.format;
}

// One new library per test that holds every row of the table, added by a single command. A row is
// known by its index in rows_, its record by the file name made from that index, and commands that
// want an offset get it through offset_of. As gtest builds a new fixture for each test, edits in
// one test do not reach another.
class KnownLayoutsTest : public SbxtoolTest {
 protected:
  // No description or key words are given to the add, so that each record gets what its own file
  // proposes; the titles test rests on this. An ASSERT that fails here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_EQ(sbxtool({"new", library_}).code, 0);
    std::vector<std::string> args = {"add", library_};
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      write_bytes(dir_.file(row_file(i)), rows_[i].file);
      args.push_back(dir_.file(row_file(i)));
    }
    const ToolRun added = sbxtool(args);
    ASSERT_EQ(added.code, 0) << added.err;
  }

  // The listing's records by file name.
  std::map<std::string, nlohmann::json> listed(const std::vector<std::string> &criteria = {}) {
    // Runs the tool anew on each call, so that the result shows the edits and adds made before it.
    // The map is keyed by file name: two records of the same name would leave one entry, which is
    // why a test that adds a file later gives it a name of its own.
    std::vector<std::string> args = {"list", library_, "--json"};
    args.insert(args.end(), criteria.begin(), criteria.end());
    const ToolRun run = sbxtool(args);
    EXPECT_EQ(run.code, 0) << run.err;
    std::map<std::string, nlohmann::json> out;
    for (const nlohmann::json &record : nlohmann::json::parse(run.out)) out[record["file_name"]] = record;
    return out;
  }

  // Lists the library again for each call instead of remembering offsets, so it holds after a
  // change too. A row that is not listed gives a null value, and get then throws, which fails the
  // test.
  std::int64_t offset_of(std::size_t row) { return listed()[row_file(row)]["offset"].get<std::int64_t>(); }

  // Finds a row by its name, so that the tests do not depend on the table's order. ASSERT cannot
  // be used in a function that returns a value; an unknown name is therefore recorded as a failure
  // and the test goes on with row 0.
  std::size_t row_named(const std::string &name) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].name == name) return i;
    }
    ADD_FAILURE() << "no row " << name;
    return 0;
  }

  // Filled while the fixture is constructed, so it is ready when SetUp writes the files, and
  // const, so that the indexes stay valid.
  const std::vector<LayoutCase> rows_ = recording_layouts();
};

TEST_F(KnownLayoutsTest, ListShowsTheTrueValuesBesideTheStoredFields) {
  std::map<std::string, nlohmann::json> records = listed();
  // Needed before the loop: operator[] on the map would quietly make a null record for a row that
  // is not there.
  ASSERT_EQ(records.size(), rows_.size());
  const ToolRun text = sbxtool({"list", library_});
  ASSERT_EQ(text.code, 0);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const LayoutCase &row = rows_[i];
    SCOPED_TRACE(row.name);
    const nlohmann::json &record = records[row_file(i)];
    const recording::RecordingFormat head = head_format(row.file);
    const nlohmann::json &format = record["format"];
    EXPECT_EQ(format["channels"], row.channels);
    EXPECT_EQ(format["bits_per_sample"], row.bits);
    EXPECT_EQ(format["valid_bits"], row.valid_bits);
    EXPECT_EQ(format["sample_format"], row.sample_format);
    EXPECT_EQ(format["sample_rate"], row.rate);
    EXPECT_EQ(format["channel_mask"], row.channel_mask);
    EXPECT_EQ(format["data_size"], head.data_size);
    EXPECT_DOUBLE_EQ(format["seconds"].get<double>(), head.seconds);
    EXPECT_EQ(format["walk"], "chunks");
    // The keys of before: the stored 44 bytes' fields, whatever they hold.
    const Bytes &f = row.file;
    // The header's numbers are little-endian, and the shift binds before the |: bytes 0x44 and
    // 0xAC give 0x44 | 0xAC00 = 44100.
    EXPECT_EQ(record["channels"], f[22] | f[23] << 8);
    EXPECT_EQ(record["sample_rate"],
              static_cast<std::uint32_t>(f[24] | f[25] << 8 | f[26] << 16 | f[27] << 24));
    EXPECT_EQ(record["bits_per_sample"], f[34] | f[35] << 8);
    // The shifts are done in int, so a top byte of 0x80 or more makes the result negative. The
    // cast brings back the unsigned value: four bytes of 0xFF are -1 as int and 4294967295 here.
    EXPECT_EQ(record["data_size"],
              static_cast<std::uint32_t>(f[40] | f[41] << 8 | f[42] << 16 | f[43] << 24));

    const std::string channels = row.channels == 1   ? "mono"
                                 : row.channels == 2 ? "stereo"
                                                     : std::to_string(row.channels) + " channels";
    // The text listing gives the valid bits, not the container's, and names the sample format
    // unless it is plain PCM: "24 bits", but "32 bits float".
    const std::string bits = std::to_string(row.valid_bits) + " bits" +
                             (row.sample_format == "pcm" ? "" : " " + row.sample_format);
    std::string tail = "\t" + channels;
    tail += "\t" + bits;
    tail += "\t" + fixed(static_cast<double>(row.rate) / 1000, 3);
    tail += " kHz\t" + fixed(head.seconds, 1);
    tail += " seconds\n";
    EXPECT_NE(text.out.find(row_file(i) + "\t"), std::string::npos);
    // The tabs on both sides make this the file name column, not a text that happens to contain
    // the name.
    const std::size_t line = text.out.find("\t" + row_file(i) + "\t");
    ASSERT_NE(line, std::string::npos);
    // The channel column starts at the first tab after the "%)" that follows the file name. The
    // tail ends in a newline, so the comparison also shows that nothing comes after the length.
    EXPECT_EQ(text.out.substr(text.out.find('\t', text.out.find("%)", line)), tail.size()), tail);
  }
}

// Each criterion for every value the records have, and two at once: the
// records that pass are those whose true values are asked for.
TEST_F(KnownLayoutsTest, CriteriaTakeAnyValueAndJudgeByTheTrueOnes) {
  // files gives the names expected from the table, names those the tool returned. Comparing the
  // two as sets catches a record left out as well as one let through wrongly, and leaves the order
  // open.
  auto files = [&](auto &&passes) {
    std::set<std::string> out;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (passes(rows_[i])) out.insert(row_file(i));
    }
    return out;
  };
  auto names = [](const std::map<std::string, nlohmann::json> &records) {
    std::set<std::string> out;
    for (const auto &[name, record] : records) out.insert(name);
    return out;
  };
  // Each value asked for is taken from a row, so the expected set holds at least that row and is
  // never empty.
  for (const LayoutCase &row : rows_) {
    EXPECT_EQ(names(listed({"--channels", std::to_string(row.channels)})),
              files([&](const LayoutCase &r) { return r.channels == row.channels; }))
        << row.channels;
    // Asks by valid bits: a recording with 24 valid bits in a 32-bit container has to answer to
    // 24.
    EXPECT_EQ(names(listed({"--bits", std::to_string(row.valid_bits)})),
              files([&](const LayoutCase &r) { return r.valid_bits == row.valid_bits; }))
        << row.valid_bits;
    EXPECT_EQ(names(listed({"--rate", std::to_string(row.rate)})),
              files([&](const LayoutCase &r) { return r.rate == row.rate; }))
        << row.rate;
  }
  const std::set<std::string> both = names(listed({"--bits", "24", "--rate", "48000"}));
  EXPECT_EQ(both, files([](const LayoutCase &r) { return r.valid_bits == 24 && r.rate == 48000; }));
  // Without this, two empty sets would pass as equal.
  EXPECT_FALSE(both.empty());
  // --bits 32 takes float records of 32 bits.
  const std::set<std::string> floats = names(listed({"--bits", "32"}));
  EXPECT_TRUE(floats.contains(row_file(row_named("32-bit float mono 48 kHz with a fact chunk"))));
  // No row has three channels. Finding nothing is not an error: the exit code is 0, standard
  // output stays empty for whatever reads it, and the message goes to standard error.
  const ToolRun none = sbxtool({"list", library_, "--channels", "3"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No matching records found.\n");
}

TEST_F(KnownLayoutsTest, InfoTellsEverythingOfOneRecordOpenedForLooking) {
  const std::size_t tail_row = row_named("chunks after the data: cue, labels, iXML, INFO");
  const std::size_t bwf_row = row_named("BWF, bext before fmt, 16-bit stereo 48 kHz");
  // Takes the write permission from the library, so that info, and the list behind offset_of, have
  // to manage with reading.
  ASSERT_EQ(::chmod(library_.c_str(), 0444), 0);

  const ToolRun tail_run = sbxtool({"info", library_, std::to_string(offset_of(tail_row)), "--json"});
  ASSERT_EQ(tail_run.code, 0) << tail_run.err;
  const nlohmann::json tail = nlohmann::json::parse(tail_run.out);
  // A whole walk, as this row has chunks behind its data that the listing of chunks must include,
  // in the same order.
  const recording::WaveLayout walked = recording::walk_wave(rows_[tail_row].file, recording::WalkMode::whole);
  // Has to stop the test on a mismatch: the loop indexes a const JSON array, which does not check
  // its bounds.
  ASSERT_EQ(tail["chunks"].size(), walked.chunks.size());
  for (std::size_t c = 0; c < walked.chunks.size(); ++c) {
    EXPECT_EQ(tail["chunks"][c]["id"], std::string(recording::fourcc_text(walked.chunks[c].id)));
    EXPECT_EQ(tail["chunks"][c]["offset"], walked.chunks[c].offset);
    EXPECT_EQ(tail["chunks"][c]["size"], walked.chunks[c].size);
  }
  EXPECT_EQ(tail["format"]["walk"], "chunks");
  EXPECT_EQ(tail["ixml"]["project"], "Harbour");
  EXPECT_EQ(tail["ixml"]["scene"], "12A");
  EXPECT_EQ(tail["ixml"]["take"], "3");
  EXPECT_EQ(tail["ixml"]["note"], "Foghorn & gulls");
  ASSERT_EQ(tail["markers"].size(), rows_[tail_row].markers.size());
  for (std::size_t m = 0; m < rows_[tail_row].markers.size(); ++m) {
    EXPECT_EQ(tail["markers"][m]["frame"], rows_[tail_row].markers[m].first);
    EXPECT_EQ(tail["markers"][m]["label"], rows_[tail_row].markers[m].second);
  }
  ASSERT_EQ(tail["info"].size(), 1U);
  EXPECT_EQ(tail["info"][0]["id"], "ICMT");
  EXPECT_EQ(tail["info"][0]["text"], "harbour at dusk");
  // This row has no bext chunk; the key is there all the same, with null.
  EXPECT_TRUE(tail["bext"].is_null());

  const ToolRun bwf = sbxtool({"info", library_, std::to_string(offset_of(bwf_row))});
  ASSERT_EQ(bwf.code, 0) << bwf.err;
  // Each line is looked for on its own, so their order is not tested. The record's description is
  // in capitals while the bext one keeps its case. The time reference is above 4294967295, so it
  // comes out right only if both 32-bit halves of the field are read. The bext chunk is at 12,
  // straight after RIFF, the size and WAVE.
  for (const char *line :
       {"description: DAWN CHORUS AT THE LAKE\n", "layout: chunks\n", "channels: stereo\n",
        "rate: 48.000 kHz\n", "bext description: Dawn chorus at the lake\n", "originator: FieldRec 2\n",
        "originator reference: FR2-0042\n", "origination date: 2026-05-01\n", "origination time: 05:12:00\n",
        "time reference: 14745600000\n", "chunk: bext at 12, "}) {
    EXPECT_NE(bwf.out.find(line), std::string::npos) << line << " in\n" << bwf.out;
  }
  const ToolRun tail_text = sbxtool({"info", library_, std::to_string(offset_of(tail_row))});
  EXPECT_NE(tail_text.out.find("marker: frame 2000, id 1: horn\n"), std::string::npos) << tail_text.out;
  EXPECT_NE(tail_text.out.find("ixml project: Harbour\n"), std::string::npos) << tail_text.out;
}

// The add takes what the file proposes for each field not given; an edit
// takes the record's own later, and every record still extracts as added.
TEST_F(KnownLayoutsTest, TitlesAndKeyWordsComeFromTheFileItself) {
  std::map<std::string, nlohmann::json> records = listed();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const LayoutCase &row = rows_[i];
    SCOPED_TRACE(row.name);
    const nlohmann::json &record = records[row_file(i)];
    // Where the file proposes no title, the description is the file name without its extension, in
    // capitals: "r07.wav" gives "R07".
    const std::string by_name = "R" + row_file(i).substr(1, 2);
    EXPECT_EQ(record["description"], row.title.empty() ? by_name : row.title);
    EXPECT_EQ(record["key_words"], row.key_words);
  }
  const std::size_t rain = row_named("16-bit mono with LIST/INFO before data");
  const std::size_t plain = row_named("plain 16-bit PCM");
  const std::string again = dir_.file("again.wav");
  write_bytes(again, rows_[rain].file);
  // The description is given and the key words are not, so the first has to win over the file's
  // own title while the second still come from the file.
  ASSERT_EQ(sbxtool({"add", library_, again, "--description", "given"}).code, 0);
  records = listed();
  EXPECT_EQ(records["again.wav"]["description"], "GIVEN");
  EXPECT_EQ(records["again.wav"]["key_words"], "RAIN, ROOF, NIGHT");

  // Fields typed over, then taken back from the chunks; a record that
  // proposes nothing keeps its fields; a field given wins.
  for (const std::size_t row : {rain, plain}) {
    // Looked up once for both edits, which relies on an edit of the texts leaving the record at
    // its offset.
    const std::string offset = std::to_string(offset_of(row));
    ASSERT_EQ(sbxtool({"edit", library_, offset, "--description", "typed", "--keywords", "mine"}).code, 0);
    ASSERT_EQ(sbxtool({"edit", library_, offset, "--from-file-tags"}).code, 0);
  }
  const std::string rain_offset = std::to_string(offset_of(rain));
  ASSERT_EQ(sbxtool({"edit", library_,
                     std::to_string(offset_of(row_named("odd sizes with pad bytes, 8-bit, a "
                                                        "LIST behind odd data"))),
                     "--from-file-tags", "--keywords", "kept"})
                .code,
            0);
  records = listed();
  EXPECT_EQ(records[row_file(rain)]["description"], "RAIN ON THE ROOF");
  EXPECT_EQ(records[row_file(rain)]["key_words"], "RAIN, ROOF, NIGHT");
  // The typed text stays: taking the tags of a file that has none neither empties the field nor
  // goes back to the title made from the file name.
  EXPECT_EQ(records[row_file(plain)]["description"], "TYPED");
  EXPECT_EQ(records[row_file(plain)]["key_words"], "MINE");
  const std::string odd = row_file(row_named("odd sizes with pad bytes, 8-bit, a LIST behind odd data"));
  EXPECT_EQ(records[odd]["description"], "ODD ONE");
  EXPECT_EQ(records[odd]["key_words"], "KEPT");

  // After all the edits of texts above, the recordings must still come out byte for byte. From the
  // second row on, out.wav already exists and is written over.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const std::string out = dir_.file("out.wav");
    ASSERT_EQ(sbxtool({"extract", library_, std::to_string(offset_of(i)), out}).code, 0);
    EXPECT_EQ(read_bytes(out), rows_[i].file) << rows_[i].name;
  }
}

// Files the tools on this machine write, through sbxtool: what the
// listing says of them and what the criteria find.
TEST_F(SbxtoolTest, FilesOfTheToolsHereAreListedByWhatTheyAre) {
  // The shell's command -v succeeds only if sox can be found; without it the test is skipped, not
  // failed.
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const struct {
    const char *name;
    const char *options;
    const char *shown;  // channels, bits, rate and length, as list shows them
  } files[] = {
      {"s24.wav", "-r 48000 -b 24 -c 2", "\tstereo\t24 bits\t48.000 kHz\t2.0 seconds\n"},
      {"f32.wav", "-r 48000 -e floating-point -b 32 -c 1",
       "\tmono\t32 bits float\t48.000 kHz\t2.0 seconds\n"},
      {"quad.wav", "-r 44100 -b 16 -c 4", "\t4 channels\t16 bits\t44.100 kHz\t2.0 seconds\n"},
      {"mulaw.wav", "-r 8000 -e u-law -b 8 -c 1", "\tmono\t8 bits mu-law\t8.000 kHz\t2.0 seconds\n"},
  };
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  for (const auto &f : files) {
    // The -n stands for no input file, the options before the output name set its format, and
    // synth makes two seconds of a sine, hence "2.0 seconds" in each expected line.
    const std::string command =
        std::string("sox -n ") + f.options + " " + quoted(dir_.file(f.name)) + " synth 2.0 sine 440";
    ASSERT_EQ(std::system(command.c_str()), 0) << f.name;
    ASSERT_EQ(sbxtool({"add", library_, dir_.file(f.name)}).code, 0) << f.name;
  }
  const ToolRun list = sbxtool({"list", library_});
  ASSERT_EQ(list.code, 0);
  for (const auto &f : files) {
    // Finds the file name as a column of its own, then compares the end of that line: end is one
    // past the newline, so the last characters before it, as many as shown has, must equal shown.
    const std::size_t line = list.out.find(std::string("\t") + f.name + "\t");
    ASSERT_NE(line, std::string::npos) << f.name;
    const std::size_t end = list.out.find('\n', line) + 1;
    const std::string shown(f.shown);
    EXPECT_EQ(list.out.substr(end - shown.size(), shown.size()), shown) << list.out;
  }
  const nlohmann::json found =
      nlohmann::json::parse(sbxtool({"list", library_, "--json", "--bits", "24", "--rate", "48000"}).out);
  // The float file has the same rate but 32 bits, so both criteria together leave one record.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0]["file_name"], "s24.wav");
  // The mask has one bit for each speaker; 3 sets the lowest two, for the two channels.
  EXPECT_EQ(found[0]["format"]["channel_mask"], 3);
  EXPECT_EQ(nlohmann::json::parse(sbxtool({"list", library_, "--json", "--channels", "4"}).out).size(), 1U);
}

// Hostile layouts: the stored header's values, in the listing and the
// criteria; verify notes each without calling the library damaged.
TEST_F(SbxtoolTest, HostileLayoutsFallBackToTheStoredHeaderAndVerifySaysWhy) {
  ASSERT_EQ(sbxtool({"new", library_}).code, 0);
  std::map<std::string, HostileCase> added;
  int n = 0;
  for (HostileCase &row : hostile_layouts()) {
    const std::string name = "h" + std::to_string(n++) + ".wav";
    write_bytes(dir_.file(name), row.file);
    // The number was already counted up, so a refused file leaves a gap in the names and the
    // others keep theirs.
    if (sbxtool({"add", library_, dir_.file(name)}).code != 0) continue;  // not a .WAV file at all
    added.emplace(name, std::move(row));
  }
  // Keeps the test from passing with next to nothing checked, should add begin to refuse most of
  // these files.
  ASSERT_GT(added.size(), 5U);
  const nlohmann::json list = nlohmann::json::parse(sbxtool({"list", library_, "--json"}).out);
  const ToolRun verify = sbxtool({"verify", library_});
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_NE(verify.out.find("records, sound\n"), std::string::npos) << verify.out;
  for (const nlohmann::json &record : list) {
    const HostileCase &row = added.at(record["file_name"]);
    SCOPED_TRACE(row.name);
    const std::string line = "note: record at offset " + std::to_string(record["offset"].get<std::int64_t>());
    // A fault only a whole walk finds leaves the record known by its chunks.
    const bool head_walks =
        recording::walk_wave(row.file, recording::WalkMode::head, static_cast<std::int64_t>(row.file.size()))
            .ok();
    if (head_walks) {
      // Only a row marked as faulty for a whole walk may get through the head walk. Such a record
      // is listed by its chunks, and verify has no note on it.
      EXPECT_TRUE(row.whole);
      EXPECT_EQ(record["format"]["walk"], "chunks");
      // The space ends the number: without it, the line for offset 256 would also match a note on
      // offset 2560.
      EXPECT_EQ(verify.out.find(line + " "), std::string::npos);
      continue;
    }
    EXPECT_EQ(record["format"]["walk"], "stored header");
    // With the layout not usable, the true format has to repeat the stored header's fields of the
    // same record.
    EXPECT_EQ(record["format"]["channels"], record["channels"]);
    EXPECT_EQ(record["format"]["sample_rate"], record["sample_rate"]);
    EXPECT_EQ(record["format"]["bits_per_sample"], record["bits_per_sample"]);
    // A row marked whole that fails the head walk as well is expected to be told as having no
    // data; any other row by the fault the table gives it.
    const std::string why(recording::fault_text(row.whole ? recording::WalkFault::no_data : row.fault));
    std::string note = line + " (";
    note += record["description"].get<std::string>();
    note += "): its channels, bits, rate and length are taken from its stored header: ";
    note += why;
    note += '\n';
    // The note was built up to its newline, so the description and the reason have to match in
    // full, not just the offset.
    EXPECT_NE(verify.out.find(note), std::string::npos) << verify.out;
  }
}

}  // namespace
}  // namespace sbx::testing
