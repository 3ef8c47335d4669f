// The fingerprint of a record's sample data: 128-bit FNV-1a over its 44-byte
// wave header and then its stored stream. The codec is deterministic, so two
// records share a fingerprint when their .WAV files are equal, and, but for
// a chance of about 2^-64 among billions of records, only then.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sbx::catalog {

using Fingerprint = std::array<std::uint8_t, 16>;
__extension__ using Hash128 = unsigned __int128;

class FingerprintHash {
 public:
  void add(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Fingerprint value() const;

 private:
  // The 128-bit offset basis.
  Hash128 state_ = (static_cast<Hash128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
};

}  // namespace sbx::catalog
