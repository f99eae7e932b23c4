// The shared pseudo-random generator's two draws.
#include <gtest/gtest.h>

#include <vector>

#include "core/random.h"

namespace {

TEST(Random, FifteenBitDrawsFromSeedOne) {
    core::random_seed(1);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(core::random15());
    EXPECT_EQ(got, (std::vector<int>{346, 130, 10982, 1090, 11656}));
    EXPECT_EQ(core::random_state().high, 0u) << "the 15-bit draw leaves the high word alone";
}

TEST(Random, ThirtyOneBitDrawAdvancesTheWholeStateAndSharesTheLowWord) {
    core::random_seed(1);
    // S = 1 * M + 1 with M = 346 * 2^32 + 20021: high word 346, low word 20022.
    EXPECT_EQ(core::random31(), 346);
    EXPECT_EQ(core::random_state().low, 20022u);
    // The next 15-bit draw continues from that low word.
    uint32_t low = 20022u * 22695477u + 1u;
    EXPECT_EQ(core::random15(), int((low >> 16) & 0x7FFF));
    // High bit of the high word is masked off.
    core::random_state() = {0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_GE(core::random31(), 0);
}

}  // namespace
