// What the parallel import and the parallel export share: how many workers
// they start, and how they start them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "transfer/batch.h"

namespace sbx::batch {

// Whether the allocation gate lets what site asks for be had; true without
// a gate.
bool allowed(AllocationSite site);

// Throws std::bad_alloc when the allocation gate refuses site.
inline void check_allocation(AllocationSite site) {
  if (!allowed(site)) throw std::bad_alloc();
}

// The workers for jobs: as many as asked (0: one for each core), never more
// than there are jobs, at least one.
inline unsigned worker_count(unsigned asked, std::size_t jobs) {
  const unsigned workers = std::max(asked != 0 ? asked : std::thread::hardware_concurrency(), 1U);
  return static_cast<unsigned>(std::min<std::size_t>(workers, jobs));
}

// Starts up to count threads that run work, each counted in running (under
// mutex) before it starts, so that whoever waits for running to fall to 0
// never misses one; stops at the first thread the system refuses.
template <class Work>
void start_threads(std::vector<std::thread>& threads, unsigned count, std::mutex& mutex, unsigned& running,
                   const Work& work) {
  for (unsigned t = 0; t < count; ++t) {
    {
      const std::lock_guard lock(mutex);
      ++running;
    }
    try {
      if (!allowed(AllocationSite::thread)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      const std::lock_guard lock(mutex);
      --running;
      return;
    }
  }
}

}  // namespace sbx::batch
