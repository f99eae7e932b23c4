// Swarm runs: one scenario on the simulated platform under many seeds (sim::Config::seed), each
// seed a different legal interleaving of the same world, every run checked by the same
// invariants. A seed's outcome never changes, so a failure is replayed by its seed alone:
//
//   SWARM_SEED=N    runs only seed N in every case (pick the case with --gtest_filter)
//   SWARM_COUNT=N   runs N seeds per case instead of the case's own number
//   SWARM_BASE=N    moves every case's seed range by N (to explore seeds not yet tried)
//   SWARM_BUDGET=S  wall seconds a case may take (default 6): it takes no seed that would
//                   end past it, so a slow build (a sanitizer one, a loaded machine) runs fewer
//                   seeds, and says so; which seeds pass never depends on it
//
// Each case prints the seeds it ran and the time taken.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace swarm {

// Runs body(seed) for the case's seeds [first, first + count), after the environment above
// has had its say. A seed whose run fails is named in the failure with the way to replay it;
// at most a few failing seeds are run, so the log stays readable.
// The budget counts from `since` (work the case did before, such as a reference run).
void run(uint64_t first, uint64_t count, const std::function<void(uint64_t seed)>& body,
         std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

}  // namespace swarm
