/*
 * Builds the inputs that tests feed to the engine and reads back what it leaves. The usual path
 * runs from a scratch folder through WAV bytes made in memory and written there, to an import
 * through the engine's own calls. The raw builders bypass the engine and assemble library bytes
 * directly, so a test can choose header values itself. Both routes store numbers through the same
 * two little-endian helpers.
 */
#include "fixtures.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace sbx::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the string must be writable and is kept only after
  // the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "sbx-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away rights on the folder, and removal needs them back. Errors go to a
  // code because a throw from a destructor would end the process.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

Bytes read_bytes(const std::string& path) {
  // A file that can't be opened yields empty bytes, not an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

namespace {
// Low byte first, higher bits dropped: 11025 (0x2B11) is stored as 11 2B. The buffer must already
// reach past the field.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

Bytes make_wave(const WaveSpec& spec) {
  Bytes b(44, 0);
  const auto data_size = static_cast<std::uint32_t>(spec.samples.size());
  std::copy_n("RIFF", 4, b.begin());
  // Counts everything after the first 8 bytes: 100 samples and 4 trailing bytes give 140 in a
  // 148-byte file. The data size at 40 stays 100.
  put32(b, 4, static_cast<std::uint32_t>(36 + spec.samples.size() + spec.trailing.size()));
  std::copy_n("WAVEfmt ", 8, b.begin() + 8);
  put32(b, 16, 16);
  put16(b, 20, 1);
  put16(b, 22, static_cast<std::uint16_t>(spec.channels));
  put32(b, 24, static_cast<std::uint32_t>(spec.rate));
  const std::uint32_t block_align = static_cast<std::uint32_t>(spec.channels * (spec.bits / 8));
  put32(b, 28, static_cast<std::uint32_t>(spec.rate) * block_align);
  put16(b, 32, block_align);
  put16(b, 34, static_cast<std::uint16_t>(spec.bits));
  std::copy_n("data", 4, b.begin() + 36);
  put32(b, 40, data_size);
  b.insert(b.end(), spec.samples.begin(), spec.samples.end());
  b.insert(b.end(), spec.trailing.begin(), spec.trailing.end());
  return b;
}

Bytes test_samples(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double wave = 40.0 * std::sin(static_cast<double>(i) / 37.0);
    // Stays within 88 to 170, so the cast never wraps.
    out[i] = static_cast<std::uint8_t>(128 + static_cast<int>(wave) + static_cast<int>(random() % 3));
  }
  return out;
}

Status add_record(Engine& engine, const std::string& wave_path, std::string_view description,
                  std::string_view key_words, const ProgressSink& progress) {
  if (Status s = can_add_record(engine); s.failed()) return s;
  // Without a slash, npos + 1 wraps to 0 and the whole path is the title.
  const std::string title = wave_path.substr(wave_path.find_last_of('/') + 1);
  ImportStart start = begin_import(engine, wave_path, title);
  if (start.status.failed()) return start.status;
  start.header.set_description(description);
  start.header.set_key_words(key_words);
  return finish_import(engine, start, progress);
}

void fill_library(Engine& engine, const TempDir& dir, const std::string& library_path,
                  const std::vector<RecordSpec>& records) {
  // A failed ASSERT returns from this function only; the caller carries on.
  ASSERT_TRUE(create_library(engine, library_path, "LIB.SBX").ok());
  int n = 0;
  for (const RecordSpec& record : records) {
    const std::string wave = dir.file("W" + std::to_string(n++) + ".WAV");
    write_bytes(wave, make_wave(record.wave));
    ASSERT_TRUE(add_record(engine, wave, record.description, record.key_words).ok());
  }
}

std::vector<std::string> match_descriptions(const LibraryState& library) {
  std::vector<std::string> out;
  for (int p = 0; p < library.match_count; ++p) {
    out.emplace_back(library.slot(library.match_list[static_cast<std::size_t>(p)]).description());
  }
  return out;
}

}  // namespace sbx::testing

namespace sbx::testing {

Bytes raw_header(const RawRecord& record, std::int32_t position) {
  Bytes h(256, 0);
  put16(h, 0, static_cast<std::uint16_t>(record.deleted));
  put32(h, 2, static_cast<std::uint32_t>(record.offset == -1 ? position : record.offset));
  put32(
      h, 6,
      static_cast<std::uint32_t>(record.packed_size.value_or(static_cast<std::int32_t>(record.data.size()))));
  // Nothing is clipped, so each piece must fit: 44 bytes of wave, 20 of file name, 40 of
  // description, 142 of key words.
  std::copy(record.wave.begin(), record.wave.end(), h.begin() + 10);
  std::copy(record.file_name.begin(), record.file_name.end(), h.begin() + 54);
  std::copy(record.description.begin(), record.description.end(), h.begin() + 74);
  std::copy(record.key_words.begin(), record.key_words.end(), h.begin() + 114);
  return h;
}

Bytes raw_library(const std::vector<RawRecord>& records) {
  Bytes file(256, 0);
  std::copy_n("SBX1", 4, file.begin());
  for (const RawRecord& record : records) {
    // The size before appending is the header's own position: 256 for the first record, then 522
    // if that one holds 10 data bytes.
    const Bytes h = raw_header(record, static_cast<std::int32_t>(file.size()));
    file.insert(file.end(), h.begin(), h.end());
    file.insert(file.end(), record.data.begin(), record.data.end());
  }
  return file;
}

}  // namespace sbx::testing
