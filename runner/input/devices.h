// Input devices: the button tables, the digital I/O board and its output lines, one input
// thread per device, and the hand-off of every press and release to the response side.
//
// A device is set up by the parameter line (INPUTDEVICE) and lives until the input shutdown at
// the end of the job. Its buttons are records that never move, so the addresses of their two
// names serve as the identities (ButtonId) that every later match compares.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"

namespace runner {

// Longest button name after its sign; longer names are cut.
inline constexpr size_t kButtonNameMax = 260;

// One button. press and release are fixed once the record is made.
struct ButtonRecord {
    std::string press;    // "+name": press.c_str() is the press identity
    std::string release;  // "-name": release.c_str() is the release identity
    ButtonId press_id() const { return press.c_str(); }
    ButtonId release_id() const { return release.c_str(); }
};

// ---------------------------------------------------------------------------------------------
// The response event: every input thread (and the voice key) hands each press or release to
// input_event with its timebase time in milliseconds. The response side installs its handler;
// until then (and after set_input_event_handler(nullptr)) the default one records the event.

using InputEventHandler = void (*)(ButtonId id, double ms);

void input_event(ButtonId id, double ms);
// Installs handler (nullptr: the default); returns the one installed before.
InputEventHandler set_input_event_handler(InputEventHandler handler);

// What the default handler recorded: the last event and how many came since the reset.
struct RecordedInputEvent {
    ButtonId id = nullptr;
    double ms = 0.0;
    int64_t count = 0;
};
RecordedInputEvent last_input_event();
void reset_recorded_input_events();

// ---------------------------------------------------------------------------------------------
// Device kinds.

enum class DeviceKind {
    Pio12,           // board, polled, 16 inputs, 8 outputs (port C)
    QPio12,          // board, FIFO-sampled every tick, 16 inputs, 8 outputs
    Pio12Output16,   // board, polled, 8 inputs, 16 outputs (port C, port B)
    QPio12Output16,  // board, FIFO-sampled, 8 inputs, 16 outputs
    Pio12Output24,   // board, outputs only: 24 (port C, port B, port A)
    RawJoystick,     // game port 0x201, four switches
    DigitalVox,      // the voice key on the sound capture device
    RecordVocal,     // vocal recording only
    Named,           // an attached device by its instance name (KEYBOARD, MOUSE, a joystick)
};

// The kind of an INPUTDEVICE name (compared case-insensitively).
DeviceKind device_kind(const std::string& name);
bool is_board(DeviceKind k);
bool is_fifo_board(DeviceKind k);
int board_input_lines(DeviceKind k);   // 16, 8 or 0
int board_output_lines(DeviceKind k);  // 8, 16, 24, or 0 for other kinds

// ---------------------------------------------------------------------------------------------
// The set-up text: a name, quoted (it may hold blanks) or up to the first blank, then up to
// three numbers " %d , %d , %d": normal period, response-window period, polling FIFO slots.

struct DeviceText {
    std::string name;
    int numbers[3] = {0, 0, 0};
    int given = 0;  // how many numbers were read
};

// False after "Missing quote in input device name <%s>".
bool parse_device_text(const std::string& text, DeviceText* out);

struct DevicePeriods {
    int normal_ms = 10;
    int response_ms = 1;
    int fifo_slots = 16;
};

// The kind's defaults with the given numbers applied. Periods below 1 ms and FIFO sizes below
// 1 (other than -1, "not given") are refused: a period of 0 would never wake the thread and a
// FIFO size of 0 would divide by zero on the timer thread. False after "Invalid period %d for
// input device <%s>" or "Invalid polling fifo size %d for input device <%s>".
bool device_periods(DeviceKind kind, const DeviceText& text, DevicePeriods* out);

// ---------------------------------------------------------------------------------------------
// The default response mapping of a device: the names for request, negative response,
// positive response, tape pulse and voice key (nullptr: none), in that order.

struct DefaultMapping {
    const char* names[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
};
DefaultMapping default_mapping(DeviceKind kind, const std::string& name);

// ---------------------------------------------------------------------------------------------
// The digital I/O board.

// One port write of the output writer. Direct port access: port is the offset from the base
// (0 A, 1 B, 2 C). Board library: the library's port number (10 A, 11 B, 12 C low, 13 C high).
struct PortWrite {
    int port = 0;
    unsigned value = 0;
};

// The writes that put v on the kind's output lines, in order; each port keeps only its own
// lines (8, or 4 for a half of port C). Returns how many (0 for kinds without outputs).
int board_output_writes(DeviceKind kind, core::PioKind backend, uint32_t v, PortWrite out[4]);

// The input lines, active-high, from the raw port levels (each port inverted as 8 bits):
// 16 lines take port A in bits 0..7 and port B in bits 8..15, 8 lines port A only.
uint32_t board_input_value(int lines, unsigned port_a, unsigned port_b);

// ---------------------------------------------------------------------------------------------
// One pass of edge detection: a button whose state differs from the previous pass gives a
// press or a release. Only buttons whose bit is set in mask are looked at, from bit 0 upward,
// stopping at the last mask bit or at the button count, whichever comes first.

struct ButtonEdge {
    int button = 0;
    bool pressed = false;
};

// Returns the number of edges written to out (at most 32).
int scan_edges(uint32_t previous, uint32_t value, uint32_t mask, int button_count, ButtonEdge out[32]);

// ---------------------------------------------------------------------------------------------
// The polling FIFO: the sampler on the timer thread puts, the device thread takes. A full slot
// is never overwritten: the sample is dropped and the overflow flag set.

struct FifoSample {
    uint32_t value = 0;  // active-high line mask
    double ms = 0.0;     // time of the tick that sampled it
};

class PollingFifo {
public:
    // n >= 1 slots. False when there is no memory.
    bool create(int n);
    void release();
    int size() const { return n_; }
    // Producer. False when the slot at the write position is still full (sample dropped).
    bool put(uint32_t value, double ms);
    // Consumer. False when the slot at the read position is empty.
    bool take(FifoSample* out);
    // Consumer: true once per overflow (the flag is cleared).
    bool take_overflow();

private:
    struct Slot {
        std::atomic<int> full{0};
        FifoSample sample;
    };
    Slot* slots_ = nullptr;
    int n_ = 0;
    int write_ = 0;  // producer only
    int read_ = 0;   // consumer only
    std::atomic<bool> overflow_{false};
};

// ---------------------------------------------------------------------------------------------
// Devices of the job.

// Sets up a device from the INPUTDEVICE text: its button table, its thread and its default
// mapping (through job_services().map_button). Reports its own failure and releases what it
// made.
bool setup_input_device(const std::string& text);
int input_device_count();

// The identity of the first button, in device creation order, whose press name (first) or
// release name equals the cleaned name, case-insensitively; nullptr when none has it.
ButtonId find_button(const std::string& name);
// The record that holds id as its press or release identity; nullptr when none does.
const ButtonRecord* button_record(ButtonId id);
bool is_press(ButtonId id);

// Whether a board device installed its output writer, and a write through it (nothing when
// none is installed).
bool has_output_writer();
void write_output_lines(uint32_t value);

// Event-driven devices: stamp events with the device's own time (the kernel's) instead of the
// time at which the thread reads them. Off by default.
void set_device_time_stamps(bool on);

// Stops the millisecond callback, writes all ones to the output lines, stops every input thread
// (waiting for each to end; a thread that does not end within 1000 ms is reported and then
// waited for, since its tables must not be freed under it), closes the devices and the board,
// frees the polling FIFO and the dispatch and event tables, and forgets every device.
void shutdown_input();

// ---------------------------------------------------------------------------------------------
// The voice key and vocal recording (digitalvox, recordvocal) use the sound capture side.
// Until it installs its hooks, both devices are refused as not found.

struct VoiceKeyHooks {
    // Sets up sound capture; false after its own message.
    bool (*setup_capture)() = nullptr;
    // recordvocal and digitalvox: recording or the voice key is active.
    void (*recording_on)(bool voice_key) = nullptr;
    // digitalvox: one detector pass after each wake-up of its thread; calls input_event with
    // the press or release identity when the voice key changes. False (after its message)
    // ends the thread.
    bool (*detector_pass)(ButtonId press, ButtonId release) = nullptr;
    // At the end of shutdown_input, after the input threads have stopped: ends capture.
    void (*shutdown_capture)() = nullptr;
};
void set_voice_key_hooks(const VoiceKeyHooks& hooks);
// Wakes the digitalvox thread at once (the response side, when the window closes).
void wake_voice_key();

// ---------------------------------------------------------------------------------------------
// The mapping lists, the looking-time table and the zillion response table that the job
// services fill from the parameter line. All lists are guarded by the input lock.

// The first of request, negative, positive, tape pulse, voice key that holds id; -1 when none.
int response_class_list(ButtonId id);
bool list_holds(ButtonList list, ButtonId id);
// The zillion key list is empty (every key valid) or holds id.
bool zillion_key_valid(ButtonId id);

struct LookingTimeNode {
    const ButtonRecord* button = nullptr;
    int counter = -1;  // -1: none
};
std::vector<LookingTimeNode> looking_time_nodes();

// The zillion response table: capacity entries; the response side reserves a slot with
// count.fetch_add and drops the event when the slot is not below capacity.
struct ZillionEntry {
    ButtonId id = nullptr;
    double ms = 0.0;
};
struct ZillionTable {
    ZillionEntry* entries = nullptr;
    int capacity = 0;
    std::atomic<int> count{0};
};
ZillionTable& zillion_table();

// The job services backed by these devices and lists, and their installation.
JobServices& input_job_services();
void install_input_services();

}  // namespace runner
