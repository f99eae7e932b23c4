/*
 * Calls a test body once per seed from a consecutive range, inside the running gtest test.
 * Environment overrides are settled first, then the loop goes on until the range, the time budget
 * or the limit on failing seeds ends it. Failures are detected by comparing gtest's own result
 * count before and after each call, so the body reports through ordinary assertions and returns
 * nothing.
 */
#include "tests/swarm/swarm.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace swarm {

namespace {

// Leaves *value untouched when it returns false, so the caller's default stands. Unset and empty
// count as absent; trailing text such as "12x" also fails the test.
bool env_number(const char* name, uint64_t* value) {
    const char* text = std::getenv(name);
    if (!text || !*text) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0') {
        ADD_FAILURE() << name << " must be a whole number, not \"" << text << "\"";
        return false;
    }
    *value = v;
    return true;
}

constexpr int kMaxFailingSeeds = 3;

// Failures recorded so far in the running test.
int failures() {
    const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

}  // namespace

void run(uint64_t first, uint64_t count, const std::function<void(uint64_t)>& body,
         std::chrono::steady_clock::time_point since) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    uint64_t value = 0;
    if (env_number("SWARM_SEED", &value)) {
        first = value;
        count = 1;
    } else {
        if (env_number("SWARM_BASE", &value)) first += value;
        if (env_number("SWARM_COUNT", &value)) count = value;
    }
    uint64_t budget_s = 6;
    env_number("SWARM_BUDGET", &budget_s);

    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    const Clock::time_point start = Clock::now();
    uint64_t ran = 0;
    int failing = 0;
    // At least one seed runs when count is nonzero, even if the work since `since` has used up the
    // budget, as there is no average yet. With a budget of 6 and one-second runs, the check after
    // five gives 5 + 1, which still fits; after six it stops.
    for (uint64_t seed = first; seed < first + count; ++seed) {
        // The next run is expected to take as long as the runs so far did on average.
        if (ran > 0 && seconds(since) + seconds(start) / double(ran) > double(budget_s)) break;
        const int failures_before = failures();
        {
            SCOPED_TRACE("swarm seed " + std::to_string(seed) + " (replay: SWARM_SEED=" + std::to_string(seed) +
                         " --gtest_filter=" + name + ")");
            body(seed);
        }
        ++ran;
        // Several failed assertions in one seed count as one failing seed.
        if (failures() > failures_before) ++failing;
        if (failing >= kMaxFailingSeeds) break;
    }
    char seeds[64];
    std::snprintf(seeds, sizeof seeds, "%llu..%llu", (unsigned long long)first,
                  (unsigned long long)(first + (ran ? ran - 1 : 0)));
    std::printf("[swarm] %s: seeds %s, %llu of %llu runs in %.2f s%s\n", name.c_str(), seeds,
                (unsigned long long)ran, (unsigned long long)count, seconds(start),
                ran < count && failing < kMaxFailingSeeds ? " (time budget reached)" : "");
    std::fflush(stdout);
    testing::Test::RecordProperty("swarm_seeds", seeds);
}

}  // namespace swarm
