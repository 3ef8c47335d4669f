// Packing a library so that an interruption at any moment loses no kept
// record. The data still moves inside the library file, exactly as an
// unprotected in-place pack moves it, but a small journal beside the library
// says what is being moved and how far the move has come, so that the next
// open can finish the pack.
//
// The journal holds the plan (every stretch to move, with the rewritten
// headers) and two resume slots written in turn. Before each write to the
// library a slot names the place from which the pack can be finished; when
// a chunk is written over its own source (a record moves by less than a
// chunk), the slot carries the chunk's bytes as well. A slot torn by an
// interruption fails its checksum and the other slot, one step older, holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "codec/progress.h"
#include "platform/file.h"
#include "store/headers.h"

namespace sbx {

// One stretch that a pack moves: a kept record (its header, rewritten with
// the new offset, and its data), or the bytes behind a break in the chain,
// which are kept as they are.
struct PackSegment {
  std::int64_t to = 0;         // where the stretch starts in its new place
  std::int64_t data_from = 0;  // where its data lies before the pack
  std::int64_t data_size = 0;
  bool has_header = false;
  RecordHeader header;  // written at to when has_header

  [[nodiscard]] std::int64_t data_to() const {
    return to + (has_header ? static_cast<std::int64_t>(layout::kRecordHeaderSize) : 0);
  }
};

inline constexpr int kMaxPackSegments = 101;  // every kept record, then the rest as it is

struct PackPlan {
  std::int64_t old_length = 0;
  std::int64_t final_length = 0;
  int segment_count = 0;
  std::array<PackSegment, kMaxPackSegments> segments{};

  // Some stretch changes place; otherwise the pack rewrites bytes as they are
  // and at most cuts the file shorter.
  [[nodiscard]] bool moves_data() const;
};

// Reads the chain of records and works out where every kept byte goes.
// Deleted records (any mark but 0) are dropped; from a break in the chain
// on, and behind the last kept record that fits the plan, everything is kept.
// Returns false when the file cannot be read.
bool plan_pack(File& library, PackPlan& plan);

// The journal that belongs to the library at library_path.
std::string pack_journal_path(const std::string& library_path);
// A file at path that begins as a journal does; anything else found under a
// journal's name is someone else's file and is never touched.
bool is_pack_journal(const std::string& path);
// Removes the journal beside the library, if there is one.
void remove_pack_journal(const std::string& library_path);

enum class PackOutcome {
  done,         // the library is packed
  not_started,  // the journal could not be made or the file not read: nothing changed
  interrupted,  // a write failed midway: the journal stays for the next open
};

// Carries out the plan with a journal beside the library (or without one
// when nothing moves), sending the progress lines of the move, then cuts the
// file to its new length and removes the journal. buffer holds kTransferSize
// bytes.
PackOutcome run_pack(File& library, const PackPlan& plan, std::uint8_t* buffer, const ProgressSink& progress);

// Finishes a pack that was interrupted, from the journal beside the library,
// and removes the journal; a journal from which nothing was moved, or that
// does not belong to this library, is only removed. Returns false when a
// journal is there but the pack cannot be finished (a write fails); the
// library must then not be used, since it holds a half-moved record.
bool finish_interrupted_pack(File& library, std::uint8_t* buffer);

}  // namespace sbx
