// A small, tolerant scan of the XML text an iXML chunk holds: the few
// fields the program shows, without an XML library. It reads UTF-8 (and
// UTF-16 with a byte order mark), steps over comments, declarations and
// processing instructions, takes CDATA as text, and never fails: a field
// it cannot find stays empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "recording/riff.h"

namespace sbx::recording {

// PROJECT, SCENE, TAKE and NOTE as children of the root element (a NOTE
// deeper down, such as SPEED's, is not the take's note), and the first
// KEYWORDS element anywhere, as UTF-8 text with entities resolved and the
// white space around it trimmed.
ProductionNotes read_production_notes(std::span<const std::uint8_t> body);

// The text between an element's tags as a reader sees it: CDATA as it
// stands, tags inside left out, entities (&amp; &#233; &#xE9; ...)
// resolved, white space at both ends trimmed.
std::string element_text(std::string_view content);

}  // namespace sbx::recording
