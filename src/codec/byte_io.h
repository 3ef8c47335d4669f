// The buffered byte reader and writer between the codec and its files. Each
// turns one-byte traffic into file requests of up to kTransferSize bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/file.h"

namespace sbx {

inline constexpr int kTransferSize = 10000;

class ByteReader {
 public:
  ByteReader() : buffer_(std::make_unique<std::uint8_t[]>(kTransferSize)) {}

  // The next byte of file as 0..255, or -1 at the end of the data.
  std::int16_t next_byte(File& file) {
    if (remaining_ == 0) refill(file);
    if (remaining_ == 0) return -1;
    return buffer_[static_cast<std::size_t>(loaded_ - remaining_--)];
  }

  // Discards what the buffer still holds; reads and moves nothing.
  void reset() { remaining_ = 0; }

  // File position at which reading stops; 0 reads to the end of the file.
  void set_end_position(std::int32_t position) { end_position_ = position; }
  [[nodiscard]] std::int32_t end_position() const { return end_position_; }

  // True once a read has failed, as opposed to meeting the end.
  [[nodiscard]] bool failed() const { return failed_; }
  void clear_failure() { failed_ = false; }

  // The transfer buffer, lent to the pack copy loop between streams.
  [[nodiscard]] std::uint8_t* buffer() { return buffer_.get(); }

 private:
  void refill(File& file);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::int32_t remaining_ = 0;
  std::int32_t loaded_ = 0;
  std::int32_t end_position_ = 0;
  bool failed_ = false;
};

class ByteWriter {
 public:
  ByteWriter() : buffer_(std::make_unique<std::uint8_t[]>(kTransferSize)) {}

  void put_byte(File& file, int value) {
    buffer_[held_++] = static_cast<std::uint8_t>(value);
    if (held_ == kTransferSize) write_held(file);
  }

  // Writes the bytes held, if any; with none held it makes no write.
  void flush(File& file) {
    if (held_ > 0) write_held(file);
  }

  // True once a write has failed or come up short (a full disk). Sticky
  // until cleared, so a caller can check a whole stream at its end.
  [[nodiscard]] bool failed() const { return failed_; }
  void clear_failure() { failed_ = false; }

 private:
  void write_held(File& file);

  std::unique_ptr<std::uint8_t[]> buffer_;
  int held_ = 0;
  bool failed_ = false;
};

}  // namespace sbx
