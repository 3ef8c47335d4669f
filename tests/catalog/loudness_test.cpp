// Records' loudness in the catalog: the analysis pass works it out for
// every record (resumable, a record that cannot be measured told from one
// not yet worked out), a record of the same .WAV file takes it from
// another, and a program with the library open takes it from the catalog
// and gives back what it measured, so that no record is measured twice;
// a changed record is measured again. The meter's runs are counted.
#include "analysis/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "catalog/catalog.h"
#include "catalog/loudness_rows.h"
#include "catalog/scan.h"
#include "support/chunks.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

using catalog::Catalog;
using catalog::LibraryLoudness;
using catalog::LibraryReader;
using catalog::ScanOptions;

namespace fs = std::filesystem;

Bytes tone(std::size_t frames, double amplitude) {
  Bytes out;
  for (std::size_t i = 0; i < frames; ++i) {
    append16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                      std::lround(amplitude * 32767 * std::sin(0.07 * static_cast<double>(i))))));
  }
  return out;
}

struct Row {
  std::optional<std::int64_t> loudness;
  std::optional<double> lufs;
  std::optional<double> true_peak;
};

class CatalogLoudness : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(music_); }

  // A library at music/name of records made from these .WAV files.
  std::string library(const std::string& name, const std::vector<Bytes>& files) {
    std::string path = music_ + "/" + name;
    Engine engine;
    EXPECT_TRUE(create_library(engine, path, name).ok());
    for (const Bytes& file : files) {
      const std::string wave = dir_.file("in" + std::to_string(made_++) + ".wav");
      write_bytes(wave, file);
      EXPECT_TRUE(add_record(engine, wave, "D" + std::to_string(made_), "").ok());
    }
    close_library(engine);
    return path;
  }

  void scan(Catalog& catalog, bool analyse = true) {
    catalog::ScanReport report = catalog::scan_headers(catalog, {music_}, reader_, options_);
    if (analyse) catalog::analyse(catalog, reader_, options_, report);
  }

  static std::vector<Row> rows(Catalog& catalog, const std::string& path) {
    std::vector<Row> out;
    catalog::Statement all = catalog.db().prepare(
        "SELECT r.loudness, r.lufs, r.true_peak FROM records r JOIN libraries l ON r.library = l.id "
        "WHERE l.path = ? ORDER BY r.offset");
    all.bind(1, path);
    while (all.step()) {
      Row row;
      if (!all.is_null(0)) row.loudness = all.number(0);
      if (!all.is_null(1)) row.lufs = all.real(1);
      if (!all.is_null(2)) row.true_peak = all.real(2);
      out.push_back(row);
    }
    return out;
  }

  // The library open as a program opens it to look at it.
  struct Open {
    explicit Open(const std::string& path) { EXPECT_TRUE(open_library(engine, path, "L.SBX").ok()); }
    ~Open() { close_library(engine); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    Engine engine;
    [[nodiscard]] std::vector<RecordHeader> records() const {
      std::vector<RecordHeader> out;
      for (int i = 0; i < engine.library.loaded_count; ++i) {
        if (!engine.library.slot(i).is_deleted()) out.push_back(engine.library.slot(i));
      }
      std::sort(out.begin(), out.end(),
                [](const RecordHeader& a, const RecordHeader& b) { return a.offset() < b.offset(); });
      return out;
    }
    [[nodiscard]] LibraryLoudness catalogued(const std::string& catalog_path) const {
      return {engine.library.handle.path(), engine.library.handle.state(), catalog_path};
    }
  };

  TempDir dir_;
  std::string music_ = dir_.file("music");
  std::string catalog_path_ = dir_.file("cache/catalog.sqlite");
  ScanOptions options_;
  LibraryReader reader_;
  int made_ = 0;
};

TEST_F(CatalogLoudness, TheAnalysisWorksOutEveryRecordsLoudness) {
  const Bytes mu_law = riff_file({chunk("fmt ", fmt_plain(7, 1, 8000, 8)), chunk("data", Bytes(8000, 0x55))});
  const std::string path = library(
      "L.SBX", {make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.5)}),
                make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = Bytes(22050, 0)}), mu_law});
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  const std::vector<Row> got = rows(catalog, path);
  ASSERT_EQ(got.size(), 3U);
  const Open open(path);
  CodecContext codec;
  File file = File::open_read(path);
  const std::optional<Loudness> expected = record_loudness(codec, file, open.records()[0]);
  ASSERT_TRUE(expected.has_value());
  // Measured.
  EXPECT_EQ(got[0].loudness, 1);
  EXPECT_EQ(got[0].lufs, expected->integrated_lufs);
  EXPECT_EQ(got[0].true_peak, expected->true_peak_dbtp);
  // Measured, with nothing to measure.
  EXPECT_EQ(got[1].loudness, 1);
  EXPECT_FALSE(got[1].lufs.has_value());
  EXPECT_FALSE(got[1].true_peak.has_value());
  // Cannot be measured: not tried again, but told from the above.
  EXPECT_EQ(got[2].loudness, 0);
  EXPECT_FALSE(got[2].lufs.has_value());
  const std::int64_t runs = record_loudness_runs();
  scan(catalog);
  EXPECT_EQ(record_loudness_runs(), runs);
}

TEST_F(CatalogLoudness, AStoppedAnalysisIsCompletedByTheNext) {
  const std::string path =
      library("L.SBX", {make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(44100, 0.3)}),
                        make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(44100, 0.6)})});
  Catalog catalog = Catalog::open(catalog_path_);
  std::atomic<bool> stop{false};
  options_.stop = &stop;
  // Stopped as the library's analysis begins: nothing of it is kept.
  options_.progress = [&stop](const catalog::ScanProgress& progress) {
    if (progress.phase == catalog::ScanProgress::Phase::analysis) stop = true;
  };
  scan(catalog);
  for (const Row& row : rows(catalog, path)) EXPECT_FALSE(row.loudness.has_value());
  EXPECT_FALSE(catalog.libraries()[0].analysed);
  options_ = {};
  scan(catalog);
  for (const Row& row : rows(catalog, path)) EXPECT_EQ(row.loudness, 1);
  EXPECT_TRUE(catalog.libraries()[0].analysed);
}

TEST_F(CatalogLoudness, ARecordOfTheSameWaveFileIsMeasuredOnce) {
  const Bytes same = make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.4)});
  const std::string first = library("A.SBX", {same});
  const std::string second = library("B.SBX", {same});
  Catalog catalog = Catalog::open(catalog_path_);
  const std::int64_t runs = record_loudness_runs();
  scan(catalog);
  EXPECT_EQ(record_loudness_runs() - runs, 1);
  EXPECT_EQ(rows(catalog, first)[0].lufs, rows(catalog, second)[0].lufs);
  EXPECT_TRUE(rows(catalog, second)[0].lufs.has_value());
}

TEST_F(CatalogLoudness, WhatTheListMeasuresIsKeptAndNotMeasuredAgain) {
  const std::string path =
      library("L.SBX", {make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.5)}),
                        make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.25)})});
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog, false);  // the headers only: nothing measured yet
  {
    const Open open(path);
    LibraryLoudness catalogued = open.catalogued(catalog_path_);
    ASSERT_TRUE(catalogued.catalogued());
    const RecordHeader record = open.records()[0];
    EXPECT_FALSE(catalogued.find(record).has_value());
    CodecContext codec;
    File file = File::open_read(path);
    const RecordLoudness measured = measure_record_loudness(codec, file, record);
    ASSERT_EQ(measured.outcome, LoudnessOutcome::measured);
    catalogued.keep(record, measured);
    // Found by the next program that looks, without measuring.
    const std::int64_t runs = record_loudness_runs();
    LibraryLoudness again = open.catalogued(catalog_path_);
    const std::optional<RecordLoudness> found = again.find(record);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->loudness, measured.loudness);
    EXPECT_EQ(record_loudness_runs(), runs);
  }
  // The analysis measures only the record the list did not.
  const std::int64_t runs = record_loudness_runs();
  scan(catalog);
  EXPECT_EQ(record_loudness_runs() - runs, 1);
}

TEST_F(CatalogLoudness, AChangedRecordIsMeasuredAgain) {
  const Bytes first = make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.5)});
  const std::string path = library("L.SBX", {first});
  Catalog catalog = Catalog::open(catalog_path_);
  scan(catalog);
  const std::optional<double> before = rows(catalog, path)[0].lufs;
  ASSERT_TRUE(before.has_value());

  // New texts: the same bytes keep their loudness.
  {
    Engine engine;
    ASSERT_TRUE(open_library(engine, path, "L.SBX").ok());
    engine.library.current.set_description("RENAMED");
    ASSERT_TRUE(commit_current_edit(engine).ok());
    close_library(engine);
  }
  catalog.library_changed(path, reader_);
  EXPECT_EQ(rows(catalog, path)[0].lufs, before);
  std::int64_t runs = record_loudness_runs();
  scan(catalog);
  EXPECT_EQ(record_loudness_runs(), runs);

  // Another library in its place: a record of another sound at the same
  // offset, of the same length and format (the same wave header), is
  // measured again.
  fs::remove(path);
  library("L.SBX", {make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.125)})});
  {
    // The catalog has not seen the change yet: a program that has the
    // new library open takes nothing from it.
    const Open open(path);
    LibraryLoudness catalogued = open.catalogued(catalog_path_);
    EXPECT_FALSE(catalogued.catalogued());
    EXPECT_FALSE(catalogued.find(open.records()[0]).has_value());
  }
  runs = record_loudness_runs();
  scan(catalog);
  EXPECT_EQ(record_loudness_runs() - runs, 1);
  ASSERT_TRUE(rows(catalog, path)[0].lufs.has_value());
  EXPECT_NEAR(*rows(catalog, path)[0].lufs, *before - 20 * std::log10(4.0), 0.05);
}

TEST_F(CatalogLoudness, NoCatalogOrOneOfAnotherVersionIsLeftAlone) {
  const std::string path =
      library("L.SBX", {make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = tone(22050, 0.5)})});
  const Open open(path);
  const RecordHeader record = open.records()[0];
  {
    LibraryLoudness none = open.catalogued(catalog_path_);
    EXPECT_FALSE(none.catalogued());
    none.keep(record, {LoudnessOutcome::measured, {-20, -3}});
  }
  EXPECT_FALSE(fs::exists(catalog_path_));  // not made
  {
    Catalog catalog = Catalog::open(catalog_path_);
    scan(catalog, false);
    const std::string older = "PRAGMA user_version=" + std::to_string(catalog::kSchemaVersion - 1);
    catalog.db().run(older.c_str());
  }
  LibraryLoudness older = open.catalogued(catalog_path_);
  EXPECT_FALSE(older.catalogued());
  // An older catalog is set aside and made anew by the catalog's own open,
  // saying so.
  std::string said;
  Catalog::open(catalog_path_, [&said](std::string_view line) { said = line; });
  EXPECT_NE(said.find("another version (" + std::to_string(catalog::kSchemaVersion - 1) + ")"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace sbx::testing
