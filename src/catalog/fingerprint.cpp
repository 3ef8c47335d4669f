#include "catalog/fingerprint.h"

namespace sbx::catalog {

void FingerprintHash::add(std::span<const std::uint8_t> bytes) {
  // The 128-bit prime is 2^88 + 0x13b: its product is a shift and a small
  // multiplication, modulo 2^128.
  Hash128 h = state_;
  for (const std::uint8_t byte : bytes) {
    h ^= byte;
    h = (h << 88) + h * 0x13bU;
  }
  state_ = h;
}

Fingerprint FingerprintHash::value() const {
  Fingerprint out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(state_ >> (8 * (out.size() - 1 - i)));
  }
  return out;
}

}  // namespace sbx::catalog
