// The one open library: its file, the table of record headers, the match
// list of records that pass the search criteria, and the current record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/progress.h"
#include "platform/file.h"
#include "store/chain.h"
#include "store/headers.h"
#include "store/mend.h"
#include "store/status.h"
#include "store/text.h"

namespace sbx {

inline constexpr int kMaxRecords = 100;
inline constexpr std::size_t kMaxTitle = 19;  // bytes, before the terminator

using RecordTable = std::array<RecordHeader, kMaxRecords>;
using MatchList = std::array<std::int16_t, kMaxRecords>;

// What the search criteria judge of a record: its true channels, bits and
// rate. The store takes them from whoever knows the record's own bytes
// (RecordFactsSource); without one, from the stored header's fixed places.
struct RecordFacts {
  int channels = 0;
  int bits = 0;  // the bits that carry the sample (a float's 32 or 64 too)
  std::int64_t sample_rate = 0;
};
// Fills facts[i] for records[i], each header of the table as loaded and
// sorted, deleted ones too.
using RecordFactsSource =
    std::function<void(std::span<const RecordHeader> records, std::span<RecordFacts> facts)>;
// The stored header's fixed places: channels at 22, rate at 24, bits at 34.
RecordFacts stored_facts(const RecordHeader& record);

struct SearchCriteria {
  // Each judged by the record's facts; any value may be asked for. The
  // desktop program's dialog offers the ones in the comments.
  std::int16_t channels = 0;         // 0 any, 1 mono, 2 stereo
  std::int16_t bits_per_sample = 0;  // 0 any, 8, 16
  std::int32_t sample_rate = 0;      // 0 any, 11025, 22050, 44100
  std::array<std::uint8_t, 41> key_words{};
  std::string channels_text = "all";
  std::string bits_text = "all";
  std::string rate_text = "all";

  [[nodiscard]] std::string_view key_words_text() const {
    return field_text(key_words.data(), key_words.size());
  }
  // Sets all seven fields together, the display texts to match the numbers.
  // key_words longer than 39 bytes are cut to 39.
  void set(std::int16_t channels, std::int16_t bits, std::int32_t rate, std::string_view key_words);
};

// How a program shares the library it has open with other programs.
enum class Sharing {
  alone,            // nobody else opens it meanwhile (sbxtool's changing commands)
  readers_welcome,  // others may read it while this program is not changing it
                    // (the desktop program, which keeps a library open)
  reading,          // this program only reads it, also while a program that
                    // welcomes readers has it open (sbxtool's list, verify, extract)
};

struct LibraryState {
  LibraryState() : table(std::make_unique<RecordTable>()) {}

  File handle;
  std::string title;
  std::unique_ptr<RecordTable> table;
  RecordHeader current;
  std::int16_t live_count = 0;
  std::int16_t loaded_count = 0;
  std::int16_t current_index = -1;
  std::int16_t match_count = 0;
  std::int16_t match_position = -1;
  MatchList match_list{};
  LibraryHeader scratch;
  // Where the readable chain of records ends; equal to the file length in a
  // sound library.
  std::int64_t chain_end = 0;
  std::int64_t file_length = 0;
  // The last open put right what an interruption had left (opened for
  // reading: in memory only, as the next read-write open will on the disk).
  bool mended = false;
  MendResult mend;  // what that was
  // The pending slots note a change that does not fit the file: nothing
  // was done with it, and the library is damaged.
  bool slot_unfit = false;
  bool read_only = false;
  Sharing sharing = Sharing::alone;  // as the library was opened

  [[nodiscard]] bool is_open() const { return handle.is_open(); }
  [[nodiscard]] bool has_current() const { return current_index >= 0; }
  // The chain of records stops before the end of the file.
  // Or the pending slots note a change that does not fit the file.
  [[nodiscard]] bool damaged() const { return is_open() && (chain_end != file_length || slot_unfit); }
  [[nodiscard]] const RecordHeader& slot(int index) const {
    return (*table)[static_cast<std::size_t>(index)];
  }

  // Where each rebuild of the index learns the records' facts; facts[i]
  // holds those of slot(i) since the last rebuild.
  RecordFactsSource facts_source;
  std::array<RecordFacts, kMaxRecords> facts{};
};

// While it lives, the program may change the open library: a library shared
// with readers is held for this program alone, waiting a little for readers
// that are busy with it, and shared again afterwards.
class ChangeAccess {
 public:
  explicit ChangeAccess(LibraryState& library);
  ~ChangeAccess();
  ChangeAccess(const ChangeAccess&) = delete;
  ChangeAccess& operator=(const ChangeAccess&) = delete;
  // False when readers kept it, or when the library was opened for reading.
  [[nodiscard]] bool granted() const { return granted_; }

 private:
  LibraryState& library_;
  bool granted_ = false;
  bool shared_again_ = false;
};

struct NameProposal {
  std::string name;
  Status status;
};

// The first free NONAME00.SBX .. NONAME99.SBX in directory ("" = current).
NameProposal propose_library_name(const std::string& directory = "");
// Creates the library at path and opens it, shared as sharing says.
Status create_library(LibraryState& library, SearchCriteria& criteria, Sharing sharing,
                      const std::string& path, std::string_view title);

enum class Access {
  read_write,  // as the program opens a library: what an interruption left is put right
  read_only,   // for looking only: nothing is written; what an interruption left is
               // put right in memory only (File::begin_view), so that the library
               // reads as the next read-write open will leave it
};
// A library that cannot be written to (a read-only file or volume) fails a
// read_write open with Cause::read_only. The library is shared as
// sharing says; one that another program has open in a way that does not
// let this one in fails with Cause::in_use. What an interruption left is
// put right through transfer_buffer, which holds kTransferSize bytes.
Status open_library(LibraryState& library, SearchCriteria& criteria, std::uint8_t* transfer_buffer,
                    Sharing sharing, const std::string& path, std::string_view title,
                    Access access = Access::read_write);
void close_library(LibraryState& library);
void select_position(LibraryState& library, int position);
// Next and Previous: move when there is somewhere to go; true if moved.
bool select_next(LibraryState& library);
bool select_previous(LibraryState& library);

// Reads every header again, sorts by description, filters by the criteria
// and keeps the record at keep_offset current if it still passes. Returns
// -1 when the file has no live record, else the number of matches.
int rebuild_index(LibraryState& library, SearchCriteria& criteria, std::int32_t keep_offset);

// The criteria's key-word rule for one record.
bool key_words_match(const SearchCriteria& criteria, const RecordHeader& record);

// The changes to existing records. Each reaches the disk before it is
// reported done, and a power cut at any moment leaves the record as it was
// or as it was to become. A failed write is reported: the library is then
// as it was, with the index read from it again (by criteria), or, when the write failed
// halfway and could not be undone (Cause::closed), closed, for the next
// open to finish the change.
//
// Marks the current record deleted: its deleted mark becomes 1.
Status mark_current_deleted(LibraryState& library, SearchCriteria& criteria);
// Writes the description and key words that current holds into its header
// in the file; nothing else of the header is written.
Status commit_current_edit(LibraryState& library, SearchCriteria& criteria);
// Turns every deleted mark 1 into 0.
Status recall_deleted(LibraryState& library, SearchCriteria& criteria);
// Drops deleted records and compacts the file. An interruption loses
// nothing: the next open finishes the pack. False when it could not be done:
// the library is then as it was, or, when a write failed midway and could
// not be repeated, closed, for the next open to finish the pack. status, if
// given, says which and why.
[[nodiscard]] bool pack_library(LibraryState& library, SearchCriteria& criteria, const ProgressSink& progress,
                                Status* status = nullptr);

}  // namespace sbx
