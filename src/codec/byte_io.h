// The buffered byte reader and writer between the codec and its files. Each
// turns one-byte traffic into file requests of up to kTransferSize bytes.
//
// Both can hand their file requests to a thread of their own for the length
// of one stream: the reader then makes its refills ahead of time and the
// writer writes behind, so decoding or coding overlaps the system calls.
// The requests are the same ones, of the same sizes, in the same order, at
// the same file positions; only their timing changes. A stream that has
// started such a thread ends it with reset (reader) and flush (writer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/file.h"

namespace sbx {

inline constexpr int kTransferSize = 10000;

namespace detail {
struct TransferRing;
}

class ByteReader {
 public:
  ByteReader();
  ~ByteReader();
  ByteReader(ByteReader&&) noexcept;
  ByteReader& operator=(ByteReader&&) noexcept;

  // The next byte of file as 0..255, or -1 at the end of the data.
  std::int16_t next_byte(File& file) {
    if (remaining_ == 0) refill(file);
    if (remaining_ == 0) return -1;
    return data_[static_cast<std::size_t>(loaded_ - remaining_--)];
  }

  // Takes up to count bytes into out exactly as count calls of next_byte
  // would, stopping at the end of the data; returns how many it took.
  int read_bytes(File& file, std::uint8_t* out, int count) {
    if (remaining_ >= count) {
      std::memcpy(out, data_ + (loaded_ - remaining_), static_cast<std::size_t>(count));
      remaining_ -= count;
      return count;
    }
    return read_bytes_across_refill(file, out, count);
  }

  // The bytes already buffered and not yet handed out, for a caller that
  // looks at several at once; skip then hands out the first count of them.
  [[nodiscard]] const std::uint8_t* buffered_data() const { return data_ + (loaded_ - remaining_); }
  [[nodiscard]] int buffered_count() const { return remaining_; }
  void skip(int count) { remaining_ -= count; }

  // Makes the coming refills from file on a thread of its own, each as
  // next_byte would make it, up to the end of the data or a failed read.
  // The caller reads the whole stream through next_byte and its kin and
  // ends it with reset; nothing else may touch file meanwhile. Without a
  // thread (none can be started) the reader simply reads as it needs.
  void read_ahead(File& file);

  // Discards what the buffer still holds; reads and moves nothing. Ends
  // reading ahead.
  void reset();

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
  void refill_now(File& file);
  bool take_read_ahead();
  void stop_reading_ahead();
  int read_bytes_across_refill(File& file, std::uint8_t* out, int count);

  std::unique_ptr<std::uint8_t[]> buffer_;
  const std::uint8_t* data_;  // the buffer that is being handed out
  std::int32_t remaining_ = 0;
  std::int32_t loaded_ = 0;
  std::int32_t end_position_ = 0;
  bool failed_ = false;
  std::unique_ptr<detail::TransferRing> ring_;
};

class ByteWriter {
 public:
  ByteWriter();
  ~ByteWriter();
  ByteWriter(ByteWriter&&) noexcept;
  ByteWriter& operator=(ByteWriter&&) noexcept;

  void put_byte(File& file, int value) {
    data_[held_++] = static_cast<std::uint8_t>(value);
    if (held_ == kTransferSize) write_held(file);
  }

  // Appends count bytes exactly as count calls of put_byte would.
  void put_bytes(File& file, const std::uint8_t* data, int count) {
    if (held_ + count < kTransferSize) {
      std::memcpy(data_ + held_, data, static_cast<std::size_t>(count));
      held_ += count;
      return;
    }
    while (count > 0) {
      const int part = std::min(count, kTransferSize - held_);
      std::memcpy(data_ + held_, data, static_cast<std::size_t>(part));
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
      std::memcpy(data_ + held_, data, kShortRun);  // bytes past count are overwritten later
      held_ += count;
      return;
    }
    for (int k = 0; k < count; ++k) put_byte(file, data[k]);
  }

  // The free part of the buffer, for a caller that makes its bytes in
  // place: room_size bytes from room. commit then appends the first count
  // of them (at most room_size) exactly as put_bytes would.
  [[nodiscard]] std::uint8_t* room() { return data_ + held_; }
  [[nodiscard]] int room_size() const { return kTransferSize - held_; }
  void commit(File& file, int count) {
    held_ += count;
    if (held_ == kTransferSize) write_held(file);
  }

  // Makes the coming writes to file on a thread of its own, in order. The
  // caller ends the stream with flush and touches file only after it.
  // Without a thread (none can be started) the writer simply writes. A
  // stream that leaves holes starts the thread at its first full buffer
  // that is not all zeros; the buffers of zeros before it are passed over
  // as they are made.
  void write_behind(File& file);

  // For the coming stream only (flush ends it): a buffer that holds nothing
  // but zeros is passed over instead of written, which leaves a hole where
  // the file system supports one, and flush gives the file its length in
  // the end. Only for a new regular file written from its position to its
  // end, where every byte not written reads as zero. Call before
  // write_behind.
  void leave_holes() { holes_ = true; }
  // leave_holes was called for the coming stream: its output is such a file.
  [[nodiscard]] bool leaves_holes() const { return holes_; }

  // Writes the bytes held, if any; with none held it makes no write. When
  // writing behind, waits until every write has been made and ends it.
  void flush(File& file);

  // True once a write has failed or come up short (a full disk). Sticky
  // until cleared, so a caller can check a whole stream at its end, after
  // flush.
  [[nodiscard]] bool failed() const { return failed_; }
  void clear_failure() { failed_ = false; }

 private:
  void write_held(File& file);
  void start_writing_behind(File& file);
  void stop_writing_behind();
  void end_holes(File& file);

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint8_t* data_;  // the buffer being filled
  int held_ = 0;
  bool failed_ = false;
  bool holes_ = false;         // this stream passes over buffers of zeros
  bool ends_in_hole_ = false;  // the last buffer was passed over: the file is short of its length
  std::int64_t skipped_ = 0;   // bytes passed over that the file's position has not yet moved past
  bool behind_later_ = false;  // write_behind was asked for: its thread starts at the first buffer written
  std::unique_ptr<detail::TransferRing> ring_;
};

}  // namespace sbx
