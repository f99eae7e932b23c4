// The simulated services and the world's public controls.
#include "platform/sim/sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/settings_file.h"
#include "platform/sim/memory_settings.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/sim_display.h"
#include "platform/sim/sim_input.h"

namespace sim::detail {
// Backs the platform's clock, threads, timer and user interface with one scripted world, and holds
// the public controls that start, inspect and end it. The service objects keep no state of their
// own: calls reach the world through g_world, and a wait is made by setting the caller's
// participant state and wake time under the world's mutex and then calling block(). Signals,
// unlocks and timer stops work from the other side, by changing another participant's record.
// begin() must run before any service is used, and end() must be called by the main participant.
void sleep_until_ns(int64_t until);
void participant_main(Participant* p);
Participant* add_participant(World& w, const std::string& name);
std::string dump_locked(World& w);
}  // namespace sim::detail

namespace sim {

using namespace detail;

namespace {

World& world() {
    if (!g_world) fatal("the simulation is not running");
    return *g_world;
}

// For calls that need the caller's participant record, such as those that may block: without a
// record there is nothing to park, so an unknown thread ends the run.
Participant* me_or_fatal() {
    Participant* me = self();
    if (!me) fatal("platform call from a thread the simulation does not know");
    return me;
}

// Reads g_world without a check, so it is valid only between begin() and end(). Methods that call
// world() first get the clear error message instead.
int64_t now_relaxed() { return g_world->now.load(std::memory_order_relaxed); }

class SimClock : public platform::Clock {
public:
    bool frequency(int64_t* cps) override {
        if (world().config.no_frequency) return false;
        *cps = 1000000000;
        return true;
    }
    int64_t counter() override { return now_relaxed(); }
    void sleep_for_ns(int64_t ns) override {
        // A negative length counts as zero, so the clock is never asked to go back. With the time
        // at 1000, a sleep of 500 and a configured lateness of 200, the wake comes at 1700.
        int64_t until = now_relaxed() + std::max<int64_t>(ns, 0);
        sleep_until_ns(until + late_wake(until));
    }
    void sleep_until(int64_t deadline) override { sleep_until_ns(deadline + late_wake(deadline)); }

private:
    // Config::late_sleeps for a sleep that takes time.
    static int64_t late_wake(int64_t until) {
        World& w = world();
        // A sleep that ends now or in the past must return before the counter below, because the
        // configured indices count only sleeps that take time.
        if (w.config.late_sleeps.empty() || until <= now_relaxed()) return 0;
        Participant* me = self();
        if (!me) return 0;
        auto who = w.config.late_sleeps.find(me->name);
        // Counted before the lookup, so the first timed sleep is number 1. Sleeps that reach
        // sleep_until_ns without going through SimClock, such as run_for_ns() or a zero-timeout
        // event wait, do not move this count.
        int64_t n = ++me->sleeps;
        if (who == w.config.late_sleeps.end()) return 0;
        auto late = who->second.find(n);
        return late == who->second.end() ? 0 : std::max<int64_t>(late->second, 0);
    }
};

struct SimThread : platform::Thread {
    Participant* p = nullptr;
};

class SimThreads : public platform::Threads {
public:
    // Returns null when the start is set to fail. Otherwise the new participant is due at the
    // current virtual time, but the caller keeps running until it blocks or sleeps. The returned
    // handle is owned by the participant, so callers must not delete it.
    platform::Thread* start(const char* name, std::function<void()> body) override {
        World& w = world();
        // Called for its check alone: only a participant may start another one.
        me_or_fatal();
        if (w.config.fail_thread_start) return nullptr;
        std::unique_lock<std::mutex> lk(w.mutex);
        Participant* p = add_participant(w, name ? name : "thread");
        p->state = State::Runnable;
        p->wake = now_relaxed();
        // The body, state and wake time must be in place before the OS thread is created, since
        // participant_main gets nothing but this record.
        p->body = std::move(body);
        p->os = std::thread(participant_main, p);
        auto h = std::make_unique<SimThread>();
        h->p = p;
        p->handle = std::move(h);
        return p->handle.get();
    }
    int set_priority(platform::Thread* t, platform::ThreadPriority prio) override {
        World& w = world();
        auto* h = static_cast<SimThread*>(t);
        // A failing call leaves no entry in the priorities, so priority_of() goes on reporting the
        // last one that succeeded.
        if (w.config.priority_error) return w.config.priority_error;
        h->p->priority = prio;
        w.priorities.emplace_back(h->p->name, prio);
        return 0;
    }
    int set_process_priority(platform::ProcessPriority prio) override {
        World& w = world();
        if (w.config.process_priority_error) return w.config.process_priority_error;
        w.process_priority = prio;
        return 0;
    }
    // A negative timeout waits without limit, and zero only polls, without giving the others a
    // turn. A false result after block() means the target did not finish in time. A timeout of 250
    // sets the wake 250000000 ns ahead.
    bool join_for(platform::Thread* t, int64_t timeout_ms) override {
        World& w = world();
        Participant* me = me_or_fatal();
        auto* h = static_cast<SimThread*>(t);
        Participant* target = h->p;
        std::unique_lock<std::mutex> lk(w.mutex);
        if (target->state != State::Done) {
            if (timeout_ms == 0) return false;
            me->state = State::WaitJoin;
            me->join_target = target;
            me->wake = timeout_ms < 0 ? kNever : now_relaxed() + timeout_ms * 1000000;
            block(lk, me);
            if (!me->result) return false;
        }
        // The mutex is released before the OS join, so that a target still on its way out is not
        // kept from taking it. The joinable() test lets a thread that was already joined be joined
        // again without error.
        lk.unlock();
        if (target->os.joinable()) target->os.join();
        return true;
    }
    // Handles belong to the world and are freed when it ends.
    void detach(platform::Thread*) override {}
    std::string current_name() override {
        Participant* me = self();
        return me ? me->name : "main";
    }

    // Wakes at most one waiter, the first in participant order, and gives it the signal directly:
    // signalled stays false, so no later wait can use the same signal. Without a waiter the flag
    // stays set until one wait takes it, and several signals before that wait count as one.
    void event_signal(platform::Event& e) override {
        World& w = world();
        std::unique_lock<std::mutex> lk(w.mutex);
        for (auto& up : w.participants) {
            Participant& p = *up;
            if (p.state == State::WaitEvent && p.event == &e) {
                p.state = State::Runnable;
                p.wake = now_relaxed();
                p.result = true;
                p.event = nullptr;
                invalidate_horizon();
                return;
            }
        }
        e.signalled = true;
    }
    bool event_wait(platform::Event& e, int64_t timeout_ms) override {
        World& w = world();
        Participant* me = me_or_fatal();
        // The flag is read and cleared without the mutex. This relies on one participant running
        // at a time: nobody else can act between the test and the wait below.
        if (e.signalled) {
            e.signalled = false;
            return true;
        }
        if (timeout_ms == 0) {
            // A poll still gives the others a turn, so a polling loop makes progress.
            sleep_until_ns(now_relaxed());
            // Another participant may have signalled during the turn given away, so the flag is
            // tested again before the poll reports failure.
            if (!e.signalled) return false;
            e.signalled = false;
            return true;
        }
        std::unique_lock<std::mutex> lk(w.mutex);
        me->state = State::WaitEvent;
        me->event = &e;
        me->wake = timeout_ms < 0 ? kNever : now_relaxed() + timeout_ms * 1000000;
        block(lk, me);
        return me->result;
    }
    void event_reset(platform::Event& e) override { e.signalled = false; }

    // An owner of -1 means free. A timer callback may take a free lock but may not wait for one,
    // as it runs inline from the scheduler.
    void lock(platform::Lock& l) override {
        World& w = world();
        Participant* me = me_or_fatal();
        if (l.sim_owner == -1) {
            l.sim_owner = me->id;
            return;
        }
        if (l.sim_owner == me->id) fatal("lock taken twice by " + me->name);
        if (me->is_timer) fatal("millisecond timer callback blocked on a lock held by another participant");
        std::unique_lock<std::mutex> lk(w.mutex);
        me->state = State::WaitLock;
        me->lock = &l;
        me->wake = kNever;
        // unlock() has already written this participant's id into sim_owner when block() returns,
        // so ownership is not set here.
        block(lk, me);
        me->lock = nullptr;
    }
    // Passes the lock straight to the first waiter in participant order. As it is never free in
    // between, a participant that runs before the woken one cannot take it.
    void unlock(platform::Lock& l) override {
        World& w = world();
        std::unique_lock<std::mutex> lk(w.mutex);
        l.sim_owner = -1;
        for (auto& up : w.participants) {
            Participant& p = *up;
            if (p.state == State::WaitLock && p.lock == &l) {
                l.sim_owner = p.id;
                p.state = State::Runnable;
                p.wake = now_relaxed();
                invalidate_horizon();
                return;
            }
        }
    }
};

class SimTimer : public platform::MsTimer {
public:
    bool caps(platform::TimerCaps* out) override {
        World& w = world();
        if (w.config.timer.fail_caps) return false;
        out->min_period_ms = w.config.timer.min_period_ms;
        out->max_period_ms = 1000000;
        return true;
    }
    void begin_period(unsigned) override { world().period_depth++; }
    void end_period(unsigned) override { world().period_depth--; }
    // Returns 0 on failure. The timer becomes a participant without an OS thread.
    unsigned start_periodic(unsigned period_ms, platform::TimerCallback cb, uintptr_t user) override {
        World& w = world();
        if (w.config.timer.fail_create || period_ms == 0 || !cb) return 0;
        std::unique_lock<std::mutex> lk(w.mutex);
        unsigned id = w.next_timer_id++;
        Participant* p = add_participant(w, "mmtimer" + std::to_string(id));
        p->is_timer = true;
        p->timer_id = id;
        p->callback = cb;
        p->user = user;
        p->period_ns = int64_t(period_ms) * 1000000;
        p->grid_start = now_relaxed();
        p->next_index = 1;
        // Calls are placed on a grid counted from the start, so lateness in one call need not
        // shift the next. A 10 ms timer started at 1000000000 is first due at 1010000000, plus the
        // lateness set for index 1.
        p->wake = p->grid_start + p->period_ns + timer_late_ns(w, 1);
        p->state = State::Runnable;
        return id;
    }
    void stop(unsigned id) override {
        World& w = world();
        std::unique_lock<std::mutex> lk(w.mutex);
        for (auto& up : w.participants) {
            if (up->is_timer && up->timer_id == id) {
                // The record stays in the list as Done until the world ends. An id that matches no
                // timer changes nothing.
                up->state = State::Done;
                invalidate_horizon();
            }
        }
    }
};

class SimUi : public platform::Ui {
public:
    // Records the box before choosing an answer, so a callback already finds it in
    // message_boxes(). Without a callback the caption selects the answer, and other captions get
    // default_answer.
    int message_box(platform::Window owner, const std::string& text, const std::string& caption, platform::Icon icon,
                    platform::Buttons buttons) override {
        World& w = world();
        std::unique_lock<std::mutex> lk(w.mutex);
        Participant* me = self();
        w.boxes.push_back({owner, caption, icon, text, buttons, me ? me->name : "?", now_relaxed()});
        if (w.config.answer_with) {
            // The callback gets a copy and runs without the mutex: it may show a box itself, which
            // takes the mutex again and may move the elements of the vector.
            MessageBox box = w.boxes.back();
            lk.unlock();
            return w.config.answer_with(box);
        }
        auto a = w.config.answers.find(caption);
        return a != w.config.answers.end() ? a->second : w.config.default_answer;
    }
    void debug_output(const std::string& text) override {
        World& w = world();
        std::unique_lock<std::mutex> lk(w.mutex);
        w.debug_lines.push_back(text);
    }
    bool next_window_event(platform::ScreenEvent* out) override {
        // A copy of the function is called, so the source stays alive even if it replaces
        // config().window_events while it runs.
        std::function<bool(platform::ScreenEvent*)> source = world().config.window_events;
        return source && source(out);
    }
};

SimClock g_clock;
SimThreads g_threads;
SimTimer g_timer;
SimUi g_ui;

platform::MemorySettingsStore* memory_store() {
    auto* m = dynamic_cast<platform::MemorySettingsStore*>(world().settings.get());
    if (!m) fatal("the simulation uses a settings file, not the in-memory store");
    return m;
}

}  // namespace

// Builds the world in a private copy of the config, publishes it through g_world, then creates the
// services and installs them last.
void begin(const Config& config, int64_t start_ns) {
    if (g_world) fatal("the simulation is already running");
    auto* w = new World;
    w->config = config;
    w->now.store(start_ns);
    if (config.seed != 0) {
        // The display has been running for an unknown time when the program starts.
        w->rng.seed(config.seed);
        DisplayConfig& d = w->config.display;
        constexpr uint64_t kSteps = 1u << 20;
        // The fraction is one of 1048576 steps from 0 up to but not including 1, so the first
        // retrace moves by less than one interval. A draw of 524288 moves it by half an interval.
        d.phase_ms += d.refresh_ms * double(draw_below(*w, kSteps)) / double(kSteps);
        seed_note_begin(config.seed);
    }
    if (config.settings_path.empty())
        w->settings = std::make_unique<platform::MemorySettingsStore>();
    else
        w->settings = std::make_unique<platform::FileSettingsStore>(config.settings_path);
    Participant* m = add_participant(*w, "main");
    m->is_main = true;
    m->state = State::Running;
    m->wake = kNever;
    w->running = m;
    // The world must be published before the services are created below, and the caller needs its
    // participant record before it makes a platform call.
    g_world = w;
    detail::tl_self_set(m);
    platform::Services s;
    s.clock = &g_clock;
    s.threads = &g_threads;
    s.timer = &g_timer;
    s.ui = &g_ui;
    s.settings = w->settings.get();
    s.work_lock = config.work_lock ? config.work_lock : work_lock_begin();
    s.display = display_begin();
    s.net = config.real_net ? config.real_net : net_begin(w->config.net);
    s.input = input_begin();
    s.dio = dio_begin();
    s.sound = sound_begin(config.sound);
    s.files = file_begin(config.files);
    s.panels = panels_begin(config.panels);
    w->previous = platform::install(s);
}

void end() {
    World& w = world();
    Participant* me = self();
    if (!me || !me->is_main) fatal("the simulation must be ended by its main participant");
    {
        std::unique_lock<std::mutex> lk(w.mutex);
        w.tearing_down = true;
        for (auto& up : w.participants) {
            Participant& p = *up;
            if (p.is_main || p.is_timer || p.state == State::Done) continue;
            // Participants are unwound one at a time: each gets the baton with tearing_down set,
            // and the next must wait until this one is Done. Timers are skipped because they have
            // no thread to unwind.
            give_baton(&p);
            w.teardown_cond.wait(lk, [&p] { return p.state == State::Done; });
        }
    }
    for (auto& up : w.participants)
        if (up->os.joinable()) up->os.join();
    // The previous backend comes back before the simulated services are destroyed, so the
    // installed services never point at freed objects. The world goes last because it owns the
    // settings store and the thread handles.
    platform::install(w.previous);
    display_end();
    input_end();
    net_end();
    sound_end();
    file_end();
    panels_end();
    detail::tl_self_set(nullptr);
    g_world = nullptr;
    delete &w;
    seed_note_end();
}

bool active() { return g_world != nullptr; }
Config& config() { return world().config; }
int64_t now_ns() { return world().now.load(); }
void run_for_ns(int64_t ns) { sleep_until_ns(now_relaxed() + ns); }
// Rounds to the nearest nanosecond: 1.5 ms becomes 1500000 ns.
void run_for_ms(double ms) { run_for_ns(int64_t(std::llround(ms * 1e6))); }
// This and the other accessors that return references give the world's own data, which is gone
// after end(). debug_lines() returns a copy.
const std::vector<MessageBox>& message_boxes() { return world().boxes; }
void clear_message_boxes() { world().boxes.clear(); }
const std::vector<Switch>& switches() { return world().switches; }
const std::vector<TimerCall>& timer_calls() { return world().timer_calls; }
std::vector<std::string> debug_lines() { return world().debug_lines; }
int timer_period_depth() { return world().period_depth; }
int vblank_queries() { return world().vblank_queries; }
platform::ProcessPriority process_priority() { return world().process_priority; }

platform::ThreadPriority priority_of(const std::string& name) {
    auto& v = world().priorities;
    // Searched from the newest entry back, so the last setting wins, also when several threads
    // share a name.
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (it->first == name) return it->second;
    return platform::ThreadPriority::Normal;
}

// Returns an empty string when no world exists, where the other accessors end the run.
std::string dump() { return g_world ? dump_locked(*g_world) : std::string(); }

std::map<std::string, std::map<std::string, std::string>>& settings_keys() { return memory_store()->keys; }
void settings_set_binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes) {
    memory_store()->set_binary(key, name, std::move(bytes));
}
void settings_fail_reads(const std::string& key, int code) { memory_store()->fail_reads(key, code); }
void settings_fail_writes(const std::string& key, int code, int stage) {
    memory_store()->fail_writes(key, code, stage);
}

}  // namespace sim
