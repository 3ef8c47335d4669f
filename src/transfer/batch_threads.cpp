/*
 * Keeps one process-wide gate, built on first use, that batch code consults before allocating or
 * starting threads.
 */
#include "transfer/batch_threads.h"

#include <utility>

namespace sbx {

namespace {

AllocationGate& allocation_gate() {
  static AllocationGate gate;
  return gate;
}

}  // namespace

// Call this before workers start, since they read the gate without a lock.
void set_allocation_gate(AllocationGate gate) { allocation_gate() = std::move(gate); }

namespace batch {

bool allowed(AllocationSite site) {
  const AllocationGate& gate = allocation_gate();
  return !gate || gate(site);
}

}  // namespace batch

}  // namespace sbx
