// Titles and key words a sound file carries in its own tags, read as
// proposals for a record's description and key words. Every reader is
// bounded: a tag larger than it expects is read in part or passed over,
// never loaded whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "formats/sound_kind.h"
#include "platform/file.h"

namespace sbx::formats {

// Each field is UTF-8 text, empty when the file has no such tag; the
// first value of a tag that occurs more than once.
struct SoundTags {
  std::string title;        // Vorbis TITLE, ID3 TIT2, AIFF NAME
  std::string description;  // Vorbis DESCRIPTION
  std::string comment;      // Vorbis COMMENT, ID3 COMM, AIFF ANNO
  std::string genre;        // Vorbis GENRE
  std::string keywords;     // Vorbis KEYWORDS

  // The title, or else the description, or else the comment.
  [[nodiscard]] std::string proposed_description() const;
  // The key words and the genre, one after the other where both are given.
  [[nodiscard]] std::string proposed_key_words() const;
  friend bool operator==(const SoundTags&, const SoundTags&) = default;
};

// The parts of files that hold tags, each parsed from bytes in memory. A
// part cut short gives what it holds whole.

// A Vorbis comment block: vendor, count, then "NAME=value" fields, as in
// a FLAC VORBIS_COMMENT block and behind the Vorbis or Opus comment
// packet's magic.
void read_vorbis_comments(std::span<const std::uint8_t> block, SoundTags& tags);
// A whole ID3v2 tag, header included (versions 2.2, 2.3 and 2.4).
void read_id3v2(std::span<const std::uint8_t> tag, SoundTags& tags);
// The 128-byte ID3v1 tag at the end of an MP3.
void read_id3v1(std::span<const std::uint8_t> tag, SoundTags& tags);

// The tags of a file of the given kind, read from the file at the places
// that kind keeps them. The file's position is left where it was.
SoundTags read_tags(File& file, SoundKind kind);

}  // namespace sbx::formats
