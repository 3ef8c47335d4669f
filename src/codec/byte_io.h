// The buffered byte reader and writer between the codec and its files. Each
// turns one-byte traffic into file requests of up to kTransferSize bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

  // Takes up to count bytes into out exactly as count calls of next_byte
  // would, stopping at the end of the data; returns how many it took.
  int read_bytes(File& file, std::uint8_t* out, int count) {
    if (remaining_ >= count) {
      std::memcpy(out, buffer_.get() + (loaded_ - remaining_), static_cast<std::size_t>(count));
      remaining_ -= count;
      return count;
    }
    return read_bytes_across_refill(file, out, count);
  }

  // The bytes already buffered and not yet handed out, for a caller that
  // looks at several at once; skip then hands out the first count of them.
  [[nodiscard]] const std::uint8_t* buffered_data() const { return buffer_.get() + (loaded_ - remaining_); }
  [[nodiscard]] int buffered_count() const { return remaining_; }
  void skip(int count) { remaining_ -= count; }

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
  int read_bytes_across_refill(File& file, std::uint8_t* out, int count);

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

  // Appends count bytes exactly as count calls of put_byte would.
  void put_bytes(File& file, const std::uint8_t* data, int count) {
    if (held_ + count < kTransferSize) {
      std::memcpy(buffer_.get() + held_, data, static_cast<std::size_t>(count));
      held_ += count;
      return;
    }
    while (count > 0) {
      const int part = std::min(count, kTransferSize - held_);
      std::memcpy(buffer_.get() + held_, data, static_cast<std::size_t>(part));
      held_ += part;
      data += part;
      count -= part;
      if (held_ == kTransferSize) write_held(file);
    }
  }

  // The same for up to kShortRun bytes from a buffer of kShortRun bytes,
  // with a copy of fixed size in the common case.
  static constexpr int kShortRun = 16;
  void put_short_run(File& file, const std::uint8_t (&data)[kShortRun], int count) {
    if (held_ + kShortRun < kTransferSize) {
      std::memcpy(buffer_.get() + held_, data, kShortRun);  // bytes past count are overwritten later
      held_ += count;
      return;
    }
    for (int k = 0; k < count; ++k) put_byte(file, data[k]);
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
