/*
 * Turns the set-up text of a response device into a running source of button events.
 * setup_input_device parses the text and passes it to the set-up function for its kind, which
 * opens the hardware, builds a Device, lists it and, where the kind has buttons, starts a thread
 * and maps default buttons. Threads wait on an event-table entry or on the device itself, compare
 * states or read events, and report through input_event. For the FIFO boards the timer side
 * samples and the thread only drains. The shared state is in g_in; shutdown_input stops the timer
 * and the threads before it frees what they use.
 */
#include "runner/input/devices.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "core/report.h"
#include "core/text_chars.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/check.h"
#include "runner/present/dispatch.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

using core::equal_nocase;
using core::is_blank_or_line_end;
using core::starts_with_nocase;

// ---- The response event ----

struct EventRecord {
    // Input threads write the record while another thread may read or clear it.
    std::mutex mutex;
    RecordedInputEvent last;
};
EventRecord g_recorded;
// Null means that no handler is installed and events go to g_recorded.
std::atomic<InputEventHandler> g_event_handler{nullptr};

void record_event(ButtonId id, double ms) {
    std::lock_guard<std::mutex> g(g_recorded.mutex);
    g_recorded.last.id = id;
    g_recorded.last.ms = ms;
    // The count lets a reader tell a second event of the same button from no new event.
    g_recorded.last.count++;
}

// ---- Devices ----

struct Device {
    std::string name;  // as the set-up text gave it
    DeviceKind kind = DeviceKind::Named;
    std::deque<ButtonRecord> buttons;  // a deque never moves its elements as it grows
    std::atomic<bool> running{false};
    // Stays null for devices that have buttons on no thread, PIO12output24 and recordvocal;
    // stop_thread then returns at once.
    platform::Thread* thread = nullptr;
    EventTableEntry* entry = nullptr;                 // timer-paced devices
    std::unique_ptr<platform::InputDevice> input;    // attached (named) devices
    // Sized once in setup_named from the button names, so an index here is also an index into
    // buttons.
    std::vector<uint8_t> state;                      // polled named devices: one byte per button
};

struct Board {
    std::atomic<bool> installed{false};  // the output writer is installed
    DeviceKind kind = DeviceKind::Pio12;
    // None means that nothing is open; shutdown_input goes by this when it decides whether to
    // close the board.
    core::PioKind backend = core::PioKind::None;
    int address = 0;               // base port or board number
    std::atomic<int> read_error{0};   // a failed board read on the timer thread (its code)
    std::atomic<bool> write_reported{false};
};

struct InputState {
    std::mutex lock;  // guards the device list; never held across a platform call that blocks
    std::vector<std::shared_ptr<Device>> devices;
    Board board;
    // Used by the two FIFO board kinds only: board_sampler fills it and qpio_service empties it.
    PollingFifo fifo;
    std::atomic<bool> device_stamps{false};
    VoiceKeyHooks voice;
    std::shared_ptr<Device> voice_key;  // the digitalvox device
    // The time sources the diagnostic list has named in this job, and whether the devices the
    // platform passed over have been listed. Main thread only.
};

InputState g_in;

// The set-up functions test the result for null; the polling and writing code runs only after that
// and uses it unchecked.
platform::Dio* dio() { return platform::g_services.dio; }

// One button becomes two names: "Bit0" is stored as "+Bit0" for the press and "-Bit0" for the
// release. The length limit applies before the sign is added, so a stored name can be one
// character longer than kButtonNameMax.
void add_button(Device* d, const std::string& name) {
    const std::string n = name.size() > kButtonNameMax ? name.substr(0, kButtonNameMax) : name;
    d->buttons.push_back({"+" + n, "-" + n});
}

// A failure seen on an input thread: a box, and the thread ends (the job goes on).
void thread_report(const char* caption, const char* format, ...) __attribute__((format(printf, 2, 3)));
void thread_report(const char* caption, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes in as an argument of "%s", so a percent sign in a device's error text
    // is not read as a format. Text beyond 1023 characters has been cut above.
    core::report(nullptr, caption, "%s", text);
}

// Asked for again on every pass instead of being kept by the thread, so the scan goes by the
// setting of that moment.
uint32_t input_mask() {
    return job_settings().input_kinds;
}

// ---- The board ----

// Reads the board's input lines, active-high. False with the board library's code.
bool read_board(uint32_t* value, int* rc) {
    Board& b = g_in.board;
    const int lines = board_input_lines(b.kind);
    platform::Dio* d = dio();
    if (b.backend == core::PioKind::DirectPort) {
        const unsigned a = d->port_in(b.address);
        // With 8 input lines the second port is an output and is not read. The 0xFF in its place
        // is the level of an unpressed line, and board_input_value ignores it in that case.
        const unsigned bb = lines > 8 ? d->port_in(b.address + 1) : 0xFF;
        *value = board_input_value(lines, a, bb);
        return true;
    }
    unsigned a = 0xFF, bb = 0xFF;
    *rc = d->board_in(b.address, platform::kDioPortA, &a);
    // Port B is tried only after port A succeeded, so rc keeps the code of the read that failed.
    if (*rc == 0 && lines > 8) *rc = d->board_in(b.address, platform::kDioPortB, &bb);
    if (*rc != 0) return false;
    *value = board_input_value(lines, a, bb);
    return true;
}

// Called on the input thread for both kinds of board: the sampler on the timer side only leaves
// its code in read_error, and qpio_service prints it.
void report_board_input_error(int rc) {
    diag_print("Error %d Inputting data from InstaCal Board %d\n%s", rc, g_in.board.address,
               dio()->board_error_text(rc).c_str());
}

// The output writer: called by the millisecond handler (output and revert dispatches), the
// parameter line and the shutdown.
void board_writer(uint32_t v) {
    Board& b = g_in.board;
    // Four is the most that board_output_writes fills in: the two halves of port C, then ports B
    // and A.
    PortWrite w[4];
    const int n = board_output_writes(b.kind, b.backend, v, w);
    platform::Dio* d = dio();
    for (int i = 0; i < n; ++i) {
        if (b.backend == core::PioKind::DirectPort) {
            d->port_out(b.address + w[i].port, uint8_t(w[i].value));
            continue;
        }
        const int rc = d->board_out(b.address, w[i].port, w[i].value);
        // A failure ends this call, so the ports not yet written keep their old levels. The board
        // stays installed and the next output code tries again.
        if (rc != 0) {
            // Once per job: the writer runs every output code.
            if (!b.write_reported.exchange(true))
                diag_print("Error %d Outputting data to InstaCal Board %d\n%s", rc, b.address,
                           d->board_error_text(rc).c_str());
            return;
        }
    }
}

// The tick's time is stored with the value, so the event later carries the moment of the sample
// and not that of the drain. A full FIFO needs no action here: put marks it and qpio_service
// prints it.
void board_sampler(double tick_ms) {
    if (!g_in.board.installed) return;
    uint32_t v = 0;
    int rc = 0;
    if (!read_board(&v, &rc)) {
        // The exchange succeeds only while read_error is 0, so the first code is kept: with 5
        // stored, a later 7 is dropped.
        int expected = 0;
        g_in.board.read_error.compare_exchange_strong(expected, rc);
        return;
    }
    g_in.fifo.put(v, tick_ms);
}

// The backend decides which close call is due, so it is cleared only after that call. Clearing the
// rest lets another board be set up afterwards.
void close_board() {
    Board& b = g_in.board;
    if (platform::Dio* d = dio()) {
        if (b.backend == core::PioKind::DirectPort) d->ports_close();
        else if (b.backend == core::PioKind::InstaCalBoard) d->board_close(b.address);
    }
    b.installed = false;
    b.backend = core::PioKind::None;
    b.read_error.store(0);
    b.write_reported.store(false);
}

// Control word and the initial levels through direct port access, or the port directions,
// initial levels and the proving read through the board library.
bool configure_board(DeviceKind kind, core::PioKind backend, int address) {
    platform::Dio* d = dio();
    const int outputs = board_output_lines(kind);
    if (backend == core::PioKind::DirectPort) {
        const int rc = d->ports_open(address);
        if (rc != 0) {
            diag_print("Cannot access PIO ports at 0x%x, %s\n", address, d->port_error_text(rc).c_str());
            return false;
        }
        // The choice follows the same line counts as the writes below: the port at address + 2 is
        // an output in each case, address + 1 joins it from 16 lines and address + 0 at 24.
        const uint8_t control = outputs == 8 ? 0x92 : outputs == 16 ? 0x90 : 0x80;
        d->port_out(address + 3, control);
        platform::sleep_ms(2);
        // The outputs start high, the level shutdown_input also leaves them at.
        d->port_out(address + 2, 255);
        if (outputs >= 16) d->port_out(address + 1, 255);
        if (outputs >= 24) d->port_out(address + 0, 255);
        return true;
    }
    using namespace platform;
    // Port A is an input unless all 24 lines are outputs, and port B is an input only with 8
    // outputs. This must agree with board_input_lines: 16 outputs leave port A alone, which gives
    // 8 inputs.
    const int in_b = outputs == 8 ? kDioIn : kDioOut;
    const int in_a = outputs == 24 ? kDioOut : kDioIn;
    const int config[4][2] = {{kDioPortA, in_a}, {kDioPortB, in_b}, {kDioPortCLow, kDioOut}, {kDioPortCHigh, kDioOut}};
    for (auto& c : config) {
        const int rc = d->board_config(address, c[0], c[1]);
        if (rc != 0) {
            diag_print("Error %d Setting up InstaCal Board %d\n%s", rc, address, d->board_error_text(rc).c_str());
            // The board is closed here because setup_board has not stored its backend yet, so
            // close_board would find nothing to close.
            d->board_close(address);
            return false;
        }
    }
    // Port C is addressed as two halves of four lines, so all high is 15 for each half and 255 for
    // a whole port.
    std::vector<std::pair<int, unsigned>> writes = {{kDioPortCLow, 15}, {kDioPortCHigh, 15}};
    if (outputs >= 16) writes.push_back({kDioPortB, 255});
    if (outputs >= 24) writes.push_back({kDioPortA, 255});
    for (auto& [port, value] : writes) {
        const int rc = d->board_out(address, port, value);
        if (rc != 0) {
            diag_print("Error %d Outputting data to InstaCal Board %d\n%s", rc, address, d->board_error_text(rc).c_str());
            d->board_close(address);
            return false;
        }
    }
    // Only the return code matters, the value is dropped. A board with 24 outputs has no input
    // port and skips the reads.
    std::vector<int> reads;
    if (outputs < 24) reads.push_back(kDioPortA);
    if (outputs == 8) reads.push_back(kDioPortB);
    for (int port : reads) {
        unsigned v = 0;
        const int rc = d->board_in(address, port, &v);
        if (rc != 0) {
            diag_print("Error %d Inputting data from InstaCal Board %d\n%s", rc, address, d->board_error_text(rc).c_str());
            d->board_close(address);
            return false;
        }
    }
    return true;
}

// ---- Input threads ----

void emit(const Device& d, const ButtonEdge* edges, int n, double fixed_ms) {
    // A negative fixed_ms means that the pass has no time of its own: pio_poll and rawjoystick
    // pass -1.0, qpio_service passes the time of the sample.
    for (int i = 0; i < n; ++i) {
        // The callers limit the scan to the number of buttons, so an index outside the deque is an
        // error in the program and not bad input.
        RUNNER_CHECK(edges[i].button >= 0 && size_t(edges[i].button) < d.buttons.size(),
                     "line %d of a device with %zu buttons", edges[i].button, d.buttons.size());
        const ButtonRecord& r = d.buttons[size_t(edges[i].button)];
        // The time is read at the moment of the call, unless the pass has its own (a sample).
        input_event(edges[i].pressed ? r.press_id() : r.release_id(), fixed_ms >= 0.0 ? fixed_ms : core::timebase_ms());
    }
}

// The loop of a timer-paced thread: one pass per wake-up of its event-table entry.
template <typename Pass>
void timer_paced(Device& d, const char* wait_failed, Pass pass) {
    // A pass returns false to end the thread and has then reported its own failure; the loop
    // reports only a failed wait.
    while (d.running.load()) {
        if (!d.entry->wake.wait(-1)) {
            thread_report(core::kError, "%s", wait_failed);
            return;
        }
        // The wake-up may be the one from stop_thread, so the flag is tested again before the pass
        // touches the device.
        if (!d.running.load()) return;
        if (!pass()) return;
    }
}

void pio_poll(Device& d, const char* wait_failed) {
    // Starts as nothing pressed, so a line already held when the thread starts gives a press on
    // the first pass.
    uint32_t previous = 0;
    timer_paced(d, wait_failed, [&] {
        uint32_t value = 0;
        int rc = 0;
        if (!read_board(&value, &rc)) {
            report_board_input_error(rc);
            return false;
        }
        ButtonEdge e[32];
        const int n = scan_edges(previous, value, input_mask(), int(d.buttons.size()), e);
        // The whole value is kept, with the bits the mask hides. If the mask later admits a line
        // that is already held, no press is made up for it; the next event comes when the line
        // changes.
        previous = value;
        emit(d, e, n, -1.0);
        return true;
    });
}

void qpio_service(Device& d, const char* wait_failed) {
    uint32_t previous = 0;
    timer_paced(d, wait_failed, [&] {
        // Tested before the FIFO is drained, so after a failed read the samples still waiting are
        // given up and the thread ends.
        if (int rc = g_in.board.read_error.load()) {
            report_board_input_error(rc);
            return false;
        }
        // take_overflow also clears the mark, so one pass prints one line however many samples
        // were dropped.
        if (g_in.fifo.take_overflow()) diag_print("PIO Polling FIFO full at time %.2fms", core::timebase_ms());
        FifoSample s;
        // One wake-up can find several samples. Each is compared with the one before it, so the
        // values 0, 1, 0 give a press and a release even when they are drained in the same pass.
        while (g_in.fifo.take(&s)) {
            ButtonEdge e[32];
            const int n = scan_edges(previous, s.value, input_mask(), int(d.buttons.size()), e);
            previous = s.value;
            emit(d, e, n, s.ms);
        }
        return true;
    });
}

void rawjoystick(Device& d) {
    uint32_t previous = 0;
    // For example, a reading of 0xE0 has bit 4 low; inverted, shifted and masked it gives 1, which
    // is Switch1 pressed and the others up.
    timer_paced(d, "rawjoystick() wfso failed", [&] {
        // Switches 1..4 are bits 4..7, pressed when they read 0.
        const uint32_t value = (~uint32_t(dio()->gameport_read()) >> 4) & 0xF;
        ButtonEdge e[32];
        // The mask is fixed at the four switches, so the input_kinds setting does not filter this
        // device.
        const int n = scan_edges(previous, value, 0xF, 4, e);
        previous = value;
        emit(d, e, n, -1.0);
        return true;
    });
}

// Compares the buttons one by one and not through scan_edges, which handles 32 at most, so a
// device with more buttons is covered in full.
void polled_named(Device& d) {
    std::vector<uint8_t> previous;
    if (!d.state.empty()) previous.assign(d.state.size(), 0);
    timer_paced(d, "polleddirectinput() wfso failed", [&] {
        const int n = int(d.state.size());
        if (int rc = d.input->read_state(d.state.data(), n)) {
            thread_report(core::kError, "polleddirectinput GetDeviceState failed %s", d.input->error_text(rc).c_str());
            return false;
        }
        for (int i = 0; i < n; ++i) {
            // Only the top bit counts, so a byte that goes from 0x80 to 0x81 is still the same
            // press and gives no second event.
            const uint8_t now = d.state[size_t(i)] & 0x80;
            if (now == previous[size_t(i)]) continue;
            previous[size_t(i)] = now;
            const ButtonRecord& r = d.buttons[size_t(i)];
            input_event(now ? r.press_id() : r.release_id(), core::timebase_ms());
        }
        return true;
    });
}

// Waits on the device itself and needs no event-table entry. A wake-up can stand for several
// events, so the inner loop reads until there are none before it waits again.
void event_named(Device& d) {
    const int count = int(d.buttons.size());
    while (d.running.load()) {
        int error = 0;
        const platform::InputWait w = d.input->wait(&error);
        if (w == platform::InputWait::Error) {
            thread_report(core::kError, "WaitForSingleObject for input failed");
            return;
        }
        // stop_thread wakes the device too, so a wake-up does not prove that there is data.
        if (!d.running.load()) return;
        for (;;) {
            platform::InputEvent ev;
            const platform::InputRead r = d.input->read_event(&ev, &error);
            if (r == platform::InputRead::None) break;
            if (r == platform::InputRead::Error) {
                thread_report(core::kError, "GetDeviceData failed %s", d.input->error_text(error).c_str());
                return;
            }
            if (ev.button < 0 || ev.button >= count) continue;  // not one of its buttons
            // With device stamps on, the age of the event is taken off. At 500.0 ms, with the
            // counter 2,000,000 ns past ev.time_ns, the event gets 498.0 ms. This needs ev.time_ns
            // to be on the same clock as platform::counter().
            double ms = core::timebase_ms();
            if (g_in.device_stamps.load(std::memory_order_relaxed))
                ms -= double(platform::counter() - ev.time_ns) / 1e6;
            const ButtonRecord& rec = d.buttons[size_t(ev.button)];
            input_event(ev.pressed ? rec.press_id() : rec.release_id(), ms);
        }
    }
}

void digitalvox(Device& d) {
    const ButtonRecord& r = d.buttons[0];
    timer_paced(d, "digitalvox() wfso failed", [&] {
        // The detector is handed both ids of the one button; this loop sends no event of its own.
        if (g_in.voice.detector_pass) g_in.voice.detector_pass(r.press_id(), r.release_id());
        return true;
    });
}

void thread_body(const std::shared_ptr<Device>& dp) {
    Device& d = *dp;
    switch (d.kind) {
    case DeviceKind::Pio12: pio_poll(d, "pio_poll() wfso failed"); break;
    case DeviceKind::Pio12Output16: pio_poll(d, "pio_poll8() wfso failed"); break;
    case DeviceKind::QPio12: qpio_service(d, "qpio_service() wfso failed"); break;
    case DeviceKind::QPio12Output16: qpio_service(d, "qpio_service8() wfso failed"); break;
    case DeviceKind::RawJoystick: rawjoystick(d); break;
    case DeviceKind::DigitalVox: digitalvox(d); break;
    case DeviceKind::Named:
        if (d.input->polled()) polled_named(d);
        else event_named(d);
        break;
    // PIO12output24 and recordvocal are only put in the list and get no thread, so they have no
    // case here.
    default: break;
    }
}

const char* thread_name(const Device& d) {
    switch (d.kind) {
    case DeviceKind::Pio12: return "pio_poll";
    case DeviceKind::Pio12Output16: return "pio_poll8";
    case DeviceKind::QPio12: return "qpio_service";
    case DeviceKind::QPio12Output16: return "qpio_service8";
    case DeviceKind::RawJoystick: return "rawjoystick";
    case DeviceKind::DigitalVox: return "digitalvox";
    default: return d.input && d.input->polled() ? "polleddirectinput" : "directinput";
    }
}

bool start_thread(const std::shared_ptr<Device>& d) {
    // Set before the start, or the new thread could find it false at its first test and end at
    // once.
    d->running.store(true);
    std::shared_ptr<Device> keep = d;  // the thread holds its device while it runs
    d->thread = platform::threads().start(thread_name(*d), [keep] { thread_body(keep); });
    if (!d->thread) {
        d->running.store(false);
        core::report(nullptr, core::kError, "Could not create Input Thread");
        return false;
    }
    // A refused priority is reported but does not fail the set-up; the thread runs on with the
    // priority it has.
    if (int rc = platform::threads().set_priority(d->thread, platform::ThreadPriority::Highest))
        core::report(nullptr, core::kFailure, "Could not set Input Thread Priority [%d]", rc);
    return true;
}

// Ends a device's thread and waits for it. A thread that does not end in time is reported and
// then waited for without limit: it still uses the device, its event and its table.
void stop_thread(Device& d) {
    if (!d.thread) return;
    // Cleared before the wake-up. In the other order the thread could wake, still read true and go
    // back to waiting.
    d.running.store(false);
    auto wake = [&d] {
        // Both routes are tried, since a polled named device waits on its entry and an
        // event-driven one inside its input object.
        if (d.entry) d.entry->wake.signal();
        if (d.input) d.input->wake();
    };
    wake();
    if (!platform::threads().join_for(d.thread, 1000)) {
        core::report(nullptr, core::kFailure, "Wait for input thread to die failed");
        wake();
        platform::threads().join_for(d.thread, -1);
    }
    // Cleared only after the join, so a second call finds nothing to do.
    d.thread = nullptr;
}

// Takes a device that failed in its default mapping out again.
void remove_device(const std::shared_ptr<Device>& d) {
    // The thread is joined before the lock is taken, because the join can block for as long as a
    // pass lasts.
    stop_thread(*d);
    std::lock_guard<std::mutex> g(g_in.lock);
    auto& v = g_in.devices;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (*it == d) {
            v.erase(it);
            break;
        }
    }
    if (g_in.voice_key == d) g_in.voice_key.reset();
}

void add_device(const std::shared_ptr<Device>& d) {
    std::lock_guard<std::mutex> g(g_in.lock);
    g_in.devices.push_back(d);
}

// Gives the new device's buttons to the five response lists. A null name leaves its list as it
// was, and the first name that cannot be mapped fails the whole device.
bool apply_default_mapping(const std::shared_ptr<Device>& d) {
    const DefaultMapping m = default_mapping(d->kind, d->name);
    JobServices& svc = job_services();
    const bool mouse = d->kind == DeviceKind::Named && equal_nocase(d->name, "MOUSE");
    for (int list = 0; list < 5; ++list) {
        const char* name = m.names[list];
        if (!name) continue;
        // A mouse may lack the button its default gives to kListRequest. That list is passed over,
        // and the others are still mapped.
        if (mouse && list == kListRequest && !find_button(name)) {
            diag_print("Ignoring missing button 2, mouse prob. only has two buttons");
            continue;
        }
        if (!svc.map_button(ButtonList(list), name)) return false;
    }
    return true;
}

// The thread, then the default mapping; the device is in the list from before its thread
// starts, so that its names can be found.
bool finish_device(const std::shared_ptr<Device>& d) {
    add_device(d);
    // Either failure leads to the same clean-up: if the thread never started, stop_thread returns
    // at once and only the list entry is removed.
    if (!start_thread(d) || !apply_default_mapping(d)) {
        remove_device(d);
        return false;
    }
    return true;
}

// Prints the failure itself, so the callers only test for null. Devices without a FIFO pass a null
// sampler and no slots.
EventTableEntry* add_entry(const DevicePeriods& p, Sampler sampler, int slots) {
    EventTableEntry* e = event_table_add(p.normal_ms, p.response_ms, sampler, slots);
    if (!e) diag_print("Error building event table");
    return e;
}

bool setup_board(DeviceKind kind, const DeviceText& text) {
    Board& b = g_in.board;
    // The Board, its output writer and the FIFO exist once in g_in, so a second board would take
    // over the state of the first.
    if (b.installed) {
        diag_print("Multiple PIO devices not allowed.\n");
        return false;
    }
    DevicePeriods periods;
    if (!device_periods(kind, text, &periods)) return false;
    int address = 0;
    core::PioKind backend = core::PioKind::None;
    if (!core::pio_address(nullptr, &address, &backend)) return false;
    if (backend == core::PioKind::None) {
        diag_print("No selected PIO type, Use Tickwise PIO Test.\n");
        return false;
    }
    // The read and close code knows these two backends only, and read_board treats whatever is not
    // DirectPort as the board library, so other values must stop here.
    if (backend != core::PioKind::DirectPort && backend != core::PioKind::InstaCalBoard) {
        diag_print("Unknown PIO type %d\n", int(backend));
        return false;
    }
    if (!dio()) {
        diag_print("Input Device <%s> selection failed", text.name.c_str());
        return false;
    }
    if (!configure_board(kind, backend, address)) return false;
    b.kind = kind;
    b.backend = backend;
    b.address = address;
    // Raised after kind, backend and address are stored, because the writer and the sampler rely
    // on those once the flag is up.
    b.installed = true;
    b.read_error.store(0);
    b.write_reported.store(false);
    set_output_writer(board_writer);

    auto d = std::make_shared<Device>();
    d->name = text.name;
    d->kind = kind;
    // Takes back the writer, the open board and the FIFO, and returns false so that a failing step
    // can return its result directly.
    auto undo = [&] {
        set_output_writer(nullptr);
        close_board();
        g_in.fifo.release();
        return false;
    };
    if (kind == DeviceKind::Pio12Output24) {
        add_device(d);  // outputs only: no buttons, no thread
        return true;
    }
    for (int i = 0; i < board_input_lines(kind); ++i) add_button(d.get(), "Bit" + std::to_string(i));
    const bool fifo = is_fifo_board(kind);
    // The FIFO is created before the entry is added, as the entry carries the sampler that fills
    // it.
    if (fifo && !g_in.fifo.create(periods.fifo_slots)) {
        diag_print("Error polling fifo of %d entries", periods.fifo_slots);
        return undo();
    }
    d->entry = add_entry(periods, fifo ? board_sampler : nullptr, fifo ? periods.fifo_slots : 0);
    if (!d->entry || !finish_device(d)) {
        // The entry stays in the event table until it is freed; nothing waits on it.
        return undo();
    }
    return true;
}

bool setup_rawjoystick(const DeviceText& text) {
    DevicePeriods periods;
    if (!device_periods(DeviceKind::RawJoystick, text, &periods)) return false;
    // The game port is opened after the periods are checked, so a bad number leaves nothing to
    // close.
    if (!dio() || !dio()->gameport_open()) {
        diag_print("Cannot use rawjoystick device under NT/2k/XP");
        return false;
    }
    auto d = std::make_shared<Device>();
    d->name = text.name;
    d->kind = DeviceKind::RawJoystick;
    for (int i = 1; i <= 4; ++i) add_button(d.get(), "Switch" + std::to_string(i));
    d->entry = add_entry(periods, nullptr, 0);
    if (!d->entry || !finish_device(d)) {
        // shutdown_input closes the game port only if it finds a joystick in the device list. A
        // device that failed here is not in it, so the port is closed now.
        dio()->gameport_close();
        return false;
    }
    return true;
}

bool setup_voice(DeviceKind kind, const DeviceText& text) {
    DevicePeriods periods;
    if (!device_periods(kind, text, &periods)) return false;
    const VoiceKeyHooks& h = g_in.voice;
    // recordvocal needs only the capture hook; digitalvox also needs the detector, which does all
    // the work of its thread.
    if (!h.setup_capture || (kind == DeviceKind::DigitalVox && !h.detector_pass)) {
        diag_print("Input Device <%s> selection failed", text.name.c_str());
        return false;
    }
    if (!h.setup_capture()) return false;
    if (h.recording_on) h.recording_on(kind == DeviceKind::DigitalVox);
    auto d = std::make_shared<Device>();
    d->name = text.name;
    d->kind = kind;
    if (kind == DeviceKind::RecordVocal) {
        add_device(d);
        return true;
    }
    add_button(d.get(), "DigitalVOX");
    d->entry = add_entry(periods, nullptr, 0);
    if (!d->entry) return false;
    {
        // Set before the thread starts, so wake_voice_key can reach the device from then on. If
        // finish_device fails, remove_device clears it again.
        std::lock_guard<std::mutex> g(g_in.lock);
        g_in.voice_key = d;
    }
    return finish_device(d);
}

bool setup_named(const DeviceText& text) {
    platform::Input* in = platform::g_services.input;
    std::vector<platform::InputDeviceInfo> list;
    std::string error;
    if (!in) {
        diag_print("Input Device <%s> selection failed", text.name.c_str());
        return false;
    }
    if (!in->enumerate(&list, &error)) {
        core::report(nullptr, core::kError, "DI EnumDevices failed %s", error.c_str());
        return false;
    }
    const platform::InputDeviceInfo* found = nullptr;
    for (const auto& info : list) {
        // Case does not matter, and the first device with a matching name is taken.
        if (equal_nocase(info.instance_name, text.name)) {
            found = &info;
            break;
        }
    }
    if (!found) {
        diag_print("Input Device <%s> selection failed", text.name.c_str());
        return false;
    }
    auto d = std::make_shared<Device>();
    d->name = text.name;
    d->kind = DeviceKind::Named;
    // Opened under the name the platform listed, since the set-up text may differ from it in case.
    d->input = in->open(found->instance_name, &error);
    if (!d->input) {
        core::report(nullptr, core::kError, "DI CreateDevice failed %s", error.c_str());
        return false;
    }
    const std::vector<std::string>& names = d->input->buttons();
    if (names.empty()) {
        core::report(nullptr, core::kFailure, "DI Device enumeration reports no push buttons");
        return false;
    }
    // The order must stay that of the device, because state bytes and event numbers refer to
    // buttons by their position.
    for (const std::string& n : names) add_button(d.get(), n);
    // Only a polled device needs a timer entry. For one that signals its own events the numbers in
    // the set-up text are not checked or used.
    if (d->input->polled()) {
        DevicePeriods periods;
        if (!device_periods(DeviceKind::Named, text, &periods)) return false;
        d->entry = add_entry(periods, nullptr, 0);
        if (!d->entry) return false;
        d->state.assign(names.size(), 0);
    }
    return finish_device(d);
}

// Reads one number in the manner of " %d": blanks, an optional sign, digits. Values beyond
// the int range are held at its ends.
bool scan_clamped_int(const std::string& s, size_t* i, int* out) {
    // Works on a copy of the position, and *i moves only on success, so a failed read leaves the
    // caller where it was.
    size_t p = *i;
    while (p < s.size() && is_blank_or_line_end(s[p])) ++p;
    bool neg = false;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
    // At least one digit is needed, so a sign alone fails.
    if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
    long long v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        // Further digits are passed over but no longer added. v stays below 10^13, far from
        // overflowing, yet beyond the int range, so 5000000000 still ends as 2147483647.
        if (v < 1000000000000LL) v = v * 10 + (s[p] - '0');
        ++p;
    }
    if (neg) v = -v;
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
    *i = p;
    return true;
}

// Skips the blanks before the comma; those after it are left to scan_clamped_int, so "5 , 7" reads
// as two numbers.
bool scan_comma(const std::string& s, size_t* i) {
    size_t p = *i;
    while (p < s.size() && is_blank_or_line_end(s[p])) ++p;
    if (p >= s.size() || s[p] != ',') return false;
    *i = p + 1;
    return true;
}

}  // namespace

// ---- The response event ----

void input_event(ButtonId id, double ms) {
    // The pointer is loaded once, so a handler removed between the test and the call cannot leave
    // a null call. It runs on the calling thread; the input loops here do not hold g_in.lock, so
    // the handler may look up buttons.
    if (InputEventHandler h = g_event_handler.load(std::memory_order_acquire)) h(id, ms);
    else record_event(id, ms);
}

// Returns the handler that was in place, so the caller can put it back; null returns to recording.
// An input thread that has already loaded the old handler can still call it after this returns.
InputEventHandler set_input_event_handler(InputEventHandler handler) { return g_event_handler.exchange(handler); }

RecordedInputEvent last_input_event() {
    // The record is copied whole under the lock, so id, time and count belong to the same event.
    std::lock_guard<std::mutex> g(g_recorded.mutex);
    return g_recorded.last;
}

void reset_recorded_input_events() {
    std::lock_guard<std::mutex> g(g_recorded.mutex);
    g_recorded.last = RecordedInputEvent{};
}

// ---- Kinds ----

DeviceKind device_kind(const std::string& name) {
    static const struct {
        const char* name;
        DeviceKind kind;
    } kinds[] = {
        {"PIO12", DeviceKind::Pio12},
        {"qPIO12", DeviceKind::QPio12},
        {"PIO12output16", DeviceKind::Pio12Output16},
        {"qPIO12output16", DeviceKind::QPio12Output16},
        {"PIO12output24", DeviceKind::Pio12Output24},
        {"rawjoystick", DeviceKind::RawJoystick},
        {"digitalvox", DeviceKind::DigitalVox},
        {"recordvocal", DeviceKind::RecordVocal},
    };
    // Case does not matter, so "pio12" finds PIO12.
    for (const auto& k : kinds)
        if (equal_nocase(name, k.name)) return k.kind;
    // An unlisted name is not an error yet: it is taken for an attached device, and setup_named
    // fails if there is none of that name.
    return DeviceKind::Named;
}

bool is_board(DeviceKind k) {
    return k == DeviceKind::Pio12 || k == DeviceKind::QPio12 || k == DeviceKind::Pio12Output16 ||
           k == DeviceKind::QPio12Output16 || k == DeviceKind::Pio12Output24;
}

bool is_fifo_board(DeviceKind k) { return k == DeviceKind::QPio12 || k == DeviceKind::QPio12Output16; }

// For each board kind inputs and outputs add up to 24 lines: 16 and 8, 8 and 16, or 0 and 24. Zero
// inputs also tells default_mapping that a kind has no board buttons.
int board_input_lines(DeviceKind k) {
    switch (k) {
    case DeviceKind::Pio12:
    case DeviceKind::QPio12: return 16;
    case DeviceKind::Pio12Output16:
    case DeviceKind::QPio12Output16: return 8;
    default: return 0;
    }
}

// Zero for a kind that is not a board makes board_output_writes return no writes.
int board_output_lines(DeviceKind k) {
    switch (k) {
    case DeviceKind::Pio12:
    case DeviceKind::QPio12: return 8;
    case DeviceKind::Pio12Output16:
    case DeviceKind::QPio12Output16: return 16;
    case DeviceKind::Pio12Output24: return 24;
    default: return 0;
    }
}

// ---- Set-up text ----

bool parse_device_text(const std::string& text, DeviceText* out) {
    *out = DeviceText{};
    size_t i = 0;
    while (i < text.size() && is_blank_or_line_end(text[i])) ++i;
    size_t rest = 0;
    if (i < text.size() && text[i] == '"') {
        // Quotes allow blanks in a name: "Left Pad" 5, 2 has two numbers after the closing quote.
        // Without the quotes the name would end at Left.
        const size_t close = text.find('"', i + 1);
        if (close == std::string::npos) {
            diag_print("Missing quote in input device name <%s>", text.c_str());
            return false;
        }
        out->name = clean_button_name(text.substr(i + 1, close - i - 1));
        rest = close + 1;
    } else {
        // Only a blank or the line end stops a plain name, so in PIO12,5 the comma and the number
        // belong to the name. Empty text gives an empty name and still returns true.
        size_t stop = i;
        while (stop < text.size() && !is_blank_or_line_end(text[stop])) ++stop;
        out->name = text.substr(i, stop - i);
        rest = stop;
    }
    // " %d , %d , %d": each number after the first needs its comma.
    size_t p = rest;
    // Reading stops without an error at the first thing that does not fit. In "PIO12 5,,2" the 5
    // is read, the second number is missing, and given stays 1.
    for (int n = 0; n < 3; ++n) {
        if (n > 0 && !scan_comma(text, &p)) break;
        if (!scan_clamped_int(text, &p, &out->numbers[n])) break;
        out->given = n + 1;
    }
    return true;
}

bool device_periods(DeviceKind kind, const DeviceText& text, DevicePeriods* out) {
    // Filled in locally and copied out at the end, so a rejected number leaves *out unchanged.
    DevicePeriods p;
    const int* v = text.numbers;
    auto invalid_period = [&](int value) {
        diag_print("Invalid period %d for input device <%s>", value, text.name.c_str());
        return false;
    };
    if (kind == DeviceKind::DigitalVox) {
        // Outside the response window the detector in effect never runs.
        p.normal_ms = 100000000;
        p.response_ms = 100;
        // The first number is the response period here, while for the other kinds it is the normal
        // one. Further numbers are ignored.
        if (text.given >= 1) {
            if (v[0] < 1) return invalid_period(v[0]);
            p.response_ms = v[0];
        }
        *out = p;
        return true;
    }
    p.response_ms = kind == DeviceKind::Named ? 3 : 1;
    // Each number replaces only its own default: "PIO12 5" gives a normal period of 5 ms and
    // leaves the response period at 1 ms.
    if (text.given >= 1) {
        if (v[0] < 1) return invalid_period(v[0]);
        p.normal_ms = v[0];
    }
    if (text.given >= 2) {
        if (v[1] < 1) return invalid_period(v[1]);
        p.response_ms = v[1];
    }
    // A size of -1 keeps the default, as if the number were left out, and zero or another negative
    // is refused. Kinds without a FIFO ignore a third number.
    if (is_fifo_board(kind) && text.given >= 3 && v[2] != -1) {
        if (v[2] < 1) {
            diag_print("Invalid polling fifo size %d for input device <%s>", v[2], text.name.c_str());
            return false;
        }
        p.fifo_slots = v[2];
    }
    *out = p;
    return true;
}

// ---- Default mapping ----

DefaultMapping default_mapping(DeviceKind kind, const std::string& name) {
    DefaultMapping m;
    // The position is the list: apply_default_mapping casts the index to ButtonList, so the order
    // of these arguments must match that enum.
    auto set = [&m](const char* a, const char* b, const char* c, const char* d, const char* e) {
        m.names[0] = a;
        m.names[1] = b;
        m.names[2] = c;
        m.names[3] = d;
        m.names[4] = e;
    };
    // Tested by input lines and not by is_board, so PIO12output24, which has no buttons, gets no
    // mapping.
    if (board_input_lines(kind) > 0) set("+Bit0", "+Bit1", "+Bit2", "+Bit3", "+Bit4");
    else if (kind == DeviceKind::RawJoystick) set("+Switch1", "+Switch2", "+Switch3", nullptr, "+Switch4");
    else if (kind == DeviceKind::DigitalVox) set(nullptr, nullptr, nullptr, nullptr, "+DigitalVOX");
    else if (kind == DeviceKind::Named) {
        if (equal_nocase(name, "MOUSE")) set("+Button 2", "+Button 1", "+Button 0", nullptr, nullptr);
        else if (equal_nocase(name, "KEYBOARD")) set("+Space", "+Left Shift", "+Right Shift", nullptr, nullptr);
        else if (starts_with_nocase(name, "JOYSTICK")) set("+Button 0", "+Button 2", "+Button 1", nullptr, nullptr);
    }
    return m;
}

// ---- Board helpers ----

int board_output_writes(DeviceKind kind, core::PioKind backend, uint32_t v, PortWrite out[4]) {
    // For example, 0xA53C on 16 lines gives 0x3C to port 2 and 0xA5 to port 1 with direct access.
    // Through the board library the low byte is split: 0xC to the low half of port C, 0x3 to the
    // high half, then 0xA5 to port B.
    const int lines = board_output_lines(kind);
    int n = 0;
    if (lines == 0) return 0;
    if (backend == core::PioKind::DirectPort) {
        // Here the port number is the offset from the base address, which board_writer adds;
        // further down it is the library's port constant.
        out[n++] = {2, v & 0xFF};
        if (lines >= 16) out[n++] = {1, (v >> 8) & 0xFF};
        if (lines >= 24) out[n++] = {0, (v >> 16) & 0xFF};
        return n;
    }
    if (backend != core::PioKind::InstaCalBoard) return 0;
    out[n++] = {platform::kDioPortCLow, v & 0x0F};
    out[n++] = {platform::kDioPortCHigh, (v >> 4) & 0x0F};
    if (lines >= 16) out[n++] = {platform::kDioPortB, (v >> 8) & 0xFF};
    if (lines >= 24) out[n++] = {platform::kDioPortA, (v >> 16) & 0xFF};
    return n;
}

uint32_t board_input_value(int lines, unsigned port_a, unsigned port_b) {
    // Lines read 0 when pressed, so they are inverted, and the mask drops the high ones this
    // creates. With 16 lines, port A at 0xFE and port B at 0x7F give 0x8001: Bit0 and Bit15 are
    // pressed.
    const uint32_t a = ~port_a & 0xFF;
    if (lines <= 8) return a;
    return a | ((~port_b & 0xFF) << 8);
}

// ---- Edges ----

int scan_edges(uint32_t previous, uint32_t value, uint32_t mask, int button_count, ButtonEdge out[32]) {
    // For example, with previous 0x1, value 0x6 and mask 0x3 the result is a release of button 0
    // and a press of button 1. Bit 2 changed too, but the mask hides it.
    int n = 0;
    // 32 is the size of out and the width of the value; a shift by 32 or more would be undefined.
    const int limit = button_count < 32 ? button_count : 32;
    // Ends early once the mask has no bits left at or above this one.
    for (int bit = 0; bit < limit && (mask >> bit) != 0; ++bit) {
        const uint32_t m = uint32_t(1) << bit;
        if (!(mask & m) || ((previous ^ value) & m) == 0) continue;
        out[n++] = {bit, (value & m) != 0};
    }
    return n;
}

// ---- Polling FIFO ----

bool PollingFifo::create(int n) {
    // The old buffer goes first, so create can be called again. After a failure n_ is 0, and put
    // and take simply return false.
    release();
    if (n < 1) return false;
    slots_ = new (std::nothrow) Slot[size_t(n)];
    if (!slots_) return false;
    n_ = n;
    write_ = read_ = 0;
    overflow_.store(false);
    return true;
}

// Must not run beside put or take, because the slots are deleted without a lock.
void PollingFifo::release() {
    delete[] slots_;
    slots_ = nullptr;
    n_ = 0;
    write_ = read_ = 0;
    overflow_.store(false);
}

// Made for one writer and one reader: put alone moves write_, take alone moves read_, and the full
// flag of a slot passes it from one to the other.
bool PollingFifo::put(uint32_t value, double ms) {
    if (n_ == 0) return false;
    RUNNER_CHECK(write_ >= 0 && write_ < n_, "FIFO write position %d of %d", write_, n_);
    Slot& s = slots_[write_];
    // If the slot at the write position is still full, the reader is a whole round behind. The new
    // sample is dropped and the unread ones are kept.
    if (s.full.load(std::memory_order_acquire)) {
        overflow_.store(true, std::memory_order_relaxed);
        return false;
    }
    s.sample.value = value;
    s.sample.ms = ms;
    // Set last and with release order, so a reader that sees the flag also sees the value and its
    // time.
    s.full.store(1, std::memory_order_release);
    // Wraps at the end: with 4 slots, position 3 is followed by 0.
    write_ = write_ + 1 == n_ ? 0 : write_ + 1;
    return true;
}

bool PollingFifo::take(FifoSample* out) {
    if (n_ == 0) return false;
    RUNNER_CHECK(read_ >= 0 && read_ < n_, "FIFO read position %d of %d", read_, n_);
    Slot& s = slots_[read_];
    // An empty slot at the read position means that there is nothing to take, since samples are
    // read in the order they were written.
    if (!s.full.load(std::memory_order_acquire)) return false;
    *out = s.sample;
    // Cleared only after the copy, or put could overwrite the sample while it is being read.
    s.full.store(0, std::memory_order_release);
    read_ = read_ + 1 == n_ ? 0 : read_ + 1;
    return true;
}

// Reads and clears in one step, so an overflow marked in the meantime is not lost. Relaxed order
// is enough, as no other data depends on the flag.
bool PollingFifo::take_overflow() { return overflow_.exchange(false, std::memory_order_relaxed); }

// ---- Devices of the job ----

bool setup_input_device(const std::string& text) {
    DeviceText t;
    if (!parse_device_text(text, &t)) return false;
    const DeviceKind kind = device_kind(t.name);
    // The five board kinds share one set-up function, so they are sorted out before the switch;
    // only attached devices reach its default.
    if (is_board(kind)) return setup_board(kind, t);
    switch (kind) {
    case DeviceKind::RawJoystick: return setup_rawjoystick(t);
    case DeviceKind::DigitalVox:
    case DeviceKind::RecordVocal: return setup_voice(kind, t);
    default: return setup_named(t);
    }
}

// Devices without buttons or a thread count as well.
int input_device_count() {
    std::lock_guard<std::mutex> g(g_in.lock);
    return int(g_in.devices.size());
}

// The sign is part of the name, so "+Bit0" and "-Bit0" give different ids. Devices are searched in
// the order they were set up, so the first of two equal names is found.
ButtonId find_button(const std::string& name) {
    const std::string clean = clean_button_name(name);
    std::lock_guard<std::mutex> g(g_in.lock);
    for (const auto& d : g_in.devices) {
        for (const ButtonRecord& r : d->buttons) {
            if (equal_nocase(r.press, clean)) return r.press_id();
            if (equal_nocase(r.release, clean)) return r.release_id();
        }
    }
    return nullptr;
}

const ButtonRecord* button_record(ButtonId id) {
    // Ids are compared as pointers and not by their text, so an id must come from a stored record.
    // The result points into the device's deque and lasts no longer than the device.
    if (!id) return nullptr;
    std::lock_guard<std::mutex> g(g_in.lock);
    for (const auto& d : g_in.devices)
        for (const ButtonRecord& r : d->buttons)
            if (r.press_id() == id || r.release_id() == id) return &r;
    return nullptr;
}

// An id points to the stored name, whose first character is the sign add_button put there; a null
// id counts as no press.
bool is_press(ButtonId id) { return id && id[0] == '+'; }

bool has_output_writer() { return g_in.board.installed; }

// Does nothing without a board, so callers need not ask has_output_writer first.
void write_output_lines(uint32_t value) {
    if (g_in.board.installed) board_writer(value);
}

// event_named reads this for each event, so a change applies from the next one; the other kinds do
// not use it.
void set_device_time_stamps(bool on) { g_in.device_stamps.store(on); }


void shutdown_input() {
    // The timer side is stopped first, because its sampler and writer use the board and the FIFO
    // that are taken down below.
    core::mscallback_stop();
    if (g_in.board.installed) {
        board_writer(0xFFFFFFFFu);  // all lines high
        set_output_writer(nullptr);
    }
    std::vector<std::shared_ptr<Device>> devices;
    {
        // The list is copied so that the threads can be joined without holding the lock.
        std::lock_guard<std::mutex> g(g_in.lock);
        devices = g_in.devices;
    }
    // Done while the hardware is still open, since a pass may be reading it.
    for (auto& d : devices) stop_thread(*d);
    bool gameport = false;
    for (auto& d : devices) gameport = gameport || d->kind == DeviceKind::RawJoystick;
    if (gameport && dio()) dio()->gameport_close();
    if (g_in.board.backend != core::PioKind::None) close_board();
    {
        std::lock_guard<std::mutex> g(g_in.lock);
        g_in.devices.clear();
        g_in.voice_key.reset();
    }
    devices.clear();  // the last references: the attached devices are closed here
    g_in.fifo.release();
    // The tables go last: the threads wait on their entries, and stop_thread signals them.
    dispatch_free_tables();
}

// Stored without a lock while the digitalvox thread reads the hooks on each pass, so they belong
// in place before that device is set up.
void set_voice_key_hooks(const VoiceKeyHooks& hooks) { g_in.voice = hooks; }

// Lets the detector run at once instead of at the end of its period, which is very long outside
// the response window. The copied pointer keeps the device alive while it is signalled outside the
// lock.
void wake_voice_key() {
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> g(g_in.lock);
        d = g_in.voice_key;
    }
    if (d && d->entry) d->entry->wake.signal();
}

}  // namespace runner
