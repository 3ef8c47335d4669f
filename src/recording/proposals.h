// The description and key words a file proposes for its record, from the
// title and key words it carries, fitted to the fields as typed text is:
// Latin-1, capitals, at most 39 bytes.
#pragma once

#include <string>
#include <string_view>

#include "recording/riff.h"

namespace sbx::recording {

struct TextProposals {
  std::string description;  // empty: the file proposes none
  std::string key_words;
};

// The description: the INFO title (INAM), else the broadcast extension's
// description, else the iXML NOTE, the first that gives any text. The key
// words: the INFO key words (IKEY), else the iXML KEYWORDS.
TextProposals propose_texts(const WaveLayout& layout);

// A text of a file as the description field takes it: UTF-8 where it is
// valid UTF-8, else Latin-1 (what INFO and bext texts are), each character
// beyond Latin-1 a '?', control characters and line ends a space, runs of
// spaces one, capitals, cut to 39 bytes.
std::string fit_description(std::string_view text);

// Key words as the key-word field takes them: the words of text, read as
// fit_description reads it, in groups separated by ';' or ',' (as INFO and
// iXML key words are written), joined with ", ". Cut to 39 bytes between
// two words: a word that does not fit whole is left out rather than cut
// into a shorter word that would match other criteria, unless it is the
// only one.
std::string fit_key_words(std::string_view text);

// A broadcast extension's description without the lines of name=value
// notes that field recorders write there (sSPEED=..., sTAKE=...): the
// rest, as a description.
std::string broadcast_description_text(std::string_view description);

}  // namespace sbx::recording
