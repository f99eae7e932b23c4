// Monotonic counter and sleeping.
#pragma once
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Counts per second of counter(); false when the machine has no usable counter.
    virtual bool frequency(int64_t* counts_per_second) = 0;
    // Monotonic counter reading. Must be cheap: no lock, no allocation.
    virtual int64_t counter() = 0;
    // Sleep for ns nanoseconds (<= 0: give other threads a turn and return).
    virtual void sleep_for_ns(int64_t ns) = 0;
    // Sleep until counter() >= deadline (counter units; both backends count ns).
    virtual void sleep_until(int64_t deadline) = 0;
};

}  // namespace platform
