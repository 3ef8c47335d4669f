// expand_stream on any bytes: it never reads at or past the stream's end,
// writes at most eight bytes per stream byte, and what compress_stream makes
// of any input expands back to that input.
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "scratch.h"

namespace {

using sbx::File;
using sbx::fuzz::check;

sbx::CodecContext& codec() {
  static sbx::CodecContext context;
  return context;
}

// The stream is behind a lead-in and followed by bytes it must not touch.
void expand_damaged(const std::uint8_t* data, std::size_t size) {
  const std::string in_path = sbx::fuzz::scratch_file("stream");
  const std::string out_path = sbx::fuzz::scratch_file("expanded");
  constexpr std::size_t kLeadIn = 7;
  std::vector<std::uint8_t> file(kLeadIn, 0xA5);
  file.insert(file.end(), data, data + size);
  file.insert(file.end(), 64, 0x5A);
  sbx::fuzz::put_file(in_path, file.data(), file.size());
  sbx::remove_file(out_path);

  // The first byte, when there is one, cuts the stream shorter than the data.
  const auto cut = size > 0 ? std::min<std::size_t>(data[0] % 4, size) : 0;
  const auto length = static_cast<std::int32_t>(size - cut);
  File input = File::open_read(in_path);
  File output = File::create_new(out_path);
  input.seek(kLeadIn);
  const std::int32_t written = sbx::expand_stream(codec(), {}, input, output, length).written;
  check(input.position() <= static_cast<std::int64_t>(kLeadIn) + length, "read past the stream");
  check(written >= 0 && written <= 8 * static_cast<std::int64_t>(length), "more out than a stream can hold");
  check(output.length() == written, "the count differs from the bytes written");
}

void round_trip(const std::uint8_t* data, std::size_t size) {
  const std::string raw_path = sbx::fuzz::scratch_file("raw");
  const std::string packed_path = sbx::fuzz::scratch_file("packed");
  const std::string back_path = sbx::fuzz::scratch_file("back");
  sbx::fuzz::put_file(raw_path, data, size);
  sbx::remove_file(packed_path);
  sbx::remove_file(back_path);
  std::int32_t packed = 0;
  {
    File raw = File::open_read(raw_path);
    File stream = File::create_new(packed_path);
    packed = sbx::compress_stream(codec(), {}, raw, stream, static_cast<std::int32_t>(size)).written;
    check(stream.length() == packed, "the stream length differs from its count");
  }
  File stream = File::open_read(packed_path);
  File back = File::create_new(back_path);
  check(sbx::expand_stream(codec(), {}, stream, back, packed).written == static_cast<std::int32_t>(size),
        "lost length");
  std::vector<std::uint8_t> restored(size);
  File again = File::open_read(back_path);
  check(again.read_fully(restored.data(), size) == static_cast<std::int64_t>(size) &&
            (size == 0 || std::memcmp(restored.data(), data, size) == 0),
        "the round trip changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  expand_damaged(data, size);
  // The encoder is slow by design; keep its inputs short.
  if (size <= 4096) round_trip(data, size);
  return 0;
}
