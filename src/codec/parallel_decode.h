// The decoder spread over several threads. A stream is one chain of block
// codes through one dictionary, but a stretch of codes can be decoded
// without knowing the dictionary it starts from, only which of its bytes
// each block still owes to that start. So the stream is cut into segments
// at code boundaries, found by walks over the codes' shapes from guessed
// starts that count only once the true codes meet them; every segment is
// decoded at once on a thread of its own; then, in order, each
// segment's true start dictionary follows from the one before in 2048
// steps, and the bytes that it owed to it are filled in. The restored bytes,
// the result and the progress lines are exactly those of the serial
// decoder, which stays the reference; the last few codes of a stream, where
// its end rules apply, are decoded as the serial decoder decodes them.
// Internal to the codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "codec/codec.h"

namespace sbx {

// How many decoding threads a stream of length bytes gets on codec: 1 for
// the serial decoder. threads_pay: the output is a file where threads pay
// when they are not asked for (decode_threads 0): a new file on a disk,
// which they write their segments into at their places.
[[nodiscard]] int decode_threads_for(CodecContext& codec, std::int64_t length, bool threads_pay);
// The same for a taker of the whole stream (Uptake::all), which has no file
// to write: with decode_threads 0, threads from uptake_decode_from on, as
// many as the hardware has up to kMostUptakeDecodeThreads and
// most_decode_threads, on a machine of more than two hardware threads; the
// serial decoder for a stream expected to be nearly all silence, as into a
// file.
[[nodiscard]] int uptake_decode_threads_for(CodecContext& codec, std::int64_t length);

// expand_stream and expand_memory on threads decoding segments at once;
// none, having read and written nothing, when there is no memory for the
// segments' buffers.
std::optional<StreamResult> expand_stream_in_parallel(CodecContext& codec, const ProgressSink& progress,
                                                      File& input, File& output, std::int32_t length,
                                                      int threads);
std::optional<StreamResult> expand_memory_in_parallel(CodecContext& codec, const ProgressSink& progress,
                                                      std::span<const std::uint8_t> stream,
                                                      std::span<std::uint8_t> output, int threads);
// expand_stream_to on such threads, for a taker of the whole stream
// (Uptake::all), in the same pieces; none, having read nothing, when there
// is no memory for the segments' buffers.
std::optional<StreamResult> expand_stream_to_in_parallel(CodecContext& codec, File& input,
                                                         std::int32_t length, const RestoredBytes& take,
                                                         int threads);

}  // namespace sbx
