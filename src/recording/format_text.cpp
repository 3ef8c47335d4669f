/*
 * Formats the numbers of a recording's format as display strings, the same way whichever source
 * they came from except for the bits.
 */
#include "recording/format_text.h"

#include "store/record_text.h"

namespace sbx::recording {

std::string channels_text(int channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return integer_text(channels) + " channels";
}

FormatTexts describe_format(const RecordingFormat& format) {
  FormatTexts texts;
  texts.channels = channels_text(format.channels);
  texts.bits = integer_text(format.valid_bits);
  // 24 valid bits of float read "24 float"; PCM stays a bare number.
  if (format.walk == WalkSource::chunks && format.format_tag != tag::kPcm) {
    texts.bits += ' ';
    texts.bits += format.sample_format;
  }
  texts.rate = fixed_text(static_cast<double>(format.sample_rate) / 1000.0, 3) + " kHz";
  texts.length = fixed_text(format.seconds, 1) + " seconds";
  return texts;
}

}  // namespace sbx::recording
