#include "support/reference_salvage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <vector>

#include "codec/stream_shape.h"

namespace sbx::testing {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);
// The scan reads the file in pieces of this size, and so does the copy.
constexpr std::int64_t kChunk = std::int64_t{1} << 20;
// A position a header can name: offsets are signed 32-bit, and so is the
// length of every library.
constexpr std::int64_t kLargestPosition = INT32_MAX;
// The offset field and the bytes before it: what must be at hand to tell
// whether a position names itself.
constexpr std::int64_t kNameBytes = static_cast<std::int64_t>(layout::kOffset) + 4;

// Which headers the scan trusts.
//
// A header at position p is a candidate when
//   - its 256 bytes lie inside the file and its offset field names p,
//   - its packed_size is 0 or more and its data ends inside the file (and
//     below 2 GiB, where every library ends),
//   - its wave field begins with "RIFF", as every record this program
//     makes does, and
//   - its packed_size bytes are a whole stream: every block code has its
//     index, its mask and a literal for each bit of the mask, and at most
//     one byte follows the last code, a count of 1 to 7 that the last mask
//     has no bit at or above.
// The bytes such a stream restores to are then known without expanding it:
// eight for each block, the count for a short last one.
//
// A candidate that restores exactly the bytes its wave header claims is
// confirmed and always taken. One that restores a different number is
// taken too: programs that stream a recording to a pipe cannot go back to
// fill in its sizes and leave numbers there that lie (0, 0xFFFFFFFF and the
// like), yet the recording extracts byte for byte. The one exception is a
// candidate with a confirmed candidate starting inside its data. A record
// never holds another record's header, so there it is its own packed_size
// that lies, and the scan goes on at its next byte, to meet the record that
// the wrong size would have swallowed.
//
// The data of a record taken is never looked at again: the scan goes on
// where it ends. Between records the scan tests every position, first by
// its four offset bytes alone, so that long stretches of garbage cost one
// comparison a byte.
class Scanner {
 public:
  Scanner(File& file, std::int64_t length)
      : file_(file), length_(length), window_(static_cast<std::size_t>(kChunk)), led_(chain_led()) {}

  // The first position in [from, to) whose offset field names it and
  // behind which a whole header fits; -1 when there is none.
  std::int64_t next_named_position(std::int64_t from, std::int64_t to) {
    const std::int64_t last = std::min({to - 1, length_ - kHeaderSize, kLargestPosition});
    std::int64_t position = from;
    while (position <= last && !failed_) {
      if (position < window_start_ || position + kNameBytes > window_start_ + window_count_) {
        load_window(position, std::min(kChunk, last + kNameBytes - position));
        if (failed_) break;
      }
      const std::uint8_t* const bytes = window_.data();
      const std::int64_t end = std::min(last, window_start_ + window_count_ - kNameBytes);
      for (; position <= end; ++position) {
        const std::uint8_t* at = bytes + (position - window_start_) + layout::kOffset;
        if (le::get32(at) == static_cast<std::uint32_t>(position)) return position;
        if (!led_.empty() && led_.contains(position)) return position;
      }
    }
    return -1;
  }

  // The record whose header is at position, when that header is a
  // candidate.
  std::optional<FoundRecord> candidate_at(std::int64_t position) {
    FoundRecord found;
    found.old_offset = position;
    RecordHeader& header = found.header;
    if (!read_at(position, header.data(), kHeaderSize)) return std::nullopt;
    if (header.offset() != position && !led_.contains(position)) return std::nullopt;
    if (header.packed_size() < 0) return std::nullopt;
    if (found.end() > length_ || found.end() > kLargestPosition) return std::nullopt;
    if (!header.wave().has_riff_tag()) return std::nullopt;
    const std::optional<std::int64_t> restored =
        restored_length(position + kHeaderSize, header.packed_size());
    if (!restored) return std::nullopt;
    found.restored = *restored;
    return found;
  }

  // Whether a candidate is taken.
  bool taken(const FoundRecord& found) {
    if (found.claim_holds()) return true;
    for (std::int64_t at = next_named_position(found.old_offset + 1, found.end()); at >= 0;
         at = next_named_position(at + 1, found.end())) {
      const std::optional<FoundRecord> inner = candidate_at(at);
      if (inner && inner->claim_holds()) return false;
    }
    return !failed_;
  }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] int error() const { return error_; }

 private:
  bool read_at(std::int64_t position, std::uint8_t* buffer, std::int64_t count) {
    if (failed_) return false;
    const std::int64_t got = file_.read_fully_at(position, buffer, static_cast<std::size_t>(count));
    if (got == count) return true;
    // A failed read, or a file that has shrunk under the scan.
    failed_ = true;
    error_ = got < 0 ? errno : EIO;
    return false;
  }

  void load_window(std::int64_t position, std::int64_t count) {
    window_start_ = position;
    window_count_ = read_at(position, window_.data(), count) ? count : 0;
  }

  // The places the chain of records leads to, one header at a time from
  // the first, whose offset fields are one bit off: each is taken as a
  // link when its other fields would make it a candidate.
  std::set<std::int64_t> chain_led() {
    std::set<std::int64_t> led;
    RecordHeader header;
    std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
    while (position + kHeaderSize <= length_ &&
           file_.read_fully_at(position, header.data(), layout::kRecordHeaderSize) == kHeaderSize) {
      const std::int64_t end = position + kHeaderSize + header.packed_size();
      if (header.packed_size() < 0 || end > length_) break;
      if (header.offset() != position) {
        const auto off = static_cast<std::uint32_t>(header.offset()) ^ static_cast<std::uint32_t>(position);
        if (position == static_cast<std::int64_t>(layout::kLibraryHeaderSize) || std::popcount(off) != 1 ||
            !header.wave().has_riff_tag() || end > kLargestPosition) {
          break;
        }
        led.insert(position);
      }
      position = end;
    }
    return led;
  }

  // What the stream of size bytes at start restores to, when it is whole.
  std::optional<std::int64_t> restored_length(std::int64_t start, std::int64_t size) {
    if (failed_) return std::nullopt;
    const StreamShape shape = stream_shape(file_, start, size);
    if (shape.read_failed) {
      failed_ = true;
      error_ = shape.error;
    }
    return shape.restored;
  }

  File& file_;
  std::int64_t length_;
  std::vector<std::uint8_t> window_;
  std::int64_t window_start_ = 0;
  std::int64_t window_count_ = 0;
  bool failed_ = false;
  int error_ = 0;
  std::set<std::int64_t> led_;
};

}  // namespace

SalvageScan reference_scan_for_records(File& file) {
  SalvageScan scan;
  scan.file_length = file.length();
  if (scan.file_length < 0) {
    scan.read_failed = true;
    scan.read_error = errno;
    scan.file_length = 0;
    return scan;
  }
  Scanner scanner(file, scan.file_length);
  std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  std::int64_t unclaimed = position;  // where the bytes that no record holds begin
  for (;;) {
    const std::int64_t at = scanner.next_named_position(position, scan.file_length);
    if (at < 0) break;
    const std::optional<FoundRecord> found = scanner.candidate_at(at);
    if (found && scanner.taken(*found)) {
      if (at > unclaimed) scan.skipped.push_back({unclaimed, at});
      scan.records.push_back(*found);
      position = unclaimed = found->end();
    } else {
      position = at + 1;
    }
  }
  if (scanner.failed()) {
    scan.read_failed = true;
    scan.read_error = scanner.error();
    return scan;
  }
  if (scan.file_length > unclaimed) scan.skipped.push_back({unclaimed, scan.file_length});
  return scan;
}

}  // namespace sbx::testing
