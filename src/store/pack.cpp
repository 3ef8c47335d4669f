#include "store/pack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "store/library.h"

namespace sbx {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);
// The progress lines count chunks of this size, whatever the pack moves at once.
constexpr std::int64_t kProgressChunk = 10000;
// The most one copy slot holds, and so the most a window that needs a copy
// spans: two of them are what a pack borrows of the disk behind the file.
constexpr std::int64_t kCopyCapacity = std::int64_t{8} << 20;
// The most a window without a copy spans: two syncs each.
constexpr std::int64_t kLargestWindow = std::int64_t{64} << 20;

// Plans the stretches from the header at position on, the count-th kept
// stretch first, going to write_at; the chain is read as it was before the
// pack, old_length long. Appends to plan.
bool plan_from(File& library, std::int64_t position, std::int64_t write_at, int count, PackPlan& plan) {
  const std::int64_t length = plan.old_length;
  bool fits = true;
  const ChainEnd end = walk_chain(library, position, length, [&](const ChainStep& step) {
    if (plan.segment_count == kMaxPackSegments) {
      fits = false;
      return WalkOn::stop;
    }
    PackSegment& segment = plan.segments[static_cast<std::size_t>(plan.segment_count)];
    segment = PackSegment{};
    segment.to = write_at;
    const bool last_place = count == kMaxPackSegments - 1;
    WalkOn on = WalkOn::next;
    if (!step.link.header_whole || last_place) {
      // The bytes from a break on are kept as they are.
      segment.data_from = step.position;
      segment.data_size = length - step.position;
      on = WalkOn::stop;
    } else if (step.header.is_deleted() && step.link.size_sound) {
      return WalkOn::next;
    } else {
      segment.has_header = true;
      segment.header = step.header;
      segment.header.set_offset(static_cast<std::int32_t>(write_at));
      segment.data_from = step.position + kHeaderSize;
      segment.data_size = step.link.size_sound ? step.header.packed_size() : length - segment.data_from;
    }
    ++plan.segment_count;
    ++count;
    write_at = segment.end();
    return on;
  });
  plan.final_length = write_at;
  return fits && !end.read_failed;
}

// The progress lines of a pack: for every kept stretch with data, one per
// chunk of its data, at the position where the chunk ends in the new file,
// as a share of the old length. They go out as the move passes them.
class ProgressLines {
 public:
  ProgressLines(const PackPlan& plan, const ProgressSink* sink) : plan_(plan), sink_(sink) {}

  // Sends every line up to the new file's position, in order.
  void passed(std::int64_t position) {
    if (sink_ == nullptr || !*sink_) return;
    while (segment_ < plan_.segment_count) {
      const PackSegment& s = plan_.segments[static_cast<std::size_t>(segment_)];
      if (done_ >= s.data_size) {
        ++segment_;
        done_ = 0;
        continue;
      }
      const std::int64_t next = done_ + std::min(s.data_size - done_, kProgressChunk);
      if (s.data_to() + next > position) return;
      done_ = next;
      (*sink_)(
          progress_line(static_cast<double>(s.data_to() + done_), static_cast<double>(plan_.old_length)));
    }
  }

 private:
  const PackPlan& plan_;
  const ProgressSink* sink_;
  int segment_ = 0;
  std::int64_t done_ = 0;
};

// The last steps of a pack, also for an open that finds it at this stage:
// the cut, synced before the slots are cleared, and those synced.
bool finish_cut(File& library, std::int64_t final_length, const PendingArea& before) {
  return library.truncate(final_length) && library.sync() && clear_pending(library, before) && library.sync();
}

// Writes the new file window by window, as the top of pack.h tells.
class Mover {
 public:
  // next_copy_slot: the copy slot the first copied window takes, never the
  // one the newest pending slot may name.
  Mover(File& library, const PackPlan& plan, const PendingPack& area, const PendingArea& before,
        const ProgressSink* progress, std::uint8_t next_copy_slot = 0)
      : library_(library),
        plan_(plan),
        area_(area),
        before_(before),
        lines_(plan, progress),
        copy_slot_(next_copy_slot) {}

  // Writes everything from segment index and its offset on, then cuts the
  // file and clears the pending slots.
  bool run_from(int index, std::int64_t offset) {
    for (int i = index; i < plan_.segment_count; ++i, offset = 0) {
      const PackSegment& s = plan_.segments[static_cast<std::size_t>(i)];
      const std::int64_t total = s.end() - s.to;
      const std::int64_t distance = s.distance();
      while (distance > 0 && offset < total) {
        const std::int64_t left = total - offset;
        const bool copy = area_.copy_capacity > 0 && distance < std::min(area_.copy_capacity, left);
        const std::int64_t size =
            copy ? std::min(area_.copy_capacity, left) : std::min({left, distance, kLargestWindow});
        if (!(copy ? copied_window(s, i, offset, size) : window(s, i, offset, size))) return false;
        offset += size;
      }
      lines_.passed(s.end());
    }
    return cut();
  }

  // Writes a window again from its copy, which a pending slot names.
  bool rewrite_from_copy(const PackSegment& s, std::int64_t offset, std::int64_t size, std::int64_t copy) {
    return (library_.copy_range(copy, s.to + offset, size) || failed(errno)) && synced();
  }

  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] bool wrote_in_place() const { return wrote_in_place_; }

 private:
  // Puts the new bytes of [offset, offset + size) of a stretch at target:
  // its rewritten header, then its data from where it lies now, a piece at
  // a time so that the progress lines keep coming. in_place: target is the
  // stretch's own place in the new file.
  bool place(const PackSegment& s, std::int64_t offset, std::int64_t size, std::int64_t target,
             bool in_place) {
    constexpr std::int64_t kPiece = std::int64_t{8} << 20;
    std::int64_t at = offset;
    if (s.has_header && at < kHeaderSize) {
      const std::int64_t n = std::min(size, kHeaderSize - at);
      if (!library_.write_at(target, s.header.data() + at, static_cast<std::size_t>(n))) return failed(errno);
      at += n;
    }
    while (at < offset + size) {
      const std::int64_t n = std::min(offset + size - at, kPiece);
      const std::int64_t from = s.data_from + (at - (s.has_header ? kHeaderSize : 0));
      if (!library_.copy_range(from, target + (at - offset), n)) return failed(errno);
      at += n;
      if (in_place) lines_.passed(s.to + at);
    }
    return true;
  }

  PendingChange note(const PackSegment& s, int index, std::int64_t offset, std::int64_t size) const {
    PendingChange change;
    change.kind = PendingKind::pack;
    PendingPack& p = change.pack;
    // What stays the same through the pack: the lengths and the copy area.
    p.old_length = area_.old_length;
    p.final_length = area_.final_length;
    p.copy_at = area_.copy_at;
    p.copy_capacity = area_.copy_capacity;
    p.stage = PendingPack::Stage::window;
    p.has_header = s.has_header;
    p.segment = static_cast<std::uint16_t>(plan_.first_index + index);
    p.to = s.to;
    p.data_from = s.data_from;
    p.data_size = s.data_size;
    p.window = s.to + offset;
    p.window_size = size;
    return change;
  }

  // A window that does not overlap its source: noted, then moved.
  bool window(const PackSegment& s, int index, std::int64_t offset, std::int64_t size) {
    PendingChange change = note(s, index, offset, size);
    if (!(noted(change) && synced())) return false;
    wrote_in_place_ = true;
    return place(s, offset, size, s.to + offset, true) && synced();
  }

  // A window that overlaps its source: its new bytes go to a copy slot
  // first, on the disk before the note that names it, and only then into
  // place.
  bool copied_window(const PackSegment& s, int index, std::int64_t offset, std::int64_t size) {
    PendingChange change = note(s, index, offset, size);
    PendingPack& p = change.pack;
    p.copy = true;
    p.copy_slot = copy_slot_;
    copy_slot_ ^= 1;
    const std::int64_t slot_at = p.copy_at + p.copy_slot * p.copy_capacity;
    if (!(place(s, offset, size, slot_at, false) && synced() && noted(change) && synced())) return false;
    wrote_in_place_ = true;
    if (!library_.copy_range(slot_at, s.to + offset, size)) return failed(errno);
    lines_.passed(s.to + offset + size);
    return synced();
  }

  bool cut() {
    PendingChange change;
    change.kind = PendingKind::pack;
    change.pack.stage = PendingPack::Stage::cut;
    change.pack.old_length = area_.old_length;
    change.pack.final_length = area_.final_length;
    change.pack.copy_at = area_.copy_at;
    change.pack.copy_capacity = area_.copy_capacity;
    return noted(change) && synced() && (finish_cut(library_, plan_.final_length, before_) || failed(errno));
  }

  bool noted(PendingChange& change) { return write_pending(library_, change) || failed(errno); }
  bool synced() { return library_.sync() || failed(errno); }
  bool failed(int error) {
    error_ = error != 0 ? error : EIO;
    return false;
  }

  File& library_;
  const PackPlan& plan_;
  const PendingPack& area_;
  const PendingArea& before_;
  ProgressLines lines_;
  std::uint8_t copy_slot_ = 0;
  int error_ = 0;
  bool wrote_in_place_ = false;
};

// The size of the copy area's slots: room for a window of every stretch
// that moves by less than a window, at most kCopyCapacity; 0 when none does.
std::int64_t copy_capacity_for(const PackPlan& plan) {
  std::int64_t capacity = 0;
  for (int i = 0; i < plan.segment_count; ++i) {
    const PackSegment& s = plan.segments[static_cast<std::size_t>(i)];
    const std::int64_t total = s.end() - s.to;
    if (s.distance() > 0 && s.distance() < std::min(total, kCopyCapacity)) {
      capacity = std::max(capacity, std::min(total, kCopyCapacity));
    }
  }
  return capacity;
}

PendingArea zero_area() { return PendingArea{}; }

// Before anything moved: the library as it was, without the slots and the
// copy area a pack that did not start may have left. Writes only what is
// not as it was.
bool put_back(File& library, std::int64_t old_length, const PendingArea& before) {
  PendingArea now;
  if (!read_pending_area(library, now)) return false;
  const std::int64_t length = library.length();
  if (length < 0) return false;
  if (length != old_length && !(library.truncate(old_length) && library.sync())) return false;
  return now == before || (clear_pending(library, before) && library.sync());
}

}  // namespace

bool PackPlan::moves_data() const {
  for (int i = 0; i < segment_count; ++i) {
    if (segments[static_cast<std::size_t>(i)].distance() != 0) return true;
  }
  return false;
}

bool plan_pack(File& library, PackPlan& plan) {
  const std::int64_t length = library.length();
  if (length < 0) return false;
  plan = PackPlan{};
  plan.old_length = length;
  const auto start = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  return plan_from(library, start, start, 0, plan);
}

PackResult run_pack(File& library, const PackPlan& plan, const ProgressSink& progress) {
  if (!plan.moves_data()) {
    // Nothing moves: at most the deleted records at the end are cut off,
    // in one step that leaves a sound library whether it happens or not.
    ProgressLines lines(plan, &progress);
    lines.passed(plan.final_length);
    if (plan.final_length != plan.old_length && !(library.truncate(plan.final_length) && library.sync())) {
      return {PackOutcome::not_started, errno};
    }
    return {};
  }
  // A process that may not write as far as the packed file reaches could
  // not finish: it is refused before anything is written.
  const std::int64_t size_limit = file_size_limit();
  if (plan.final_length > size_limit) return {PackOutcome::not_started, EFBIG};
  PendingArea before;
  if (!read_pending_area(library, before)) return {PackOutcome::not_started, errno};

  PendingPack area;
  area.old_length = plan.old_length;
  area.final_length = plan.final_length;
  if (const std::int64_t capacity = copy_capacity_for(plan);
      capacity > 0 && plan.old_length + 2 * capacity <= size_limit) {
    // The slots name the copy area before it is made, so that an
    // interruption never leaves it behind unexplained.
    area.copy_at = plan.old_length;
    area.copy_capacity = capacity;
    PendingChange begin;
    begin.kind = PendingKind::pack;
    begin.pack = area;
    begin.pack.stage = PendingPack::Stage::begin;
    if (!(write_pending(library, begin) && library.sync())) {
      const int error = errno;
      return {
          put_back(library, plan.old_length, before) ? PackOutcome::not_started : PackOutcome::interrupted,
          error};
    }
    if (!library.allocate(area.copy_at, 2 * capacity)) {
      // No room on the disk: windows no larger than their records move
      // need no copy. The cut at the end drops whatever was added.
      area.copy_capacity = 0;
      if (library.length() > plan.old_length) (void)library.truncate(plan.old_length);
    }
  }
  Mover mover(library, plan, area, before, &progress);
  if (mover.run_from(0, 0)) return {};
  const PackResult result{mover.wrote_in_place() ? PackOutcome::interrupted : PackOutcome::not_started,
                          mover.error()};
  if (result.outcome == PackOutcome::not_started && !put_back(library, plan.old_length, before)) {
    return {PackOutcome::interrupted, result.error};
  }
  return result;
}

bool pack_slot_fits(const PendingPack& p, std::int64_t length) {
  // A library never holds more than 32-bit offsets reach; a pack's copy
  // area lies behind its old end.
  constexpr std::int64_t kLibraryMost = INT32_MAX;
  constexpr auto kStart = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  const auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
  };
  if (!within(length, 0, kLibraryMost + 2 * kCopyCapacity)) return false;
  if (!within(p.old_length, kStart, kLibraryMost) || !within(p.final_length, kStart, p.old_length)) {
    return false;
  }
  if (!within(p.copy_capacity, 0, kCopyCapacity) || !within(p.copy_at, 0, kLibraryMost) || p.copy_slot > 1) {
    return false;
  }
  if (p.copy_capacity > 0 && p.copy_at < p.old_length) return false;
  switch (p.stage) {
    case PendingPack::Stage::begin:
      return p.old_length <= length;
    case PendingPack::Stage::cut:
      return p.final_length <= length;
    case PendingPack::Stage::window:
      break;
  }
  if (length == p.final_length && p.final_length < p.old_length) return true;  // cut already
  // Every number of the window below the most a library holds: no sum of
  // two of them overflows.
  for (const std::int64_t n : {p.to, p.data_from, p.data_size, p.window, p.window_size}) {
    if (!within(n, 0, kLibraryMost)) return false;
  }
  PackSegment s;
  s.to = p.to;
  s.data_from = p.data_from;
  s.data_size = p.data_size;
  s.has_header = p.has_header;
  return p.old_length <= length && p.to >= kStart && s.distance() > 0 &&
         s.data_from + s.data_size <= p.old_length && p.window >= p.to && p.window_size > 0 &&
         p.window + p.window_size <= s.end() && s.end() <= p.final_length && p.segment < kMaxPackSegments &&
         (!p.copy || (p.copy_capacity > 0 && p.window_size <= p.copy_capacity &&
                      p.copy_at + p.copy_slot * p.copy_capacity + p.window_size <= length));
}

FinishOutcome finish_pack(File& library, const PendingChange& pending) {
  const PendingPack& p = pending.pack;
  const PendingArea before = zero_area();
  const std::int64_t length = library.length();
  if (length < 0) return FinishOutcome::failed;
  if (!pack_slot_fits(p, length)) return FinishOutcome::unfit;
  const auto done = [](bool ok) { return ok ? FinishOutcome::done : FinishOutcome::failed; };
  switch (p.stage) {
    case PendingPack::Stage::begin:
      // Nothing was moved: only the copy area, if it came to be, goes.
      return done(finish_cut(library, p.old_length, before));
    case PendingPack::Stage::cut:
      return done(finish_cut(library, p.final_length, before));
    case PendingPack::Stage::window:
      // The cut comes only once its own note is on the disk; a file cut
      // already was packed whole, whatever older note the slots still hold.
      if (length == p.final_length && p.final_length < p.old_length) {
        return done(clear_pending(library, before) && library.sync());
      }
      break;
  }

  // The stretch the window belongs to, as the slot gives it, then the plan
  // of the rest from the chain behind it, which no write has reached.
  PackPlan plan;
  plan.old_length = p.old_length;
  plan.first_index = p.segment;
  PackSegment& s = plan.segments[0];
  s.to = p.to;
  s.data_from = p.data_from;
  s.data_size = p.data_size;
  s.has_header = p.has_header;
  const std::int64_t offset = p.window - p.to;
  plan.segment_count = 1;
  if (!plan_from(library, s.data_from + s.data_size, s.end(), p.segment + 1, plan))
    return FinishOutcome::unfit;
  if (plan.final_length != p.final_length) return FinishOutcome::unfit;

  PendingPack area = p;
  // A copy area that is not all there is not used again.
  if (area.copy_capacity > 0 && area.copy_at + 2 * area.copy_capacity > length) area.copy_capacity = 0;
  Mover mover(library, plan, area, before, nullptr, static_cast<std::uint8_t>(p.copy ? p.copy_slot ^ 1 : 0));
  std::int64_t resume = offset;
  if (p.copy) {
    // The copy reached the disk before the note that names it did: the
    // window, perhaps half written over its own source, comes from it.
    const std::int64_t copy = p.copy_at + p.copy_slot * p.copy_capacity;
    if (!mover.rewrite_from_copy(s, offset, p.window_size, copy)) return FinishOutcome::failed;
    resume = offset + p.window_size;
  }
  // A window without a copy does not overlap its source, which is whole.
  if (s.has_header && resume < kHeaderSize) {
    if (library.read_fully_at(s.data_from - kHeaderSize, s.header.data(), layout::kRecordHeaderSize) !=
        kHeaderSize) {
      return FinishOutcome::failed;
    }
    s.header.set_offset(static_cast<std::int32_t>(s.to));
  }
  return done(mover.run_from(0, resume));
}

}  // namespace sbx
