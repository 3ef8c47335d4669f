#include "store/text.h"

#include <cstdint>

namespace sbx {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t extra;
    // The range the byte after the lead must lie in: narrower than 80..BF
    // where a wider one would allow an overlong form, a surrogate or a code
    // point above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead < 0x80) {
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto byte = static_cast<std::uint8_t>(text[i + k]);
      if (k == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() * 2);
  for (const char c : latin1) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

namespace {

// Latin-1 of valid UTF-8; a character above 0xFF becomes replacement, or
// fails the whole conversion when replacement is 0.
std::optional<std::string> to_latin1(std::string_view utf8, char replacement) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(utf8[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (byte == 0xC2 || byte == 0xC3) {
      const auto next = static_cast<std::uint8_t>(utf8[++i]);
      out += static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F));
    } else if (replacement != 0) {
      out += replacement;
      while (i + 1 < utf8.size() && (static_cast<std::uint8_t>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8_to_latin1(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  return to_latin1(utf8, 0);
}

std::string utf8_to_latin1_replacing(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::string(utf8);
  return *to_latin1(utf8, '?');
}

std::string name_to_utf8(std::string_view name) {
  return is_valid_utf8(name) ? std::string(name) : latin1_to_utf8(name);
}

std::string latin1_capitals(std::string_view latin1) {
  std::string out(latin1);
  for (char& c : out) {
    const auto byte = static_cast<std::uint8_t>(c);
    // a..z, and the Latin-1 small letters à..þ except the division sign.
    if ((byte >= 'a' && byte <= 'z') || (byte >= 0xE0 && byte <= 0xFE && byte != 0xF7)) {
      c = static_cast<char>(byte - 0x20);
    }
  }
  return out;
}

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
