// Response evaluation: the response event, requests, the response window, the signed RT, the
// error counts, zillion mode and the naming-task negation.
#include "runner/input/responses.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/retrace.h"
#include "core/timebase.h"
#include "runner/base/check.h"
#include "platform/platform.h"
#include "runner/present/dispatch.h"
#include "runner/input/feedback.h"
#include "runner/language/test_stats.h"
#include "runner/language/counters.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/language/response_state.h"
#include "runner/output/results.h"
#include "runner/base/frame.h"
#include "runner/present/scheduler.h"
#include "runner/base/diag.h"
#include "runner/base/shell_hooks.h"
#include "runner/language/job_record.h"
#include "runner/base/job_state.h"
#include "runner/present/display_setup.h"

namespace runner {

namespace {

// Stands for "no time yet". NaN compares unequal to every number, so a plain != against a real
// time is true, while a test for the mark itself needs std::isnan.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The per-item response state and what the event side remembers between events.
struct ResponseRecord {
    // The response lock: the code and time of an accepted response are written together, and
    // the window is closed (by a response or the time-out) under it.
    std::mutex lock;
    // Written under the lock together with time_ms, but atomic because response_wait_step and the
    // getters read it without the lock.
    std::atomic<int> code{kResponseNone};
    std::atomic<double> time_ms{0.0};
    // The origin of every RT: the time of the clock-on frame, or under ACOUSTICCONTROL also the
    // time of the request.
    std::atomic<double> clock_on_ms{0.0};

    // Collection into the zillion buffer, so that concurrent input threads never write past
    // its end and an entry is complete before the count shows it.
    std::mutex zillion_lock;

    std::atomic<double> previous_positive{kNone};  // test modes 6 to 8
    std::atomic<double> previous_tape{kNone};      // DOUBLETAPEPULSE
    // 0 while the question is open, 1 for correct, -1 for incorrect.
    std::atomic<int> naming_answer{0};
    std::atomic<int> last_echoed{0};               // zillion count last echoed as typed text
    // Set by rt_store_put and cleared when a window opens and again when its evaluation starts, so
    // it tells whether the current item has an RT.
    std::atomic<bool> recorded{false};
    std::atomic<BeepPlayer> beep{nullptr};
    std::atomic<WindowObserver> observer{nullptr};
    std::atomic<double> announced_ms{kNone};  // the clock on last announced to the observer

    // Job loop only.
    bool prompt_needed = true;
    bool prompt_shown = false;  // the naming prompt is on the subject's screen
};

ResponseRecord g_resp;

uint32_t flags_now() { return job_settings().job_flags; }
bool flag_now(uint32_t bit) { return (flags_now() & bit) != 0; }
int test_mode_now() { return job_settings().test_mode; }
bool zillion_mode() { return job_settings().response_format == kFormatZillion; }

void set_last_key(ButtonId id) { response_state().last_key = id; }

// A response at t after the clock-on frame became visible, but before the millisecond handler
// has run its clock on, opens that window first.
void open_due_window(double t) {
    const int s = job_state.load();
    if (s == JOB_PRESENTING || s == JOB_BUILD_ITEM) dispatch_open_window(t);
}

// Accept: the first response of the window sets the code and time and moves the job on.
bool accept(int code, double t, ButtonId key) {
    open_due_window(t);
    std::lock_guard<std::mutex> g(g_resp.lock);
    // The state is tested under the same lock that closes the window. Of two presses at nearly the
    // same time the second finds the state moved on and is refused.
    if (job_state.load() != JOB_RESPONSE_WAIT) return false;
    // The key is null when a zillion event closes the window, because collect_zillion has already
    // noted it as the last key.
    if (key) set_last_key(key);
    g_resp.time_ms.store(t);
    g_resp.code.store(code);
    // The state moves last, when time and code are both in place, because the job loop starts the
    // evaluation on seeing the new state.
    move_job_state(JOB_RESPONSE_WAIT, JOB_RESPONSE);
    return true;
}

// The window closes without a response (time-out, abort, diagnostic mode).
void close_window() {
    {
        std::lock_guard<std::mutex> g(g_resp.lock);
        move_job_state(JOB_RESPONSE_WAIT, JOB_RESPONSE);
    }
    // Called after the lock is given up: the woken thread may deliver an event, and accept takes
    // the same lock.
    wake_voice_key();
}

void clear_code() {
    std::lock_guard<std::mutex> g(g_resp.lock);
    g_resp.code.store(kResponseNone);
    g_resp.time_ms.store(0.0);
}

void notify_window(double clock_on_ms) {
    // The pointer is loaded once into a local, so an observer removed by another thread between
    // the test and the call cannot turn it into a null call.
    if (WindowObserver o = g_resp.observer.load(std::memory_order_acquire)) o(clock_on_ms);
}

void handle_request(double t) {
    if (!request_allowed()) return;
    // The start tick is stored before the request flag is raised, so that whoever acts on the flag
    // finds the tick of this request and not of the one before.
    job().item_start_tick.store(core::retrace_ticks());
    const bool acoustic = flag_now(kFlagAcousticControl);
    // Under ACOUSTICCONTROL the request itself starts the clock, so its own time stamp becomes the
    // origin from which the RT is measured.
    if (acoustic) g_resp.clock_on_ms.store(t);
    job_flags.request.store(true);
    if (acoustic) notify_window(t);
}

void handle_tape_pulse(double t) {
    if (!flag_now(kFlagDoubleTapePulse)) {
        handle_request(t);
        return;
    }
    // The first pulse is only remembered, since there is nothing to pair it with. A later one that
    // lies outside the permitted gap takes its place as the possible first half of a new pair.
    if (double_tape_pulse_is_request(g_resp.previous_tape.load(), t)) handle_request(t);
    else g_resp.previous_tape.store(t);
}

void handle_positive(ButtonId k, double t) {
    const int mode = test_mode_now();
    // Three test modes measure the interval between successive positive events: mode 6 at any
    // time, mode 7 while something is in flight, mode 8 while the response window is open.
    const bool measure = mode == 6 || (mode == 7 && job_flags.items_in_flight.load() > 0) ||
                         (mode == 8 && job_state.load() == JOB_RESPONSE_WAIT);
    if (measure) {
        // The exchange reads the old time and stores the new one in one step, so two input threads
        // cannot both measure from the same event. Events at 100 and 350 ms add the value 250.
        const double previous = g_resp.previous_positive.exchange(t);
        if (!std::isnan(previous)) add_test_value(t - previous);
        // In mode 8 a measured event is not accepted as a response; otherwise the first one would
        // close the window in which the intervals are measured.
        if (mode == 8) return;
    } else {
        // An event outside the measuring condition breaks the chain, so that no interval spans the
        // pause between two measured stretches.
        g_resp.previous_positive.store(kNone);
    }
    // In zillion mode response_event has already offered the event to the buffer, and a positive
    // key does not end the window by itself.
    if (zillion_mode()) return;
    // The beep sounds for the response that was accepted, not for later events in the same window
    // or for those outside it.
    if (!accept(kResponsePositive, t, k)) return;
    if (BeepPlayer beep = g_resp.beep.load(std::memory_order_acquire)) {
        std::string error;
        if (!beep(&error)) post_fatal_error("Error playing Digital VOX Beep %s", error.c_str());
    }
}

// Zillion collection of one event; true when it was stored.
bool collect_zillion(ButtonId k, double t) {
    open_due_window(t);
    if (job_state.load() != JOB_RESPONSE_WAIT) return false;
    // Keys that are not valid are turned away before the collection lock is taken. This test takes
    // the input lock, which is thereby not nested inside zillion_lock.
    if (!zillion_key_valid(k)) return false;
    ZillionTable& z = zillion_table();
    std::lock_guard<std::mutex> g(g_resp.zillion_lock);
    // Checked again under the lock: an entry stored here belongs to the window still open.
    if (job_state.load() != JOB_RESPONSE_WAIT) return false;
    const int n = z.count.load(std::memory_order_relaxed);
    RUNNER_CHECK(n >= 0 && n <= z.capacity, "zillion count %d of %d entries", n, z.capacity);
    // A full table drops the event. With a capacity of 3 the entries 0 to 2 are filled, and a
    // fourth event finds n = 3 and returns false, so it cannot end the window through the
    // one-response or enter-key rule either.
    if (!z.entries || n < 0 || n >= z.capacity) return false;
    z.entries[n] = ZillionEntry{k, t};
    z.count.store(n + 1, std::memory_order_release);
    set_last_key(k);
    return true;
}

// The zillion buffer as it stands (the first n entries), and its emptying.
std::vector<ZillionEvent> zillion_events(int n) {
    // The caller holds zillion_lock; without it the entries could be rewritten during the copy.
    std::vector<ZillionEvent> out;
    ZillionTable& z = zillion_table();
    if (!z.entries || n <= 0) return out;
    // Bounds the copy by the table's size, whatever count the caller passes.
    n = std::min(n, z.capacity);
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) out.push_back(ZillionEvent{z.entries[i].id, z.entries[i].ms});
    return out;
}

std::vector<ZillionEvent> take_zillion_buffer() {
    // Copying and emptying happen under one hold of the lock, so an event cannot be stored between
    // the two and then be lost by the reset.
    std::lock_guard<std::mutex> g(g_resp.zillion_lock);
    ZillionTable& z = zillion_table();
    std::vector<ZillionEvent> out = zillion_events(z.count.load(std::memory_order_acquire));
    z.count.store(0, std::memory_order_release);
    return out;
}

// These two give list_holds the one-argument form that zillion_rt takes, which leaves the
// calculation there free of the lists and their lock.
bool in_negative_list(ButtonId id) { return list_holds(kListNegative, id); }
bool in_positive_list(ButtonId id) { return list_holds(kListPositive, id); }

// The result goes to "%.*f", where a negative precision counts as not given and would print six
// decimals.
int precision_of(int p) { return std::clamp(p, 0, kPrecisionMax); }

// The line on which the naming prompt and the typed echo appear.
FeedbackLine feedback_line_with(uint32_t flags, int delay, const std::string& text) {
    FeedbackLine line;
    line.row = job_settings().feedback_line;
    line.flags = flags;
    line.delay_ticks = delay;
    line.text = text;
    return line;
}

// The clear-behind flag of the display queue (used together with no-erase).
constexpr uint32_t kClearBehind = kFrameOnlyClearBehind | kFrameNoErase;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure logic

// Milliseconds from one time stamp to a later one. Both come from a nanosecond counter, so the
// difference is a whole number of nanoseconds: rounding to it removes the error of subtracting
// two large doubles (without it a press exactly 600 ms after the clock on gives 599.99999...,
// which truncates to 599 in the binary results).
double elapsed_ms(double later_ms, double earlier_ms) { return std::round((later_ms - earlier_ms) * 1e6) / 1e6; }

// Gives the signed RT: above zero means correct, below zero wrong, and the size is the time in
// clock units. With clock on at 1000, a response at 1600, a correction of 10 and units of 1, the
// RT is 590 if the response was the expected one and -590 if it was not.
double compute_rt(const RtInputs& in) {
    // Units below 1 count as 1, which also keeps the divisions below from dividing by zero.
    const double units = in.clock_units >= 1 ? double(in.clock_units) : 1.0;
    double rt;
    if (in.zillion) {
        rt = in.zillion_rt_ms / units;
    } else if (in.code == kResponseNone) {
        // Without a response the size is the time-out itself. If a key was expected it turns into
        // -timeout, the exact value by which the feedback picks the "too late" text.
        rt = double(in.timeout_ms);
    } else if (in.no_time_limit) {
        // Without a time limit the time carries no meaning, so 1 serves as a size on which the
        // sign can still show right or wrong.
        rt = 1.0;
    } else {
        rt = (elapsed_ms(in.response_ms, in.clock_on_ms) - in.correction_ms) / units;
        // A large correction can bring the time to zero or below, which would read as a wrong
        // answer before the sign rule has run. A response at 8 ms with a correction of 10 gives -2
        // and becomes 1.
        if (!(rt > 0.0)) rt = 1.0;
    }
    switch (in.indicator) {
    case kExpectPositive:
        if (in.code != kResponsePositive) rt = -rt;
        break;
    case kExpectNegative:
        if (in.code != kResponseNegative) rt = -rt;
        break;
    case kExpectNoResponse:
        // Silence is the right answer here. With a time-out of 2000, no response leaves 2000,
        // which is not below the limit and stays positive, while a press at 600 becomes -600.
        if (rt < double(in.timeout_ms)) rt = -rt;
        break;
    default:
        break;
    }
    return rt;
}

// Replays the key presses into text, comparing button names and not identities. The events +C, +A,
// +Backspace, +T give "CT"; releases such as "-C" and other names longer than one character add
// nothing.
std::string typed_text(const std::vector<ZillionEvent>& events) {
    char text[kTypedTextMax];
    size_t pos = 0;
    for (const ZillionEvent& e : events) {
        const char* n = e.button;
        if (!n) continue;
        if (!strcmp(n, "+Delete") || !strcmp(n, "+Backspace") || !strcmp(n, "+Numpad .") ||
            !strcmp(n, "+Right Arrow")) {
            // A delete on empty text has no effect, so pos cannot wrap below zero.
            if (pos > 0) --pos;
            continue;
        }
        char c;
        if (!strcmp(n, "+Space")) c = ' ';
        else if (n[0] == '+' && n[1] != '\0' && n[2] == '\0') c = n[1];
        else continue;
        // Characters beyond the buffer are dropped, though a later delete still takes off the last
        // one that was kept.
        if (pos < kTypedTextMax) text[pos++] = c;
    }
    return std::string(text, pos);
}

// Adds up how long one button was held within the window. With clock on at 1000 and a time-out of
// 5000, a press at 1200 and release at 1700 give 500, and a press at 5500 that is still held gives
// 5000 - 4500 = 500, so the total is 1000.
double looking_time(const std::vector<ZillionEvent>& events, ButtonId press, ButtonId release,
                    double clock_on_ms, double timeout_ms, bool* seen) {
    double total = 0.0;
    bool held = false;
    double start = 0.0;
    bool any = false;
    for (const ZillionEvent& e : events) {
        if (!e.button) continue;
        if (e.button == press) {
            any = true;
            held = true;
            start = e.time_ms;
        } else if (e.button == release) {
            any = true;
            // A release without a press before it means the button was already down when the
            // window opened, so the time counts from the clock on.
            total += elapsed_ms(e.time_ms, held ? start : clock_on_ms);
            held = false;
        }
    }
    // A button still down after the last event counts as held up to the time-out, even if the
    // window was closed earlier.
    if (held) total += timeout_ms - elapsed_ms(start, clock_on_ms);
    if (seen) *seen = any;
    return total;
}

// Reduces the collected events to one code and one RT. With looking-time nodes the held times
// decide and the negative and positive tests are not used; without them the last event that
// matches either test decides.
ZillionRt zillion_rt(const std::vector<ZillionEvent>& events, double clock_on_ms, double timeout_ms,
                     const std::vector<LookingTimeNode>& nodes, ButtonTest negative, ButtonTest positive) {
    ZillionRt r;
    // Stands when no event matches, as for an ordinary window without a response.
    r.rt_ms = timeout_ms;
    if (!nodes.empty()) {
        for (const LookingTimeNode& node : nodes) {
            if (!node.button) continue;
            bool seen = false;
            const double total =
                looking_time(events, node.button->press_id(), node.button->release_id(), clock_on_ms, timeout_ms, &seen);
            if (seen) r.code = kResponsePositive;
            // A node with a counter delivers its total there and leaves the RT alone. A node
            // without one sets the RT, and if there are several the last of them wins.
            if (node.counter >= 0) r.counter_values.emplace_back(node.counter, rt_signed(total));
            else r.rt_ms = total;
        }
        return r;
    }
    // Each match overwrites the one before: a negative key at 300 ms followed by a positive one at
    // 800 ms gives positive, 800. An event that passes both tests ends as positive, because that
    // test runs second.
    for (const ZillionEvent& e : events) {
        if (negative && negative(e.button)) {
            r.code = kResponseNegative;
            r.rt_ms = elapsed_ms(e.time_ms, clock_on_ms);
        }
        if (positive && positive(e.button)) {
            r.code = kResponsePositive;
            r.rt_ms = elapsed_ms(e.time_ms, clock_on_ms);
        }
    }
    return r;
}

bool double_tape_pulse_is_request(double previous_ms, double t_ms) {
    if (std::isnan(previous_ms)) return false;
    // The gap between the pulses must lie between kDoubleTapeMinMs and kDoubleTapeMaxMs, both
    // included. A shorter gap is refused as well as a longer one.
    return t_ms - kDoubleTapeMaxMs <= previous_ms && previous_ms <= t_ms - kDoubleTapeMinMs;
}

std::string naming_prompt(long item, int precision, double rt) {
    // The monitor gets this text whole, while the local prompt starts after kNamingPromptHead
    // characters. A change to the beginning of the format has to be matched in that constant.
    return text_format("\033<ntn>ITEM %ld, RT %.*f, CORRECT OR INCORRECT (Y/N)?", item, precision_of(precision), rt);
}

// Rewrites the prompt for a box with Yes and No buttons: the last comma becomes a line break, and
// the part after the last blank, "(Y/N)?", gives way to "?". From "RT 512, CORRECT OR INCORRECT
// (Y/N)?" come the lines "RT 512" and " CORRECT OR INCORRECT?".
std::string naming_question(const std::string& prompt_tail) {
    std::string q = prompt_tail;
    const size_t comma = q.rfind(',');
    if (comma != std::string::npos) q[comma] = '\n';
    const size_t blank = q.rfind(' ');
    if (blank != std::string::npos) {
        q.resize(blank);
        q += '?';
    }
    return q;
}

// The sign comes from the answer alone, not from the RT passed in: minus for an answer below zero,
// plus otherwise.
double naming_corrected_rt(double rt, int answer) { return double(rt_magnitude(rt)) * (answer < 0 ? -1.0 : 1.0); }

// ---------------------------------------------------------------------------------------------
// Events

void response_event(ButtonId k, double t) {
    // Runs on the thread that delivers the event. One event may do several things: raise the
    // abort, enter the zillion buffer, and then act through the first response list that holds it.
    if (!k) return;
    JobSettings& st = job_settings();
    if (k == st.abort_item_key)
        job().abort_current_wait.store(true);

    const bool zillion = zillion_mode();
    // Only an event that was really stored can end the window; one that was refused, as not valid
    // or for lack of room, leaves it open.
    if (zillion && collect_zillion(k, t)) {
        const uint32_t f = flags_now();
        const bool enter = (f & kFlagZillionEnterKey) &&
                           k == st.zillion_enter_key;
        // The positive code merely closes the window here. evaluate_step replaces it with the code
        // that zillion_rt finds in the buffer.
        if ((f & kFlagZillionOneResponse) || enter) accept(kResponsePositive, t, nullptr);
    }

    switch (response_class_list(k)) {
    case kListRequest:
        handle_request(t);
        break;
    case kListNegative:
        // In zillion mode the negative keys are judged from the buffer after the window has
        // closed, so they must not close it here.
        if (!zillion) accept(kResponseNegative, t, k);
        break;
    case kListPositive:
    case kListVoiceKey:
        handle_positive(k, t);
        break;
    case kListTapePulse:
        handle_tape_pulse(t);
        break;
    default:
        break;
    }
}

bool request_allowed() {
    // One request at a time: while the flag is up, further presses are ignored and do not move the
    // item's start tick.
    if (job_flags.request.load()) return false;
    const bool scheduled = flag_now(kFlagRequestScheduled) || flag_now(kFlagAcousticControl) ||
                           job_settings().delay_from_request;
    // When the next item is timed from the request, a request made while a display is still
    // running is refused.
    if (scheduled && job_flags.items_in_flight.load() > 0) return false;
    const int s = job_state.load();
    // Requests count before an item and after its window has closed, but not while it is being
    // built, presented or answered.
    return s == JOB_NEXT_ITEM || s == JOB_AWAIT_REQUEST || s == JOB_RESPONSE || s == JOB_FEEDBACK;
}

void response_clock_on(double due_ms) {
    g_resp.clock_on_ms.store(due_ms);
    // A second clock-on frame inside an open window only moves the clock-on time.
    if (job_state.load() == JOB_RESPONSE_WAIT) return;
    // A new window: nothing of an earlier item may end it or be judged in it.
    g_resp.code.store(kResponseNone);
    g_resp.time_ms.store(0.0);
    zillion_table().count.store(0, std::memory_order_release);
    g_resp.last_echoed.store(0);
    g_resp.recorded.store(false);
    // The observer usually heard of this window when its clock on was scheduled.
    if (g_resp.announced_ms.exchange(kNone) != due_ms) notify_window(due_ms);
}

void response_clock_on_announced(double due_ms) {
    // The request is the clock on under ACOUSTICCONTROL; a second clock on inside an open
    // window only moves the clock-on time.
    if (flag_now(kFlagAcousticControl) || job_state.load() == JOB_RESPONSE_WAIT) return;
    // Kept so that response_clock_on does not tell the observer twice. Announced for 5000 and
    // opened at 5000, the window gives one notice; if it opens at another time or was not
    // announced, a notice follows at the opening.
    g_resp.announced_ms.store(due_ms);
    notify_window(due_ms);
}

double response_clock_on_ms() { return g_resp.clock_on_ms.load(); }
int response_code() { return g_resp.code.load(); }
double response_time_ms() { return g_resp.time_ms.load(); }

void naming_task_answer(int answer) {
    // Any non-zero answer is reduced to 1 or -1. Zero is ignored, because it would look the same
    // as a question still open.
    if (answer != 0) g_resp.naming_answer.store(answer > 0 ? 1 : -1);
}
int naming_answer() { return g_resp.naming_answer.load(); }
void naming_ask_again() {
    // Asks again only while no answer has come, so an answer already given is not wiped by a new
    // prompt.
    if (g_resp.naming_answer.load() == 0) g_resp.prompt_needed = true;
}

// In the binary format item numbers start at 1 and item n lies in slot n - 1. In the other formats
// the number is not used and the result of the current item is returned. The value 0.0 stands for
// "nothing there", which callers testing rt > 0 take as not correct.
double rt_store_get(long item) {
    if (job_settings().response_format == kFormatBinary) {
        if (item < 1 || item > kResponseSlots) return 0.0;
        return job().responses[item - 1];
    }
    const ItemResult& r = item_result();
    return r.rt_recorded ? r.rt : 0.0;
}

// A number outside the slots stores nothing and leaves the recorded mark alone. The naming check
// calls this a second time for the same item to replace its RT.
bool rt_store_put(long item, double rt) {
    if (job_settings().response_format == kFormatBinary) {
        if (item < 1 || item > kResponseSlots) return false;
        Job& j = job();
        j.responses[item - 1] = rt;
        if (item >= kResponseSlotsSmall) j.slots_in_use = kResponseSlots;
    } else {
        ItemResult& r = item_result();
        r.rt = rt;
        r.rt_recorded = true;
    }
    g_resp.recorded.store(true);
    return true;
}

bool item_recorded() { return g_resp.recorded.load(); }

// ---------------------------------------------------------------------------------------------
// Steps

void response_wait_step() {
    const JobSettings& st = job_settings();
    // The typed-response echo.
    if (job_flag(kFlagZillionEnterKey) && !job_flag(kFlagNoFeedback)) {
        const int n = zillion_table().count.load(std::memory_order_acquire);
        // The echo is queued again only when the count has changed, not on each pass of the job
        // loop.
        if (n != g_resp.last_echoed.load()) {
            g_resp.last_echoed.store(n);
            if (n != 0) {
                std::vector<ZillionEvent> events;
                {
                    std::lock_guard<std::mutex> g(g_resp.zillion_lock);
                    events = zillion_events(n);
                }
                queue_feedback_text(
                    feedback_line_with(feedback_display_flags(), kTypedEchoDelayTicks, "  " + typed_text(events) + "  "));
            }
        }
    }
    const double now = core::timebase_ms();
    // A diagnostic run does not wait for a subject: the window closes as soon as the display has
    // finished.
    if (job().diagnostic && job_flags.items_in_flight.load() == 0) {
        close_window();
        return;
    }
    // An abort skips both tests below, so it ends a window even when there is no time limit.
    if (!job().abort_current_wait.load()) {
        // A code that is already set belongs to an accepted response, and the time-out must not
        // compete with it.
        if (g_resp.code.load() != kResponseNone || job_flag(kFlagNoTimeLimit)) return;
        // With clock on at 1000 and a time-out of 2000 the window stays open at 2999 and closes
        // from 3000 on.
        if (now - g_resp.clock_on_ms.load() < double(st.timeout_ms)) return;
    }
    close_window();
}

void evaluate_step() {
    // The state stays as it is while something is in flight, so the step is tried again on a later
    // pass.
    if (job_flags.items_in_flight.load() > 0) return;
    Job& j = job();
    const JobSettings& st = job_settings();
    // The next state is set before the evaluation, so that the early returns below still move the
    // job on.
    set_job_state(job_flag(kFlagNamingTaskNegation) ? JOB_NAMING_CHECK : JOB_FEEDBACK);

    // What the window left: the response, the clock-on time, the zillion buffer, the abort.
    int code;
    double response_ms;
    {
        std::lock_guard<std::mutex> g(g_resp.lock);
        code = g_resp.code.load();
        response_ms = g_resp.time_ms.load();
    }
    const double clock_on = g_resp.clock_on_ms.load();
    const bool zillion = st.response_format == kFormatZillion;
    std::vector<ZillionEvent> events = take_zillion_buffer();
    g_resp.last_echoed.store(0);
    g_resp.recorded.store(false);

    ItemResult& r = item_result();
    r.clock_started = true;
    r.clock_on_ms = clock_on;
    r.clock_on_display_ms = scheduler_clock_on_ms();
    r.aborted = j.abort_current_wait.load();
    if (zillion) {
        if (job_flag(kFlagZillionEnterKey)) r.typed_text = typed_text(events);
        r.events = events;
    }

    const long item = job_flags.current_item.load();
    // Without an expected-response mark nothing is recorded. The code goes too, so that it
    // cannot keep the next item's window open.
    if (j.cr_indicator == kExpectNone) {
        clear_code();
        return;
    }
    // Only items with an expected-response mark are counted down; the return above leaves the
    // count alone for the others.
    --j.items_remaining;

    // The range is checked before anything is stored, in every mode.
    if (st.response_format == kFormatBinary && (item < 1 || item > kResponseSlots)) {
        clear_code();
        fatal_error("Item number out of range");
        return;
    }

    double rt;
    if (j.diagnostic) {
        // A diagnostic run records the item number as its RT, so item 12 gives 12, a value that
        // can be recognised in the results.
        rt = std::fabs(double(item));
    } else {
        RtInputs in;
        in.indicator = j.cr_indicator;
        in.code = code;
        in.response_ms = response_ms;
        in.clock_on_ms = clock_on;
        const ItemState& is = item_state();
        // Under ACOUSTICCONTROL the clock started at the request, and the correction kept for the
        // item applies in place of the one for the job.
        in.correction_ms = double(job_flag(kFlagAcousticControl) ? is.rt_correction_item : is.rt_correction_job);
        in.clock_units = st.clock_units;
        in.timeout_ms = st.timeout_ms;
        in.no_time_limit = job_flag(kFlagNoTimeLimit);
        in.zillion = zillion;
        if (zillion) {
            ZillionRt z = zillion_rt(events, clock_on, double(st.timeout_ms), looking_time_nodes(), in_negative_list,
                                     in_positive_list);
            in.zillion_rt_ms = z.rt_ms;
            // Replaces the code left by accept, which in zillion mode only says that the window
            // was closed by a key.
            in.code = z.code;
            for (const auto& [number, value] : z.counter_values) {
                // A looking time whose counter does not exist is dropped without a message.
                if (Counter* c = find_counter_quiet(number)) c->value = value;
            }
        }
        rt = compute_rt(in);
        r.indicator = j.cr_indicator;
        r.response_code = in.code;
        if (!zillion && in.code != kResponseNone) r.response_button = response_state().last_key;
    }

    ResponseState& rs = response_state();
    // The last RT and the counts are brought up to date before the pending counter operations run
    // further down.
    rs.last_rt = rt;
    const bool stored = rt_store_put(item, rt);
    RUNNER_CHECK(stored, "the RT of item %ld has no slot", item);
    if (st.test_mode == 9 && rt > 0.0) add_test_value(rt);
    if (rt > 0.0) ++rs.correct_count;
    else ++rs.wrong_count;
    clear_code();
    apply_pending_counter_operations(rt, double(st.timeout_ms));
    diag_print("Item %4ld RT %8.*f -- Error Rate %d%%", item, precision_of(st.output_file_precision), rt,
               int(error_rate(rs, 0)));
}

void naming_check_step() {
    const JobSettings& st = job_settings();
    const long item = job_flags.current_item.load();
    const int precision = precision_of(st.output_file_precision);
    // The first pass for an item puts the question; while it is open, later passes skip this block
    // and look for the answer.
    if (g_resp.prompt_needed) {
        g_resp.prompt_shown = false;
        // An item that recorded nothing has nothing to confirm.
        if (!item_recorded()) {
            set_job_state(JOB_FEEDBACK);
            return;
        }
        if (job().diagnostic) {
            g_resp.naming_answer.store(1);
        } else {
            const double rt = rt_store_get(item);
            // A time-out leaves no naming response to confirm. With a time-out of 2000 an RT of
            // -2000 goes straight to the feedback, and prompt_needed stays true for the next item.
            if (rt <= -double(st.timeout_ms)) {
                set_job_state(JOB_FEEDBACK);
                return;
            }
            const std::string prompt = naming_prompt(item, precision, rt);
            if (shell_hooks().monitor_connected()) {
                // Once the question is sent, the step returns and the answer comes later through
                // naming_task_answer. If sending fails, the question is put locally below.
                if (shell_hooks().monitor_send(prompt.c_str())) {
                    g_resp.prompt_needed = false;
                    g_resp.naming_answer.store(0);
                    return;
                }
                diag_print("### Error sending remote naming task negation request");
                diag_print("### Falling back to regular keyboard naming task negation");
            }
            const std::string tail = prompt.substr(kNamingPromptHead);
            if (!display_choice().secondary_display) {
                if (job_flag(kFlagNoNtnPrompt)) {
                    // Even with the prompt switched off, an empty line is queued to clear what
                    // stands on the feedback line.
                    queue_feedback_text(feedback_line_with(feedback_display_flags() | kClearBehind, kFeedbackDelayTicks, ""));
                } else {
                    queue_feedback_text(feedback_line_with(feedback_display_flags(), kFeedbackDelayTicks, tail));
                    g_resp.prompt_shown = true;
                }
                g_resp.prompt_needed = false;
                g_resp.naming_answer.store(0);
                return;
            }
            // The box blocks until it is answered, so this path does not return but goes on to the
            // correction in the same pass.
            const int answer = platform::ui().message_box(nullptr, naming_question(tail), "Naming Task Negation",
                                                          platform::Icon::Question, platform::Buttons::YesNo);
            g_resp.naming_answer.store(answer == platform::kYes ? 1 : -1);
        }
    }
    const int answer = g_resp.naming_answer.load();
    // Still unanswered: the state is left alone, so the next pass comes back here.
    if (answer == 0) return;
    if (g_resp.prompt_shown) {
        queue_feedback_text(feedback_line_with(feedback_display_flags() | kClearBehind, kFeedbackDelayTicks, ""));
        g_resp.prompt_shown = false;
    }
    // The RT is read again from the store, since the pass that put the question may be long past.
    const double corrected = naming_corrected_rt(rt_store_get(item), answer);
    const bool stored = rt_store_put(item, corrected);
    RUNNER_CHECK(stored, "the corrected RT of item %ld has no slot", item);
    diag_print("Item %4ld RT corrected to %8.*f", item, precision, corrected);
    set_job_state(JOB_FEEDBACK);
    // Made ready for the next item; without this its first pass would take the old answer as its
    // own.
    g_resp.prompt_needed = true;
}

void response_step(int state) {
    switch (state) {
    case JOB_RESPONSE_WAIT: response_wait_step(); break;
    case JOB_RESPONSE: evaluate_step(); break;
    case JOB_NAMING_CHECK: naming_check_step(); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Installation

void install_response_handlers() {
    // From here on input events are judged here and no longer merely recorded by the default
    // handler, and the present side reports its clock-on times to this code.
    set_input_event_handler(response_event);
    set_clock_on_store(response_clock_on);
    set_clock_on_announcer(response_clock_on_announced);
}

// Clears what one job leaves for the next. The beep player and the window observer stay installed,
// and the zillion table is not touched.
void responses_reset() {
    {
        std::lock_guard<std::mutex> g(g_resp.lock);
        g_resp.code.store(kResponseNone);
        g_resp.time_ms.store(0.0);
    }
    g_resp.clock_on_ms.store(0.0);
    g_resp.announced_ms.store(kNone);
    g_resp.previous_positive.store(kNone);
    g_resp.previous_tape.store(kNone);
    g_resp.naming_answer.store(0);
    g_resp.last_echoed.store(0);
    g_resp.recorded.store(false);
    g_resp.prompt_needed = true;
    g_resp.prompt_shown = false;
}

// The release store pairs with the acquire load in handle_positive, so the player's set-up is
// visible to the thread that calls it. A null player means no beep.
void set_voice_key_beep(BeepPlayer player) { g_resp.beep.store(player, std::memory_order_release); }
void set_window_observer(WindowObserver observer) { g_resp.observer.store(observer, std::memory_order_release); }

}  // namespace runner
