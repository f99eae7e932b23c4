/*
 * Steps two linear congruential recurrences over one thread-local state, so threads never disturb
 * each other's sequences, and a thread that hasn't seeded starts from high 0, low 1.
 */
#include "core/random.h"

namespace core {

namespace {
thread_local RandomState t_random;
}

void random_seed(uint32_t seed) {
    t_random.low = seed;
    t_random.high = 0;
}

int random15() {
    t_random.low = t_random.low * 22695477u + 1u;
    return int((t_random.low >> 16) & 0x7FFF);
}

int32_t random31() {
    uint64_t s = (uint64_t(t_random.high) << 32) | t_random.low;
    s = s * 0x0000015A00004E35ull + 1ull;
    t_random.high = uint32_t(s >> 32);
    t_random.low = uint32_t(s);
    return int32_t(t_random.high & 0x7FFFFFFF);
}

RandomState& random_state() { return t_random; }

}  // namespace core
