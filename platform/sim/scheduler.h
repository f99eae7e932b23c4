// Internal interface of the simulation's scheduler, shared by the simulated services.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace sim::detail {

inline constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

enum class State { Runnable, Running, Sleeping, WaitEvent, WaitJoin, WaitLock, Done };

struct Participant {
    int id = 0;
    std::string name;
    State state = State::Runnable;
    int64_t wake = 0;        // Runnable: since when; Sleeping and timed waits: the deadline
    bool yielding = false;   // a zero sleep: every other runnable participant goes first
    platform::Event* event = nullptr;
    Participant* join_target = nullptr;
    platform::Lock* lock = nullptr;
    bool result = false;     // outcome of the last wait

    // Baton hand-over: the waiter spins briefly on the flag, then parks on the condition.
    std::atomic<bool> baton{false};
    std::atomic<bool> parked{false};
    std::mutex park_mutex;
    std::condition_variable park_cond;
    std::thread os;
    bool is_main = false;
    std::function<void()> body;
    std::unique_ptr<platform::Thread> handle;  // lives as long as the world
    platform::ThreadPriority priority = platform::ThreadPriority::Normal;
    int64_t sleeps = 0;      // sleeps that took time, for Config::late_sleeps

    // Millisecond timers run inline from the scheduler.
    bool is_timer = false;
    unsigned timer_id = 0;
    platform::TimerCallback callback = nullptr;
    uintptr_t user = 0;
    int64_t period_ns = 0;
    int64_t grid_start = 0;
    int64_t next_index = 0;  // index of the next call on the grid (from 1)
};

// Thrown out of a blocking call when the world ends, to unwind a participant still alive.
struct Unwind {};

struct World {
    Config config;
    std::mutex mutex;
    std::atomic<int64_t> now{0};
    std::vector<std::unique_ptr<Participant>> participants;  // creation order
    Participant* running = nullptr;
    bool tearing_down = false;
    std::condition_variable teardown_cond;

    // Earliest key of any participant other than the running one (cached for the fast path).
    bool horizon_valid = false;
    int64_t horizon_time = kNever;
    int horizon_id = std::numeric_limits<int>::max();

    std::vector<MessageBox> boxes;
    std::vector<Switch> switches;
    std::vector<TimerCall> timer_calls;
    std::vector<std::string> debug_lines;
    int period_depth = 0;
    unsigned next_timer_id = 1;
    int vblank_queries = 0;
    platform::ProcessPriority process_priority = platform::ProcessPriority::Normal;
    std::vector<std::pair<std::string, platform::ThreadPriority>> priorities;

    platform::Services previous;
    std::unique_ptr<platform::SettingsStore> settings;

    // Draws of a seeded run (config.seed != 0), made only by the running participant.
    std::mt19937_64 rng;
};

// How late the timer call of index k comes (TimerConfig::late_ns and jitter_ns).
int64_t timer_late_ns(const World& w, int64_t k);

// A seeded run's draw in [0, n) (n > 0).
inline uint64_t draw_below(World& w, uint64_t n) { return w.rng() % n; }

extern World* g_world;
Participant* self();
void tl_self_set(Participant* p);

// The calling participant blocks in the state it has set; returns when it runs again.
// Takes the world lock as `lk`.
void block(std::unique_lock<std::mutex>& lk, Participant* me);
// Hands the baton to p (any thread may call it).
void give_baton(Participant* p);
// Waits for the baton with the world lock released, and takes the world lock again.
void await_baton(std::unique_lock<std::mutex>& lk, Participant* me);
// Fails the run loudly (with the dump) and never returns.
[[noreturn]] void fatal(const std::string& what);
// While a seeded world lives, a process that dies by a signal (a failed assert, a crash) first
// prints the seed, so the run can be replayed.
void seed_note_begin(uint64_t seed);
void seed_note_end();
// A participant other than the running one changed its key.
inline void invalidate_horizon() { g_world->horizon_valid = false; }

}  // namespace sim::detail
