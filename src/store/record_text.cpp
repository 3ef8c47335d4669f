#include "store/record_text.h"

#include <charconv>
#include <iterator>

namespace sbx {

// The texts of a record are printf patterns: "%ld", and "%1.Nf" of a finite
// double. std::to_chars prints exactly what printf prints for them (the
// nearest decimal, ties to even, and a minus sign on a negative value that
// rounds to zero) at a small part of printf's cost, which a listing of a
// whole library pays for every record.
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

void apply_wave_defaults(RecordHeader& record) {
  WaveHeader wave = record.wave();
  if (wave.sample_rate() == 0) wave.set_sample_rate(44100);
  if (wave.channels() == 0) wave.set_channels(2);
  if (wave.bits_per_sample() == 0) wave.set_bits_per_sample(8);
  record.set_wave(wave);
}

RecordTexts describe_record(const RecordHeader& record) {
  const WaveHeader wave = record.wave();
  RecordTexts texts;
  // The file size is a 32-bit sum, as the header's own arithmetic is.
  const auto file_size = static_cast<std::int32_t>(static_cast<std::uint32_t>(wave.riff_size()) + 8U);
  texts.size = integer_text(file_size) + " bytes";
  texts.compressed = integer_text(record.packed_size()) + " bytes";
  if (file_size != 0) {
    texts.compressed +=
        " (" + fixed_text(record.packed_size() / static_cast<double>(file_size) * 100.0, 0) + "%)";
  }
  texts.channels = wave.channels() == 1 ? "mono" : "stereo";
  texts.bits = integer_text(wave.bits_per_sample());
  texts.rate = fixed_text(wave.sample_rate() / 1000.0, 3) + " kHz";

  RecordHeader defaulted = record;
  apply_wave_defaults(defaulted);
  const WaveHeader played = defaulted.wave();
  const std::int64_t bytes_per_second =
      static_cast<std::int64_t>(played.sample_rate()) * played.channels() * (played.bits_per_sample() / 8);
  // Fewer than 8 bits, or negative fields, give no playing time.
  texts.length = bytes_per_second > 0
                     ? fixed_text(played.data_size() / static_cast<double>(bytes_per_second), 1) + " seconds"
                     : std::string("unknown");
  return texts;
}

}  // namespace sbx
