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
