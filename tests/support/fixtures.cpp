/*
 * Builds libraries for tests in two ways. fill_library goes through the engine: each spec becomes
 * a .WAV on disk, which add_record takes through begin_import, the header edits and finish_import.
 * raw_library leaves the engine out and joins headers from raw_header with their data, so a test
 * can also lay out fields that disagree with the bytes behind them.
 */
#include "support/fixtures.h"

#include <algorithm>
#include <stdexcept>

namespace sbx::testing {

Status add_record(Engine& engine, const std::string& wave_path, std::string_view description,
                  std::string_view key_words, const ProgressSink& progress) {
  if (Status s = can_add_record(engine); s.failed()) return s;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path becomes
  // the title.
  const std::string title = wave_path.substr(wave_path.find_last_of('/') + 1);
  ImportStart start = begin_import(engine, wave_path, title);
  if (start.status.failed()) return start.status;
  start.header.set_description(description);
  start.header.set_key_words(key_words);
  return finish_import(engine, start, progress);
}

void fill_library(Engine& engine, const TempDir& dir, const std::string& library_path,
                  const std::vector<RecordSpec>& records) {
  if (!create_library(engine, library_path, "LIB.SBX").ok())
    throw std::runtime_error("cannot create " + library_path);
  int n = 0;
  for (const RecordSpec& record : records) {
    const std::string wave = dir.file("W" + std::to_string(n++) + ".WAV");
    write_bytes(wave, make_wave(record.wave));
    if (!add_record(engine, wave, record.description, record.key_words).ok()) {
      throw std::runtime_error("cannot add " + record.description);
    }
  }
}

std::vector<std::string> match_descriptions(const LibraryState& library) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(std::max<int>(library.match_count, 0)));
  for (int p = 0; p < library.match_count; ++p) {
    out.emplace_back(library.slot(library.match_list[static_cast<std::size_t>(p)]).description());
  }
  return out;
}

Bytes raw_header(const RawRecord& record, std::int32_t position) {
  Bytes h(256, 0);
  le::put16(&h[0], static_cast<std::uint16_t>(record.deleted));
  le::put32(&h[2], static_cast<std::uint32_t>(record.offset == -1 ? position : record.offset));
  le::put32(&h[6], static_cast<std::uint32_t>(
                       record.packed_size.value_or(static_cast<std::int32_t>(record.data.size()))));
  // Nothing is cut to fit: wave has 44 bytes before the name at 54, the name 20 before the
  // description at 74, the description 40 before the key words at 114. A longer value runs into
  // the next field.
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
    // The size before the inserts is where this header lands: 256 for the first record, 512 for
    // the second when the first has no data.
    const Bytes h = raw_header(record, static_cast<std::int32_t>(file.size()));
    file.insert(file.end(), h.begin(), h.end());
    file.insert(file.end(), record.data.begin(), record.data.end());
  }
  return file;
}

}  // namespace sbx::testing
