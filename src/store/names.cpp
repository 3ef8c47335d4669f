#include <cstdint>

#include "store/library.h"
#include "store/text.h"

namespace sbx {

namespace {

// The longest prefix of text of at most max_bytes that ends between two
// characters (any byte boundary when text is not UTF-8).
std::string_view cut(std::string_view text, std::size_t max_bytes, bool utf8) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  if (utf8) {
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string shorten_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const bool utf8 = is_valid_utf8(name);
  // Keep an extension of a usual length, so that NAME.WAV stays a .WAV.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 2) {
    const std::string_view extension = name.substr(dot);
    const std::string_view stem = cut(name.substr(0, dot), max_bytes - extension.size(), utf8);
    if (!stem.empty()) return std::string(stem) + std::string(extension);
  }
  return std::string(cut(name, max_bytes, utf8));
}

}  // namespace sbx
