#include "recording/format_text.h"

#include <charconv>
#include <iterator>

namespace sbx::recording {

namespace {

std::string integer_text(std::int64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), value);
  return {digits, end.ptr};
}

std::string fixed_text(double value, int decimals) {
  char digits[400];  // room for any finite double with a few decimals
  const std::to_chars_result end =
      std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals);
  return {digits, end.ptr};
}

}  // namespace

std::string channels_text(int channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return integer_text(channels) + " channels";
}

FormatTexts describe_format(const RecordingFormat& format) {
  FormatTexts texts;
  texts.channels = channels_text(format.channels);
  texts.bits = integer_text(format.valid_bits);
  if (format.walk == WalkSource::chunks && format.format_tag != tag::kPcm) {
    texts.bits += ' ';
    texts.bits += format.sample_format;
  }
  texts.rate = fixed_text(static_cast<double>(format.sample_rate) / 1000.0, 3) + " kHz";
  texts.length = fixed_text(format.seconds, 1) + " seconds";
  return texts;
}

}  // namespace sbx::recording
