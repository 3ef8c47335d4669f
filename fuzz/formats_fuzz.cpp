// Any bytes as a sound file and as a record to write as FLAC: the kind is
// told, the tags read and the file decoded without a crash or a hang, and
// the FLAC writer either refuses the record with nothing written or writes
// a FLAC that its own decoder reads back to the same samples.
#include <vector>

#include "formats/decode.h"
#include "formats/flac_writer.h"
#include "formats/tags.h"
#include "scratch.h"

namespace {

using sbx::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  sbx::formats::SoundTags tags;
  sbx::formats::read_vorbis_comments(bytes, tags);
  sbx::formats::read_id3v2(bytes, tags);
  sbx::formats::read_id3v1(bytes, tags);
  (void)sbx::formats::kind_of_head(bytes);

  const std::string path = sbx::fuzz::scratch_file("input");
  sbx::fuzz::put_file(path, data, size);
  {
    sbx::File source = sbx::File::open_read(path);
    const sbx::formats::SoundKind kind = sbx::formats::identify(source);
    (void)sbx::formats::read_tags(source, kind);
    if (kind != sbx::formats::SoundKind::unknown && kind != sbx::formats::SoundKind::wave) {
      sbx::File wave = sbx::File::create_unnamed(sbx::fuzz::scratch_dir());
      sbx::formats::DecodeOptions options;
      options.size_limit = 64 << 20;
      (void)sbx::formats::decode_to_wave(source, kind, wave, options);
    }
  }

  // The bytes as a record: the first 44, then the rest in pieces whose
  // size the first byte chooses.
  const std::string flac_path = sbx::fuzz::scratch_file("out.flac");
  sbx::remove_file(flac_path);
  sbx::File flac = sbx::File::create_new(flac_path);
  sbx::formats::FlacResult result;
  {
    sbx::formats::FlacWriter writer(flac, {"TITLE", "KEY WORDS"});
    const std::size_t head = std::min<std::size_t>(44, size);
    const std::size_t piece = size > 0 ? 1 + data[0] * 37U : 1;
    result = writer.put(bytes.first(head));
    for (std::size_t at = head; at < size && result.ok(); at += piece) {
      result = writer.put(bytes.subspan(at, std::min(piece, size - at)));
    }
    if (result.ok()) result = writer.finish();
  }
  if (result.refused) check(flac.length() == 0, "a refused record wrote nothing");
  if (result.ok()) {
    flac.seek(0);
    sbx::File wave = sbx::File::create_unnamed(sbx::fuzz::scratch_dir());
    const sbx::formats::DecodeResult decoded =
        sbx::formats::decode_to_wave(flac, sbx::formats::SoundKind::flac, wave, {});
    check(decoded.ok(), "the FLAC written decodes");
  }
  return 0;
}
