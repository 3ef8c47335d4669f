// salvage: the records of a damaged file, into a new library. One line for
#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "store/salvage.h"
#include "store/text.h"
#include "tools/command.h"
#include "tools/output.h"

namespace sbx::tool {

// One line for each record and each skipped stretch, in file order, tab-separated:
//   kept      OLD  NEW  live|deleted  DESCRIPTION
//   left-out  OLD  -    live|deleted  DESCRIPTION
//   note      OLD  what the record restores against what its wave header claims
//   skipped   FROM TO   BYTES
// then a sentence that sums it up.
int run_salvage(const Options& o) {
  const SalvageResult result = salvage_library(o.input, o.output);
  const Status& status = result.status;
  if (status.failed() && status.text != text::kNothingToSalvage) {
    std::string text(status.text);
    if (status.cause == Cause::name_taken) {
      text += " " + o.output + " exists already.";
    } else {
      text += reason(status.error);
    }
    if (status.cause == Cause::read_failed || status.cause == Cause::write_failed) {
      text += " Nothing was left at " + o.output + ".";
    }
    throw CommandError{text};
  }

  const std::vector<SkippedStretch>& skipped = result.scan.skipped;
  std::size_t next_stretch = 0;
  std::int64_t skipped_bytes = 0;
  auto stretches_before = [&](std::int64_t position) {
    for (; next_stretch < skipped.size() && skipped[next_stretch].from < position; ++next_stretch) {
      const SkippedStretch& s = skipped[next_stretch];
      std::cout << "skipped\t" << s.from << '\t' << s.to << '\t' << s.bytes() << '\n';
      skipped_bytes += s.bytes();
    }
  };
  int deleted = 0;
  for (const FoundRecord& record : result.scan.records) {
    stretches_before(record.old_offset);
    const bool is_deleted = record.header.deleted() == 1;
    if (record.kept() && is_deleted) ++deleted;
    std::cout << (record.kept() ? "kept\t" : "left-out\t") << record.old_offset << '\t'
              << (record.kept() ? std::to_string(record.new_offset) : "-") << '\t'
              << (is_deleted ? "deleted" : "live") << '\t' << latin1_to_utf8(record.header.description())
              << '\n';
    if (!record.claim_holds()) {
      std::cout << "note\t" << record.old_offset << "\trestores " << record.restored
                << " bytes; its wave header claims " << record.claimed() << '\n';
    }
  }
  stretches_before(INT64_MAX);
  if (status.failed()) throw CommandError{std::string(status.text)};

  std::cout << count_of(result.kept, "record", "records") << " saved into " << o.output << ", " << deleted
            << " of them deleted";
  if (result.left_out > 0) {
    std::cout << "; " << count_of(result.left_out, "record", "records") << " left out beyond the limit of "
              << kMaxRecords;
  }
  std::cout << "; " << count_of(skipped_bytes, "byte", "bytes") << " skipped in "
            << count_of(static_cast<std::int64_t>(skipped.size()), "stretch", "stretches") << ".\n";
  return kSuccess;
}

}  // namespace sbx::tool
