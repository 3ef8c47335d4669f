// The catalog over a small tree of libraries made through the real
// operations: nested folders, a link that loops and one that leads out, a
// damaged and a hostile library, a folder that cannot be read; then changes
// between scans, searches against a plain filter of the same records,
// duplicates, scans killed at every commit, and a catalog file that is no
// catalog.
#include "catalog/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>

#include "catalog/scan.h"
#include "catalog/search.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace sbx::testing {
namespace {

using catalog::Catalog;
using catalog::FoundRecord;
using catalog::LibraryReader;
using catalog::ScanOptions;
using catalog::ScanReport;
using catalog::SearchRequest;

namespace fs = std::filesystem;

WaveSpec sound(std::uint32_t seed, std::size_t samples = 3000) {
  return {.channels = 1, .bits = 8, .rate = 11025, .samples = test_samples(samples, seed)};
}

class CatalogTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(music_ + "/rain/heavy");
    fs::create_directories(music_ + "/locked");
    fs::create_directories(outside_);
    library("rain/STORMS.SBX", {{"RAIN ON A ROOF", "WET ROOF", sound(1)},
                                {"DOWNPOUR", "RAIN", sound(2)},
                                {"SUNDOWN BIRDS", "EVENING", sound(3)}});
    library("rain/heavy/deep.sbx",
            {{"THUNDER ROLL", "STORM LOW", sound(4)}, {"AB", "CD \xC9T\xC9", sound(5)}});
    library("locked/HIDDEN.SBX", {{"LOCKED AWAY", "", sound(6)}});
    library_at(outside_ + "/OUT.SBX", {{"OUTSIDE", "", sound(7)}});
    // Damaged: the last record's data is cut short.
    library("DAMAGED.SBX", {{"FIRST WHOLE", "", sound(8)}, {"SECOND CUT", "", sound(9)}});
    fs::resize_file(music_ + "/DAMAGED.SBX", fs::file_size(music_ + "/DAMAGED.SBX") - 100);
    // Hostile: more headers than a library shows, the last one claiming 2 GiB.
    std::vector<RawRecord> many(120, RawRecord{.description = "MANY", .data = Bytes(3, 1)});
    many.push_back({.description = "HUGE", .packed_size = 0x7FFFFFFF});
    write_bytes(music_ + "/HOSTILE.SBX", raw_library(many));
    write_bytes(music_ + "/NOTES.SBX", to_bytes("not a library at all"));
    fs::create_directory_symlink(music_, music_ + "/rain/loop");
    fs::create_directory_symlink(outside_, music_ + "/out");
    folders_ = {music_};
    options_.folder_readable = [this](const std::string& folder) { return folder != music_ + "/locked"; };
  }

  void library(const std::string& name, const std::vector<RecordSpec>& records) {
    library_at(music_ + "/" + name, records);
  }
  void library_at(const std::string& path, const std::vector<RecordSpec>& records) {
    Engine engine;
    fill_library(engine, dir_, path, records);
    close_library(engine);
  }

  ScanReport scan(Catalog& catalog) {
    ScanReport report = catalog::scan_headers(catalog, folders_, reader_, options_);
    catalog::analyse(catalog, reader_, options_, report);
    return report;
  }

  std::set<std::string> catalogued(Catalog& catalog) {
    std::set<std::string> paths;
    for (const catalog::LibraryRow& row : catalog.libraries()) paths.insert(row.path);
    return paths;
  }

  catalog::LibraryRow row(Catalog& catalog, const std::string& path) {
    for (const catalog::LibraryRow& r : catalog.libraries()) {
      if (r.path == path) return r;
    }
    ADD_FAILURE() << path << " is not catalogued";
    return {};
  }

  // What the text index holds against what it should: rows of it that are
  // no record's or a record's of a library not indexed yet, and records of
  // indexed libraries it has no row for.
  static std::pair<std::int64_t, std::int64_t> index_against_records(Catalog& catalog) {
    catalog.db().run(
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main, record_text, instance)");
    catalog::Statement stale = catalog.db().prepare(
        "SELECT count(DISTINCT doc) FROM temp.terms WHERE doc NOT IN "
        "(SELECT r.position FROM records r JOIN libraries l ON l.id = r.library WHERE l.indexed = 1)");
    catalog::Statement missing = catalog.db().prepare(
        "SELECT count(*) FROM records r JOIN libraries l ON l.id = r.library WHERE l.indexed = 1 "
        "AND r.position NOT IN (SELECT doc FROM temp.terms)");
    stale.step();
    missing.step();
    return {stale.number(0), missing.number(0)};
  }

  // Everything the catalog holds, in one text, to compare two catalogs.
  static std::string dump(Catalog& catalog) {
    std::string text;
    catalog::Statement rows = catalog.db().prepare(
        "SELECT l.path, l.records, l.damaged, l.offline, l.headers_read, l.analysed, r.offset, "
        "r.description, "
        "r.key_words, r.file_name, hex(r.fingerprint) FROM libraries l LEFT JOIN records r ON r.library = "
        "l.id "
        "ORDER BY l.path, r.offset");
    while (rows.step()) {
      for (int c = 0; c < 11; ++c) text += rows.text(c) + "|";
      text += "\n";
    }
    catalog::Statement fts = catalog.db().prepare("SELECT count(*) FROM record_text");
    if (fts.step()) text += "text rows " + fts.text(0);
    catalog.db().run("INSERT INTO record_text(record_text) VALUES('integrity-check')");
    const auto [stale, missing] = index_against_records(catalog);
    text += ", index rows of no indexed record " + std::to_string(stale) + ", indexed records not in it " +
            std::to_string(missing);
    return text;
  }

  std::vector<std::string> found_descriptions(Catalog& catalog, const SearchRequest& request,
                                              bool with_library = false) {
    std::vector<std::string> out;
    for (const FoundRecord& found : catalog::search(catalog.db(), request))
      out.push_back(with_library ? found.description + " in " + found.library : found.description);
    return out;
  }

  TempDir dir_;
  std::string music_ = dir_.file("music");
  std::string outside_ = dir_.file("outside");
  std::string catalog_path_ = dir_.file("cache/sonabox/catalog.sqlite");
  std::vector<std::string> folders_;
  ScanOptions options_;
  LibraryReader reader_;
};

TEST_F(CatalogTree, ScanTakesEveryLibraryInsideAndFollowsNoLink) {
  Catalog catalog = Catalog::open(catalog_path_);
  const ScanReport report = scan(catalog);
  EXPECT_EQ(catalogued(catalog),
            (std::set<std::string>{music_ + "/DAMAGED.SBX", music_ + "/HOSTILE.SBX",
                                   music_ + "/rain/STORMS.SBX", music_ + "/rain/heavy/deep.sbx"}));
  EXPECT_EQ(report.unreadable, 1);  // the locked folder
  EXPECT_EQ(report.analysed, 4);
  const catalog::LibraryRow damaged = row(catalog, music_ + "/DAMAGED.SBX");
  EXPECT_TRUE(damaged.damaged);
  EXPECT_EQ(damaged.records, 2);  // up to its damage, the cut record too
  const catalog::LibraryRow hostile = row(catalog, music_ + "/HOSTILE.SBX");
  EXPECT_TRUE(hostile.damaged);
  EXPECT_EQ(hostile.records, kMaxRecords);
  EXPECT_FALSE(row(catalog, music_ + "/rain/STORMS.SBX").damaged);
  // A record cut short has no fingerprint; a whole one has.
  catalog::Statement prints = catalog.db().prepare(
      "SELECT r.description, r.fingerprint IS NOT NULL FROM records r JOIN libraries l ON l.id = r.library "
      "WHERE l.path LIKE '%DAMAGED.SBX' ORDER BY r.offset");
  ASSERT_TRUE(prints.step());
  EXPECT_EQ(prints.number(1), 1);
  ASSERT_TRUE(prints.step());
  EXPECT_EQ(prints.text(0), "SECOND CUT");
  EXPECT_EQ(prints.number(1), 0);
}

// The rule the search must keep, written plainly: every word, lowered,
// inside one of the three texts, lowered; ranked by the furthest text a
// word needs, then by description, library and offset.
// Each found record as its description, or with with_library its
// description and library path.
std::vector<std::string> plain_filter(
    const std::vector<std::pair<std::string, catalog::RecordFacts>>& records,
    const std::vector<std::string>& words, bool with_library = false) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  struct Hit {
    int rank;
    std::string description, library;
    std::int32_t offset;
  };
  std::vector<Hit> hits;
  for (const auto& [library, record] : records) {
    const std::string texts[3] = {lower(record.description), lower(record.key_words),
                                  lower(record.file_name)};
    int rank = 0;
    bool all = true;
    for (const std::string& word : words) {
      int in = -1;
      for (int t = 0; t < 3 && in < 0; ++t) {
        if (texts[t].find(lower(word)) != std::string::npos) in = t;
      }
      if (in < 0) all = false;
      rank = std::max(rank, in);
    }
    if (all) hits.push_back({rank, record.description, library, record.offset});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return std::tie(a.rank, a.description, a.library, a.offset) <
           std::tie(b.rank, b.description, b.library, b.offset);
  });
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const Hit& hit : hits)
    out.push_back(with_library ? hit.description + " in " + hit.library : hit.description);
  return out;
}

// Words to search for: parts of words, short ones, several in one text or
// apart, the marks LIKE and the index's syntax give a meaning to, and a
// letter the index folds but LIKE does not.
const std::vector<std::vector<std::string>>& search_queries() {
  static const std::vector<std::vector<std::string>> queries = {{"DOW"},
                                                                {"dow"},
                                                                {"rain roof"},
                                                                {"ROOF", "rain"},
                                                                {"a"},
                                                                {"ab"},
                                                                {"W0"},
                                                                {".wav"},
                                                                {"ro", "of"},
                                                                {"xyz"},
                                                                {"storm low"},
                                                                {"MANY"},
                                                                {"w1.wav"},
                                                                {"sundown", "ev"},
                                                                {"\"quoted\""},
                                                                {"%"},
                                                                {"_"},
                                                                {"evening w"},
                                                                {"thu", "roll", "w"},
                                                                {"\xC3\x89T"},
                                                                {"\\"},
                                                                {"o"},
                                                                {"r", "o"},
                                                                {"e"},
                                                                {"%oo"},
                                                                {"r_o"},
                                                                {"echo"},
                                                                {"ech"},
                                                                {"rain echo"},
                                                                {"echo", "ha"},
                                                                {"cave"},
                                                                {"ec"}};
  return queries;
}

// Before the index step (the header pass alone) the texts are looked
// through; after it the index answers. Both find what the plain filter
// finds, in its order.
TEST_F(CatalogTree, SearchFindsWhatAPlainFilterOfTheSameRecordsFinds) {
  Catalog catalog = Catalog::open(catalog_path_);
  ScanReport report = catalog::scan_headers(catalog, folders_, reader_, options_);
  std::vector<std::pair<std::string, catalog::RecordFacts>> records;
  for (const std::string& path : catalogued(catalog)) {
    for (const catalog::RecordFacts& record : reader_.read_headers(path).records)
      records.emplace_back(path, record);
  }
  const std::vector<std::vector<std::string>>& queries = search_queries();
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "before the index step");
    if (indexed) catalog::analyse(catalog, reader_, options_, report);
    catalog::Statement waiting = catalog.db().prepare("SELECT count(*) FROM libraries WHERE indexed = 0");
    ASSERT_TRUE(waiting.step());
    EXPECT_EQ(waiting.number(0) == 0, indexed);
    for (const std::vector<std::string>& query : queries) {
      SCOPED_TRACE(query.front());
      const std::vector<std::string> all = plain_filter(records, catalog::words_of(query));
      EXPECT_EQ(found_descriptions(catalog, {.words = query}), all);
      // A limit takes the first of the same, across ranks too.
      for (const std::size_t limit : {1, 2, 4}) {
        EXPECT_EQ(found_descriptions(catalog, {.words = query, .limit = static_cast<std::int64_t>(limit)}),
                  std::vector<std::string>(
                      all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size()))));
      }
    }
    // DOW: a part of a word, anywhere in it.
    const std::vector<std::string> dow = found_descriptions(catalog, {.words = {"DOW"}});
    EXPECT_EQ(dow, (std::vector<std::string>{"DOWNPOUR", "SUNDOWN BIRDS"}));
    // Description before key words: RAIN ON A ROOF before DOWNPOUR (key word RAIN).
    EXPECT_EQ(found_descriptions(catalog, {.words = {"rain"}}),
              (std::vector<std::string>{"RAIN ON A ROOF", "DOWNPOUR"}));
  }
}

// A library changed after its texts joined the index: its header pass takes
// its old texts out of the index at once, so that a search before the
// index step finds the new ones only, and the index holds together after.
TEST_F(CatalogTree, ALibraryReadAgainLeavesTheIndexUntilTheIndexStep) {
  Catalog catalog = Catalog::open(catalog_path_);
  ScanReport report = scan(catalog);
  const std::string path = music_ + "/rain/STORMS.SBX";
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path, "STORMS.SBX").ok());
    engine.library.current.set_description("HAIL");
    ASSERT_TRUE(commit_current_edit(engine).ok());
  }
  report = catalog::scan_headers(catalog, folders_, reader_, options_);
  EXPECT_EQ(report.read, 1);
  std::vector<std::pair<std::string, catalog::RecordFacts>> records;
  for (const std::string& library : catalogued(catalog)) {
    for (const catalog::RecordFacts& record : reader_.read_headers(library).records)
      records.emplace_back(library, record);
  }
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "before the index step");
    if (indexed) catalog::analyse(catalog, reader_, options_, report);
    EXPECT_EQ(found_descriptions(catalog, {.words = {"hail"}}), std::vector<std::string>{"HAIL"});
    for (const char* word : {"rain", "roof", "dow", "sundown", "thunder", "ha"}) {
      SCOPED_TRACE(word);
      EXPECT_EQ(found_descriptions(catalog, {.words = {word}}), plain_filter(records, {word}));
    }
    catalog.db().run("INSERT INTO record_text(record_text) VALUES('integrity-check')");
    EXPECT_EQ(index_against_records(catalog), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  }
}

// The index keeps the records in description order for the search to stop
// early: a catalog made from part of the tree, then the whole (more new
// records than placed ones: every record placed anew), a library changed
// by this program and one new to the catalog (placed after the others),
// and one moved so that its path sorts first (its records' places followed
// the old path). The search finds what the plain filter finds, in its
// order, every limit taking the first of it.
TEST_F(CatalogTree, SearchKeepsTheOrderAsLibrariesChangeMoveAndJoin) {
  library("rain/ECHO.SBX", {{"ECHO", "CAVE", sound(60)}, {"RAIN ECHO", "", sound(61)}});
  library("rain/heavy/ECHO2.SBX", {{"ECHO", "HALL", sound(62)}, {"CAVE", "ECHO", sound(63)}});
  Catalog catalog = Catalog::open(catalog_path_);
  auto as_plain = [&](const char* state) {
    SCOPED_TRACE(state);
    std::vector<std::pair<std::string, catalog::RecordFacts>> records;
    for (const std::string& path : catalogued(catalog)) {
      for (const catalog::RecordFacts& record : reader_.read_headers(path).records)
        records.emplace_back(path, record);
    }
    for (const std::vector<std::string>& query : search_queries()) {
      SCOPED_TRACE(query.front());
      const std::vector<std::string> all = plain_filter(records, catalog::words_of(query), true);
      EXPECT_EQ(found_descriptions(catalog, {.words = query}, true), all);
      for (const std::size_t limit : {1, 2, 3}) {
        EXPECT_EQ(
            found_descriptions(catalog, {.words = query, .limit = static_cast<std::int64_t>(limit)}, true),
            std::vector<std::string>(all.begin(),
                                     all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size()))));
      }
    }
  };
  folders_ = {music_ + "/rain/heavy"};
  scan(catalog);
  as_plain("part of the tree");
  folders_ = {music_};
  ScanReport report = catalog::scan_headers(catalog, folders_, reader_, options_);
  as_plain("the whole tree, before the index step");
  catalog::analyse(catalog, reader_, options_, report);
  as_plain("the whole tree");
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, music_ + "/rain/STORMS.SBX", "STORMS.SBX").ok());
    engine.library.current.set_description("ECHO OF RAIN");
    ASSERT_TRUE(commit_current_edit(engine).ok());
  }
  catalog.library_changed(music_ + "/rain/STORMS.SBX", reader_);
  library("rain/heavy/LATE.SBX", {{"ECHO", "LATE", sound(64)}, {"AAA ECHO", "", sound(65)}});
  catalog.library_changed(music_ + "/rain/heavy/LATE.SBX", reader_);
  as_plain("changed and new libraries");
  fs::rename(music_ + "/rain/heavy/ECHO2.SBX", music_ + "/0.SBX");
  report = catalog::scan_headers(catalog, folders_, reader_, options_);
  EXPECT_EQ(report.moved, 1);
  as_plain("a library moved, before the index step");
  catalog::analyse(catalog, reader_, options_, report);
  as_plain("a library moved");
  catalog.db().run("INSERT INTO record_text(record_text) VALUES('integrity-check')");
  EXPECT_EQ(index_against_records(catalog), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(CatalogTree, FiltersHoldBackOnlyRecordsOfAKnownFormat) {
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  catalog.db().run("UPDATE records SET channels = 2, seconds = 9.5 WHERE description = 'DOWNPOUR'");
  catalog.db().run("UPDATE records SET channels = 1, seconds = 0.5 WHERE description = 'SUNDOWN BIRDS'");
  catalog.db().run("UPDATE records SET channels = NULL, seconds = NULL WHERE description = 'RAIN ON A ROOF'");
  struct Case {
    SearchRequest request;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {{.words = {"dow"}, .channels = 1}, {"SUNDOWN BIRDS"}},
      {{.words = {"dow"}, .channels = 2}, {"DOWNPOUR"}},
      {{.words = {"dow"}, .longer = 1.0}, {"DOWNPOUR"}},
      {{.words = {"dow"}, .shorter = 1.0}, {"SUNDOWN BIRDS"}},
      {{.words = {"rain"}, .channels = 1}, {"RAIN ON A ROOF"}},  // not known: not held back
      {{.words = {"rain"}, .limit = 1}, {"RAIN ON A ROOF"}},
  };
  for (const Case& c : cases) EXPECT_EQ(found_descriptions(catalog, c.request), c.found);
}

TEST_F(CatalogTree, RescanReadsOnlyWhatChangedAndTellsGoneFromOffline) {
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  EXPECT_EQ(scan(catalog).read, 0);

  // Changed: a record added.
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, music_ + "/rain/STORMS.SBX", "STORMS.SBX").ok());
    write_bytes(dir_.file("new.wav"), make_wave(sound(20)));
    ASSERT_TRUE(add_record(engine, dir_.file("new.wav"), "GENTLE DRIZZLE", "").ok());
  }
  ScanReport report = scan(catalog);
  EXPECT_EQ(report.read, 1);
  EXPECT_EQ(report.analysed, 1);
  EXPECT_EQ(found_descriptions(catalog, {.words = {"drizzle"}}), std::vector<std::string>{"GENTLE DRIZZLE"});

  // Moved, within the tree and out of it to a copy elsewhere in it; removed.
  fs::rename(music_ + "/rain/heavy/deep.sbx", music_ + "/DEEP.SBX");
  fs::copy_file(music_ + "/rain/STORMS.SBX", music_ + "/rain/heavy/STORMS.SBX");
  fs::remove(music_ + "/rain/STORMS.SBX");
  fs::remove(music_ + "/DAMAGED.SBX");
  report = scan(catalog);
  EXPECT_EQ(report.moved, 2);
  EXPECT_EQ(report.removed, 1);
  EXPECT_EQ(report.analysed, 0);  // the fingerprints came along
  EXPECT_EQ(catalogued(catalog), (std::set<std::string>{music_ + "/DEEP.SBX", music_ + "/HOSTILE.SBX",
                                                        music_ + "/rain/heavy/STORMS.SBX"}));

  // The watched folder gone (a drive not mounted): kept, offline, still found.
  fs::rename(music_, dir_.file("unmounted"));
  report = scan(catalog);
  EXPECT_EQ(report.offline, 3);
  EXPECT_EQ(catalogued(catalog).size(), 3U);
  const std::vector<FoundRecord> found = catalog::search(catalog.db(), {.words = {"thunder"}});
  ASSERT_EQ(found.size(), 1U);
  EXPECT_TRUE(found[0].offline);
  fs::rename(dir_.file("unmounted"), music_);
  scan(catalog);
  EXPECT_FALSE(row(catalog, music_ + "/DEEP.SBX").offline);

  // The folder there, but on another device than when it was walked (the
  // mount point of a drive not mounted): offline too, nothing removed.
  catalog.db().run("UPDATE folders SET device = device + 1");
  fs::remove(music_ + "/DEEP.SBX");
  report = scan(catalog);
  EXPECT_EQ(report.offline, 3);
  EXPECT_EQ(report.removed, 0);
  EXPECT_TRUE(row(catalog, music_ + "/DEEP.SBX").offline);
}

TEST_F(CatalogTree, ALibraryHeldForAChangeIsReadByTheNextScan) {
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  const std::string path = music_ + "/rain/STORMS.SBX";
  {
    Engine engine;  // holds the library alone while it is open
    ASSERT_TRUE(open_library(engine, path, "STORMS.SBX").ok());
    write_bytes(dir_.file("new.wav"), make_wave(sound(30)));
    ASSERT_TRUE(add_record(engine, dir_.file("new.wav"), "SPRINKLER", "").ok());
    const ScanReport report = scan(catalog);
    EXPECT_EQ(report.in_use, 1);
    EXPECT_EQ(report.read, 0);
    EXPECT_TRUE(found_descriptions(catalog, {.words = {"sprinkler"}}).empty());
    EXPECT_EQ(found_descriptions(catalog, {.words = {"downpour"}}), std::vector<std::string>{"DOWNPOUR"});
  }
  EXPECT_EQ(scan(catalog).read, 1);
  EXPECT_EQ(found_descriptions(catalog, {.words = {"sprinkler"}}), std::vector<std::string>{"SPRINKLER"});
}

TEST_F(CatalogTree, ARemovedWatchedFolderTakesItsLibrariesAlong) {
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  folders_ = {music_ + "/rain"};
  scan(catalog);
  EXPECT_EQ(catalogued(catalog),
            (std::set<std::string>{music_ + "/rain/STORMS.SBX", music_ + "/rain/heavy/deep.sbx"}));
}

TEST_F(CatalogTree, DuplicatesAreRecordsOfEqualWaveFilesAcrossLibraries) {
  library("rain/heavy/COPY.SBX", {{"ANOTHER NAME", "", sound(4)}, {"SAME HEADER OTHER DATA", "", sound(40)}});
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  std::vector<std::vector<std::string>> groups;
  for (const catalog::DuplicateGroup& group : catalog::duplicates(catalog.db())) {
    groups.emplace_back();
    for (const FoundRecord& record : group.records) groups.back().push_back(record.description);
  }
  // The hostile library's hundred records are all alike, too.
  std::sort(groups.begin(), groups.end());
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"ANOTHER NAME", "THUNDER ROLL"}));
  EXPECT_EQ(groups[1], std::vector<std::string>(kMaxRecords, "MANY"));
}

TEST_F(CatalogTree, ALibraryChangedByThisProgramIsReadAgainAtOnce) {
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  const std::string path = music_ + "/rain/STORMS.SBX";
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path, "STORMS.SBX").ok());
    engine.library.current.set_description("HAIL");
    ASSERT_TRUE(commit_current_edit(engine).ok());
  }
  catalog.library_changed(path, reader_);
  EXPECT_EQ(found_descriptions(catalog, {.words = {"hail"}}), std::vector<std::string>{"HAIL"});
  // Only the texts changed: no fingerprint is lost.
  EXPECT_TRUE(row(catalog, path).analysed);
  // A library new to the catalog joins it, its texts the index, at once.
  library("rain/NEW.SBX", {{"SPRINKLER", "GARDEN", sound(50)}});
  catalog.library_changed(music_ + "/rain/NEW.SBX", reader_);
  EXPECT_EQ(found_descriptions(catalog, {.words = {"sprinkler"}}), std::vector<std::string>{"SPRINKLER"});
  EXPECT_EQ(index_against_records(catalog), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  fs::remove(path);
  catalog.library_changed(path, reader_);
  EXPECT_EQ(catalogued(catalog).count(path), 0U);
  // Outside every watched folder: nothing to do.
  catalog.library_changed(outside_ + "/OUT.SBX", reader_);
  EXPECT_EQ(catalogued(catalog).count(outside_ + "/OUT.SBX"), 0U);
}

TEST_F(CatalogTree, AScanKilledAtAnyCommitIsCompletedByTheNext) {
  std::string whole;
  int commits = 0;
  {
    Catalog reference = Catalog::open(dir_.file("reference.sqlite"));
    options_.after_commit = [&] { ++commits; };
    scan(reference);
    whole = dump(reference);
  }
  ASSERT_GE(commits, 5);
  for (int kill_at = 1; kill_at <= commits; ++kill_at) {
    SCOPED_TRACE(kill_at);
    const std::string path = dir_.file("killed" + std::to_string(kill_at) + ".sqlite");
    const int status = run_in_child([&] {
      Catalog catalog = Catalog::open(path);
      int n = 0;
      options_.after_commit = [&] {
        if (++n == kill_at) std::raise(SIGKILL);
      };
      scan(catalog);
      return 0;
    });
    ASSERT_TRUE(killed_by(status, SIGKILL));
    options_.after_commit = {};
    Catalog catalog = Catalog::open(path);
    scan(catalog);
    EXPECT_EQ(dump(catalog), whole);
  }
}

TEST_F(CatalogTree, TwoScansAtOnceLeaveOneConsistentCatalog) {
  std::string whole;
  {
    Catalog reference = Catalog::open(dir_.file("reference.sqlite"));
    scan(reference);
    whole = dump(reference);
  }
  std::vector<pid_t> children;
  children.reserve(2);
  for (int i = 0; i < 2; ++i) {
    children.push_back(start_child([&] {
      try {
        Catalog catalog = Catalog::open(catalog_path_);
        LibraryReader reader;
        ScanReport report = catalog::scan_headers(catalog, folders_, reader, options_);
        catalog::analyse(catalog, reader, options_, report);
      } catch (const catalog::CatalogError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
      }
      return 0;
    }));
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(exited_with(status, 0));
  }
  Catalog catalog = Catalog::open(catalog_path_);
  EXPECT_EQ(dump(catalog), whole);
}

TEST_F(CatalogTree, ACatalogFileThatIsNoCatalogIsSetAsideAndMadeAnew) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& path) { write_bytes(path, Bytes(8192, 0x5A)); }},
      {"another version",
       [](const std::string& path) {
         catalog::Database db = catalog::Database::open(path);
         db.run("PRAGMA user_version=99");
       }},
      {"another program's tables",
       [](const std::string& path) {
         remove_file(path);
         catalog::Database db = catalog::Database::open(path);
         db.run("CREATE TABLE things(x)");
       }},
      {"pages overwritten",
       [](const std::string& path) {
         Bytes bytes = read_bytes(path);
         std::fill(bytes.begin() + 4096, bytes.end(), 0xEE);
         write_bytes(path, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".sqlite");
    {
      Catalog catalog = Catalog::open(path);
      scan(catalog);
    }
    // Everything in the main file, so that spoiling it spoils the catalog.
    {
      catalog::Database db = catalog::Database::open(path);
      db.run("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE");
    }
    c.spoil(path);
    std::vector<std::string> lines;
    try {
      Catalog catalog = Catalog::open(path, [&](std::string_view line) { lines.emplace_back(line); });
      scan(catalog);
      EXPECT_EQ(found_descriptions(catalog, {.words = {"downpour"}}), std::vector<std::string>{"DOWNPOUR"});
    } catch (const catalog::CatalogError& error) {
      // Damage deeper in the file is told when a page is read: the caller
      // sets the catalog aside then.
      ASSERT_TRUE(error.damaged()) << error.what();
      Catalog catalog =
          Catalog::rebuild(path, error.what(), [&](std::string_view line) { lines.emplace_back(line); });
      scan(catalog);
      EXPECT_EQ(found_descriptions(catalog, {.words = {"downpour"}}), std::vector<std::string>{"DOWNPOUR"});
    }
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("set aside"), std::string::npos);
    EXPECT_EQ(file_exists(path + ".damaged"), FileExists::yes);
  }
}

TEST_F(CatalogTree, AnAbandonedQueryReturnsNothing) {
  {
    Catalog catalog = Catalog::open(catalog_path_);
    scan(catalog);
  }
  catalog::SearchQuery query(catalog_path_, {.words = {"rain"}});
  EXPECT_EQ(query.run().records.size(), 2U);
  catalog::SearchQuery abandoned(catalog_path_, {.words = {"rain"}});
  abandoned.abandon();
  const catalog::SearchQuery::Result result = abandoned.run();
  EXPECT_TRUE(result.abandoned);
  EXPECT_TRUE(result.records.empty());
}

}  // namespace
}  // namespace sbx::testing
