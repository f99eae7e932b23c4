// A field that one thread writes while other threads read it, in a record that is reset by
// assignment (the job settings, the response state).
//
// Every access is atomic, with relaxed order: each such field is a value that stands alone (a
// flag word, a mode, a button identity), and whatever must be seen in order with it is
// published through the job's atomic flags or state (job_state.h) or under a lock. It reads and
// writes like the plain value (s.job_flags |= bit; if (s.test_mode == 4) ...) and it copies, so
// that `record = Record{}` still resets the record. Its declaration names the writers and the
// readers.
#pragma once
#include <atomic>
#include <type_traits>

namespace runner {

template <class T>
class RelaxedAtomic {
    static_assert(std::atomic<T>::is_always_lock_free);

public:
    constexpr RelaxedAtomic() noexcept : v_(T{}) {}
    constexpr explicit RelaxedAtomic(T v) noexcept : v_(v) {}
    RelaxedAtomic(const RelaxedAtomic& o) noexcept : v_(o.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& o) noexcept {
        store(o.load());
        return *this;
    }
    RelaxedAtomic& operator=(T v) noexcept {
        store(v);
        return *this;
    }
    operator T() const noexcept { return load(); }
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }

    // Bit changes of a flag word, each one atomic read-modify-write.
    RelaxedAtomic& operator|=(T bits) noexcept
        requires std::is_integral_v<T>
    {
        v_.fetch_or(bits, std::memory_order_relaxed);
        return *this;
    }
    RelaxedAtomic& operator&=(T bits) noexcept
        requires std::is_integral_v<T>
    {
        v_.fetch_and(bits, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> v_;
};

}  // namespace runner
