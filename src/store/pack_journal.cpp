#include "store/pack_journal.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/byte_io.h"
#include "store/checksum.h"
#include "store/library.h"

namespace sbx {

namespace {

constexpr char kJournalSuffix[] = ".packing";

// Journal layout, little-endian: the plan, then two resume slots of fixed
// size. Every field at its named offset.
constexpr char kPlanMagic[8] = {'S', 'B', 'X', 'P', 'A', 'C', 'K', '1'};
// The plan's head: magic, segment count, old and new length.
constexpr std::size_t kPlanCount = 8;
constexpr std::size_t kPlanOldLength = 12;
constexpr std::size_t kPlanFinalLength = 20;
constexpr std::size_t kPlanHeadSize = 28;
// A segment: where it goes, where its data lies, the data's size, whether a
// header goes first, and that header.
constexpr std::size_t kSegmentTo = 0;
constexpr std::size_t kSegmentDataFrom = 8;
constexpr std::size_t kSegmentDataSize = 16;
constexpr std::size_t kSegmentHasHeader = 24;
constexpr std::size_t kSegmentHeader = 25;
constexpr std::size_t kSegmentSize = kSegmentHeader + layout::kRecordHeaderSize;
// The plan ends in a checksum of the head and the segments.
constexpr std::size_t kChecksumSize = 8;
// A slot: sequence, segment, bytes done in it, chunk length, checksum; then
// room for one chunk.
constexpr std::size_t kSlotSequence = 0;
constexpr std::size_t kSlotSegment = 8;
constexpr std::size_t kSlotDone = 12;
constexpr std::size_t kSlotLength = 20;
constexpr std::size_t kSlotChecksum = 24;
constexpr std::size_t kSlotHeadSize = kSlotChecksum + kChecksumSize;
constexpr std::size_t kSlotSize = kSlotHeadSize + kTransferSize;

using le::get64;
using le::put64;

std::int64_t plan_size(int segment_count) {
  return static_cast<std::int64_t>(kPlanHeadSize + kSegmentSize * static_cast<std::size_t>(segment_count) +
                                   kChecksumSize);
}

std::int64_t slot_position(const PackPlan& plan, std::uint64_t sequence) {
  return plan_size(plan.segment_count) + static_cast<std::int64_t>(sequence % 2 * kSlotSize);
}

void decode_segment(const std::uint8_t* in, PackSegment& segment) {
  segment.to = static_cast<std::int64_t>(get64(in + kSegmentTo));
  segment.data_from = static_cast<std::int64_t>(get64(in + kSegmentDataFrom));
  segment.data_size = static_cast<std::int64_t>(get64(in + kSegmentDataSize));
  segment.has_header = in[kSegmentHasHeader] != 0;
  std::memcpy(segment.header.data(), in + kSegmentHeader, layout::kRecordHeaderSize);
}

// A plan that could only lead to writes outside the old file, or over the
// library header, is not one this program wrote.
bool plan_consistent(const PackPlan& plan) {
  std::int64_t end = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  for (int i = 0; i < plan.segment_count; ++i) {
    const PackSegment& s = plan.segments[static_cast<std::size_t>(i)];
    if (s.to != end || s.data_size < 0 || s.data_to() > s.data_from ||
        s.data_from > plan.old_length - s.data_size) {
      return false;
    }
    end = s.data_to() + s.data_size;
  }
  return end == plan.final_length && plan.final_length <= plan.old_length;
}

bool read_plan(File& journal, PackPlan& plan) {
  std::uint8_t head[kPlanHeadSize];
  journal.seek(0);
  if (journal.read_fully(head, sizeof head) != static_cast<std::int64_t>(sizeof head)) return false;
  if (std::memcmp(head, kPlanMagic, sizeof kPlanMagic) != 0) return false;
  const std::uint32_t count = le::get32(head + kPlanCount);
  if (count > static_cast<std::uint32_t>(kMaxPackSegments)) return false;
  plan.segment_count = static_cast<int>(count);
  plan.old_length = static_cast<std::int64_t>(get64(head + kPlanOldLength));
  plan.final_length = static_cast<std::int64_t>(get64(head + kPlanFinalLength));
  Checksum sum;
  sum.add(head, sizeof head);
  for (int i = 0; i < plan.segment_count; ++i) {
    std::uint8_t bytes[kSegmentSize];
    if (journal.read_fully(bytes, sizeof bytes) != static_cast<std::int64_t>(sizeof bytes)) return false;
    sum.add(bytes, sizeof bytes);
    decode_segment(bytes, plan.segments[static_cast<std::size_t>(i)]);
  }
  std::uint8_t tail[kChecksumSize];
  if (journal.read_fully(tail, sizeof tail) != static_cast<std::int64_t>(sizeof tail)) return false;
  return get64(tail) == sum.value() && plan_consistent(plan);
}

// Where a pack can be finished from: segment and bytes of its data done,
// plus, when length is not 0, a chunk of that segment's data to write first.
struct ResumePoint {
  std::uint64_t sequence = 0;
  int segment = 0;
  std::int64_t done = 0;
  std::uint32_t length = 0;
};

void encode_slot_head(const ResumePoint& point, const std::uint8_t* chunk, std::uint8_t* head) {
  put64(head + kSlotSequence, point.sequence);
  le::put32(head + kSlotSegment, static_cast<std::uint32_t>(point.segment));
  put64(head + kSlotDone, static_cast<std::uint64_t>(point.done));
  le::put32(head + kSlotLength, point.length);
  Checksum sum;
  sum.add(head, kSlotChecksum);
  if (point.length > 0) sum.add(chunk, point.length);
  put64(head + kSlotChecksum, sum.value());
}

// Reads the slot at index into point and its chunk into buffer; false when
// the slot is torn or was never written.
bool read_slot(File& journal, const PackPlan& plan, std::uint64_t index, ResumePoint& point,
               std::uint8_t* buffer) {
  std::uint8_t head[kSlotHeadSize];
  if (!journal.seek(slot_position(plan, index))) return false;
  if (journal.read_fully(head, sizeof head) != static_cast<std::int64_t>(sizeof head)) return false;
  point.sequence = get64(head + kSlotSequence);
  point.segment = static_cast<int>(le::get32(head + kSlotSegment));
  point.done = static_cast<std::int64_t>(get64(head + kSlotDone));
  point.length = le::get32(head + kSlotLength);
  if (point.sequence % 2 != index || point.length > static_cast<std::uint32_t>(kTransferSize)) return false;
  if (point.length > 0 && journal.read_fully(buffer, point.length) != point.length) return false;
  Checksum sum;
  sum.add(head, kSlotChecksum);
  if (point.length > 0) sum.add(buffer, point.length);
  if (get64(head + kSlotChecksum) != sum.value()) return false;
  // The point must lie inside the plan.
  if (point.segment < 0 || point.segment > plan.segment_count) return false;
  if (point.segment == plan.segment_count) return point.done == 0 && point.length == 0;
  const PackSegment& s = plan.segments[static_cast<std::size_t>(point.segment)];
  return point.done >= 0 && point.done + point.length <= s.data_size;
}

// Moves the planned stretches, noting before every write to the library
// where the pack could be finished from should it stop right there.
class Mover {
 public:
  // in_view: the library is a view in memory (File::begin_view), where a
  // chunk is moved as a copy of where it comes from, which a view keeps
  // right also over its own source; the notes go to a view of the journal
  // and need no chunk.
  Mover(File& library, File* journal, const PackPlan& plan, std::uint8_t* buffer, std::uint64_t sequence,
        const ProgressSink* progress, bool in_view = false)
      : library_(library),
        journal_(journal),
        plan_(plan),
        buffer_(buffer),
        sequence_(sequence),
        progress_(progress),
        in_view_(in_view) {}

  // Moves everything from segment and its done bytes on, then cuts the file.
  bool move_from(int segment, std::int64_t done) {
    for (int i = segment; i < plan_.segment_count; ++i, done = 0) {
      const PackSegment& s = plan_.segments[static_cast<std::size_t>(i)];
      if (s.has_header && !(note(i, done, 0) && write_header(s))) return false;
      const std::int64_t distance = s.data_from - s.data_to();
      while (done < s.data_size) {
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::int64_t>(s.data_size - done, kTransferSize));
        if (in_view_) {
          if (!(note(i, done, 0) && library_.copy_range(s.data_from + done, s.data_to() + done, chunk))) {
            return false;
          }
          done += chunk;
          continue;
        }
        if (!library_.seek(s.data_from + done) || library_.read_fully(buffer_, chunk) != chunk) return false;
        // Written over bytes of its own that are not yet in place, the chunk
        // could be lost half-written: then the journal keeps a copy.
        const bool over_own_source = distance > 0 && distance < chunk;
        if (!note(i, done, over_own_source ? chunk : 0)) return false;
        if (!library_.seek(s.data_to() + done) || !library_.write(buffer_, chunk)) return false;
        done += chunk;
        if (progress_ && *progress_) {
          (*progress_)(
              progress_line(static_cast<double>(s.data_to() + done), static_cast<double>(plan_.old_length)));
        }
      }
    }
    return note(plan_.segment_count, 0, 0) && library_.truncate(plan_.final_length);
  }

  // Repeats what the resume point describes, then goes on from there.
  bool resume(const ResumePoint& point) {
    if (point.segment == plan_.segment_count) return library_.truncate(plan_.final_length);
    const PackSegment& s = plan_.segments[static_cast<std::size_t>(point.segment)];
    if (s.has_header && !write_header(s)) return false;
    if (point.length > 0 &&
        !(library_.seek(s.data_to() + point.done) && library_.write(buffer_, point.length))) {
      return false;
    }
    return move_from(point.segment, point.done + point.length);
  }

 private:
  bool write_header(const PackSegment& s) {
    return library_.seek(s.to) && library_.write(s.header.data(), layout::kRecordHeaderSize);
  }

  // Writes the next resume slot; with a chunk length, the chunk in buffer_
  // goes with it. Without a journal (nothing moves) there is nothing to note.
  bool note(int segment, std::int64_t done, std::uint32_t chunk_length) {
    if (journal_ == nullptr) return true;
    const ResumePoint point{++sequence_, segment, done, chunk_length};
    std::uint8_t head[kSlotHeadSize];
    encode_slot_head(point, buffer_, head);
    const std::int64_t at = slot_position(plan_, point.sequence);
    // The chunk first, the head with its checksum last: a slot stopped
    // halfway fails its checksum either way.
    if (chunk_length > 0 && !(journal_->seek(at + static_cast<std::int64_t>(kSlotHeadSize)) &&
                              journal_->write(buffer_, chunk_length))) {
      return false;
    }
    return journal_->seek(at) && journal_->write(head, sizeof head);
  }

  File& library_;
  File* journal_;
  const PackPlan& plan_;
  std::uint8_t* buffer_;
  std::uint64_t sequence_;
  const ProgressSink* progress_;
  bool in_view_;
};

// A journal read whole: its plan and the newest of its resume points.
struct Journal {
  PackPlan plan;
  ResumePoint newest;
};

// Reads the journal at path when it is a regular file that is whole and
// provably one: its plan whole and consistent, and a whole resume point.
bool read_journal(File& file, Journal& journal, std::uint8_t* buffer) {
  if (!read_plan(file, journal.plan)) return false;
  bool found = false;
  for (std::uint64_t index = 0; index < 2; ++index) {
    ResumePoint point;
    if (read_slot(file, journal.plan, index, point, buffer) &&
        (!found || point.sequence > journal.newest.sequence)) {
      journal.newest = point;
      found = true;
    }
  }
  return found;
}

}  // namespace

std::string pack_journal_path(const std::string& library_path) { return library_path + kJournalSuffix; }

bool is_pack_journal(const std::string& path) {
  File file = File::open_read(path);
  if (!file.is_open()) return false;
  Journal journal;
  const std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(kTransferSize);
  return read_journal(file, journal, buffer.get());
}

void remove_pack_journal(const std::string& library_path) {
  const std::string path = pack_journal_path(library_path);
  if (is_pack_journal(path) && remove_file(path)) sync_folder_of(path);
}

bool finish_interrupted_pack(File& library, std::uint8_t* buffer, bool look_only, bool* finished) {
  if (finished != nullptr) *finished = false;
  const std::string path = pack_journal_path(library.path());
  if (file_exists(path) == FileExists::no) return true;
  // Whatever is not a regular file, whole and provably a journal, is
  // someone else's and stays as it is.
  File file = look_only ? File::open_read(path) : File::open_read_write(path);
  if (look_only) file.begin_view();
  Journal journal;
  if (!file.is_open() || !read_journal(file, journal, buffer)) return true;

  const PackPlan& plan = journal.plan;
  ResumePoint& newest = journal.newest;
  const std::int64_t length = library.length();
  // The library keeps its old length until the pack's last step cuts it.
  const bool belongs =
      length == plan.old_length || (length == plan.final_length && newest.segment == plan.segment_count);
  if (belongs) {
    read_slot(file, plan, newest.sequence % 2, newest, buffer);  // its chunk back into buffer
    Mover mover(library, &file, plan, buffer, newest.sequence, nullptr, look_only);
    if (!mover.resume(newest) || !library.sync()) return false;
    if (finished != nullptr) *finished = true;
  }
  // A journal that does not fit this library is not its own.
  file.close();
  if (look_only) return true;
  if (remove_file(path)) sync_folder_of(path);
  return true;
}

}  // namespace sbx
