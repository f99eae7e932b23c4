// Threads, priorities, auto-reset events and locks on std::thread and pthreads.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

// What the thread and its handle share. The thread holds its own reference, so a detached
// thread keeps it alive after the handle is gone.
struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
    pid_t tid = 0;      // kernel thread id, set by the thread as it begins
    bool done = false;  // the body has returned
};

// Behind the opaque platform::Thread handle.
struct ThreadRecord {
    std::thread thread;
    std::shared_ptr<Shared> shared;
};

ThreadRecord* record_of(Thread* t) { return reinterpret_cast<ThreadRecord*>(t); }

// Time-outs beyond this (about 35 years) count as no time-out, so deadlines cannot overflow.
constexpr int64_t kForeverMs = int64_t(1) << 40;

// Name given at start; empty for threads the platform did not start.
thread_local std::string t_name;

struct Levels {
    int fifo;  // SCHED_FIFO priority
    int nice;  // fallback: nice value relative to the main thread's
};

Levels levels_of(ThreadPriority p) {
    switch (p) {
        case ThreadPriority::TimeCritical: return {80, -15};
        case ThreadPriority::Highest: return {60, -10};
        case ThreadPriority::AboveNormal: return {40, -5};
        case ThreadPriority::Normal: break;
    }
    return {0, 0};
}

}  // namespace

pid_t current_tid() { return pid_t(syscall(SYS_gettid)); }

int apply_thread_priority(pthread_t handle, pid_t tid, ThreadPriority p) {
    // Nice values count from the main thread's, which set_process_priority moves, so a
    // thread's level stays relative to the process's as it is on other systems.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, id_t(getpid()));
    if (base == -1 && errno != 0) base = 0;
    Levels lv = levels_of(p);
    if (lv.fifo == 0) {
        sched_param sp{};
        sp.sched_priority = 0;
        int rc = pthread_setschedparam(handle, SCHED_OTHER, &sp);
        if (rc != 0) return rc;
        if (tid == 0) return 0;
        errno = 0;
        int current = getpriority(PRIO_PROCESS, id_t(tid));
        if (current == -1 && errno != 0) return errno;
        if (current != base && setpriority(PRIO_PROCESS, id_t(tid), base) != 0) return errno;
        return 0;
    }
    sched_param sp{};
    sp.sched_priority = lv.fifo;
    int rc = pthread_setschedparam(handle, SCHED_FIFO, &sp);
    if (rc == 0) return 0;
    // Without CAP_SYS_NICE or an rtprio limit: a larger share of the normal scheduler.
    if (tid == 0) return rc;
    int nice = base + lv.nice < -20 ? -20 : base + lv.nice;
    if (setpriority(PRIO_PROCESS, id_t(tid), nice) == 0) return 0;
    return errno;
}

Thread* LinuxThreads::start(const char* name, std::function<void()> body) {
    auto shared = std::make_shared<Shared>();
    std::string thread_name = name ? name : "";
    auto* rec = new ThreadRecord;
    rec->shared = shared;
    try {
        rec->thread = std::thread([shared, thread_name, body = std::move(body)]() {
            t_name = thread_name;
            // The kernel keeps 15 characters of a thread's name.
            pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
            {
                std::lock_guard<std::mutex> g(shared->mutex);
                shared->tid = current_tid();
            }
            shared->cond.notify_all();
            body();
            {
                std::lock_guard<std::mutex> g(shared->mutex);
                shared->done = true;
            }
            shared->cond.notify_all();
        });
    } catch (const std::system_error&) {
        delete rec;
        return nullptr;
    }
    // Wait for the kernel id, which the nice fallback of set_priority needs.
    std::unique_lock<std::mutex> lk(shared->mutex);
    shared->cond.wait(lk, [&] { return shared->tid != 0; });
    return reinterpret_cast<Thread*>(rec);
}

int LinuxThreads::set_priority(Thread* t, ThreadPriority p) {
    if (!t) return apply_thread_priority(pthread_self(), current_tid(), p);
    ThreadRecord* rec = record_of(t);
    pid_t tid;
    {
        std::lock_guard<std::mutex> g(rec->shared->mutex);
        tid = rec->shared->tid;
    }
    return apply_thread_priority(rec->thread.native_handle(), tid, p);
}

int LinuxThreads::set_process_priority(ProcessPriority p) {
    // The nice value is per thread on Linux: set it on the main thread (its id is the
    // process id), from which threads started later inherit it.
    pid_t main_tid = getpid();
    sched_param sp{};
    if (p == ProcessPriority::Realtime) {
        sp.sched_priority = 20;
        if (sched_setscheduler(main_tid, SCHED_FIFO, &sp) == 0) return 0;
        if (setpriority(PRIO_PROCESS, id_t(main_tid), -20) == 0) return 0;
        return errno;
    }
    sp.sched_priority = 0;
    if (sched_setscheduler(main_tid, SCHED_OTHER, &sp) != 0) return errno;
    errno = 0;
    int current = getpriority(PRIO_PROCESS, id_t(main_tid));
    if (current == -1 && errno != 0) return errno;
    int wanted = p == ProcessPriority::High ? -10 : 0;
    // A process started at a lower priority (a positive nice value) keeps it at Normal.
    if (p == ProcessPriority::Normal && current >= 0) return 0;
    if (current != wanted && setpriority(PRIO_PROCESS, id_t(main_tid), wanted) != 0) return errno;
    return 0;
}

bool LinuxThreads::join_for(Thread* t, int64_t timeout_ms) {
    if (!t) return true;
    ThreadRecord* rec = record_of(t);
    {
        std::unique_lock<std::mutex> lk(rec->shared->mutex);
        auto done = [&] { return rec->shared->done; };
        if (timeout_ms < 0 || timeout_ms > kForeverMs) {
            rec->shared->cond.wait(lk, done);
        } else if (!rec->shared->cond.wait_for(lk, std::chrono::milliseconds(timeout_ms), done)) {
            return false;
        }
    }
    // The body has returned; the thread is leaving, so the join is immediate.
    if (rec->thread.joinable()) rec->thread.join();
    delete rec;
    return true;
}

void LinuxThreads::detach(Thread* t) {
    if (!t) return;
    ThreadRecord* rec = record_of(t);
    if (rec->thread.joinable()) rec->thread.detach();
    delete rec;
}

std::string LinuxThreads::current_name() {
    if (!t_name.empty()) return t_name;
    if (current_tid() == getpid()) return "main";
    char buf[32];
    std::snprintf(buf, sizeof buf, "thread %d", int(current_tid()));
    return buf;
}

void LinuxThreads::event_signal(Event& e) {
    // Notify under the mutex: a waiter that returns may destroy the event at once.
    std::lock_guard<std::mutex> g(e.mutex);
    e.signalled = true;
    e.cond.notify_one();
}

bool LinuxThreads::event_wait(Event& e, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lk(e.mutex);
    auto set = [&] { return e.signalled; };
    if (timeout_ms < 0 || timeout_ms > kForeverMs) {
        e.cond.wait(lk, set);
    } else if (!e.cond.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                                  set)) {
        return false;
    }
    e.signalled = false;  // auto-reset: this waiter takes the signal
    return true;
}

void LinuxThreads::event_reset(Event& e) {
    std::lock_guard<std::mutex> g(e.mutex);
    e.signalled = false;
}

void LinuxThreads::lock(Lock& l) { l.mutex.lock(); }
void LinuxThreads::unlock(Lock& l) { l.mutex.unlock(); }

}  // namespace platform::linux_backend
