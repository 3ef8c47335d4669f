// The salvage scan as plain code: every position between the records taken
// is tested on its own, every candidate's stream is walked to its end, and
// an unconfirmed candidate walks the candidates inside it. Slow on files
// crafted to be slow, and plain enough to read against the rules; the
// scan the program runs must find what this one finds. The places the chain
// of records leads to are found beforehand, by reading its headers in turn.
#pragma once

#include "platform/file.h"
#include "store/salvage.h"

namespace sbx::testing {

// What scan_for_records finds in file, found the plain way. The work
// counters stay 0.
SalvageScan reference_scan_for_records(File& file);

}  // namespace sbx::testing
