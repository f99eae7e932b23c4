// Threads, priorities, auto-reset events and locks.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

enum class ThreadPriority { Normal, AboveNormal, Highest, TimeCritical };
enum class ProcessPriority { Normal, High, Realtime };

// Thread handle; each backend derives its own.
struct Thread {
    virtual ~Thread() = default;
};

// Auto-reset event: signal() wakes exactly one waiter, or stays set until one waits.
struct Event {
    void signal();
    // Waits until signalled (timeout_ms < 0: no time-out). True when signalled, false on time-out.
    bool wait(int64_t timeout_ms = -1);
    void reset();

    // Backend state (the real backend uses the mutex and condition; the simulation the flag).
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

// Which lock to take.
//
// A std::mutex is allowed for a short section that only touches memory: a lookup in a list,
// copying a record out, appending to a table. It is never held across a platform call that
// blocks or takes virtual time (a sleep, an event wait, a join, a platform lock: any call at
// which the simulation may switch to another participant) nor across a call into code that may
// make one. The simulation does not see a std::mutex: a participant that the simulation
// switches away from while it holds one leaves the next participant that wants it blocked for
// real, and the whole run stops.
//
// A platform::Lock is required when the section must make such a call (the frame queue's lock
// is held across a flip), or when who holds the lock and who waits for it is part of the
// timing, so that the simulation sees both (and stops a run that takes one twice). It is still
// never held across a sleep or an event wait: whoever waits for it would wait that long too.
// The millisecond timer callback waits for no lock of either kind that another thread may
// hold (the simulation stops a run whose callback waits for a platform lock).

// Mutual exclusion lock. Never hold one across a platform call that blocks.
struct Lock {
    void lock();
    void unlock();

    std::mutex mutex;
    int sim_owner = -1;  // participant holding it under the simulation
};

class LockGuard {
public:
    explicit LockGuard(Lock& l) : l_(l) { l_.lock(); }
    ~LockGuard() { l_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& l_;
};

class Threads {
public:
    virtual ~Threads() = default;
    // Starts a thread running body. nullptr when it could not be created.
    virtual Thread* start(const char* name, std::function<void()> body) = 0;
    // 0 on success, else an errno-style code.
    virtual int set_priority(Thread* t, ThreadPriority p) = 0;
    virtual int set_process_priority(ProcessPriority p) = 0;
    // Waits up to timeout_ms (< 0: no limit) for the thread to end. True: it ended and the
    // handle is released. False: it still runs and the handle stays valid.
    virtual bool join_for(Thread* t, int64_t timeout_ms) = 0;
    // Releases the handle of a thread that goes on running on its own.
    virtual void detach(Thread* t) = 0;
    // Name of the calling thread ("main" for the program's first thread).
    virtual std::string current_name() = 0;

    virtual void event_signal(Event& e) = 0;
    virtual bool event_wait(Event& e, int64_t timeout_ms) = 0;
    virtual void event_reset(Event& e) = 0;
    virtual void lock(Lock& l) = 0;
    virtual void unlock(Lock& l) = 0;
};

}  // namespace platform
