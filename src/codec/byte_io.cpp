#include "codec/byte_io.h"

#include <algorithm>

namespace sbx {

void ByteReader::refill(File& file) {
  std::int64_t request = kTransferSize;
  if (end_position_ != 0) {
    const std::int64_t here = file.position();
    request = here < 0 ? 0 : std::min<std::int64_t>(end_position_ - here, kTransferSize);
  }
  loaded_ = 0;
  if (request > 0) {
    const std::int64_t got = file.read(buffer_.get(), static_cast<std::size_t>(request));
    // A failed read hands out nothing: the stream simply ends here.
    if (got < 0) {
      failed_ = true;
    } else {
      loaded_ = static_cast<std::int32_t>(got);
    }
  }
  remaining_ = loaded_;
}

int ByteReader::read_bytes_across_refill(File& file, std::uint8_t* out, int count) {
  int taken = 0;
  while (taken < count) {
    const std::int16_t byte = next_byte(file);
    if (byte < 0) break;
    out[taken++] = static_cast<std::uint8_t>(byte);
  }
  return taken;
}

void ByteWriter::write_held(File& file) {
  if (!file.write(buffer_.get(), static_cast<std::size_t>(held_))) failed_ = true;
  held_ = 0;
}

}  // namespace sbx
