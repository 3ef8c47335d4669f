#include "codec/stream_shape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "codec/block_codes.h"

namespace sbx {

StreamShape stream_shape(File& file, std::int64_t start, std::int64_t size) {
  constexpr std::int64_t kChunk = std::int64_t{1} << 20;
  StreamShape shape;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kChunk));
  std::int64_t loaded_from = 0;
  std::int64_t loaded = 0;
  auto byte_at = [&](std::int64_t at) -> int {
    if (at < loaded_from || at >= loaded_from + loaded) {
      loaded_from = at;
      loaded = std::min(kChunk, size - at);
      const std::int64_t got = file.read_fully_at(start + at, buffer.get(), static_cast<std::size_t>(loaded));
      if (got != loaded) {
        shape.read_failed = true;
        // A short read sets no errno, so EIO stands for it.
        shape.error = got < 0 ? errno : EIO;
        loaded = 0;
        return -1;
      }
    }
    return buffer[static_cast<std::size_t>(at - loaded_from)];
  };

  std::int64_t at = 0;
  std::int64_t blocks = 0;
  int last_mask = 0;
  while (at < size) {
    // The codes that lie whole in the chunk, none of them the stream's last
    // byte, are passed over in the buffer itself.
    const std::int64_t last_start = std::min(loaded_from + loaded, size - 1) - kLongestCode;
    // A reload for a mask starts the chunk one byte past at.
    if (at >= loaded_from && at <= last_start) {
      const std::uint8_t* const first = buffer.get() + (at - loaded_from);
      const std::uint8_t* const limit = buffer.get() + (last_start - loaded_from);
      at += pass_over_codes(first, limit, blocks, last_mask) - first;
      continue;
    }
    if (size - at == 1) {
      const int count = byte_at(at);
      // Literals may not lie beyond the count: mask 5 passes with count 3, but not with 2.
      if (count < 0 || blocks == 0 || count < 1 || count > 7 || (last_mask >> count) != 0) return shape;
      // The last block was counted as full: 3 blocks and count 5 give 21.
      shape.restored = 8 * (blocks - 1) + count;
      return shape;
    }
    const int mask = byte_at(at + 1);
    if (mask < 0) return shape;
    at += 2 + literal_count(mask);
    if (at > size) return shape;  // cut short among its literals
    ++blocks;
    last_mask = mask;
  }
  // No count byte followed, so the last block is full; an empty stream gives 0.
  shape.restored = 8 * blocks;
  return shape;
}

namespace {

constexpr std::int64_t kPiece = std::int64_t{1} << 20;
// Positions a few codes ahead: the heads in flight and the ends they tell
// all lie within this many bytes of the sweep. A power of two above
// kLongestCode + 1.
constexpr std::int64_t kRing = 16;
// A stream ending at E is told at the head p of its walk with
// E - kTold < p <= E - 2.
constexpr std::int64_t kTold = kLongestCode + 2;
// Stretches without anything to tell or begin that are at least this long
// are passed over by each head on its own, as fast as this processor walks
// codes.
constexpr std::int64_t kLongStretch = 64;

// The sweep of stream_shapes.
//
// Where a code starts follows from where the code before it starts and
// that code's mask alone, never from where the stream began: two walks
// that reach the same place go on as one. A code is at most kLongestCode
// bytes, so at most that many walks that have not met are in flight across
// any place, each at its head (where its next code starts). The streams
// whose walks have met are kept together in a union-find whose weights
// count codes: the sum of the weights from a stream up to its root is the
// number of codes its own walk has passed.
//
// A stream that ends at E is told at the last head p of its walk with
// p + 2 <= E, by the code at p, whose end is the next head n: E < n cuts
// that code short; E == n ends the stream there, whole; E == n + 1 leaves
// one byte at n, a count, and the stream is whole when the count is 1 to 7
// and the mask at p has no bit at or above it. A stream of 0 bytes is
// whole and one of 1 byte is not (a count needs a block before it); both
// are told where they start.
class ShapeSweep {
 public:
  ShapeSweep(File& file, std::span<const StreamSpan> streams, StreamShapes& out)
      : file_(file), streams_(streams), out_(out) {}

  void run() {
    const std::size_t count = streams_.size();
    out_.restored.assign(count, StreamShapes::kCutShort);
    if (count == 0) return;
    parent_.resize(count);
    weight_.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      parent_[i] = static_cast<std::int32_t>(i);
      const StreamSpan& stream = streams_[i];
      if (stream.size >= 2) {
        by_end_.push_back(static_cast<std::int32_t>(i));
        furthest_ = std::max(furthest_, stream.start + stream.size);
      }
    }
    std::sort(by_end_.begin(), by_end_.end(), [this](std::int32_t a, std::int32_t b) {
      return std::pair(end_of(a), a) < std::pair(end_of(b), b);
    });

    std::int64_t cursor = streams_[0].start;  // every place before it is done
    while (!out_.read_failed) {
      const std::int64_t head = lowest_head(cursor);
      const bool starts_left = next_start_ < count;
      if (head < 0 && !starts_left) break;
      const std::int64_t start = starts_left ? streams_[next_start_].start : kNowhere;
      if (head >= 0 && near_count_ == 0) {
        const std::int64_t first_end = next_end_ < by_end_.size() ? end_of(by_end_[next_end_]) : kNowhere;
        const std::int64_t last = std::min(start - 1, first_end - kTold);
        if (last - head >= kLongStretch) {
          cursor = pass_over(head, last) + 1;
          continue;
        }
      }
      // All heads lie within kLongestCode bytes of the cursor, and so does
      // at, the next place where something happens, whenever a head is in
      // flight.
      const std::int64_t at = head >= 0 ? std::min(head, start) : start;
      begin_streams_at(at);
      while (next_end_ < by_end_.size() && end_of(by_end_[next_end_]) < at + kTold) {
        const std::int32_t i = by_end_[next_end_++];
        near_[static_cast<std::size_t>(end_of(i) & (kRing - 1))].push_back(i);
        ++near_count_;
      }
      // A stream that began here may have put the first head here.
      if ((live_ & bit(at)) != 0 && slot(at).position == at) step(at);
      cursor = at + 1;
    }
  }

 private:
  static constexpr std::int64_t kNowhere = INT64_MAX;

  // Streams whose walks go on together, at one head.
  struct Head {
    std::int64_t position = 0;
    std::int32_t root = 0;
    std::int64_t members = 0;
    std::int64_t untold = 0;  // members not told yet
  };

  [[nodiscard]] std::int64_t end_of(std::int32_t i) const {
    const StreamSpan& stream = streams_[static_cast<std::size_t>(i)];
    return stream.start + stream.size;
  }

  Head& slot(std::int64_t position) { return heads_[static_cast<std::size_t>(position & (kRing - 1))]; }
  [[nodiscard]] static std::uint32_t bit(std::int64_t position) {
    return std::uint32_t{1} << (position & (kRing - 1));
  }

  // The lowest head, none before from; -1 when no walk is in flight.
  [[nodiscard]] std::int64_t lowest_head(std::int64_t from) const {
    if (live_ == 0) return -1;
    const auto shift = static_cast<int>(from & (kRing - 1));
    const std::uint32_t doubled = live_ | (live_ << kRing);
    return from + std::countr_zero(doubled >> shift);
  }

  // The root of stream i's set, and the codes its walk has passed.
  std::pair<std::int32_t, std::int64_t> find(std::int32_t i) {
    std::int32_t root = i;
    std::int64_t below_root = 0;
    while (parent_[static_cast<std::size_t>(root)] != root) {
      below_root += weight_[static_cast<std::size_t>(root)];
      root = parent_[static_cast<std::size_t>(root)];
    }
    const std::int64_t codes = below_root + weight_[static_cast<std::size_t>(root)];
    // Every stream on the way is hung from the root, its weight the sum
    // it had up to there.
    for (std::int32_t at = i; at != root;) {
      const auto index = static_cast<std::size_t>(at);
      const std::int32_t up = parent_[index];
      const std::int64_t own = weight_[index];
      parent_[index] = root;
      weight_[index] = below_root;
      below_root -= own;
      at = up;
    }
    return {root, codes};
  }

  // Puts the walks of a set at position, where they join the set there.
  void place(std::int64_t position, const Head& arriving) {
    Head& there = slot(position);
    if ((live_ & bit(position)) == 0) {
      there = arriving;
      there.position = position;
      live_ |= bit(position);
      ++heads_in_flight_;
      return;
    }
    // The smaller set hangs from the larger one's root; its members keep
    // their counts of codes.
    const bool arriving_larger = arriving.members > there.members;
    const std::int32_t big = arriving_larger ? arriving.root : there.root;
    const std::int32_t small = arriving_larger ? there.root : arriving.root;
    parent_[static_cast<std::size_t>(small)] = big;
    weight_[static_cast<std::size_t>(small)] -= weight_[static_cast<std::size_t>(big)];
    there.root = big;
    there.members += arriving.members;
    there.untold += arriving.untold;
  }

  void lift(std::int64_t position) {
    live_ &= ~bit(position);
    --heads_in_flight_;
  }

  void begin_streams_at(std::int64_t at) {
    for (; next_start_ < streams_.size() && streams_[next_start_].start == at; ++next_start_) {
      const auto i = static_cast<std::int32_t>(next_start_);
      const std::int64_t size = streams_[next_start_].size;
      if (size <= 0) {
        out_.restored[next_start_] = 0;
      } else if (size >= 2) {
        Head& there = slot(at);
        if ((live_ & bit(at)) != 0) {
          parent_[next_start_] = there.root;
          weight_[next_start_] = -weight_[static_cast<std::size_t>(there.root)];
          ++there.members;
          ++there.untold;
        } else {
          place(at, Head{.root = i, .members = 1, .untold = 1});
        }
      }
    }
  }

  // Passes the code at head p, telling the streams whose end it decides.
  void step(std::int64_t p) {
    if (!hold(p, std::min(p + kTold, furthest_))) return;
    const Head here = slot(p);
    lift(p);
    const int mask = byte_at(p + 1);
    const std::int64_t next = p + 2 + literal_count(mask);
    ++out_.codes_passed;
    std::int64_t untold = here.untold;
    for (std::int64_t end = p + 2; end <= next + 1; ++end) {
      std::vector<std::int32_t>& near = near_[static_cast<std::size_t>(end & (kRing - 1))];
      for (std::size_t k = 0; k < near.size();) {
        const std::int32_t i = near[k];
        if (end_of(i) != end) {
          ++k;
          continue;
        }
        const auto [root, codes] = find(i);
        if (root != here.root) {
          ++k;
          continue;
        }
        std::int64_t& restored = out_.restored[static_cast<std::size_t>(i)];
        if (end == next) {
          restored = 8 * (codes + 1);
        } else if (end == next + 1) {
          const int count = byte_at(next);
          if (count >= 1 && count <= 7 && (mask >> count) == 0) restored = 8 * codes + count;
        }
        near[k] = near.back();
        near.pop_back();
        --near_count_;
        --untold;
      }
    }
    if (untold == 0) return;
    ++weight_[static_cast<std::size_t>(here.root)];
    Head moving = here;
    moving.untold = untold;
    place(next, moving);
  }

  // Moves every head over the codes that start at or before last, each
  // walk on its own; walks that meet on the way coincide at their new
  // heads. Returns the last place passed, which the piece in memory may
  // bring below last.
  std::int64_t pass_over(std::int64_t lowest, std::int64_t last) {
    // Read anew only when the piece in memory ends close ahead: a sweep that
    // meets something every hundred bytes must not read a piece each time.
    if (!hold(lowest, std::min(lowest + kLongStretch + kTold, furthest_))) return lowest;
    // Each code passed is read whole, up to kLongestCode bytes from its start.
    last = std::min(last, window_start_ + window_count_ - kLongestCode);
    std::array<Head, kRing> moving;
    std::size_t count = 0;
    for (std::int64_t position = lowest; heads_in_flight_ > 0; ++position) {
      if ((live_ & bit(position)) == 0) continue;
      moving[count++] = slot(position);
      lift(position);
    }
    const std::uint8_t* const base = window_.get() - window_start_;
    for (std::size_t k = 0; k < count; ++k) {
      Head& head = moving[k];
      std::int64_t codes = 0;
      int last_mask = 0;
      const std::uint8_t* const after = pass_over_codes(base + head.position, base + last, codes, last_mask);
      weight_[static_cast<std::size_t>(head.root)] += codes;
      out_.codes_passed += codes;
      place(after - base, head);
    }
    return last;
  }

  // Whether the piece in memory holds [from, to), read anew from from when
  // it does not.
  bool hold(std::int64_t from, std::int64_t to) {
    if (from >= window_start_ && to <= window_start_ + window_count_) return true;
    if (!window_) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kPiece));
    const std::int64_t count = std::min(kPiece, furthest_ - from);
    window_start_ = from;
    window_count_ = 0;
    const std::int64_t got = file_.read_fully_at(from, window_.get(), static_cast<std::size_t>(count));
    if (got != count) {
      out_.read_failed = true;
      out_.error = got < 0 ? errno : EIO;
      return false;
    }
    window_count_ = count;
    out_.bytes_read += count;
    return to <= from + count;
  }

  // A byte the piece in memory holds: every byte a walk reads lies inside a
  // stream still to be told, and the piece reaches kTold bytes past the head.
  int byte_at(std::int64_t position) const {
    return window_[static_cast<std::size_t>(position - window_start_)];
  }

  File& file_;
  std::span<const StreamSpan> streams_;
  StreamShapes& out_;
  std::vector<std::int32_t> parent_;
  std::vector<std::int64_t> weight_;
  std::vector<std::int32_t> by_end_;  // the streams of 2 bytes or more, by their ends
  std::size_t next_start_ = 0;        // the first stream not begun
  std::size_t next_end_ = 0;          // the first of by_end_ not near
  // The streams whose ends lie less than kTold bytes past the sweep, by
  // their end's place in the ring.
  std::array<std::vector<std::int32_t>, kRing> near_;
  std::size_t near_count_ = 0;
  std::array<Head, kRing> heads_;  // by their place in the ring
  std::uint32_t live_ = 0;         // bit k: a head at ring place k
  int heads_in_flight_ = 0;
  std::int64_t furthest_ = 0;  // the furthest end: nothing is read beyond it
  std::unique_ptr<std::uint8_t[]> window_;
  std::int64_t window_start_ = 0;
  std::int64_t window_count_ = 0;
};

}  // namespace

StreamShapes stream_shapes(File& file, std::span<const StreamSpan> streams) {
  StreamShapes shapes;
  ShapeSweep(file, streams, shapes).run();
  return shapes;
}

}  // namespace sbx
