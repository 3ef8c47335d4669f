#include "codec/dictionary.h"

namespace sbx {

void BlockDictionary::reset() {
  for (int k = 0; k < kEntryCount; ++k) entries_[k].fill(static_cast<std::uint8_t>(k));
}

EntryChoice BlockDictionary::choose_entry(const std::uint8_t* block, int n) const {
  return choose_entry_exhaustive(*this, block, n);
}

EntryChoice choose_entry_exhaustive(const BlockDictionary& dictionary, const std::uint8_t* block,
                                    int n) {
  EntryChoice best{0, -1};
  for (int e = 0; e < kEntryCount; ++e) {
    const Block& candidate = dictionary.entry(e);
    int equal = 0;
    for (int k = 0; k < n; ++k) equal += candidate[k] == block[k] ? 1 : 0;
    if (equal > best.equal_bytes) {
      best = {e, equal};
      if (equal == n) break;
    }
  }
  return best;
}

}  // namespace sbx
