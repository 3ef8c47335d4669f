#include "store/record_text.h"

#include <cstdarg>
#include <cstdio>

namespace sbx {

namespace {

// A printf format, checked by the compiler against its arguments.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  char text[96];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

}  // namespace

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
  texts.size = format("%ld bytes", static_cast<long>(file_size));
  if (file_size != 0) {
    texts.compressed = format("%ld bytes (%1.0f%%)", static_cast<long>(record.packed_size()),
                              record.packed_size() / static_cast<double>(file_size) * 100.0);
  } else {
    texts.compressed = format("%ld bytes", static_cast<long>(record.packed_size()));
  }
  texts.channels = wave.channels() == 1 ? "mono" : "stereo";
  texts.bits = format("%d", static_cast<int>(wave.bits_per_sample()));
  texts.rate = format("%1.3f kHz", wave.sample_rate() / 1000.0);

  RecordHeader defaulted = record;
  apply_wave_defaults(defaulted);
  const WaveHeader played = defaulted.wave();
  const std::int64_t bytes_per_second =
      static_cast<std::int64_t>(played.sample_rate()) * played.channels() * (played.bits_per_sample() / 8);
  // Fewer than 8 bits, or negative fields, give no playing time.
  texts.length = bytes_per_second > 0
                     ? format("%1.1f seconds", played.data_size() / static_cast<double>(bytes_per_second))
                     : std::string("unknown");
  return texts;
}

}  // namespace sbx
