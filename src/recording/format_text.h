// The texts the panel, the record list and the listing show for a
// recording's true format.
#pragma once

#include <string>

#include "recording/format.h"

namespace sbx::recording {

struct FormatTexts {
  std::string channels;  // "mono", "stereo", or "N channels"
  std::string bits;  // the valid bits, "%d"; "%d float" for float samples, "%d <format>" for compressed ones
  std::string rate;  // "%1.3f kHz"
  std::string length;  // "%1.1f seconds"
};

// "mono" for one channel, "stereo" for two, else "N channels" (a record
// that names none shows "0 channels").
std::string channels_text(int channels);

// The texts of format. A format from the stored header (the walk failed)
// shows its bits as a plain number, as the program always has.
FormatTexts describe_format(const RecordingFormat& format);

}  // namespace sbx::recording
