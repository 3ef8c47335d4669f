// The texts the panel shows for a record, from its stored header.
#pragma once

#include <cstdint>
#include <string>

#include "store/headers.h"

namespace sbx {

struct RecordTexts {
  std::string size;        // "%ld bytes"
  std::string compressed;  // "%ld bytes (%1.0f%%)"
  std::string channels;    // "mono" or "stereo"
  std::string bits;        // "%d"
  std::string rate;        // "%1.3f kHz"
  std::string length;      // "%1.1f seconds", from the rate defaults
};

// Sizes, channels, bits and rate as stored; the length as worked out after
// the wave defaults are applied.
RecordTexts describe_record(const RecordHeader& record);

// Where the stored rate, channels or bits are 0: 44100, 2 and 8.
void apply_wave_defaults(RecordHeader& record);

// A number as "%ld" prints it, and a finite double as "%1.Nf" does (the
// nearest decimal, ties to even), at a small part of printf's cost.
std::string integer_text(std::int64_t value);
std::string fixed_text(double value, int decimals);

}  // namespace sbx
