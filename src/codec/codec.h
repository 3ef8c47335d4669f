// The block-dictionary codec: a lossless, adaptive stream of block codes.
// Each 8-byte block is sent as the number of the dictionary entry that
// resembles it most, a mask of the differing positions and those bytes
// (FORMAT.md tells the stream byte for byte).
//
// What the program may use of the codec: this header, and the ones it
// includes (the reader and writer of byte_io.h, the progress sink of
// progress.h), and stream_shape.h. The rest of src/codec is the codec's
// own; its tests and benchmarks reach it through codec_internal.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>

#include "codec/byte_io.h"
#include "codec/progress.h"
#include "platform/file.h"

namespace sbx {

// Why a compressed stream ended before its input did.
enum class StreamStop {
  none,       // it ran to the end of its input
  requested,  // stop_request was set
  too_long,   // it wrote more than its output limit
};

// What a stream did. A failed read ends the stream, which then covers what
// was read before; a failed write does not, and written still counts the
// bytes that never got there.
struct StreamResult {
  std::int32_t written = 0;            // bytes made: the stream's length, or the restored length
  bool read_failed = false;            // a read failed, as opposed to meeting the end
  bool write_failed = false;           // a write failed or came up short (a full disk)
  StreamStop stop = StreamStop::none;  // compress only
  // Expand only: the stream was whole and read to its end (FORMAT.md; the
  // answer stream_shape.h gives), as opposed to cut short, or not all read.
  bool whole = false;
  // Compress only: the input bytes the stream holds, all that was read up
  // to the end of the input (or to the stop).
  std::int64_t taken = 0;

  [[nodiscard]] bool ok() const { return !read_failed && !write_failed && stop == StreamStop::none; }
};

inline constexpr std::int64_t kNoOutputLimit = std::numeric_limits<std::int64_t>::max();

struct CodecState;

// The one reader, writer and dictionary of the program; only one stream
// uses them at a time.
class CodecContext {
 public:
  CodecContext();
  ~CodecContext();
  CodecContext(CodecContext&&) noexcept;
  CodecContext& operator=(CodecContext&&) noexcept;

  ByteReader reader;
  ByteWriter writer;
  // Set from elsewhere (another thread, a signal handler) to stop the
  // compressed stream that runs; it then ends within a transfer buffer.
  const std::atomic<bool>* stop_request = nullptr;
  // The threads that decode a long stream's segments at once: 1 keeps to
  // the serial decoder, more ask for that many, and 0 lets the decoder
  // choose: threads only for a long stream into a new file (the writer told
  // to leave holes) on a disk, which they write at its places themselves,
  // on a machine of more than two hardware threads, or into a taker of the
  // whole stream (expand_stream_to with Uptake::all); the serial decoder
  // elsewhere, where the writer's ordered transfers, or the copies into a
  // file system in memory, are the floor that it already keeps up with
  // (bench/RESULTS.md). Streams shorter than a few MB always take the
  // serial decoder.
  int decode_threads = 0;
  // With decode_threads 0, the most threads the decoder may choose; 0 sets
  // no bound of its own (a caller running several streams at once shares
  // its cores out so).
  int most_decode_threads = 0;
  // The restored length the caller expects of the coming streams, 0 when
  // it does not know. With decode_threads 0, a stream expected to restore
  // to more than 3.5 times its length (nearly all silence, which the serial
  // decoder restores faster than threads) takes the serial decoder.
  std::int64_t expected_restored = 0;

  // The dictionary and the fast paths chosen for this processor
  // (codec_internal.h).
  [[nodiscard]] CodecState& state() { return *state_; }

 private:
  std::unique_ptr<CodecState> state_;
};

// The file streams: each starts with the reader and writer cleared of the
// last stream's failures and ends with both emptied, every byte written
// handed to the file, so that its result is all a caller needs. A stream
// that reads a transfer buffer or more moves its file requests to threads
// of their own (byte_io.h).
//
// Compresses input from its position to its end, appending the stream to
// output at its position. length only scales the progress percentage. A
// stream that grows past output_limit bytes stops; so does one whose
// stop_request is set. A stream that stopped is of no use.
StreamResult compress_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                             std::int32_t length, std::int64_t output_limit = kNoOutputLimit);

// Expands the length stream bytes at input's position into output. Never
// reads at or beyond input position + length.
StreamResult expand_stream(CodecContext& codec, const ProgressSink& progress, File& input, File& output,
                           std::int32_t length);

// The same streams over memory, with the same bytes and progress lines; the
// length of the progress percentage is the input's. Lengths are below
// 2 GiB, as in files. Output beyond the end of output is dropped and makes
// the result say write_failed, as a full disk would; an output of the
// bound's size always has room. compress_memory stops on stop_request as
// compress_stream does.
[[nodiscard]] std::size_t compressed_bound(std::size_t input_size);
[[nodiscard]] std::size_t expanded_bound(std::size_t stream_size);
StreamResult compress_memory(CodecContext& codec, const ProgressSink& progress,
                             std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
StreamResult expand_memory(CodecContext& codec, const ProgressSink& progress,
                           std::span<const std::uint8_t> stream, std::span<std::uint8_t> output);

// How a caller of expand_stream_to takes the restored bytes.
enum class Uptake {
  // A part of the stream, or at a pace of its own: the serial decoder,
  // which reads no further than take has wanted.
  some,
  // The whole stream, as fast as it comes (a check that only counts the
  // bytes, an envelope worked out in memory): a long stream is decoded on
  // threads where decode_threads allows, and with 0 from a length where
  // they pay with no file to write. It reads ahead of take within the
  // stream; once take says stop, the rest is neither read nor decoded
  // beyond the segments already under way.
  all,
};

// Expands the length stream bytes at input's position as expand_stream
// does, handing the restored bytes to take a piece at a time instead of
// writing them, in the same pieces however they are decoded; take returns
// false to end the stream there, and the rest is not read (Uptake::some).
// The result of a stream that take ended tells nothing of the stream.
using RestoredBytes = std::function<bool(std::span<const std::uint8_t> bytes)>;
StreamResult expand_stream_to(CodecContext& codec, File& input, std::int32_t length,
                              const RestoredBytes& take, Uptake uptake = Uptake::some);

}  // namespace sbx
