// Any bytes as the start of a .WAV file: the chunk walk in both modes,
// with and without the file's length, never reads outside the bytes,
// never loops, and keeps its promises: what a head walk knows it knows of
// every longer start too, a whole walk in parts (the samples left out)
// finds what the whole walk finds, every chunk it reports lies in the
// file, and the proposals fit their fields. The samples it finds go
// through the conversion to 16-bit stereo and to the strip, whole and in
// pieces, into buffers of their exact size. And the bytes as a record:
// compressed behind a stored header, read back through the codec, the head
// read knows what the head walk knows, the whole read what the whole walk
// knows.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "recording/format.h"
#include "recording/proposals.h"
#include "recording/record_reading.h"
#include "recording/samples.h"
#include "recording/xml_scan.h"
#include "scratch.h"

namespace {

using sbx::fuzz::check;
using namespace sbx::recording;

// A copy in a buffer of its exact size, so that AddressSanitizer sees any
// read past its end.
struct Exact {
  explicit Exact(std::span<const std::uint8_t> bytes)
      : size(bytes.size()), data(std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1))) {
    if (size > 0) std::memcpy(data.get(), bytes.data(), size);
  }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {data.get(), size}; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

bool same_chunks(const WaveLayout& a, const WaveLayout& b) {
  if (a.chunks.size() != b.chunks.size()) return false;
  for (std::size_t i = 0; i < a.chunks.size(); ++i) {
    if (a.chunks[i].id != b.chunks[i].id || a.chunks[i].offset != b.chunks[i].offset ||
        a.chunks[i].size != b.chunks[i].size) {
      return false;
    }
  }
  return true;
}

void check_fits(const std::string& text) {
  check(text.size() <= 39, "a proposal longer than its field");
  check(std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
        "a proposal with a control character");
}

void convert(const RecordingFormat& format, std::span<const std::uint8_t> samples) {
  const SampleConverter converter(format);
  if (!converter.ready()) return;
  const auto frame = static_cast<std::size_t>(converter.frame_bytes());
  check(frame > 0 && converter.channels() >= 1 && converter.channels() <= kMostChannels,
        "a converter of no frame");
  const Exact exact(samples);
  const std::size_t frames = samples.size() / frame;
  std::vector<std::int16_t> stereo(frames * 2);
  check(converter.to_stereo(exact.span(), stereo) == frames, "frames lost in the conversion");
  std::vector<std::int16_t> strip(frames * static_cast<std::size_t>(converter.strip_channels()));
  check(converter.to_strip(exact.span(), strip) == frames, "frames lost in the strip");
  PieceConverter pieces(converter, PieceConverter::Target::stereo);
  std::vector<std::int16_t> out;
  const std::size_t step = 1 + samples.size() % 7;
  for (std::size_t at = 0; at < samples.size(); at += step) {
    pieces.add(exact.span().subspan(at, std::min(step, samples.size() - at)), out);
  }
  check(out == stereo, "pieces converted to other samples");
}

// The bytes as the .WAV file of a record: its first 44 bytes stored, the
// rest compressed into a file behind a record header's room.
void read_as_record(const std::vector<std::uint8_t>& wave) {
  static sbx::CodecContext codec;
  static sbx::File file = sbx::File::create_new(sbx::fuzz::scratch_file("record"));
  const std::span<const std::uint8_t> rest = std::span(wave).subspan(44);
  std::vector<std::uint8_t> stream(sbx::compressed_bound(rest.size()));
  const sbx::StreamResult packed = sbx::compress_memory(codec, {}, rest, stream);
  check(packed.ok(), "compressing went wrong");
  stream.resize(static_cast<std::size_t>(packed.written));
  std::vector<std::uint8_t> contents(256, 0);
  contents.insert(contents.end(), stream.begin(), stream.end());
  check(file.truncate(0) && file.write_at(0, contents.data(), contents.size()),
        "the record could not be written");
  sbx::RecordHeader record;
  sbx::WaveHeader::Bytes stored;
  std::copy_n(wave.begin(), stored.size(), stored.begin());
  record.set_wave(sbx::WaveHeader(stored));
  record.set_offset(0);
  record.set_packed_size(packed.written);

  const auto size = static_cast<std::int64_t>(wave.size());
  WaveLayout head = walk_wave(wave, WalkMode::head);
  if (head.fault == WalkFault::cut_short || (head.ok() && !head.data_size)) {
    head = walk_wave(wave, WalkMode::head, size);
  }
  const RecordReading from_head = read_record_head(codec, file, record);
  check(!from_head.damaged, "a head read called a whole record damaged");
  const WaveLayout& got = from_head.recording.layout;
  check(got.fault == head.fault && same_chunks(got, head) && got.data_size == head.data_size,
        "the head read knew other than the head walk");

  const WaveLayout whole = walk_wave(wave, WalkMode::whole);
  const RecordReading from_whole = read_record_whole(codec, file, record);
  check(!from_whole.damaged && from_whole.file_size == size, "the whole read lost bytes");
  const WaveLayout& all = from_whole.recording.layout;
  check(all.fault == whole.fault && all.tail_fault == whole.tail_fault &&
            (!whole.ok() || (same_chunks(all, whole) && all.data_size == whole.data_size &&
                             all.markers.size() == whole.markers.size())),
        "the whole read knew other than the whole walk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Exact input(std::span(data, size));
  const auto bytes = input.span();
  const auto length = static_cast<std::int64_t>(size);

  const WaveLayout head = walk_wave(bytes, WalkMode::head);
  const WaveLayout sized = walk_wave(bytes, WalkMode::head, length);
  const WaveLayout whole = walk_wave(bytes, WalkMode::whole);
  for (const WaveLayout* layout : {&head, &sized, &whole}) {
    for (const Chunk& c : layout->chunks) {
      check(c.offset >= 12 && c.offset + 8 <= length, "a chunk outside the bytes");
    }
    if (layout->ok()) {
      check(layout->format.has_value() && layout->has_data, "a walk without format or data");
      check(layout->data_offset <= length, "samples beyond the bytes");
      check(format_from_layout(*layout).channels > 0, "a format of no channels");
    }
  }
  if (whole.ok()) {
    check(whole.data_size && *whole.data_size <= length - whole.data_offset, "more samples than bytes");
  }
  // A head walk that knew the format knows it of the whole file.
  if (head.ok() && whole.ok()) {
    check(head.data_offset == whole.data_offset && head.format->channels == whole.format->channels &&
              head.format->sample_rate == whole.format->sample_rate,
          "the head and the whole walk differ");
  }
  if (head.ok()) {
    // Every start of the bytes that reaches the data header knows the same.
    const auto cut =
        static_cast<std::size_t>(head.data_offset) +
        (size > static_cast<std::size_t>(head.data_offset) ? data[size - 1] % (size - head.data_offset) : 0);
    const Exact start(bytes.first(cut));
    const WaveLayout shorter = walk_wave(start.span(), WalkMode::head);
    check(shorter.ok() && shorter.data_offset == head.data_offset && same_chunks(shorter, head),
          "a longer start changed what the head walk knew");
  } else if (head.fault != WalkFault::cut_short) {
    check(!whole.ok(), "a whole walk passed where the head walk failed");
  }
  // The whole walk in parts, the samples left out.
  if (sized.ok()) {
    const std::optional<std::int64_t> tail_at = samples_end(sized);
    if (tail_at && *tail_at <= length) {
      const Exact start(bytes.first(static_cast<std::size_t>(sized.data_offset)));
      const Exact tail(bytes.subspan(static_cast<std::size_t>(*tail_at)));
      const WaveLayout parts = walk_wave_parts(start.span(), *tail_at, tail.span(), length);
      check(parts.fault == whole.fault && parts.tail_fault == whole.tail_fault && same_chunks(parts, whole) &&
                parts.markers.size() == whole.markers.size() && parts.info.size() == whole.info.size(),
            "the walk in parts found other chunks");
    }
  }

  const TextProposals proposals = propose_texts(whole.ok() ? whole : head);
  check_fits(proposals.description);
  check_fits(proposals.key_words);
  check_fits(fit_description({reinterpret_cast<const char*>(data), size}));
  check_fits(fit_key_words({reinterpret_cast<const char*>(data), size}));
  (void)read_production_notes(bytes);

  const WaveLayout& found = whole.ok() ? whole : head;
  if (found.ok()) {
    const auto from = static_cast<std::size_t>(found.data_offset);
    const std::size_t there = from <= size ? size - from : 0;
    const auto wanted = static_cast<std::size_t>(found.data_size.value_or(static_cast<std::int64_t>(there)));
    convert(format_from_layout(found), bytes.subspan(std::min(from, size), std::min(there, wanted)));
  }
  // Any bytes as samples of a few formats, too.
  if (size >= 4) {
    RecordingFormat format;
    format.channels = 1 + data[0] % 10;
    const int bits[] = {8, 16, 24, 32, 64};
    format.bits_per_sample = bits[data[1] % 5];
    format.format_tag = (data[2] & 1) != 0 ? tag::kFloat : tag::kPcm;
    format.block_align = format.channels * format.bits_per_sample / 8;
    convert(format, bytes.subspan(4));
  }
  // Records of up to 64 KB: the reference encoder is not used, but the
  // fuzzer's pace is kept.
  if (size <= 65536) {
    std::vector<std::uint8_t> wave(bytes.begin(), bytes.end());
    wave.resize(std::max<std::size_t>(wave.size(), 44));
    read_as_record(wave);
  }
  return 0;
}
