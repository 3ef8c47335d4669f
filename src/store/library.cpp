#include "store/library.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/output_file.h"
#include "store/mend.h"
#include "store/pack_journal.h"
#include "store/pending.h"

namespace sbx {

namespace {

void reset_counts(LibraryState& library) {
  library.current_index = -1;
  library.match_position = -1;
  library.live_count = 0;
  library.match_count = 0;
  library.loaded_count = 0;
  library.chain_end = 0;
  library.file_length = 0;
  library.mended = false;
  library.mend = MendResult{};
  library.slot_unfit = false;
  library.read_only = false;
  library.sharing = Sharing::alone;
}

// Loads every header of the chain into the table, at most kMaxRecords, and
// stops at the first link that is not sound: a header cut short, one whose
// offset is not its real position, or one whose data runs past the end or
// has a negative size. A header that is whole is still loaded when its data
// is not, so the damaged record can be seen; the chain stops behind it.
void load_headers(LibraryState& library) {
  File& file = library.handle;
  const std::int64_t length = file.length();
  file.read_fully_at(0, library.scratch.bytes().data(), layout::kLibraryHeaderSize);
  library.loaded_count = 0;
  const ChainEnd end = walk_chain(
      file, static_cast<std::int64_t>(layout::kLibraryHeaderSize), length, [&library](const ChainStep& step) {
        if (!step.link.header_whole || library.loaded_count == kMaxRecords) {
          return WalkOn::stop;
        }
        (*library.table)[static_cast<std::size_t>(library.loaded_count++)] = step.header;
        return WalkOn::next;
      });
  library.chain_end = end.position;
  library.file_length = length;
}

bool description_before(const RecordHeader& a, const RecordHeader& b) {
  return std::memcmp(a.description_field(), b.description_field(), layout::kDescriptionSize) < 0;
}

}  // namespace

void SearchCriteria::set(std::int16_t new_channels, std::int16_t bits, std::int32_t rate,
                         std::string_view words) {
  channels = new_channels;
  bits_per_sample = bits;
  sample_rate = rate;
  key_words.fill(0);
  std::memcpy(key_words.data(), words.data(), std::min(words.size(), layout::kMaxTypedText));
  channels_text = channels == 0   ? "all"
                  : channels == 1 ? "mono"
                  : channels == 2 ? "stereo"
                                  : std::to_string(channels) + " channels";
  bits_text = bits == 0 ? "all" : std::to_string(bits);
  if (rate == 0) {
    rate_text = "all";
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "%1.3f kHz", rate / 1000.0);
    rate_text = text;
  }
}

NameProposal propose_library_name(const std::string& directory) {
  for (int n = 0; n < 100; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "NONAME%02d.SBX", n);
    const std::string path = directory.empty() ? name : directory + "/" + name;
    if (file_exists(path) == FileExists::no) return {name, Status::success()};
  }
  return {"", Status::failure(text::kCannotCreateLibrary)};
}

Status create_library(LibraryState& library, SearchCriteria& criteria, Sharing sharing,
                      const std::string& path, std::string_view title) {
  // Written whole beside the name and only then given it: whatever an
  // interruption leaves, the name holds a whole new library or nothing.
  OutputFile out = OutputFile::open(path, OutputFile::Mode::create_new);
  if (!out.is_open()) {
    return Status::failure(text::kCannotCreateLibrary,
                           out.failure() == OutputFile::Failure::name_taken ? Cause::name_taken : Cause::none,
                           out.error());
  }
  library.scratch = LibraryHeader::fresh();
  if (!out.file().write_at(0, library.scratch.bytes().data(), layout::kLibraryHeaderSize)) {
    const int error = errno;
    out.abandon();
    return Status::failure(text::kCannotCreateLibrary, Cause::write_failed, error);
  }
  if (!out.commit()) {
    return Status::failure(text::kCannotCreateLibrary,
                           out.error() == EEXIST ? Cause::name_taken : Cause::write_failed, out.error());
  }
  File file = File::open_read_write(path);
  if (!file.is_open()) return Status::failure(text::kCannotCreateLibrary, Cause::none, file.open_error());
  file.try_lock(sharing == Sharing::alone ? File::Lock::exclusive : File::Lock::shared);
  remove_pack_journal(path);  // left by a library of this name that is gone
  library.handle = std::move(file);
  library.sharing = sharing;
  library.title = shorten_name(title, kMaxTitle);
  rebuild_index(library, criteria, 0);
  return Status::success();
}

Status open_library(LibraryState& library, SearchCriteria& criteria, std::uint8_t* transfer_buffer,
                    Sharing sharing, const std::string& path, std::string_view title, Access access) {
  File file = access == Access::read_write ? File::open_read_write(path) : File::open_read(path);
  if (!file.is_open()) {
    const int error = file.open_error();
    Cause cause = Cause::none;
    if (error == EINVAL || error == EISDIR) cause = Cause::not_regular;
    if (error == EACCES || error == EROFS || error == EPERM) cause = Cause::read_only;
    return Status::failure(text::kCannotOpenLibrary, cause, error);
  }
  // Alone with the file for the open, which may put right what an
  // interruption left; then shared again where readers are welcome. When
  // another program has it open so that it welcomes readers, a reader or
  // such a program still gets in, without putting anything right: the one
  // that has it put it right at its own open, and nobody changed it since.
  bool alone = access == Access::read_write && file.try_lock(File::Lock::exclusive);
  const bool may_share = sharing != Sharing::alone || access == Access::read_only;
  if (!alone && (!may_share || !file.try_lock(File::Lock::shared))) {
    return Status::failure(text::kCannotOpenLibrary, Cause::in_use);
  }

  std::uint8_t* header = library.scratch.bytes().data();
  const std::int64_t got = file.read_fully_at(0, header, layout::kLibraryHeaderSize);
  if (got < 0) return Status::failure(text::kCannotOpenLibrary, Cause::read_failed, errno);
  // A file too short to hold the library header cannot take a record without
  // it landing inside the header's 256 bytes: it is no library.
  if (!LibraryHeader::has_magic(header, static_cast<std::size_t>(std::max<std::int64_t>(got, 0))) ||
      got < static_cast<std::int64_t>(layout::kLibraryHeaderSize)) {
    return Status::failure(text::kNotALibrary);
  }
  // What an interruption left is put right before anything reads the file;
  // opened for reading, in a view in memory only, which every later read
  // goes through.
  MendResult mend;
  if (access == Access::read_only) {
    file.begin_view();
    mend = mend_library(file, transfer_buffer, MendMode::look_only);
    if (!mend.ok) return Status::failure(text::kCannotOpenLibrary, Cause::read_failed, errno);
    file.freeze_view();
    file.end_view_if_unchanged();
  } else if (alone) {
    mend = mend_library(file, transfer_buffer);
    if (!mend.ok) return Status::failure(text::kCannotOpenLibrary, Cause::write_failed, errno);
  } else {
    // Not put right here, but told: a slot that does not fit still makes
    // the library damaged.
    std::optional<PendingChange> pending;
    const std::int64_t length = file.length();
    if (read_pending(file, pending) && pending && !pending_fits(*pending, length)) mend.slot_unfit = true;
  }
  if (alone && sharing != Sharing::alone) file.try_lock(File::Lock::shared);
  library.handle = std::move(file);
  library.read_only = access == Access::read_only;
  library.sharing = sharing;
  library.title = shorten_name(title, kMaxTitle);
  const int matches = rebuild_index(library, criteria, 0);
  library.mended = mend.mended;
  library.mend = mend;
  library.slot_unfit = mend.slot_unfit;
  if (matches == 0) return Status::notice(text::kNoMatchingRecords);
  return Status::success();
}

ChangeAccess::ChangeAccess(LibraryState& library) : library_(library) {
  switch (library.sharing) {
    case Sharing::alone:
      granted_ = !library.read_only;
      return;
    case Sharing::reading:
      return;
    case Sharing::readers_welcome:
      break;
  }
  // Readers are quick: a listing, a check, an extract. Wait a little.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (library.handle.try_lock(File::Lock::exclusive)) {
      granted_ = shared_again_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ChangeAccess::~ChangeAccess() {
  if (shared_again_ && library_.handle.is_open()) library_.handle.try_lock(File::Lock::shared);
}

void close_library(LibraryState& library) {
  library.handle.close();
  reset_counts(library);
}

void select_position(LibraryState& library, int position) {
  if (position < 0 || position >= library.match_count) return;
  library.match_position = static_cast<std::int16_t>(position);
  library.current_index = library.match_list[static_cast<std::size_t>(position)];
  library.current = library.slot(library.current_index);
}

bool select_next(LibraryState& library) {
  if (library.match_position >= library.match_count - 1) return false;
  select_position(library, library.match_position + 1);
  return true;
}

bool select_previous(LibraryState& library) {
  if (library.match_position <= 0) return false;
  select_position(library, library.match_position - 1);
  return true;
}

bool key_words_match(const SearchCriteria& criteria, const RecordHeader& record) {
  if (static_cast<std::int8_t>(criteria.key_words[0]) <= 32) return true;
  const std::string_view wanted = criteria.key_words_text();

  std::array<char, layout::kKeyWordsSize + 1> work{};
  std::memcpy(work.data(), record.key_words_field(), layout::kKeyWordsSize);
  const std::string_view words(work.data(), std::strlen(work.data()));

  std::size_t at = 0;
  while (at < words.size()) {
    const std::size_t start = words.find_first_not_of(", ", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(words.find_first_of(", ", start), words.size());
    if (wanted.find(words.substr(start, end - start)) != std::string_view::npos) return true;
    at = end;
  }
  return false;
}

RecordFacts stored_facts(const RecordHeader& record) {
  const WaveHeader wave = record.wave();
  return {wave.channels(), wave.bits_per_sample(), wave.sample_rate()};
}

int rebuild_index(LibraryState& library, SearchCriteria& criteria, std::int32_t keep_offset) {
  criteria.key_words[40] = 0;

  load_headers(library);
  RecordTable& table = *library.table;
  std::sort(table.begin(), table.begin() + library.loaded_count, description_before);
  const auto loaded = static_cast<std::size_t>(library.loaded_count);
  if (library.facts_source) {
    library.facts_source(std::span<const RecordHeader>(table.data(), loaded),
                         std::span<RecordFacts>(library.facts.data(), loaded));
  } else {
    for (std::size_t i = 0; i < loaded; ++i) library.facts[i] = stored_facts(table[i]);
  }

  library.live_count = 0;
  library.match_count = 0;
  for (int i = 0; i < library.loaded_count; ++i) {
    const RecordHeader& record = table[static_cast<std::size_t>(i)];
    if (record.is_deleted()) continue;
    ++library.live_count;
    const RecordFacts& facts = library.facts[static_cast<std::size_t>(i)];
    if (criteria.channels != 0 && facts.channels != criteria.channels) continue;
    if (criteria.bits_per_sample != 0 && facts.bits != criteria.bits_per_sample) continue;
    if (criteria.sample_rate != 0 && facts.sample_rate != criteria.sample_rate) continue;
    if (!key_words_match(criteria, record)) continue;
    library.match_list[static_cast<std::size_t>(library.match_count++)] = static_cast<std::int16_t>(i);
  }

  if (library.match_count > 0) {
    int position = 0;
    for (int p = 0; p < library.match_count; ++p) {
      if (library.slot(library.match_list[static_cast<std::size_t>(p)]).offset() == keep_offset) {
        position = p;
        break;
      }
    }
    select_position(library, position);
  } else {
    library.match_position = -1;
    library.current_index = -1;
  }
  return library.live_count == 0 ? -1 : library.match_count;
}

}  // namespace sbx
