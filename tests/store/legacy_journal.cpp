#include "legacy_journal.h"

#include <gtest/gtest.h>

#include <cstring>

#include "store/checksum.h"
#include "store/pack.h"

namespace sbx::testing {

namespace {

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t checksum(const Bytes& bytes, std::size_t from, std::size_t to) {
  Checksum sum;
  sum.add(bytes.data() + from, to - from);
  return sum.value();
}

}  // namespace

Bytes legacy_pack_journal(const Bytes& library) {
  const std::string path = "/tmp/legacy-journal-plan.sbx";
  write_bytes(path, library);
  File file = File::open_read(path);
  PackPlan plan;
  EXPECT_TRUE(plan_pack(file, plan));
  file.close();
  remove_file(path);

  // The plan: magic, count, old and new length, the segments, a checksum.
  Bytes out = to_bytes("SBXPACK1");
  put32(out, static_cast<std::uint32_t>(plan.segment_count));
  put64(out, static_cast<std::uint64_t>(plan.old_length));
  put64(out, static_cast<std::uint64_t>(plan.final_length));
  for (int i = 0; i < plan.segment_count; ++i) {
    const PackSegment& s = plan.segments[static_cast<std::size_t>(i)];
    put64(out, static_cast<std::uint64_t>(s.to));
    put64(out, static_cast<std::uint64_t>(s.data_from));
    put64(out, static_cast<std::uint64_t>(s.data_size));
    out.push_back(s.has_header ? 1 : 0);
    out.insert(out.end(), s.header.bytes().begin(), s.header.bytes().end());
  }
  put64(out, checksum(out, 0, out.size()));
  // Two resume slots of a head and room for a chunk: the first never
  // written, the second at the start of the plan (sequence 1).
  constexpr std::size_t kChunk = 10000;
  out.insert(out.end(), 32 + kChunk, 0);
  const std::size_t head = out.size();
  put64(out, 1);
  put32(out, 0);
  put64(out, 0);
  put32(out, 0);
  put64(out, checksum(out, head, out.size()));
  out.insert(out.end(), kChunk, 0);
  return out;
}

}  // namespace sbx::testing
