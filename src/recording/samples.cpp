/*
 * Judges whether a recording's sample format can be played and turns its bytes into 16-bit values
 * for the two output sides or the waveform strip. A SampleConverter settles everything when it is
 * built: the verdict, the sample encoding, the frame size and a normalised gain table. The
 * conversion calls only read that state, and give nothing unless the verdict is ready. Mono and
 * stereo go sample by sample through integer paths where they can, while wider records are summed
 * in floating point and rounded once per side. A PieceConverter sits on top for streamed input: it
 * carries a split frame from one call to the next and appends to the caller's vector.
 */
#include "recording/samples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace sbx::recording {

namespace {

constexpr double kK = 0.70710678118654752440;  // 1/sqrt(2)

// The speakers of WAVE_FORMAT_EXTENSIBLE's channel mask, by bit, and the
// gain of each on the left and right side before the sums are evened out.
constexpr std::array<std::array<double, 2>, 18> kSpeakerGains{{
    {1.0, 0.0},         // 0x1 front left
    {0.0, 1.0},         // 0x2 front right
    {kK, kK},           // 0x4 front centre
    {0.0, 0.0},         // 0x8 low frequency
    {kK, 0.0},          // 0x10 back left
    {0.0, kK},          // 0x20 back right
    {1.0, 0.0},         // 0x40 front left of centre
    {0.0, 1.0},         // 0x80 front right of centre
    {kK * kK, kK* kK},  // 0x100 back centre
    {kK, 0.0},          // 0x200 side left
    {0.0, kK},          // 0x400 side right
    {kK * kK, kK* kK},  // 0x800 top centre
    {kK, 0.0},          // 0x1000 top front left
    {kK * kK, kK* kK},  // 0x2000 top front centre
    {0.0, kK},          // 0x4000 top front right
    {kK, 0.0},          // 0x8000 top back left
    {kK * kK, kK* kK},  // 0x10000 top back centre
    {0.0, kK},          // 0x20000 top back right
}};
constexpr std::array<double, 2> kUnplacedGains = {kK, kK};

// The speakers of a record that names none, by its count of channels.
constexpr std::array<std::uint32_t, kMostChannels + 1> kUsualMasks = {
    0x0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F,
};

std::int32_t get24(const std::uint8_t* p) {
  const auto raw = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16);
  // Moving the 24 bits to the top puts their sign bit in bit 31, and the arithmetic shift back
  // copies it down: bytes FF FF FF become 0xFFFFFF00, which is -256, and then -1.
  return static_cast<std::int32_t>(raw << 8) >> 8;
}
std::int32_t get32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
// Rounding up can step past the top of the range: the largest 24-bit sample, 8388607, plus 128 and
// shifted by 8 gives 32768, which is held at 32767 here instead of wrapping to -32768.
std::int16_t clip16(std::int64_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, INT16_MIN, INT16_MAX));
}
// The nearest 16-bit value, halves upwards, clipped; NaN as 0.
std::int16_t round16(double value) {
  // NaN has to go first, since clamp would let it through and converting it to an integer is
  // undefined. Infinities need no such case, as clamp brings them to the ends of the range.
  if (std::isnan(value)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::floor(value + 0.5), -32768.0, 32767.0));
}

}  // namespace

// The 8 in the channel sentence is plain text and has to follow kMostChannels if that changes.
std::string_view conversion_text(Conversion conversion) {
  switch (conversion) {
    case Conversion::ready:
      return "The samples can be played.";
    case Conversion::no_samples:
      return "The format holds no samples.";
    case Conversion::too_many_channels:
      return "The recording has more than 8 channels.";
    case Conversion::packed:
      return "The samples are packed into other than whole bytes.";
    case Conversion::compressed:
      return "The samples are compressed.";
    case Conversion::unsupported_bits:
      return "The samples have a size that cannot be played.";
  }
  return "The samples cannot be played.";
}

// conversion_ starts as no_samples, so the first return leaves that verdict standing. The member
// sizes are set only once every check has passed, so a refused format keeps frame_bytes_ at 0, and
// callers must test ready() before dividing by it. The channel limit also guards the fixed arrays
// indexed further down.
SampleConverter::SampleConverter(const RecordingFormat& format) {
  const int channels = format.channels;
  const int bits = format.bits_per_sample;
  if (channels <= 0 || format.block_align <= 0) return;
  if (channels > kMostChannels) {
    conversion_ = Conversion::too_many_channels;
    return;
  }
  if (format.format_tag != tag::kPcm && format.format_tag != tag::kFloat) {
    conversion_ = Conversion::compressed;
    return;
  }
  // Each sample must fill whole bytes and a frame must hold nothing else, because samples are
  // later found by stepping sample_bytes_ at a time. Three channels of 24 bits need a block of
  // exactly 9 bytes; 12-bit samples are refused here whatever their block.
  if (bits <= 0 || bits % 8 != 0 || format.block_align != channels * (bits / 8)) {
    conversion_ = Conversion::packed;
    return;
  }
  if (format.format_tag == tag::kPcm) {
    switch (bits) {
      case 8:
        encoding_ = Encoding::unsigned8;
        break;
      case 16:
        encoding_ = Encoding::signed16;
        break;
      case 24:
        encoding_ = Encoding::signed24;
        break;
      case 32:
        encoding_ = Encoding::signed32;
        break;
      default:
        conversion_ = Conversion::unsupported_bits;
        return;
    }
  } else if (bits == 32 || bits == 64) {
    encoding_ = bits == 32 ? Encoding::float32 : Encoding::float64;
  } else {
    conversion_ = Conversion::unsupported_bits;
    return;
  }
  channels_ = channels;
  sample_bytes_ = bits / 8;
  frame_bytes_ = format.block_align;
  conversion_ = Conversion::ready;

  // The speaker of each channel, and its gains.
  std::uint32_t mask = format.channel_mask;
  // With one or two channels the record's own mask is ignored, so mono is always front centre and
  // stereo always front left and right.
  if (mask == 0 || channels <= 2) mask = kUsualMasks[static_cast<std::size_t>(channels)];
  std::array<double, 2> sums{};
  for (int c = 0; c < channels; ++c) {
    std::array<double, 2> gain = kUnplacedGains;
    speakers_[static_cast<std::size_t>(c)] = -1;
    if (mask != 0) {
      // Takes the lowest speaker left in the mask and then clears its bit, so channels pair with
      // set bits in rising order: mask 0x33 gives channels 0 to 3 the bits 0, 1, 4 and 5. A bit
      // beyond the gain table still uses up its channel, which keeps the centre gains and speaker
      // -1.
      const int bit = std::countr_zero(mask);
      mask &= mask - 1;
      if (bit < static_cast<int>(kSpeakerGains.size())) {
        gain = kSpeakerGains[static_cast<std::size_t>(bit)];
        speakers_[static_cast<std::size_t>(c)] = bit;
      }
    }
    gains_[static_cast<std::size_t>(c)] = gain;
    sums[0] += gain[0];
    sums[1] += gain[1];
  }
  // A side no channel reaches takes the other side's mix.
  for (int side = 0; side < 2; ++side) {
    // A record whose speakers are all on the left, say mask 0x51, would otherwise leave the right
    // side silent. Its gains are copied before the division below, so both sides end up the same.
    if (sums[static_cast<std::size_t>(side)] > 0) continue;
    const auto other = static_cast<std::size_t>(1 - side);
    for (int c = 0; c < channels; ++c) {
      gains_[static_cast<std::size_t>(c)][static_cast<std::size_t>(side)] =
          gains_[static_cast<std::size_t>(c)][other];
    }
    sums[static_cast<std::size_t>(side)] = sums[other];
  }
  for (int c = 0; c < channels; ++c) {
    for (std::size_t side = 0; side < 2; ++side) {
      // After this each side's gains add up to 1. For mask 0x33 the left sum is 1 + 0.7071, so
      // front left gets about 0.586 and back left about 0.414, and full scale on both stays at
      // full scale.
      if (sums[side] > 0) gains_[static_cast<std::size_t>(c)][side] /= sums[side];
    }
  }
}

double SampleConverter::level(const std::uint8_t* frame, int channel) const {
  // Samples of a frame lie side by side, channel after channel, so the channel number times the
  // sample size finds the one wanted.
  const std::uint8_t* p = frame + static_cast<std::ptrdiff_t>(channel) * sample_bytes_;
  switch (encoding_) {
    case Encoding::unsigned8:
      return (p[0] - 128) * 256.0;
    case Encoding::signed16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    case Encoding::signed24:
      return get24(p) / 256.0;
    case Encoding::signed32:
      return get32(p) / 65536.0;
    case Encoding::float32: {
      float value;
      // Copied byte by byte into the float, since a sample may start at an address not aligned for
      // one.
      std::memcpy(&value, p, sizeof value);
      return static_cast<double>(value) * 32768.0;
    }
    case Encoding::float64: {
      double value;
      std::memcpy(&value, p, sizeof value);
      return value * 32768.0;
    }
  }
  return 0.0;
}

std::int16_t SampleConverter::sample16(const std::uint8_t* frame, int channel) const {
  const std::uint8_t* p = frame + static_cast<std::ptrdiff_t>(channel) * sample_bytes_;
  switch (encoding_) {
    case Encoding::unsigned8:
      return static_cast<std::int16_t>((p[0] - 128) * 256);
    case Encoding::signed16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    case Encoding::signed24:
      // Adding half a step before the shift rounds to the nearest, halves upwards: 384, or 1.5
      // steps, gives 2, and -384 gives -1. The 32-bit case does the same and needs the wider type,
      // as its largest sample plus 32768 overflows 32 bits.
      return clip16((static_cast<std::int64_t>(get24(p)) + 128) >> 8);
    case Encoding::signed32:
      return clip16((static_cast<std::int64_t>(get32(p)) + 32768) >> 16);
    case Encoding::float32:
    case Encoding::float64:
      return round16(level(frame, channel));
  }
  return 0;
}

void SampleConverter::frame_to_sides(const std::uint8_t* frame, std::int16_t* out) const {
  // One or two channels bypass the gain table, so integer samples never pass through floating
  // point.
  if (channels_ <= 2) {
    out[0] = sample16(frame, 0);
    out[1] = channels_ == 2 ? sample16(frame, 1) : out[0];
    return;
  }
  double left = 0.0;
  double right = 0.0;
  for (int c = 0; c < channels_; ++c) {
    const double value = level(frame, c);
    // A NaN in one channel is skipped so that it does not wipe out the others in the sum.
    // Infinities of opposite sign can still add up to NaN, which round16 turns into 0.
    if (std::isnan(value)) continue;
    // A channel a side does not hear adds nothing to it, not even an
    // infinite float's NaN.
    const auto& gain = gains_[static_cast<std::size_t>(c)];
    if (gain[0] != 0.0) left += value * gain[0];
    if (gain[1] != 0.0) right += value * gain[1];
  }
  out[0] = round16(left);
  out[1] = round16(right);
}

namespace {

// count samples of 16-bit little-endian PCM, as sample16 reads them.
void copy_signed16(const std::uint8_t* bytes, std::size_t count, std::int16_t* out) {
  // The stored bytes already have the layout of the machine's own 16-bit integers here, so a plain
  // copy does. count is in samples, not frames.
  if constexpr (std::endian::native == std::endian::little) {
    if (count > 0) std::memcpy(out, bytes, count * 2);  // an empty piece may come with no buffer
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
  }
}

// count samples of 8-bit unsigned PCM, as sample16 reads them.
void copy_unsigned8(const std::uint8_t* bytes, std::size_t count, std::int16_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>((bytes[i] - 128) * 256);
}

}  // namespace

std::size_t SampleConverter::to_stereo(std::span<const std::uint8_t> bytes,
                                       std::span<std::int16_t> out) const {
  if (!ready()) return 0;
  // The smaller of what the input holds and what the output has room for: 10 bytes of 16-bit
  // stereo make 2 frames, and the last 2 bytes are left to the caller.
  const std::size_t frames = std::min(bytes.size() / static_cast<std::size_t>(frame_bytes_), out.size() / 2);
  // Stereo of 8 or 16 bits is already left and right in turn: sample by
  // sample, without a frame's switch.
  if (channels_ == 2 && encoding_ == Encoding::signed16) {
    copy_signed16(bytes.data(), 2 * frames, out.data());
    return frames;
  }
  if (channels_ == 2 && encoding_ == Encoding::unsigned8) {
    copy_unsigned8(bytes.data(), 2 * frames, out.data());
    return frames;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    frame_to_sides(bytes.data() + f * static_cast<std::size_t>(frame_bytes_), out.data() + 2 * f);
  }
  return frames;
}

std::size_t SampleConverter::to_strip(std::span<const std::uint8_t> bytes,
                                      std::span<std::int16_t> out) const {
  if (!ready()) return 0;
  // For anything but mono the strip has the same two values a frame as the sound output. Mono
  // needs one value a frame, so below the whole of out counts as room, not half of it.
  if (channels_ != 1) return to_stereo(bytes, out);
  const std::size_t frames = std::min(bytes.size() / static_cast<std::size_t>(frame_bytes_), out.size());
  if (encoding_ == Encoding::signed16) {
    copy_signed16(bytes.data(), frames, out.data());
  } else if (encoding_ == Encoding::unsigned8) {
    copy_unsigned8(bytes.data(), frames, out.data());
  } else {
    for (std::size_t f = 0; f < frames; ++f)
      out[f] = sample16(bytes.data() + f * static_cast<std::size_t>(frame_bytes_), 0);
  }
  return frames;
}

// Finishes the held frame first, then converts the whole frames in place, then keeps the rest.
// With 4-byte frames, 3 bytes held and a piece of 6, one byte completes the held frame, 4 more
// make a second and 1 is kept. Pieces must come in stream order; a part frame left when the stream
// ends is never converted.
void PieceConverter::add(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out) {
  if (!converter_.ready()) return;
  const auto frame = static_cast<std::size_t>(converter_.frame_bytes());
  if (!partial_.empty()) {
    const std::size_t take = std::min(frame - partial_.size(), bytes.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    // The piece was too short to finish the frame and is used up. Going on would assign its empty
    // remainder to partial_ and lose the bytes held.
    if (partial_.size() < frame) return;
    convert(partial_, out);
    partial_.clear();
  }
  const std::size_t whole = bytes.size() / frame * frame;
  convert(bytes.first(whole), out);
  partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
}

// Expects whole frames and a ready converter, as it divides by the frame size.
void PieceConverter::convert(std::span<const std::uint8_t> frames, std::vector<std::int16_t>& out) const {
  const std::size_t count = frames.size() / static_cast<std::size_t>(converter_.frame_bytes());
  const std::size_t per_frame =
      target_ == Target::stereo ? 2 : static_cast<std::size_t>(converter_.strip_channels());
  const std::size_t old = out.size();
  out.resize(old + count * per_frame);
  // The view is taken only after the resize, which may move the vector's storage. It covers just
  // the new values, so earlier output stays and the converter has room for exactly count frames.
  const std::span<std::int16_t> room(out.data() + old, count * per_frame);
  if (target_ == Target::stereo) {
    converter_.to_stereo(frames, room);
  } else {
    converter_.to_strip(frames, room);
  }
}

}  // namespace sbx::recording
