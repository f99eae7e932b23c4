// The simulation's scheduler: one participant at a time on a virtual clock.
#include "platform/sim/scheduler.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace sim::detail {

// Runs the participants one at a time on a virtual clock, although each but the timers and main
// has an OS thread of its own. A participant sets its state and wake time under the world mutex
// and calls block, which picks the earliest key, moves the clock there and passes the baton to
// that participant's thread. Timers have no thread: block runs their callbacks on the blocking
// thread and picks again. sleep_until_ns skips all this when the cached horizon shows that nobody
// else is due first, so code that changes another participant's key must invalidate that cache.
World* g_world = nullptr;
thread_local Participant* tl_self = nullptr;

Participant* self() { return tl_self; }
void tl_self_set(Participant* p) { tl_self = p; }

namespace {

const char* state_name(State s) {
    switch (s) {
    case State::Runnable: return "runnable";
    case State::Running: return "running";
    case State::Sleeping: return "sleeping";
    case State::WaitEvent: return "waiting for an event";
    case State::WaitJoin: return "waiting for a thread to end";
    case State::WaitLock: return "waiting for a lock";
    case State::Done: return "ended";
    }
    return "?";
}

// Scheduling key of a participant that is not running: when it wants to run, or kNever.
int64_t key_time(const Participant& p) {
    // A timer's state matters only as Done or not; its wake alone says when it is due.
    if (p.is_timer) return p.state == State::Done ? kNever : p.wake;
    switch (p.state) {
    case State::Runnable:
    case State::Sleeping:
    case State::WaitEvent:
    case State::WaitJoin:
    case State::WaitLock: return p.wake;
    default: return kNever;
    }
}

// Orders by time, then non-yielding before yielding, then creation order. At equal times a
// yielding participant 1 goes after a non-yielding participant 4.
bool key_less(int64_t t1, int id1, bool y1, int64_t t2, int id2, bool y2) {
    if (t1 != t2) return t1 < t2;
    if (y1 != y2) return y2;  // a yielding participant goes after the others due then
    return id1 < id2;
}

// The participant to run next (may be `me` itself), or nullptr when none can ever run. In a
// seeded run, one of those tied on (time, yielding) is drawn, each as likely as the others.
Participant* pick(World& w, Participant* me) {
    const bool shuffle = w.config.seed != 0;
    Participant* best = nullptr;
    int64_t bt = kNever;
    uint64_t ties = 0;
    for (auto& up : w.participants) {
        Participant& p = *up;
        if (&p == me && p.state == State::Done) continue;
        int64_t t = key_time(p);
        if (t == kNever) continue;
        if (shuffle && best && t == bt && p.yielding == best->yielding) {
            // The k-th tied participant replaces the choice with chance 1/k. With three tied, the
            // first survives with 1/2 x 2/3 = 1/3, the same as the others.
            if (draw_below(w, ++ties) == 0) best = &p;
            continue;
        }
        if (!best || key_less(t, p.id, p.yielding, bt, best->id, best->yielding)) {
            best = &p;
            bt = t;
            ties = 1;
        }
    }
    return best;
}

// Ignores yielding, which can only cost a fast sleep, not grant a wrong one: a sleeper that beats
// this key would also win in pick(). With nobody else due, the horizon stays at kNever.
void compute_horizon(World& w, Participant* me) {
    w.horizon_time = kNever;
    w.horizon_id = std::numeric_limits<int>::max();
    for (auto& up : w.participants) {
        if (up.get() == me) continue;
        int64_t t = key_time(*up);
        if (t == kNever) continue;
        if (t < w.horizon_time || (t == w.horizon_time && up->id < w.horizon_id)) {
            w.horizon_time = t;
            w.horizon_id = up->id;
        }
    }
    w.horizon_valid = true;
}

// Advances a timer to its next call after `fired`: one call, then re-grid.
void advance_timer(World& w, Participant& t, int64_t fired) {
    int64_t k = t.next_index + 1;
    int64_t grid = t.grid_start + k * t.period_ns;
    if (grid <= fired) {
        k = (fired - t.grid_start) / t.period_ns + 1;
        grid = t.grid_start + k * t.period_ns;
    }
    t.next_index = k;
    t.wake = grid + timer_late_ns(w, k);
}


void run_timer(World& w, std::unique_lock<std::mutex>& lk, Participant* me, Participant& t) {
    int64_t at = w.now.load(std::memory_order_relaxed);
    if (w.config.record_switches) w.timer_calls.push_back({t.timer_id, at});
    advance_timer(w, t, at);
    w.horizon_valid = false;
    platform::TimerCallback cb = t.callback;
    unsigned id = t.timer_id;
    uintptr_t user = t.user;
    tl_self = &t;
    // The callback may signal events or stop timers, which take this non-recursive mutex. It may
    // even wake `me`, whose waiting state is already set.
    lk.unlock();
    cb(id, user, 0);
    lk.lock();
    tl_self = me;
}

}  // namespace

// Takes no lock itself, because fatal() also calls it from block, where the mutex is already held.
std::string dump_locked(World& w) {
    std::string out;
    char line[512];
    snprintf(line, sizeof line, "virtual time %lld ns\n", (long long)w.now.load());
    out += line;
    if (w.config.seed != 0) {
        snprintf(line, sizeof line, "seed %llu\n", (unsigned long long)w.config.seed);
        out += line;
    }
    for (auto& up : w.participants) {
        Participant& p = *up;
        std::string extra;
        if (p.state == State::WaitJoin && p.join_target) extra = " on " + p.join_target->name;
        if (p.state == State::WaitLock && p.lock)
            extra = " held by participant " + std::to_string(p.lock->sim_owner);
        if (p.wake != kNever && p.state != State::Done && p.state != State::Running)
            extra += " until " + std::to_string(p.wake) + " ns";
        snprintf(line, sizeof line, "  #%d %s%s: %s%s\n", p.id, p.name.c_str(), p.is_timer ? " (timer)" : "",
                 state_name(p.state), extra.c_str());
        out += line;
    }
    return out;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The flag is set before parked is read, while the waiter sets parked before it checks the flag.
// So at least one side sees the other and no wake-up is lost. A baton given before the waiter
// arrives stays in the flag.
void give_baton(Participant* p) {
    p->baton.store(true);
    if (p->parked.load()) {
        std::lock_guard<std::mutex> g(p->park_mutex);
        p->park_cond.notify_one();
    }
}

void await_baton(std::unique_lock<std::mutex>& lk, Participant* me) {
    lk.unlock();
    // The next hand-over usually comes within microseconds: spinning a little saves waking a
    // parked thread on another core, which costs far more than the work between switches. The
    // spinner yields now and then, so on a machine with more threads than cores (many suites
    // at once) it does not keep the participant that holds the baton off the CPU.
    bool got = false;
    for (int i = 0; i < 4000 && !got; ++i) {
        got = me->baton.load();
        if (!got) {
            cpu_relax();
            if ((i & 127) == 127) sched_yield();
        }
    }
    if (!got) {
        std::unique_lock<std::mutex> pl(me->park_mutex);
        me->parked.store(true);
        me->park_cond.wait(pl, [me] { return me->baton.load(); });
        me->parked.store(false);
    }
    me->baton.store(false);
    lk.lock();
}

void fatal(const std::string& what) {
    std::string d = g_world ? dump_locked(*g_world) : std::string();
    std::string seed;  // a seeded run is replayed with the same seed
    if (g_world && g_world->config.seed != 0) seed = " (seed " + std::to_string(g_world->config.seed) + ")";
    fprintf(stderr, "simulation: %s%s\n%s", what.c_str(), seed.c_str(), d.c_str());
    fflush(stderr);
    std::abort();
}

namespace {

const int kNotedSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous_actions[std::size(kNotedSignals)];
// Formatted in advance, since snprintf may not be called from a signal handler. A non-zero length
// also means that the handlers are installed.
char g_seed_note[64];
size_t g_seed_note_length = 0;

void print_seed_and_die(int sig) {
    if (g_seed_note_length > 0) (void)!write(STDERR_FILENO, g_seed_note, g_seed_note_length);
    // The handler that was there before gets the signal, raised again once this one returns.
    for (size_t i = 0; i < std::size(kNotedSignals); ++i)
        if (kNotedSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
    // sig is blocked while its handler runs, so this stays pending until the return and then meets
    // the restored action.
    raise(sig);
}

}  // namespace

void seed_note_begin(uint64_t seed) {
    // A second installation would save our own handler as the previous one, and the signal would
    // come back to it.
    if (seed == 0 || g_seed_note_length > 0) return;
    const int n = snprintf(g_seed_note, sizeof g_seed_note, "simulation: seed %llu\n", (unsigned long long)seed);
    g_seed_note_length = n > 0 ? size_t(n) : 0;
    struct sigaction action = {};
    action.sa_handler = print_seed_and_die;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kNotedSignals); ++i) sigaction(kNotedSignals[i], &action, &g_previous_actions[i]);
}

void seed_note_end() {
    if (g_seed_note_length == 0) return;
    for (size_t i = 0; i < std::size(kNotedSignals); ++i) sigaction(kNotedSignals[i], &g_previous_actions[i], nullptr);
    g_seed_note_length = 0;
}

// The caller holds the world mutex and has set its state, wake and wait target. Only timer calls
// repeat the loop, as a callback may change who is due next.
void block(std::unique_lock<std::mutex>& lk, Participant* me) {
    World& w = *g_world;
    if (me->is_timer) fatal("millisecond timer callback made a blocking call");
    for (;;) {
        Participant* best = pick(w, me);
        if (!best) fatal("deadlock: no participant can run");
        int64_t t = key_time(*best);
        // The clock only moves forward; a key at or before now leaves it as it is.
        if (t > w.now.load(std::memory_order_relaxed)) w.now.store(t, std::memory_order_relaxed);
        if (best->is_timer) {
            run_timer(w, lk, me, *best);
            continue;
        }
        // A timed wait that reached its deadline ends by time-out.
        if (best->state == State::WaitEvent || best->state == State::WaitJoin || best->state == State::WaitLock) {
            if (best->state == State::WaitLock) fatal("lock wait with a deadline");
            // A wait ended by a signal or a thread's end is already Runnable with result true, so
            // one picked while still waiting has timed out.
            best->result = false;
            best->event = nullptr;
            best->join_target = nullptr;
        }
        best->state = State::Running;
        best->yielding = false;
        best->wake = kNever;
        w.running = best;
        w.horizon_valid = false;
        if (best == me) return;
        if (w.config.record_switches) w.switches.push_back({w.now.load(std::memory_order_relaxed), best->name});
        give_baton(best);
        // An ended participant hands on the baton but does not wait for another, so its OS thread
        // can finish and be joined.
        if (me->state == State::Done) return;
        await_baton(lk, me);
        if (w.tearing_down && !me->is_main) throw Unwind{};
        return;
    }
}

// Moves the clock without a lock or a thread switch when `me` would be picked anyway. Sleeping
// until 500 with the horizon at 700 returns at once; with the horizon also at 500, only an
// unseeded run and a lower id do.
bool try_fast_sleep(World& w, Participant* me, int64_t until) {
    if (!w.horizon_valid) compute_horizon(w, me);
    // In a seeded run a tie is drawn by pick().
    const bool wins_tie = w.config.seed == 0 && until == w.horizon_time && me->id < w.horizon_id;
    if (until < w.horizon_time || wins_tie) {
        w.now.store(until, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void sleep_until_ns(int64_t until) {
    World& w = *g_world;
    Participant* me = tl_self;
    if (!me) fatal("sleep from a thread the simulation does not know");
    if (me->is_timer) fatal("millisecond timer callback made a blocking call");
    if (w.tearing_down && !me->is_main) throw Unwind{};
    int64_t now = w.now.load(std::memory_order_relaxed);
    // A deadline already reached becomes a yield and skips the fast path, so that others due now
    // get their turn.
    bool yield = until <= now;
    if (!yield && try_fast_sleep(w, me, until)) return;
    std::unique_lock<std::mutex> lk(w.mutex);
    me->state = State::Sleeping;
    me->wake = yield ? now : until;
    me->yielding = yield;
    block(lk, me);
}

// Body of every participant's OS thread.
void participant_main(Participant* p) {
    World& w = *g_world;
    tl_self = p;
    {
        std::unique_lock<std::mutex> lk(w.mutex);
        // The new thread waits here until it is first picked, or until end() wakes it, in which
        // case the body is not run.
        await_baton(lk, p);
    }
    if (!w.tearing_down) {
        try {
            p->body();
        } catch (Unwind&) {
        }
    }
    std::unique_lock<std::mutex> lk(w.mutex);
    p->state = State::Done;
    p->body = nullptr;
    for (auto& up : w.participants) {
        if (up->state == State::WaitJoin && up->join_target == p) {
            up->state = State::Runnable;
            up->wake = w.now.load(std::memory_order_relaxed);
            up->result = true;
            up->join_target = nullptr;
        }
    }
    w.horizon_valid = false;
    // During teardown nobody is picked next; end() waits for this Done and then wakes the next
    // participant itself.
    if (w.tearing_down) {
        w.teardown_cond.notify_all();
        return;
    }
    block(lk, p);
}

// The id is the list size, so ids rise in creation order. The pointer stays valid as the vector
// grows. The default wake of 0 counts as long due, so callers set the real one before the
// scheduler can pick.
Participant* add_participant(World& w, const std::string& name) {
    auto p = std::make_unique<Participant>();
    p->id = (int)w.participants.size();
    p->name = name;
    Participant* raw = p.get();
    w.participants.push_back(std::move(p));
    w.horizon_valid = false;
    return raw;
}

int64_t timer_late_ns(const World& w, int64_t k) {
    const TimerConfig& c = w.config.timer;
    auto late = c.late_ns.find(k);
    int64_t ns = late == c.late_ns.end() ? 0 : late->second;
    if (c.jitter_ns > 0) {
        // splitmix64 of the seed and the index: the same call is always as late.
        uint64_t z = c.jitter_seed + uint64_t(k) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        ns += int64_t(z % uint64_t(c.jitter_ns));
    }
    return ns;
}

}  // namespace sim::detail
