// Any file as a library: open it, browse it under several criteria with
// Next and Previous, export every record, recall and pack. Nothing may
// crash, hang, break the index's invariants, grow the library, or make a
// pack that differs from the plain in-place pack.
#include <vector>

#include "scratch.h"
#include "store/pack_journal.h"
#include "support/reference_pack.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"

namespace {

using sbx::fuzz::check;

// One row of browsing criteria; browse passes the fields to engine.criteria.set in the order they
// stand here.
struct Criteria {
  std::int16_t channels;
  std::int16_t bits;
  std::int32_t rate;
  const char* key_words;
};
constexpr Criteria kCriteria[] = {
    {0, 0, 0, ""},      {1, 8, 11025, ""}, {2, 16, 44100, "dog bark"},
    {0, 0, 22050, "A"}, {0, 0, 0, " x"},   {0, 0, 0, ","},
};

// Holds the index to its rules after an open, each rebuild, the browsing and the pack. Matches are
// a subset of the live records, and those of the loaded ones. The current record is tied together
// three ways: match_position indexes match_list, the entry there is current_index, and that slot
// equals current. With 3 matches the position is 0 to 2; with none, both position and index must
// be -1.
void check_invariants(const sbx::LibraryState& library) {
  check(0 <= library.match_count && library.match_count <= library.live_count &&
            library.live_count <= library.loaded_count && library.loaded_count <= sbx::kMaxRecords,
        "counts out of order");
  if (library.match_count > 0) {
    check(library.match_position >= 0 && library.match_position < library.match_count, "position outside");
    check(library.current_index == library.match_list[static_cast<std::size_t>(library.match_position)],
          "current slot is not the one at the position");
    check(library.current == library.slot(library.current_index), "current differs from its slot");
  } else {
    check(library.match_position == -1 && library.current_index == -1, "a current record without matches");
  }
}

void browse(sbx::Engine& engine) {
  sbx::LibraryState& library = engine.library;
  for (const Criteria& c : kCriteria) {
    engine.criteria.set(c.channels, c.bits, c.rate, c.key_words);
    const int result = sbx::rebuild_index(engine, library.current.offset());
    // A library without live records gives -1, while live records of which none match give 0, so
    // the two cases stay distinct.
    check(result == (library.live_count == 0 ? -1 : library.match_count), "rebuild result");
    check_invariants(library);
    // One counter serves both directions: Next raises it and Previous lowers it from there.
    // Starting at position 2 of 5, it goes up to 2 and then down to -2. A walk that goes round in
    // circles runs into the limit.
    int steps = 0;
    while (sbx::select_next(library)) check(++steps < sbx::kMaxRecords, "Next does not end");
    while (sbx::select_previous(library)) check(--steps > -sbx::kMaxRecords, "Previous does not end");
    check_invariants(library);
  }
}

void export_all(sbx::Engine& engine) {
  sbx::LibraryState& library = engine.library;
  // The engine still holds the last row browse set, so the criteria are cleared before the index
  // is rebuilt.
  engine.criteria.set(0, 0, 0, "");
  sbx::rebuild_index(engine, 0);
  const std::int64_t length = library.handle.length();
  const std::string out = sbx::fuzz::scratch_file("out.wav");
  for (int p = 0; p < library.match_count; ++p) {
    sbx::select_position(library, p);
    sbx::ExportOpen open = sbx::open_export_file(engine, out);
    if (open.status.failed()) continue;
    // This number comes from the input and may be negative, hence the clamp to 0 below; a packed
    // size of 10 allows at most 44 + 80 = 124 bytes.
    const std::int64_t packed = library.current.packed_size();
    if (sbx::export_current(engine, open.file, {}).ok()) {
      sbx::File result = sbx::File::open_read(out);
      // 44 header bytes and at most eight bytes per stream byte that exists.
      check(result.length() >= 44 && result.length() <= 44 + 8 * std::max<std::int64_t>(packed, 0),
            "export longer than the record allows");
    }
    check(library.handle.length() == length, "an export changed the library");
  }
}

// Reads from the start whatever the file position was, and leaves the position at the end.
std::vector<std::uint8_t> file_bytes(sbx::File& file) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(file.length(), 0)));
  file.seek(0);
  check(file.read_fully(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()),
        "the library cannot be read back");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Kept from one input to the next, so a library that was opened is closed again at the end of
  // the run.
  static sbx::Engine engine;
  const std::string path = sbx::fuzz::scratch_file("L.SBX");
  // The path is the same for each input, so a journal from an earlier one would otherwise lie
  // beside the new file.
  sbx::remove_file(sbx::pack_journal_path(path));
  sbx::fuzz::put_file(path, data, size);
  if (sbx::open_library(engine, path, "L.SBX").failed()) return 0;
  // An open changes the file only to put right what an interruption left.
  check(engine.library.mended || engine.library.handle.length() == static_cast<std::int64_t>(size),
        "open changed the file");
  check_invariants(engine.library);
  browse(engine);
  export_all(engine);

  // Measured after the open, since mending may have made the length differ from size.
  const std::int64_t opened_length = engine.library.handle.length();
  check(sbx::recall_deleted(engine).ok(), "the recall failed");
  check(engine.library.handle.length() == opened_length, "recall changed the length");
  // Taken after the recall and before the pack, so that the reference packs the very bytes
  // pack_library starts from.
  const std::vector<std::uint8_t> before = file_bytes(engine.library.handle);
  check(sbx::pack_library(engine, {}), "the pack was not done");
  check(file_bytes(engine.library.handle) == sbx::testing::reference_pack(before).file,
        "the pack differs from the in-place pack");
  check(sbx::file_exists(sbx::pack_journal_path(path)) == sbx::FileExists::no, "a journal stayed behind");
  check_invariants(engine.library);
  sbx::close_library(engine);
  return 0;
}
