// What the codec keeps beside the reader and writer of a CodecContext, for
// the codec itself, its tests and its benchmarks; the program has no use
// for it. Internal to the codec.
#pragma once

#include <memory>

#include "codec/codec.h"
#include "codec/dictionary.h"

namespace sbx {

// How the decoder moves a block code's literals into its block. Both give
// the same bytes; they differ only in speed and in what the processor must
// offer.
enum class LiteralShuffle {
  portable,  // byte by byte through tables
  ssse3,     // one byte shuffle a block (x86-64 with SSSE3 and POPCNT)
};

[[nodiscard]] bool literal_shuffle_available(LiteralShuffle shuffle);
// The fastest shuffle this processor runs.
[[nodiscard]] LiteralShuffle fastest_literal_shuffle();

// Where decoding on several threads starts to pay, in stream bytes, and
// the stream bytes of the segments that it decodes at once (bench/RESULTS.md).
inline constexpr std::int32_t kParallelDecodeFrom = 4 << 20;
inline constexpr std::int32_t kDecodeSegmentSize = 256 << 10;
// Where the decoder takes threads of its own accord (decode_threads 0), into
// a new file on a disk only, and how many it takes at most: measured into
// a new file on this machine's disk, with the writer's hints every 2 MB,
// 4 threads made records of 6 to 20 MB (streams of 4.8 to 16 MB) 1.15 to
// 1.6 times as fast as one, records of 3 MB no faster; records of 50 and
// 500 MB gained as much on 4 threads as on 8 or 15 (bench/RESULTS.md).
inline constexpr std::int32_t kAutomaticDecodeFrom = 4 << 20;
inline constexpr int kMostAutomaticDecodeThreads = 4;
// The shortest segment: room for two of the longest codes (an index, a mask
// and eight literals each) and a byte.
inline constexpr std::int32_t kShortestDecodeSegment = 2 * (2 + kBlockSize) + 1;
// Where the decoder takes threads of its own accord for a caller that takes
// the whole stream as fast as it comes (Uptake::all), and how many it takes
// at most: counting the bytes of streams read from a file, threads gained
// from streams of 4 MB on (2 MB broke even), most on 4 threads, and less on
// 8 or 15, where the decoder's own thread, which reads the segments and
// hands them out, is the floor (bench/RESULTS.md).
inline constexpr std::int32_t kUptakeDecodeFrom = 4 << 20;
inline constexpr int kMostUptakeDecodeThreads = 4;
// The pieces expand_stream_to hands its restored bytes over in, from the
// stream's first byte; the last one shorter.
inline constexpr int kRestoredPiece = 1 << 16;

// The parallel decoder's segments and their buffers (parallel_decode.cpp),
// made for the first stream that it decodes and kept for the next.
struct DecodeSegments;
struct DecodeSegmentsDeleter {
  void operator()(DecodeSegments* segments) const;
};

struct CodecState {
  BlockDictionary dictionary;                          // its search: dictionary.use_search
  LiteralShuffle shuffle = fastest_literal_shuffle();  // must be available here
  // The parallel decoder's settings; tests and benchmarks change them.
  std::int32_t parallel_decode_from = kParallelDecodeFrom;
  std::int32_t decode_segment_size = kDecodeSegmentSize;
  std::int32_t automatic_decode_from = kAutomaticDecodeFrom;
  std::int32_t uptake_decode_from = kUptakeDecodeFrom;
  std::unique_ptr<DecodeSegments, DecodeSegmentsDeleter> decode_segments;
};

}  // namespace sbx
