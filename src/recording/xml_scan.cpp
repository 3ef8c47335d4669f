/*
 * Turns the bytes of a chunk into a handful of text fields in one pass from left to right. The
 * bytes first become one UTF-8 string, so the scan deals with a single encoding. The scan goes
 * from '<' to '<' and keeps the number of open elements, which tells a child of the root from
 * something deeper. At a wanted element it looks for the closing tag, hands what lies between to
 * the text routine that resolves CDATA and entities, and goes on behind the closing tag. Broken
 * markup ends the scan or is stepped over, and the fields found so far are kept.
 */
#include "recording/xml_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sbx::recording {

namespace {

constexpr std::string_view kSpace = " \t\r\n";
// Counted from the '&' up to and including the ';'. It has to cover the longest form entity_code
// takes, "&#x" with eight digits and ';', which is exactly 12.
constexpr std::size_t kLongestEntity = 12;  // "&#x10FFFF;" and a little more

// The result is a view into text and lives no longer than it. For "  ab " first is 2 and the last
// is 3, so two characters from 2 on are taken; text of nothing but white space gives an empty
// view.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Expects a code point up to 0x10FFFF that is no surrogate; both callers sort those out first. For
// 0xE9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 text (behind its byte order mark) as UTF-8; a lone surrogate
// becomes U+FFFD.
std::string utf16_to_utf8(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::string out;
  // Reads two bytes without a check of its own, so the caller must know that at + 1 is inside.
  const auto unit = [&](std::size_t at) {
    return static_cast<std::uint32_t>(big_endian ? (bytes[at] << 8) | bytes[at + 1]
                                                 : bytes[at] | (bytes[at + 1] << 8));
  };
  // An odd byte at the end is left out, since it makes no whole unit.
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    std::uint32_t code = unit(at);
    if (code == 0) break;
    // A high surrogate with no whole unit behind it fails the size test here and falls to the
    // branch below, which replaces it.
    if (code >= 0xD800 && code <= 0xDBFF && at + 3 < bytes.size()) {
      const std::uint32_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 passes the
        // low half; without a proper low half there is no such step, and the next unit is read on
        // its own.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      } else {
        code = 0xFFFD;
      }
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    append_utf8(out, code);
  }
  return out;
}

// The chunk's text: UTF-16 behind a byte order mark, else UTF-8 (its own
// mark dropped), up to the first zero byte.
std::string chunk_text(std::span<const std::uint8_t> body) {
  if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0xFE) return utf16_to_utf8(body.subspan(2), false);
  if (body.size() >= 2 && body[0] == 0xFE && body[1] == 0xFF) return utf16_to_utf8(body.subspan(2), true);
  if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF) body = body.subspan(3);
  if (body.empty()) return {};  // whose data may be no pointer at all
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(body.data(), 0, body.size()));
  const std::size_t size = end != nullptr ? static_cast<std::size_t>(end - body.data()) : body.size();
  return {reinterpret_cast<const char*>(body.data()), size};
}

// The code point an entity's name stands for, or none (0).
std::uint32_t entity_code(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  // 0 makes the caller keep the '&' as plain text, so an unknown name is shown as it was written.
  if (name.size() < 2 || name[0] != '#') return 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits at most keep the sum below inside 32 bits: even FFFFFFFF just fits.
  if (digits.empty() || digits.size() > 8) return 0;
  std::uint32_t code = 0;
  for (const char c : digits) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    code = code * (hex ? 16 : 10) + digit;
  }
  // Surrogates and numbers past the end of Unicode have no valid UTF-8 form, and 0 already means
  // "none".
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return code;
}

bool is_name_end(char c) { return c == '>' || c == '/' || kSpace.find(c) != std::string_view::npos; }

// The element name at the start of a tag's text.
std::string_view tag_name(std::string_view tag) {
  std::size_t end = 0;
  while (end < tag.size() && !is_name_end(tag[end])) ++end;
  return tag.substr(0, end);
}

// Where the element opened before at ends: the position of its closing
// tag "</name", or npos.
std::size_t closing_tag(std::string_view text, std::size_t at, std::string_view name) {
  const std::string close = "</" + std::string(name);
  for (std::size_t found = text.find(close, at); found != std::string_view::npos;
       found = text.find(close, found + 1)) {
    const std::size_t after = found + close.size();
    // Keeps "</NOTE" from matching the start of "</NOTES>". A text that breaks off right after the
    // name still counts as closed.
    if (after >= text.size() || is_name_end(text[after])) return found;
  }
  return std::string_view::npos;
}

struct Wanted {
  std::string_view name;
  // A pointer to member lets one piece of code fill whichever field the row names.
  std::string ProductionNotes::*field;
  bool root_child;  // only as a child of the root element
};

// The position of a row here is also its index in the scan's unclosed flags.
constexpr std::array<Wanted, 5> kWanted{{
    {"PROJECT", &ProductionNotes::project, true},
    {"SCENE", &ProductionNotes::scene, true},
    {"TAKE", &ProductionNotes::take, true},
    {"NOTE", &ProductionNotes::note, true},
    {"KEYWORDS", &ProductionNotes::keywords, false},
}};

}  // namespace

std::string element_text(std::string_view content) {
  std::string out;
  std::size_t at = 0;
  while (at < content.size()) {
    const char c = content[at];
    // Must come before the test for '<', which would drop the section as if it were a tag. A
    // section without its end runs to the end of the content.
    if (content.substr(at, 9) == "<![CDATA[") {
      const std::size_t end = content.find("]]>", at + 9);
      const std::size_t stop = end == std::string_view::npos ? content.size() : end;
      out.append(content.substr(at + 9, stop - (at + 9)));
      at = end == std::string_view::npos ? content.size() : end + 3;
    } else if (c == '<') {
      const std::size_t end = content.find('>', at);
      at = end == std::string_view::npos ? content.size() : end + 1;
    } else if (c == '&') {
      // An entity is short: its end is looked for close by, never far off.
      const std::size_t near = content.substr(at, kLongestEntity).find(';');
      const std::size_t end = near == std::string_view::npos ? near : at + near;
      // For "&#233;" at 0 the ';' is at 5 and the name passed on is "#233".
      const std::uint32_t code =
          end == std::string_view::npos ? 0 : entity_code(content.substr(at + 1, end - at - 1));
      // Just the '&' is copied and the scan goes on behind it, so "AT&T" comes out unchanged.
      if (code == 0) {
        out += c;
        ++at;
      } else {
        append_utf8(out, code);
        at = end + 1;
      }
    } else {
      out += c;
      ++at;
    }
  }
  // Trimmed after resolving, so white space that came from CDATA or from an entity such as "&#32;"
  // goes too.
  return std::string(trimmed(out));
}

ProductionNotes read_production_notes(std::span<const std::uint8_t> body) {
  const std::string text = chunk_text(body);
  const std::string_view view = text;
  ProductionNotes notes;
  // The number of elements open around at: 0 before the root, 1 among its children.
  int depth = 0;
  // A field whose closing tag was looked for and is not there: none comes
  // later either, so the text is not searched again.
  std::array<bool, kWanted.size()> unclosed{};
  std::size_t at = 0;
  while (at < view.size()) {
    const std::size_t open = view.find('<', at);
    if (open == std::string_view::npos) break;
    const std::string_view rest = view.substr(open);
    // Comments, CDATA outside the fields, declarations, instructions.
    std::string_view skip_to;
    // Comments and CDATA begin with "<!" too, so they are tested before the general case;
    // otherwise the first '>' inside them would end the skip.
    if (rest.starts_with("<!--")) {
      skip_to = "-->";
    } else if (rest.starts_with("<![CDATA[")) {
      skip_to = "]]>";
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      skip_to = ">";
    }
    if (!skip_to.empty()) {
      const std::size_t end = view.find(skip_to, open + 2);
      at = end == std::string_view::npos ? view.size() : end + skip_to.size();
      continue;
    }
    const std::size_t close = view.find('>', open);
    if (close == std::string_view::npos) break;
    const std::string_view tag = view.substr(open + 1, close - open - 1);
    at = close + 1;
    if (tag.starts_with("/")) {
      // A stray closing tag must not take the depth below 0, or the root's children would no
      // longer be met at depth 1.
      depth = std::max(depth - 1, 0);
      continue;
    }
    // Opens and closes at once, so the depth stays; a wanted field stays empty for a later element
    // of that name.
    if (tag.ends_with("/")) continue;  // an empty element
    const std::string_view name = tag_name(tag);
    const auto wanted = std::find_if(kWanted.begin(), kWanted.end(), [&](const Wanted& w) {
      return w.name == name && (w.root_child ? depth == 1 : depth >= 1);
    });
    const auto which = static_cast<std::size_t>(wanted - kWanted.begin());
    // The first element with text wins: one that held just white space left its field empty, and a
    // later one may still fill it.
    if (wanted != kWanted.end() && (notes.*(wanted->field)).empty() && !unclosed[which]) {
      const std::size_t end = closing_tag(view, at, name);
      unclosed[which] = end == std::string_view::npos;
      if (end != std::string_view::npos) {
        notes.*(wanted->field) = element_text(view.substr(at, end - at));
        const std::size_t after = view.find('>', end);
        // The closing tag is passed here as well, so the element leaves the depth as it was. In
        // "<A><TAKE>3</TAKE>" the scan is at depth 1 before TAKE and after it.
        at = after == std::string_view::npos ? view.size() : after + 1;
        continue;
      }
    }
    ++depth;
  }
  return notes;
}

}  // namespace sbx::recording
