/*
 * Derives suggested description and key words from the texts embedded in a recording. Each
 * candidate goes through a fitting function, which converts it to Latin-1, cleans its spacing,
 * capitalises it and cuts it to the field's limit; the first one still not empty wins. The
 * broadcast description is first stripped of recorder notes, which needs its line breaks, so that
 * happens before the cleaning turns them into spaces.
 */
#include "recording/proposals.h"

#include <cstdint>

#include "store/headers.h"
#include "store/text.h"

namespace sbx::recording {

namespace {

constexpr std::size_t kLimit = layout::kMaxTypedText;

// Latin-1 of a file's text with control characters as spaces, each run of
// spaces one, none at either end. The C1 range (0x80 to 0x9F) holds no
// character a field shows: a '?' stands for it.
std::string plain_latin1(std::string_view text) {
  // Converted first, so that each byte tested below is one whole character.
  const std::string latin1 = utf8_to_latin1_replacing(text);
  std::string out;
  out.reserve(latin1.size());
  for (const char c : latin1) {
    const auto byte = static_cast<std::uint8_t>(c);
    const bool space = byte < 0x20 || byte == ' ' || byte == 0x7F;
    if (space) {
      // Adding a space only after a non-space drops leading ones and shortens runs; at most one is
      // left at the end, removed after the loop.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += byte >= 0x80 && byte <= 0x9F ? '?' : c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string without_trailing(std::string text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.pop_back();
  return text;
}

// A line that is a recorder's note: a name of letters, digits or
// underscores, then '='.
bool is_name_value_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  // An empty name is no note, and neither is a name with a space before the '=', since the space
  // fails the check below.
  const std::size_t equals = line.find('=', first);
  if (equals == std::string_view::npos || equals == first) return false;
  for (std::size_t i = first; i < equals; ++i) {
    const char c = line[i];
    const bool name = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!name) return false;
  }
  return true;
}

}  // namespace

std::string fit_description(std::string_view text) {
  std::string fitted = latin1_capitals(plain_latin1(text));
  if (fitted.size() > kLimit) fitted.resize(kLimit);
  // Trimmed after the cut, which may fall just behind a space.
  return without_trailing(std::move(fitted), " ");
}

// Groups are split at ';' or ',', trimmed, and joined again with ", "; empty ones vanish. "DOOR;;
// SLAM SHUT," becomes "DOOR, SLAM SHUT".
std::string fit_key_words(std::string_view text) {
  const std::string plain = latin1_capitals(plain_latin1(text));
  std::string joined;
  std::size_t at = 0;
  while (at <= plain.size()) {
    std::size_t end = plain.find_first_of(";,", at);
    if (end == std::string::npos) end = plain.size();
    std::string group = plain.substr(at, end - at);
    const std::size_t first = group.find_first_not_of(' ');
    if (first != std::string::npos) {
      group = without_trailing(group.substr(first), " ");
      if (!joined.empty()) joined += ", ";
      joined += group;
    }
    // After the last group this is one past the size, which ends the loop.
    at = end + 1;
  }
  if (joined.size() <= kLimit) return joined;
  // Cut between two words: at a separator at or before the limit.
  std::size_t cut = kLimit;
  // The index is valid because the text is longer than the limit. A separator exactly there means
  // the characters before it already end in a whole word. Otherwise the cut moves back to the last
  // separator, or stays at the limit when a single word fills it all.
  const bool between_words = joined[cut] == ' ' || joined[cut] == ',';
  if (!between_words) {
    const std::size_t separator = joined.find_last_of(" ,", cut);
    if (separator != std::string::npos) cut = separator;
  }
  return without_trailing(joined.substr(0, cut), " ,");
}

std::string broadcast_description_text(std::string_view description) {
  std::string kept;
  std::size_t at = 0;
  while (at < description.size()) {
    std::size_t end = description.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = description.size();
    const std::string_view line = description.substr(at, end - at);
    if (line.find_first_not_of(" \t") != std::string_view::npos && !is_name_value_line(line)) {
      if (!kept.empty()) kept += ' ';
      kept += line;
    }
    // The pair "\r\n" yields an empty line in between, which the blank test skips.
    at = end + 1;
  }
  return kept;
}

TextProposals propose_texts(const WaveLayout& layout) {
  TextProposals proposals;
  const auto first_fitting = [](std::initializer_list<std::string_view> candidates, auto fit) {
    for (const std::string_view candidate : candidates) {
      // Tested after fitting, so a text of nothing but spaces gives way to the next candidate.
      std::string fitted = fit(candidate);
      if (!fitted.empty()) return fitted;
    }
    return std::string();
  };
  // Held in a named string because the candidate list only views it.
  const std::string bext = layout.broadcast ? broadcast_description_text(layout.broadcast->description) : "";
  const std::string_view note = layout.production ? std::string_view(layout.production->note) : "";
  const std::string_view ixml_keywords =
      layout.production ? std::string_view(layout.production->keywords) : "";
  proposals.description =
      first_fitting({layout.info_text(fourcc("INAM")).value_or(""), bext, note}, fit_description);
  proposals.key_words =
      first_fitting({layout.info_text(fourcc("IKEY")).value_or(""), ixml_keywords}, fit_key_words);
  return proposals;
}

}  // namespace sbx::recording
