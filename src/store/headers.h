// The fixed layouts of a library file. Each header holds its bytes
// themselves, every reserved byte and text tail included, and reads and
// writes its fields little-endian at their fixed offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sbx {

namespace layout {

inline constexpr std::size_t kLibraryHeaderSize = 256;
inline constexpr std::size_t kRecordHeaderSize = 256;
inline constexpr std::size_t kWaveHeaderSize = 44;

// LibraryHeader
inline constexpr char kMagic[3] = {'S', 'B', 'X'};
inline constexpr std::uint8_t kVersion = '1';
// While a change that takes several writes is under way (a pack, an edit
// whose fields cross a disk sector, a recall of several records), the
// reserved bytes of the library header hold what the next open needs to
// finish it: two slots, written in turn. A finished change leaves them 0.
inline constexpr std::size_t kPendingSlot = 16;
inline constexpr std::size_t kPendingSlotSize = 120;
inline constexpr std::size_t kPendingSlots = 2;
static_assert(kPendingSlot + kPendingSlots * kPendingSlotSize <= 256);

// RecordHeader
inline constexpr std::size_t kDeleted = 0;
inline constexpr std::size_t kOffset = 2;
inline constexpr std::size_t kPackedSize = 6;
inline constexpr std::size_t kWave = 10;
inline constexpr std::size_t kFileName = 54;
inline constexpr std::size_t kFileNameSize = 20;
inline constexpr std::size_t kDescription = 74;
inline constexpr std::size_t kDescriptionSize = 40;
inline constexpr std::size_t kKeyWords = 114;
inline constexpr std::size_t kKeyWordsSize = 40;
inline constexpr std::size_t kReserved = 154;

// WaveHeader
inline constexpr std::size_t kRiffTag = 0;
inline constexpr std::size_t kRiffSize = 4;
inline constexpr std::size_t kChannels = 22;
inline constexpr std::size_t kSampleRate = 24;
inline constexpr std::size_t kBitsPerSample = 34;
inline constexpr std::size_t kDataSize = 40;

// Longest text a person types into a description or key-word field.
inline constexpr std::size_t kMaxTypedText = 39;

// A record whose import has not finished: its header is written first with
// packed_size kUnfinished and the first reserved byte kImporting, and only
// once the data behind it is on the disk, in one last write, with the real
// size and that byte 0 again. Sizes down to kUnfinishedLowest are what a
// power cut can leave of the mark while the last write puts the real size
// there (the real size's low bytes over the mark's high ones).
inline constexpr std::int32_t kUnfinished = -1;
inline constexpr std::int32_t kUnfinishedLowest = -(1 << 24);
inline constexpr std::size_t kImportMark = kReserved;
inline constexpr std::uint8_t kImporting = 0x49;

// The unit a disk writes whole: a write within one such sector is never
// torn by a power cut.
inline constexpr std::int64_t kSectorSize = 512;

}  // namespace layout

namespace le {

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace le

// The text of a fixed field up to its terminator, or the whole field when
// it holds none.
inline std::string_view field_text(const std::uint8_t* field, std::size_t size) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
  return {reinterpret_cast<const char*>(field), end ? static_cast<std::size_t>(end - field) : size};
}

// Writes text and its terminator into a field, leaving the bytes behind
// the terminator as they were. text must be shorter than the field.
inline void write_field_text(std::uint8_t* field, std::size_t size, std::string_view text) {
  const std::size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

class WaveHeader {
 public:
  using Bytes = std::array<std::uint8_t, layout::kWaveHeaderSize>;

  WaveHeader() = default;
  explicit WaveHeader(const Bytes& bytes) : bytes_(bytes) {}

  [[nodiscard]] bool has_riff_tag() const { return std::memcmp(bytes_.data(), "RIFF", 4) == 0; }
  [[nodiscard]] std::int32_t riff_size() const { return get_s32(layout::kRiffSize); }
  [[nodiscard]] std::int16_t channels() const { return get_s16(layout::kChannels); }
  [[nodiscard]] std::int32_t sample_rate() const { return get_s32(layout::kSampleRate); }
  [[nodiscard]] std::int16_t bits_per_sample() const { return get_s16(layout::kBitsPerSample); }
  [[nodiscard]] std::int32_t data_size() const { return get_s32(layout::kDataSize); }

  void set_riff_size(std::int32_t v) { le::put32(&bytes_[layout::kRiffSize], static_cast<std::uint32_t>(v)); }
  void set_channels(std::int16_t v) { le::put16(&bytes_[layout::kChannels], static_cast<std::uint16_t>(v)); }
  void set_sample_rate(std::int32_t v) {
    le::put32(&bytes_[layout::kSampleRate], static_cast<std::uint32_t>(v));
  }
  void set_bits_per_sample(std::int16_t v) {
    le::put16(&bytes_[layout::kBitsPerSample], static_cast<std::uint16_t>(v));
  }
  void set_data_size(std::int32_t v) { le::put32(&bytes_[layout::kDataSize], static_cast<std::uint32_t>(v)); }

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  [[nodiscard]] std::int16_t get_s16(std::size_t at) const {
    return static_cast<std::int16_t>(le::get16(&bytes_[at]));
  }
  [[nodiscard]] std::int32_t get_s32(std::size_t at) const {
    return static_cast<std::int32_t>(le::get32(&bytes_[at]));
  }

  Bytes bytes_{};
};

class LibraryHeader {
 public:
  using Bytes = std::array<std::uint8_t, layout::kLibraryHeaderSize>;

  // The header of a new library: "SBX", '1', then zero bytes.
  static LibraryHeader fresh() {
    LibraryHeader header;
    std::memcpy(header.bytes_.data(), layout::kMagic, 3);
    header.bytes_[3] = layout::kVersion;
    return header;
  }

  // The test that tells a library: the first three bytes are "SBX".
  static bool has_magic(const std::uint8_t* bytes, std::size_t count) {
    return count >= 3 && std::memcmp(bytes, layout::kMagic, 3) == 0;
  }

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_{};
};

class RecordHeader {
 public:
  using Bytes = std::array<std::uint8_t, layout::kRecordHeaderSize>;

  RecordHeader() = default;
  explicit RecordHeader(const Bytes& bytes) : bytes_(bytes) {}

  [[nodiscard]] std::int16_t deleted() const {
    return static_cast<std::int16_t>(le::get16(&bytes_[layout::kDeleted]));
  }
  [[nodiscard]] std::int32_t offset() const {
    return static_cast<std::int32_t>(le::get32(&bytes_[layout::kOffset]));
  }
  [[nodiscard]] std::int32_t packed_size() const {
    return static_cast<std::int32_t>(le::get32(&bytes_[layout::kPackedSize]));
  }
  // The one rule for a deleted record, in the index, recall and pack alike:
  // the mark 1. A record with any other mark is shown, and so kept.
  [[nodiscard]] bool is_deleted() const { return deleted() == 1; }

  void set_deleted(std::int16_t v) { le::put16(&bytes_[layout::kDeleted], static_cast<std::uint16_t>(v)); }
  void set_offset(std::int32_t v) { le::put32(&bytes_[layout::kOffset], static_cast<std::uint32_t>(v)); }
  void set_packed_size(std::int32_t v) {
    le::put32(&bytes_[layout::kPackedSize], static_cast<std::uint32_t>(v));
  }

  [[nodiscard]] WaveHeader wave() const {
    WaveHeader::Bytes b;
    std::memcpy(b.data(), &bytes_[layout::kWave], b.size());
    return WaveHeader(b);
  }
  void set_wave(const WaveHeader& wave) {
    std::memcpy(&bytes_[layout::kWave], wave.bytes().data(), layout::kWaveHeaderSize);
  }

  [[nodiscard]] std::string_view file_name() const {
    return field_text(file_name_field(), layout::kFileNameSize);
  }
  [[nodiscard]] std::string_view description() const {
    return field_text(description_field(), layout::kDescriptionSize);
  }
  [[nodiscard]] std::string_view key_words() const {
    return field_text(key_words_field(), layout::kKeyWordsSize);
  }

  // Text and terminator only: the tail of an earlier, longer text stays.
  void set_description(std::string_view text) {
    write_field_text(description_field(), layout::kDescriptionSize, text);
  }
  void set_key_words(std::string_view text) {
    write_field_text(key_words_field(), layout::kKeyWordsSize, text);
  }

  [[nodiscard]] const std::uint8_t* file_name_field() const { return &bytes_[layout::kFileName]; }
  std::uint8_t* file_name_field() { return &bytes_[layout::kFileName]; }
  [[nodiscard]] const std::uint8_t* description_field() const { return &bytes_[layout::kDescription]; }
  std::uint8_t* description_field() { return &bytes_[layout::kDescription]; }
  [[nodiscard]] const std::uint8_t* key_words_field() const { return &bytes_[layout::kKeyWords]; }
  std::uint8_t* key_words_field() { return &bytes_[layout::kKeyWords]; }

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;

 private:
  Bytes bytes_{};
};

static_assert(sizeof(RecordHeader) == layout::kRecordHeaderSize);
static_assert(sizeof(LibraryHeader) == layout::kLibraryHeaderSize);
static_assert(sizeof(WaveHeader) == layout::kWaveHeaderSize);

}  // namespace sbx
