// The input test.
#include "utility/input_test.h"

#include "core/format.h"
#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"

namespace utility {

// The total covers 1000 reads, so the factor makes the period five times the mean read, cut to
// whole ms. A total of 400 ms (0.4 ms a read) gives 2; 100 ms gives 0, raised to 1.
int input_poll_period(double total_ms) {
    const int p = int(total_ms * 0.005);
    return p < 1 ? 1 : p;
}

std::string input_polled_line(double total_ms) {
    return core::format_text("Device is Polled (%1.3f ms) timebase %d ms", total_ms / 1000.0, input_poll_period(total_ms));
}

// Gives the next multiple of 4 strictly above the count: 3 becomes 4, 4 becomes 8, 5 becomes 8.
int input_data_size(int buttons) { return (buttons + 4) / 4 * 4; }

// The high bit of a button's byte marks it as held. With several held, the lowest index wins.
int input_first_held(const uint8_t* state, int n) {
    for (int i = 0; i < n; ++i)
        if (state[i] & 0x80) return i;
    return -1;
}

// The latest event alone decides: a release clears the selection even if another button is still
// down.
int input_event_selection(const platform::InputEvent& e) { return e.pressed ? e.button : -1; }

std::string input_interval_line(double last_ms, double shortest_ms, const std::string& time_source) {
    const std::string source = " (" + time_source + " time stamps)";
    // A negative value means that two events have not been seen yet; a shortest gap of 0 likewise
    // means none so far.
    if (last_ms < 0) return "Time between events: press and release a button" + source;
    std::string line = core::format_text("Last two events %.3f ms apart", last_ms);
    if (shortest_ms > 0) line += core::format_text(", shortest gap %.3f ms", shortest_ms);
    return line + source;
}

// The old names are cleared before the enumeration, so a failure leaves the list empty.
bool input_fill(InputTest* t) {
    std::vector<platform::InputDeviceInfo> list;
    std::string error;
    t->devices.clear();
    if (!platform::input().enumerate(&list, &error)) {
        core::report(t->owner, core::kError, "EnumDevices failed %s", error.c_str());
        return false;
    }
    for (const platform::InputDeviceInfo& d : list) t->devices.push_back(d.instance_name);
    return true;
}

namespace {

// Reads the device's events until told to stop. It only writes the InputTest's atomics and
// posts; the teardown wakes and joins it before the device (and its wake-up) goes, and nothing
// of the device is released here.
void input_thread(InputTest* t, int generation) {
    platform::InputDevice* d = t->device.get();
    // The generation was fixed when the thread started, which lets the receiver tell this Test's
    // posts from a later one's.
    auto post = [&](int selection) {
        if (t->post) t->post(generation, selection);
    };
    auto failed = [&](int kind, int error) {
        // Stored before the kind, because input_thread_ended reads the kind first and takes a
        // nonzero value to mean that the error is in place.
        t->thread_error = error;
        t->thread_failure = kind;
        post(kInputThreadEnded);
    };
    int64_t last_ns = -1;
    while (t->running) {
        platform::InputEvent e;
        int error = 0;
        const platform::InputRead r = d->read_event(&e, &error);
        if (r == platform::InputRead::Error) {
            failed(1, error);
            return;
        }
        // Queued events are read one after another through the continue below; the thread waits
        // only once a read brings none.
        if (r == platform::InputRead::Event) {
            if (last_ns >= 0) {
                const double gap = double(e.time_ns - last_ns) / 1e6;
                t->last_interval_ms = gap;
                const double shortest = t->shortest_interval_ms;
                // Two events with the same stamp show a last gap of 0 but leave the shortest
                // alone, since 0 there stands for no gap yet. Stamps 12,500,000 ns apart give 12.5
                // ms.
                if (gap > 0 && (shortest == 0 || gap < shortest)) t->shortest_interval_ms = gap;
            }
            last_ns = e.time_ns;
            const int selection = input_event_selection(e);
            t->selected = selection;
            post(selection);
            continue;
        }
        if (d->wait(&error) == platform::InputWait::Error) {
            failed(2, error);
            return;
        }
    }
}

}  // namespace

// Also fits a test with nothing open. Buttons and mode line are left as they are, so callers set
// those themselves.
void input_teardown(InputTest* t) {
    t->state.clear();
    t->period_ms = 0;
    if (t->thread) {
        // The thread is woken and joined: the device is never released under it.
        t->running = false;
        // Must follow the clearing of running: a thread woken earlier could find it still true and
        // go back to waiting, holding up the join.
        t->device->wake();
        platform::threads().join_for(t->thread, -1);
        t->thread = nullptr;
    }
    t->device.reset();
    t->selected = -1;
}

// Runs on the receiving side of the kInputThreadEnded post. Kind 1 is a failed read, 2 a failed
// wait; 0 or a closed device returns false without a report.
bool input_thread_ended(InputTest* t) {
    const int kind = t->thread_failure;
    if (kind == 0 || !t->device) return false;
    const int error = t->thread_error;
    // The error text comes from the device, so the report has to precede the teardown.
    if (kind == 1)
        core::report(t->owner, core::kError, "GetDeviceData failed %s", t->device->error_text(error).c_str());
    else
        core::report(t->owner, core::kError, "WaitForSingleObject for input failed");
    t->buttons.clear();
    input_teardown(t);
    t->mode_line = kInputNoDevice;
    return true;
}

// Closes the previous device before anything can fail, so a false return leaves no device open.
bool input_test(InputTest* t, int line) {
    t->buttons.clear();
    input_teardown(t);
    t->mode_line = kInputNoDevice;
    if (line < 0 || line >= int(t->devices.size())) {
        core::report(t->owner, core::kError, "List Box Selection failed");
        return false;
    }
    // Enumerated again because devices may have come or gone since input_fill. The match is by
    // name, not by position, and the first of two equal names is taken.
    std::vector<platform::InputDeviceInfo> list;
    std::string error;
    if (!platform::input().enumerate(&list, &error)) {
        core::report(t->owner, core::kError, "EnumDevices failed %s", error.c_str());
        return false;
    }
    const platform::InputDeviceInfo* chosen = nullptr;
    for (const platform::InputDeviceInfo& d : list)
        if (d.instance_name == t->devices[size_t(line)]) {
            chosen = &d;
            break;
        }
    if (!chosen) {
        core::report(t->owner, core::kError, "Device selection failed");
        return false;
    }
    t->device = platform::input().open(chosen->instance_name, &error);
    if (!t->device) {
        core::report(t->owner, core::kError, "CreateDevice failed %s", error.c_str());
        return false;
    }
    const std::vector<std::string>& buttons = t->device->buttons();
    if (buttons.empty()) {
        core::report(t->owner, core::kFailure, "Device enumeration reports no push buttons");
        input_teardown(t);
        return false;
    }
    t->buttons = buttons;
    t->polled = t->device->polled();
    if (t->polled) {
        const int n = int(buttons.size());
        // A non-empty state is also what input_poll requires before it reads.
        t->state.assign(size_t(input_data_size(n)), 0);
        const double t0 = core::timebase_ms();
        int cycles = 0, code = 0;
        for (; cycles < 1000; ++cycles)
            if ((code = t->device->read_state(t->state.data(), n)) != 0) break;
        const double total = core::timebase_ms() - t0;
        // Fewer than 1000 cycles means that a read broke off the loop, with its error left in
        // code.
        if (cycles < 1000) {
            core::report(t->owner, core::kError, "GetDeviceState and or Poll failed %s", t->device->error_text(code).c_str());
            t->buttons.clear();
            input_teardown(t);
            return false;
        }
        t->period_ms = input_poll_period(total);
        t->mode_line = input_polled_line(total);
        return true;
    }
    t->mode_line = kInputInterruptLine;
    // These are reset and running is set before the start, since the thread updates the intervals
    // and would leave its loop at once on a false running.
    t->last_interval_ms = -1.0;
    t->shortest_interval_ms = 0.0;
    t->thread_failure = 0;
    t->thread_error = 0;
    t->running = true;
    // Raised for each threaded Test, so selections still queued from an earlier one no longer
    // match.
    const int generation = ++t->generation;
    t->thread = platform::threads().start("input test", [t, generation] { input_thread(t, generation); });
    if (!t->thread) {
        // With no thread, input_teardown skips the branch that clears running, so it is cleared
        // here.
        t->running = false;
        core::report(t->owner, core::kError, "Could not create Input Thread");
        t->buttons.clear();
        input_teardown(t);
        return false;
    }
    return true;
}

// Returns false without a report when no polled device is open, and after a report when the read
// fails; either way the caller should stop its timer.
bool input_poll(InputTest* t) {
    if (!t->device || !t->polled || t->state.empty()) return false;
    const int n = int(t->buttons.size());
    if (int code = t->device->read_state(t->state.data(), n); code != 0) {
        core::report(t->owner, core::kError, "timer callback GetDeviceState failed %s",
                     t->device->error_text(code).c_str());
        t->buttons.clear();
        input_teardown(t);
        t->mode_line = kInputNoDevice;
        return false;
    }
    t->selected = input_first_held(t->state.data(), n);
    return true;
}

}  // namespace utility
