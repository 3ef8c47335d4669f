#include "store/salvage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/byte_io.h"
#include "codec/stream_shape.h"
#include "platform/output_file.h"
#include "store/chain.h"
#include "store/library.h"
#include "store/pack_journal.h"

namespace sbx {

namespace {

constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);
// The scan reads the file in pieces of this size, and so does the copy.
constexpr std::int64_t kChunk = std::int64_t{1} << 20;
// A position a header can name: offsets are signed 32-bit, and so is the
// length of every library.
constexpr std::int64_t kLargestPosition = INT32_MAX;
// The bytes of a header up to the end of its wave header's RIFF size: what
// must be at hand for the tests a header's own fields decide.
constexpr std::int64_t kTestedBytes = static_cast<std::int64_t>(layout::kWave + layout::kRiffSize) + 4;

// Which headers the scan trusts.
//
// A header at position p is a candidate when
//   - its 256 bytes lie inside the file and its offset field names p, or
//     names a position one bit away from p where p is the place that the
//     chain of records leads to from the first one: a bit that flipped
//     there must not lose the record the chain vouches for,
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
// where it ends.
//
// So that the time grows with the file's length whatever it holds, the
// scan works in three passes. The first tests every position by the
// header's own fields (by its four offset bytes alone first, so that long
// stretches of garbage cost one comparison a byte) and follows the chain.
// The second tells the streams of all the headers that passed, in one
// sweep however many of them hold the same bytes (stream_shapes). The
// third takes the records in file order, asking of each unconfirmed
// candidate only where the next confirmed one starts. Memory: some 60 bytes
// for each header that passed the first pass, besides the records found.
class Scanner {
 public:
  Scanner(File& file, SalvageScan& scan) : file_(file), scan_(scan), length_(scan.file_length) {}

  void run() {
    find_headers();
    follow_chain();
    if (failed_) return;
    const StreamShapes shapes = stream_shapes(file_, spans_);
    scan_.bytes_read += shapes.bytes_read;
    scan_.codes_passed += shapes.codes_passed;
    if (shapes.read_failed) {
      fail(shapes.error);
      return;
    }
    take_records(shapes.restored);
  }

 private:
  // A header that passed the tests its own fields decide.
  struct Tested {
    StreamSpan data;
    std::int32_t riff_size = 0;
  };

  // Every position from behind the library header on whose header passes
  // the tests its own fields decide, in file order.
  void find_headers() {
    const std::int64_t last = std::min(length_ - kHeaderSize, kLargestPosition);
    std::vector<std::uint8_t> window(static_cast<std::size_t>(kChunk));
    std::int64_t window_start = 0;
    std::int64_t window_count = 0;
    std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
    while (position <= last) {
      if (position + kTestedBytes > window_start + window_count) {
        window_start = position;
        window_count = std::min(kChunk, last + kTestedBytes - position);
        if (!read_at(position, window.data(), window_count)) return;
      }
      const std::int64_t end = std::min(last, window_start + window_count - kTestedBytes);
      for (; position <= end; ++position) {
        const std::uint8_t* const bytes = window.data() + (position - window_start);
        if (le::get32(bytes + layout::kOffset) != static_cast<std::uint32_t>(position)) continue;
        if (const std::optional<Tested> tested = test(position, bytes)) add(*tested);
      }
    }
  }

  // Whether the header at position, whose first kTestedBytes are at bytes,
  // passes the tests its size and wave fields decide.
  [[nodiscard]] std::optional<Tested> test(std::int64_t position, const std::uint8_t* bytes) const {
    const auto packed_size = static_cast<std::int32_t>(le::get32(bytes + layout::kPackedSize));
    const std::int64_t end = position + kHeaderSize + packed_size;
    if (packed_size < 0 || end > length_ || end > kLargestPosition) return std::nullopt;
    const std::uint8_t* const wave = bytes + layout::kWave;
    if (std::memcmp(wave + layout::kRiffTag, "RIFF", 4) != 0) return std::nullopt;
    return Tested{{position + kHeaderSize, packed_size},
                  static_cast<std::int32_t>(le::get32(wave + layout::kRiffSize))};
  }

  void add(const Tested& tested) {
    spans_.push_back(tested.data);
    riff_sizes_.push_back(tested.riff_size);
  }

  // Follows the chain of sound links from the first record. Where it leads
  // to a header whose offset field is one bit off its place, that header is
  // tested as if it named its place, and the chain goes on behind its data.
  void follow_chain() {
    std::vector<Tested> led;
    std::int64_t from = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
    while (from < length_) {
      std::optional<ChainStep> broken;
      const ChainEnd walked = walk_chain(file_, from, length_, [&](const ChainStep& step) {
        scan_.bytes_read += std::max<std::int64_t>(step.bytes_read, 0);
        if (!step.link.valid()) broken = step;
        return WalkOn::next;
      });
      if (walked.read_failed) {
        fail(walked.error);
        return;
      }
      // The first record's place is where the chain begins, not where it
      // leads.
      if (!broken || broken->position == static_cast<std::int64_t>(layout::kLibraryHeaderSize)) break;
      const std::uint32_t flipped =
          static_cast<std::uint32_t>(broken->header.offset()) ^ static_cast<std::uint32_t>(broken->position);
      if (broken->bytes_read != kHeaderSize || broken->position > kLargestPosition ||
          std::popcount(flipped) != 1) {
        break;
      }
      const std::optional<Tested> tested = test(broken->position, broken->header.data());
      if (!tested) break;
      led.push_back(*tested);
      from = tested->data.start + tested->data.size;
    }
    if (led.empty()) return;
    // Among the others in file order. None of them names its place, so
    // none of them is there already.
    std::vector<Tested> all;
    all.reserve(spans_.size() + led.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      for (; k < led.size() && led[k].data.start < spans_[i].start; ++k) all.push_back(led[k]);
      all.push_back({spans_[i], riff_sizes_[i]});
    }
    all.insert(all.end(), led.begin() + static_cast<std::ptrdiff_t>(k), led.end());
    spans_.clear();
    riff_sizes_.clear();
    for (const Tested& tested : all) add(tested);
  }

  // The records taken, in file order, and the stretches between them;
  // restored is what each stream tested restores to.
  void take_records(const std::vector<std::int64_t>& restored) {
    const auto whole = [&](std::size_t i) { return restored[i] != StreamShapes::kCutShort; };
    const auto confirmed = [&](std::size_t i) {
      return whole(i) && restored[i] == static_cast<std::int64_t>(riff_sizes_[i]) + 8 -
                                            static_cast<std::int64_t>(layout::kWaveHeaderSize);
    };
    std::size_t next_confirmed = 0;  // the first confirmed candidate behind the one looked at
    std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
    std::int64_t unclaimed = position;  // where the bytes that no record holds begin
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const std::int64_t at = spans_[i].start - kHeaderSize;
      const std::int64_t end = spans_[i].start + spans_[i].size;
      if (at < position || !whole(i)) continue;
      if (!confirmed(i)) {
        if (next_confirmed <= i) next_confirmed = i + 1;
        while (next_confirmed < spans_.size() && !confirmed(next_confirmed)) ++next_confirmed;
        if (next_confirmed < spans_.size() && spans_[next_confirmed].start - kHeaderSize < end) continue;
      }
      FoundRecord found;
      found.old_offset = at;
      found.restored = restored[i];
      if (!read_at(at, found.header.data(), kHeaderSize)) return;
      if (at > unclaimed) scan_.skipped.push_back({unclaimed, at});
      scan_.records.push_back(found);
      position = unclaimed = end;
    }
    if (length_ > unclaimed) scan_.skipped.push_back({unclaimed, length_});
  }

  bool read_at(std::int64_t position, std::uint8_t* buffer, std::int64_t count) {
    const std::int64_t got = file_.read_fully_at(position, buffer, static_cast<std::size_t>(count));
    if (got == count) {
      scan_.bytes_read += count;
      return true;
    }
    // A failed read, or a file that has shrunk under the scan.
    fail(got < 0 ? errno : EIO);
    return false;
  }

  void fail(int error) {
    failed_ = true;
    scan_.read_failed = true;
    scan_.read_error = error;
  }

  File& file_;
  SalvageScan& scan_;
  std::int64_t length_;
  // The headers that passed the tests of their own fields, in file order:
  // their data and the RIFF size each claims.
  std::vector<StreamSpan> spans_;
  std::vector<std::int32_t> riff_sizes_;
  bool failed_ = false;
};

// Copies count bytes from position from of one file to position to of
// another. Sets the status on a failure.
bool copy_bytes(File& source, std::int64_t from, File& target, std::int64_t to, std::int64_t count,
                std::vector<std::uint8_t>& buffer, Status& status) {
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t part = std::min(count - done, static_cast<std::int64_t>(buffer.size()));
    const std::int64_t got = source.read_fully_at(from + done, buffer.data(), static_cast<std::size_t>(part));
    if (got != part) {
      status = Status::failure(text::kCannotReadLibrary, Cause::read_failed, got < 0 ? errno : EIO);
      return false;
    }
    if (!target.write_at(to + done, buffer.data(), static_cast<std::size_t>(part))) {
      status = Status::failure(text::kCannotCreateLibrary, Cause::write_failed, errno);
      return false;
    }
    done += part;
  }
  return true;
}

}  // namespace

SalvageScan scan_for_records(File& file) {
  SalvageScan scan;
  scan.file_length = file.length();
  if (scan.file_length < 0) {
    scan.read_failed = true;
    scan.read_error = errno;
    scan.file_length = 0;
    return scan;
  }
  Scanner(file, scan).run();
  return scan;
}

SalvageResult salvage_library(const std::string& damaged_path, const std::string& new_path) {
  SalvageResult result;
  File damaged = File::open_read(damaged_path);
  if (!damaged.is_open()) {
    const int error = damaged.open_error();
    result.status =
        Status::failure(text::kCannotOpenLibrary,
                        error == EINVAL || error == EISDIR ? Cause::not_regular : Cause::none, error);
    return result;
  }
  // Written beside its name and given it only when whole: a name already
  // taken is told at once, and an interruption never leaves part of a
  // library under it.
  const FileIdentity source = damaged.identity();
  OutputFile out = OutputFile::open(new_path, OutputFile::Mode::create_new, &source);
  if (!out.is_open()) {
    const bool taken =
        out.failure() == OutputFile::Failure::name_taken || out.failure() == OutputFile::Failure::same_file;
    result.status =
        Status::failure(text::kCannotCreateLibrary, taken ? Cause::name_taken : Cause::none, out.error());
    return result;
  }
  // The file as the next read-write open would leave it, put right in
  // memory only: a pack cut short is finished there, so that the record it
  // was moving is found whole. Where that cannot be done, the file as it is.
  {
    const auto buffer = std::make_unique<std::uint8_t[]>(kTransferSize);
    damaged.begin_view();
    const MendResult mend = mend_library(damaged, buffer.get(), MendMode::look_only);
    damaged.freeze_view();
    if (!mend.ok || mend.slot_unfit) damaged = File::open_read(damaged_path);
    if (!damaged.is_open() || damaged.identity() != source) {
      out.abandon();
      result.status = Status::failure(text::kCannotOpenLibrary, Cause::none, damaged.open_error());
      return result;
    }
    damaged.end_view_if_unchanged();
  }
  auto give_up = [&](Status status) {
    out.abandon();
    result.status = status;
    return result;
  };
  File& file = out.file();

  result.scan = scan_for_records(damaged);
  if (result.scan.read_failed) {
    return give_up(Status::failure(text::kCannotReadLibrary, Cause::read_failed, result.scan.read_error));
  }
  std::int64_t position = static_cast<std::int64_t>(layout::kLibraryHeaderSize);
  for (FoundRecord& record : result.scan.records) {
    if (result.kept == kMaxRecords) {
      ++result.left_out;
      continue;
    }
    // Never beyond what 32-bit offsets reach: each record moves down or
    // stays, so it ends no later than it did in the damaged file.
    record.new_offset = static_cast<std::int32_t>(position);
    position += kHeaderSize + record.header.packed_size();
    ++result.kept;
  }
  if (result.kept == 0) return give_up(Status::failure(text::kNothingToSalvage));

  const LibraryHeader fresh = LibraryHeader::fresh();
  if (!file.write_at(0, fresh.bytes().data(), layout::kLibraryHeaderSize)) {
    return give_up(Status::failure(text::kCannotCreateLibrary, Cause::write_failed, errno));
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kChunk));
  for (const FoundRecord& record : result.scan.records) {
    if (!record.kept()) continue;
    RecordHeader header = record.header;
    header.set_offset(record.new_offset);
    if (!file.write_at(record.new_offset, header.data(), layout::kRecordHeaderSize)) {
      return give_up(Status::failure(text::kCannotCreateLibrary, Cause::write_failed, errno));
    }
    Status status;
    if (!copy_bytes(damaged, record.old_offset + kHeaderSize, file, record.new_offset + kHeaderSize,
                    record.header.packed_size(), buffer, status)) {
      return give_up(status);
    }
  }
  // On the disk, its name included, before it is reported made.
  if (!out.commit()) {
    result.status =
        Status::failure(text::kCannotCreateLibrary,
                        out.error() == EEXIST ? Cause::name_taken : Cause::write_failed, out.error());
    return result;
  }
  remove_pack_journal(new_path);  // left by a library of this name that is gone
  result.status = Status::success();
  return result;
}

}  // namespace sbx
