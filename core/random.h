// The shared pseudo-random generator: a per-thread 64-bit state with two draws that share
// its low word, so each draw advances the other.
#pragma once
#include <cstdint>

namespace core {

struct RandomState {
    uint32_t high = 0;
    uint32_t low = 1;
};

// Low word := seed, high word := 0 (for the calling thread).
void random_seed(uint32_t seed);
// low := low * 22695477 + 1; returns (low >> 16) & 0x7FFF. The high word is untouched.
int random15();
// S := S * 0x0000015A00004E35 + 1 (mod 2^64); returns the high word & 0x7FFFFFFF.
int32_t random31();
// The calling thread's state (to save and restore around a reproducible sequence).
RandomState& random_state();

}  // namespace core
