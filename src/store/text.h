// Conversions between the bytes the library stores and text for people.
// Typed texts are Latin-1 bytes; file names are whatever bytes the file
// system gave, shown as UTF-8 where they are valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sbx {

bool is_valid_utf8(std::string_view text);
std::string latin1_to_utf8(std::string_view latin1);
// The Latin-1 bytes of a UTF-8 text, or nothing when a character does not
// fit in one byte (or the text is not UTF-8).
std::optional<std::string> utf8_to_latin1(std::string_view utf8);
// The same, with '?' for each character that does not fit in one byte; a
// text that is not UTF-8 is taken to be Latin-1 already.
std::string utf8_to_latin1_replacing(std::string_view utf8);
// A file name for display: itself when valid UTF-8, else read as Latin-1.
std::string name_to_utf8(std::string_view name);
// Shortens a file name to at most max_bytes, keeping its extension where
// possible and cutting only between whole UTF-8 characters.
std::string shorten_name(std::string_view name, std::size_t max_bytes);
// Capitals of a Latin-1 text, as the edit fields make them.
std::string latin1_capitals(std::string_view latin1);

}  // namespace sbx
