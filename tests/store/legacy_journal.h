// The journal that earlier versions of the program kept beside a library
// while packing it, as they left it right before the first byte moved.
#pragma once

#include "support/fixtures.h"

namespace sbx::testing {

Bytes legacy_pack_journal(const Bytes& library);

}  // namespace sbx::testing
