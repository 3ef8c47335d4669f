// The codec on any bytes, in memory: expand_memory restores what the
// reference decoder restores, reads nothing past the stream and writes
// nothing past its bound; compress_memory makes the reference encoder's
// stream of any input, which expands back to that input. Inputs whose first
// byte has bit 2 set run the portable search and literal shuffle instead of
// the fastest. Each input is also expanded with a run of codes without
// literals spliced in, which the decoder takes in one stride, wherever the
// input's first bytes put it; the decoder must tell a whole stream from a
// cut one as the shape walk does; the decoder on threads must restore what
// the serial one restores, with the same result and progress lines; and
// every input is walked as codes in parts side by side, as a stream's shape
// is told, and one after another.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/block_codes.h"
#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "codec/parallel_decode.h"
#include "codec/reference.h"
#include "codec/stream_shape.h"
#include "scratch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sbx::fuzz::check;

sbx::CodecContext& codec(bool portable) {
  static const auto fastest = std::make_unique<sbx::CodecContext>();
  static const auto plain = [] {
    auto context = std::make_unique<sbx::CodecContext>();
    context->state().dictionary.use_search(sbx::EntrySearch::portable);
    context->state().shuffle = sbx::LiteralShuffle::portable;
    return context;
  }();
  return portable ? *plain : *fastest;
}

// Held in buffers of their exact size, so that AddressSanitizer sees any
// read past the stream and any write past the output.
void expand_damaged(sbx::CodecContext& context, const std::uint8_t* data, std::size_t size) {
  // The first byte, when there is one, cuts the stream shorter than the data.
  const auto cut = size > 0 ? std::min<std::size_t>(data[0] % 4, size) : 0;
  const auto stream = std::make_unique<std::uint8_t[]>(size - cut);
  std::memcpy(stream.get(), data, size - cut);
  const std::span<const std::uint8_t> in(stream.get(), size - cut);
  const std::size_t room = sbx::expanded_bound(in.size());
  const auto out = std::make_unique<std::uint8_t[]>(room);

  const sbx::StreamResult result = sbx::expand_memory(context, {}, in, std::span(out.get(), room));
  check(!result.write_failed, "the bound had no room");
  const Bytes expected = sbx::reference::expand(in);
  check(result.written == static_cast<std::int32_t>(expected.size()),
        "the count differs from the reference's");
  check(expected.empty() || std::memcmp(out.get(), expected.data(), expected.size()) == 0,
        "restored other bytes than the reference");

  // The decoder on threads restores what the serial one restores, with the
  // same result and progress lines, from segments of the shortest size and
  // a few bytes more, so that their ends fall anywhere among the codes.
  static const auto on_threads = [] {
    auto context = std::make_unique<sbx::CodecContext>();
    context->decode_threads = 1;
    return context;
  }();
  on_threads->state().shuffle = context.state().shuffle;
  on_threads->state().decode_segment_size = sbx::kShortestDecodeSegment + (size > 1 ? data[1] % 16 : 0);
  std::vector<std::string> serial_lines;
  std::vector<std::string> parallel_lines;
  const auto into = [](std::vector<std::string>& lines) {
    return [&lines](std::string_view line) { lines.emplace_back(line); };
  };
  const auto serial_out = std::make_unique<std::uint8_t[]>(room);
  const sbx::StreamResult serial =
      sbx::expand_memory(*on_threads, into(serial_lines), in, std::span(serial_out.get(), room));
  const auto parallel_out = std::make_unique<std::uint8_t[]>(room);
  const std::optional<sbx::StreamResult> parallel = sbx::expand_memory_in_parallel(
      *on_threads, into(parallel_lines), in, std::span(parallel_out.get(), room), 2);
  check(parallel.has_value(), "no memory for the segments");
  check(parallel->written == serial.written && parallel->whole == serial.whole &&
            parallel->write_failed == serial.write_failed,
        "the decoder on threads gave another result");
  check(serial.written == 0 ||
            std::memcmp(parallel_out.get(), serial_out.get(), static_cast<std::size_t>(serial.written)) == 0,
        "the decoder on threads restored other bytes");
  check(parallel_lines == serial_lines, "the decoder on threads sent other progress lines");

  // The decoder tells a whole stream from a cut one as the shape walk does.
  static sbx::File file = sbx::File::create_new(sbx::fuzz::scratch_file("shape"));
  check(file.truncate(0) && (in.empty() || file.write_at(0, stream.get(), in.size())),
        "the shape walk's file could not be written");
  const sbx::StreamShape shape = sbx::stream_shape(file, 0, static_cast<std::int64_t>(in.size()));
  check(!shape.read_failed, "the shape walk could not read its file");
  check(result.whole == shape.restored.has_value(), "the decoder and the shape walk differ on wholeness");
  check(!shape.restored || *shape.restored == result.written, "a whole stream restored another length");
}

// The input with count copies of the code (entry, mask 0) put in at place;
// the input's second to fourth bytes choose them. Empty for inputs too short
// to choose.
Bytes with_plain_run(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return {};
  const std::uint8_t entry = data[1];
  const std::size_t count = 1 + std::size_t{data[2]} * 8;
  const std::size_t place = data[3] % size;
  Bytes spliced(data, data + place);
  for (std::size_t k = 0; k < count; ++k) {
    spliced.push_back(entry);
    spliced.push_back(0x00);
  }
  spliced.insert(spliced.end(), data + place, data + size);
  return spliced;
}

// The walk in parts finds the codes that the walk one after another finds.
void walk_both_ways(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  Bytes padded(data, data + size);
  padded.resize(size + sbx::kLongestCode);  // a code's whole length is read from each start
  const std::uint8_t* const limit = padded.data() + size - 1;
  std::int64_t in_turn_codes = 0;
  int in_turn_mask = -1;
  const std::uint8_t* in_turn =
      sbx::pass_over_codes_in_turn(padded.data(), limit, in_turn_codes, in_turn_mask);
  std::int64_t parts_codes = 0;
  int parts_mask = -1;
  const std::uint8_t* parts = sbx::pass_over_codes_with(padded.data(), limit, parts_codes, parts_mask);
  check(parts == in_turn && parts_codes == in_turn_codes && parts_mask == in_turn_mask,
        "the walk in parts found other codes");
}

void round_trip(sbx::CodecContext& context, const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Bytes packed(sbx::compressed_bound(size));
  const sbx::StreamResult compressed = sbx::compress_memory(context, {}, input, packed);
  check(compressed.ok(), "compressing went wrong");
  packed.resize(static_cast<std::size_t>(compressed.written));
  // The reference encoder searches every entry: only on short inputs.
  check(packed == sbx::reference::compress(input), "a stream other than the reference's");

  Bytes back(size);
  const sbx::StreamResult expanded = sbx::expand_memory(context, {}, packed, back);
  check(expanded.ok() && expanded.written == static_cast<std::int32_t>(size), "lost length");
  check(size == 0 || std::memcmp(back.data(), data, size) == 0, "the round trip changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sbx::CodecContext& context = codec(size > 0 && (data[0] & 4) != 0);
  expand_damaged(context, data, size);
  const Bytes spliced = with_plain_run(data, size);
  if (!spliced.empty()) expand_damaged(context, spliced.data(), spliced.size());
  walk_both_ways(data, size);
  walk_both_ways(spliced.data(), spliced.size());
  // The reference encoder searches every entry; keep its inputs short.
  if (size <= 4096) round_trip(context, data, size);
  return 0;
}
