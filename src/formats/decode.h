// Any common sound file turned into the bytes of a .WAV recording, which
// the import then takes as if the person had chosen a .WAV file: PCM at
// the source's own depth for lossless sources (floating point stays
// floating point), 16-bit PCM at the decoded rate for lossy ones. The
// decoding is libsndfile's, but for FLAC, which libFLAC decodes; the
// file's content decides what it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/progress.h"
#include "formats/sound_kind.h"
#include "formats/tags.h"
#include "formats/wave_layout.h"
#include "platform/file.h"
#include "store/status.h"

namespace sbx::formats {

namespace text {
inline constexpr std::string_view kNotASoundFile = "Not a sound file this program can read.";
inline constexpr std::string_view kCannotOpenSoundFile = "Cannot open the sound file.";
inline constexpr std::string_view kTooLarge =
    "Decoded, the recording would be larger than the 2 GiB a record can hold.";
inline constexpr std::string_view kStopped = "The decoding was stopped.";
inline constexpr std::string_view kCannotWriteWave = "Cannot write the decoded recording.";
}  // namespace text

struct DecodeOptions {
  ProgressSink progress;                    // "%1.0f%% complete" lines; may be empty
  const std::atomic<bool>* stop = nullptr;  // a request to stop, looked at between buffers
  std::int64_t size_limit = 0x7FFFFFFF;     // the most bytes of .WAV a record holds
};

struct DecodeResult {
  // Empty on success; otherwise the text for the person: a fixed text above
  // or the decoder's own reason.
  std::string error;
  Cause cause = Cause::none;  // cancelled, too_large, read_failed, write_failed, damaged
  SoundKind kind = SoundKind::unknown;
  WaveFormat format;
  std::int64_t frames = 0;     // sample frames written
  std::int64_t wave_size = 0;  // bytes of .WAV written
  SoundTags tags;
  // Of probe_sound: the first bytes of the .WAV the decoding would write,
  // its sizes those of frames, the length expected.
  std::vector<std::uint8_t> header;

  [[nodiscard]] bool ok() const { return error.empty(); }
};

// Decodes source (of a kind other than wave) into wave from its position
// 0, which ends as long as the .WAV written. The size limit is checked
// against the decoded size before anything is written and, as lossy
// sources only estimate their length, after each buffer too. On failure
// wave holds nothing of use and the source is unchanged.
DecodeResult decode_to_wave(File& source, SoundKind kind, File& wave, const DecodeOptions& options);

// What decoding source (of a kind other than wave) would give, found
// without decoding it: the format, the frames expected (exact for lossless
// sources that give their length, an estimate for lossy ones, 0 when not
// known), the .WAV's size and header for that many, and the tags. A source
// the decoder cannot even start on fails as decode_to_wave would.
DecodeResult probe_sound(File& source, SoundKind kind);

// The sound file at path as a .WAV file with no name in folder, positioned
// at 0, for the import to take as the chosen file. A RIFF file is left to
// the import as it is: the result's kind is wave, with no file. The tags
// are read with the decoding.
struct TemporaryWave {
  DecodeResult result;
  File file;
};
TemporaryWave decode_to_temporary_wave(const std::string& path, const std::string& folder,
                                       const DecodeOptions& options);

}  // namespace sbx::formats
