#include "store/chain.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sbx {

ChainLink check_link(const RecordHeader& header, std::int64_t position, std::int64_t bytes_read,
                     std::int64_t file_length) {
  ChainLink link;
  link.header_whole =
      bytes_read == static_cast<std::int64_t>(layout::kRecordHeaderSize) && header.offset() == position;
  if (!link.header_whole) return link;
  const std::int64_t data_end =
      position + static_cast<std::int64_t>(layout::kRecordHeaderSize) + header.packed_size();
  link.size_sound = header.packed_size() >= 0 && data_end <= file_length;
  link.next = data_end;
  return link;
}

namespace {

// The headers of short records lie close together. After a record whose
// data is shorter than this, the walk reads this much at once and takes the
// headers that lie whole inside it from there, saving a read for each.
// The first header, and each after a longer record, is read alone: a
// window would mostly be data that nobody looks at, and a library of long
// records never touches the window's memory at all.
constexpr std::int64_t kWindow = 16384;

}  // namespace

ChainEnd walk_chain(File& file, std::int64_t from, std::int64_t length,
                    const std::function<WalkOn(const ChainStep&)>& visit) {
  constexpr auto kHeaderSize = static_cast<std::int64_t>(layout::kRecordHeaderSize);
  std::array<std::uint8_t, kWindow> window;
  std::int64_t window_start = 0;
  std::int64_t window_bytes = 0;  // what the window holds from window_start
  bool read_window = false;
  ChainStep step;
  step.position = from;
  // True when the window holds the whole header at position.
  auto in_window = [&](std::int64_t position) {
    return position >= window_start && position + kHeaderSize <= window_start + window_bytes;
  };
  while (step.position < length) {
    if (read_window && !in_window(step.position)) {
      const std::int64_t got = file.read_fully_at(
          step.position, window.data(), static_cast<std::size_t>(std::min(kWindow, length - step.position)));
      // A window that fails, or holds less than a header, is read again as
      // the header alone, which says what there is.
      window_start = step.position;
      window_bytes = std::max<std::int64_t>(got, 0);
    }
    if (in_window(step.position)) {
      std::memcpy(step.header.data(), window.data() + (step.position - window_start),
                  layout::kRecordHeaderSize);
      step.bytes_read = kHeaderSize;
    } else {
      step.bytes_read = file.read_fully_at(step.position, step.header.data(), layout::kRecordHeaderSize);
      if (step.bytes_read < 0) return {step.position, true, errno};
    }
    step.link = check_link(step.header, step.position, step.bytes_read, length);
    if (visit(step) == WalkOn::stop || !step.link.valid()) break;
    read_window = step.header.packed_size() < kWindow - kHeaderSize;
    step.position = step.link.next;
  }
  return {step.position, false, 0};
}

}  // namespace sbx
