// What the window knows of each record's true format: the engine's (which
// reads each record's start once, as the index is rebuilt), kept while the
// record's header stays the same.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "recording/format.h"
#include "recording/format_text.h"
#include "store/headers.h"

namespace sbx {
struct Engine;
}

namespace sbx::ui {

class RecordFormats {
 public:
  explicit RecordFormats(Engine& engine) : engine_(engine) {}

  // The true format of record, a header of the open library (current, or a
  // slot of its table). Where the walk fails, or no library is open, the
  // stored header's fixed places as record holds them now.
  const recording::RecordingFormat& of(const RecordHeader& record);
  // Forgets everything: for a library that closes or opens.
  void clear() { known_.clear(); }

 private:
  using Key = std::pair<std::string, RecordHeader::Bytes>;

  Engine& engine_;
  std::map<Key, recording::RecordingFormat> known_;
};

// The channels, bits, rate and length texts of record, whose true format
// is format: where the walk failed, the texts the program has always shown
// from the stored header (with a count of channels other than one or two
// shown as such, not as "stereo").
recording::FormatTexts format_texts(const RecordHeader& record, const recording::RecordingFormat& format);

}  // namespace sbx::ui
