// Swarm runs: one scenario on the simulated platform under many seeds (sim::Config::seed), each
// seed a different legal interleaving of the same world, every run checked by the same
// invariants. A seed's outcome never changes, so a failure is replayed by its seed alone:
//
//   SWARM_SEED=N    runs only seed N in every case (pick the case with --gtest_filter)
//   SWARM_COUNT=N   runs N seeds per case instead of the case's own number
//   SWARM_BASE=N    moves every case's seed range by N (to explore seeds not yet tried)
//   SWARM_BUDGET=S  wall seconds a case may take before it stops taking new seeds (default 10;
//                   a slow build, a sanitizer one say, then runs fewer seeds, and says so)
//
// Each case prints the seeds it ran and the time taken.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace swarm {

// Runs body(seed) for the case's seeds [first, first + count), after the environment above
// has had its say. A seed whose run fails is named in the failure with the way to replay it;
// at most a few failing seeds are run, so the log stays readable.
void run(uint64_t first, uint64_t count, const std::function<void(uint64_t seed)>& body);

}  // namespace swarm
