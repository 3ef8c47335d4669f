/*
 * Makes sound files by running command-line tools, and takes .WAV bytes apart or puts them
 * together in memory. Commands are plain strings with their file names passed through quoted_path;
 * shell runs them and must_run turns a nonzero exit code into a test failure. wave_parts walks the
 * chunks of a finished file, while fmt_chunk and chunk build single chunks that joined strings
 * together and riff puts under a header. Numbers are read and written byte by byte in
 * little-endian order, whatever the order of the host.
 */
#include "material.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

namespace sbx::testing {

std::string quoted_path(const std::string& path) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  for (const char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int shell(const std::string& command) {
  // The parentheses make the redirections cover the whole command line, not just its last command.
  const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  // A shell ended by a signal has no exit code; the -1 fails must_run too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ASSERT_EQ returns only from must_run, so the calling test goes on to its next line.
void must_run(const std::string& command) { ASSERT_EQ(shell(command), 0) << command; }

void make_noise_wave(const std::string& path, int channels, int bits, int rate, double seconds) {
  // Noise fills every bit of the samples.
  must_run("sox -R -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) + " -c " +
           std::to_string(channels) + " " + quoted_path(path) + " synth " + std::to_string(seconds) +
           " whitenoise vol 0.5");
}

namespace {
// The result has 32 bits so that le32 can shift the upper half by 16 without losing it.
std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
}  // namespace

WaveParts wave_parts(const Bytes& wave) {
  WaveParts parts;
  // The first chunk follows "RIFF", the size and "WAVE", 12 bytes that are passed over unchecked.
  std::size_t at = 12;
  while (at + 8 <= wave.size()) {
    const std::uint32_t size = le32(&wave[at + 4]);
    const std::size_t body = at + 8;
    // A chunk that claims more than the file holds is cut at the file's end.
    const std::size_t end = std::min<std::size_t>(wave.size(), body + size);
    if (std::memcmp(&wave[at], "fmt ", 4) == 0 && end - body >= 16) {
      parts.format_tag = static_cast<std::uint16_t>(le16(&wave[body]));
      parts.channels = static_cast<std::uint16_t>(le16(&wave[body + 2]));
      parts.rate = le32(&wave[body + 4]);
      parts.bits = static_cast<std::uint16_t>(le16(&wave[body + 14]));
      // The extensible form adds 24 bytes to the plain 16; the subformat's first two bytes hold
      // the real format tag.
      if (end - body >= 40) {
        parts.channel_mask = le32(&wave[body + 20]);
        parts.subformat = static_cast<std::uint16_t>(le16(&wave[body + 24]));
      }
    }
    if (std::memcmp(&wave[at], "data", 4) == 0) {
      parts.data.assign(wave.begin() + static_cast<std::ptrdiff_t>(body),
                        wave.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // The pad byte is not part of the size: a body of 5 bytes moves on by 6.
    at = body + size + (size & 1U);
  }
  return parts;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes chunk(std::string_view id, const Bytes& body) {
  Bytes out(id.begin(), id.end());
  put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
  return out;
}

Bytes riff(const Bytes& chunks) {
  Bytes out = to_bytes("RIFF");
  put32(out, static_cast<std::uint32_t>(chunks.size() + 4));
  const Bytes wave = to_bytes("WAVE");
  out.insert(out.end(), wave.begin(), wave.end());
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

Bytes fmt_chunk(std::uint16_t tag, int channels, int rate, int bits, bool extensible, std::uint32_t mask,
                int valid) {
  Bytes body;
  // Samples take whole bytes: 2 channels of 20 bits give 2 * 3 = 6 bytes a frame.
  const auto block_align = static_cast<std::uint32_t>(channels * ((bits + 7) / 8));
  put16(body, extensible ? 0xFFFE : tag);
  put16(body, static_cast<std::uint32_t>(channels));
  put32(body, static_cast<std::uint32_t>(rate));
  put32(body, static_cast<std::uint32_t>(rate) * block_align);
  put16(body, block_align);
  put16(body, static_cast<std::uint32_t>(bits));
  if (extensible) {
    // The 22 bytes that follow: 2 of valid bits, 4 of mask and 16 of subformat, which are the tag
    // and the 14 bytes of tail.
    put16(body, 22);
    put16(body, static_cast<std::uint32_t>(valid != 0 ? valid : bits));
    put32(body, mask);
    put16(body, tag);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), tail, tail + 14);
  }
  return chunk("fmt ", body);
}

}  // namespace sbx::testing
