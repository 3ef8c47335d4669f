// Packing a library in place so that an interruption at any moment, a power
// cut included, loses no kept record.
//
// The pack writes the new file from its start, window by window. Before a
// window is written, the library header's pending slots (pending.h) say
// which window it is; when the window overlaps its own source (a record
// moves by less than the window), a copy of its new bytes goes first into a
// copy area behind the old end of the file. Each of these steps is synced
// before the next begins, so after a power cut the next open finds the
// window in the slots, writes it again (from the copy, or from its source,
// which it does not overlap) and goes on to the end. Where the disk has no
// room for a copy area, windows are kept no larger than the distance their
// records move, which needs no copy at all: slower, as safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "codec/progress.h"
#include "platform/file.h"
#include "store/headers.h"
#include "store/pending.h"

namespace sbx {

// One stretch that a pack keeps: a kept record (its header, rewritten with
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
  [[nodiscard]] std::int64_t end() const { return data_to() + data_size; }
  // How far the stretch moves towards the start of the file.
  [[nodiscard]] std::int64_t distance() const { return data_from - data_to(); }
};

inline constexpr int kMaxPackSegments = 101;  // every kept record, then the rest as it is

struct PackPlan {
  std::int64_t old_length = 0;
  std::int64_t final_length = 0;
  int first_index = 0;  // the place among all kept stretches of segments[0]
  int segment_count = 0;
  std::array<PackSegment, kMaxPackSegments> segments{};

  // Some stretch changes place; otherwise the pack at most cuts the file.
  [[nodiscard]] bool moves_data() const;
};

// Reads the chain of records and works out where every kept byte goes.
// Deleted records (mark 1) are dropped; from a break in the chain on, and
// behind the last kept record that fits the plan, everything is kept.
// Returns false when the file cannot be read.
bool plan_pack(File& library, PackPlan& plan);

// Why a pack failed, for the one who asked for it.
enum class PackOutcome {
  done,         // the library is packed
  not_started,  // nothing changed: the library is as it was
  interrupted,  // a write failed midway: the pending slots stand for the next open
};

struct PackResult {
  PackOutcome outcome = PackOutcome::done;
  int error = 0;  // errno of the failure
};

// Carries out the plan, sending the progress lines of the move, and cuts
// the file to its new length.
PackResult run_pack(File& library, const PackPlan& plan, const ProgressSink& progress);

enum class FinishOutcome {
  done,
  unfit,   // the slot does not fit the file or its chain: nothing was written
  failed,  // a read or write failed
};

// Finishes the pack that the library's pending slots describe.
FinishOutcome finish_pack(File& library, const PendingChange& pending);

// The fields of a pack slot, each checked against a file of length bytes
// and the most a library can hold, without overflow: what finish_pack may
// rely on before it writes anything.
bool pack_slot_fits(const PendingPack& pack, std::int64_t length);

}  // namespace sbx
