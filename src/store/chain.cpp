#include "store/chain.h"

#include <cerrno>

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

ChainEnd walk_chain(File& file, std::int64_t from, std::int64_t length,
                    const std::function<WalkOn(const ChainStep&)>& visit) {
  ChainStep step;
  step.position = from;
  while (step.position < length) {
    step.bytes_read = file.read_fully_at(step.position, step.header.data(), layout::kRecordHeaderSize);
    if (step.bytes_read < 0) return {step.position, true, errno};
    step.link = check_link(step.header, step.position, step.bytes_read, length);
    if (visit(step) == WalkOn::stop || !step.link.valid()) break;
    step.position = step.link.next;
  }
  return {step.position, false, 0};
}

}  // namespace sbx
