// Sound files for the format tests, made on the spot by the tools on the
// machine, and the parts of .WAV files the tests compare.
#pragma once

#include <cstdint>
#include <string>

#include "support/temp_dir.h"
#include "support/wave.h"

namespace sbx::testing {

// Runs a shell command line with its output thrown away; its exit code.
int shell(const std::string& command);
// The same, failing the test when the command fails.
void must_run(const std::string& command);
std::string quoted_path(const std::string& path);

// A .WAV of noise, which uses every bit of its samples.
void make_noise_wave(const std::string& path, int channels, int bits, int rate, double seconds);

// The pieces of a .WAV file the tests look at; empty where it has none.
struct WaveParts {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t channel_mask = 0;
  std::uint16_t subformat = 0;
  Bytes data;
};
WaveParts wave_parts(const Bytes& wave);

Bytes joined(std::initializer_list<Bytes> parts);
// A RIFF chunk: id, little-endian size, body and the pad byte of an odd size.
Bytes chunk(std::string_view id, const Bytes& body);
// "RIFF", the size of what follows, "WAVE" and the chunks.
Bytes riff(const Bytes& chunks);
// A format chunk: a plain one of 16 bytes, or WAVE_FORMAT_EXTENSIBLE with
// valid bits (0: all of bits).
Bytes fmt_chunk(std::uint16_t tag, int channels, int rate, int bits, bool extensible = false,
                std::uint32_t mask = 0, int valid = 0);

}  // namespace sbx::testing
