// The simulated input devices and digital I/O board.
//
// Devices have scripted timelines of presses and releases at exact virtual times. Each is listed
// by its name; a second device of the same name as "<name> (event<i>)", i its place in the
// configuration, as the Linux backend names a second identical device by its event node. An
// event-driven device's reader wakes at the very nanosecond of its next event, so an event
// read at once carries that time. A polled device reports the levels its timeline gives at
// the moment it is read. The board is an 8255 model that honours its control word (or the
// board library's port directions): input ports read scripted line levels, output ports keep
// what was written, and every output write is logged with its virtual time.
//
// Scripts may be given in the configuration before the world begins, or added while it runs
// by any participant (events in the past happen now).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dio.h"
#include "platform/input.h"

namespace sim {

struct SimInputEvent {
    int64_t at_ns = 0;  // virtual time
    int button = 0;     // index into the device's buttons
    bool pressed = true;
};

struct SimDevice {
    std::string name;                  // instance name
    bool polled = false;
    std::vector<std::string> buttons;  // without sign
    std::vector<SimInputEvent> events;
    bool fail_open = false;            // open() refuses it
    int64_t fail_from_ns = -1;         // reads and waits fail from this time on (-1: never)
    int64_t read_cost_ns = 0;          // virtual time one read_state takes
};

// The system keyboard (every key of platform::keyboard_key_names) and a three-button mouse,
// both event-driven; a polled joystick with n buttons.
SimDevice keyboard_device();
SimDevice mouse_device();
SimDevice joystick_device(const std::string& name, int buttons, bool polled = true);

struct InputConfig {
    std::vector<SimDevice> devices = {keyboard_device(), mouse_device()};
    bool enumerate_fails = false;
};

// A raw input level of a board port from a time on (ports idle at 0xFF: no line pressed).
struct PortLevel {
    int64_t at_ns = 0;
    int port = 0;       // 0 A, 1 B, 2 C
    uint8_t level = 0xFF;
};

struct DioConfig {
    bool port_access = true;         // direct port access is permitted
    int port_error = 1;              // the code ports_open gives when it is not
    bool gameport = true;            // the game port can be read
    std::vector<PortLevel> levels;   // in any order
    std::vector<std::pair<int64_t, uint8_t>> gameport_levels;  // (from ns, byte); idle 0xFF
    // Board library: every call of the kind fails with this code (0: none).
    int config_rc = 0;
    int out_rc = 0;
    int in_rc = 0;
    int64_t in_rc_from_ns = 0;       // in_rc applies from this time on (a board that vanishes)
    bool log_reads = false;          // also log port and board reads in dio_calls
    // What the machine offers: the board library's boards (board n named board_names[n]), the
    // PCI devices with four I/O ports, the trigger-box nodes.
    std::vector<std::string> board_names;
    std::vector<platform::PciIoDevice> pci;
    std::vector<platform::DioNodeEntry> nodes;
    // A node's input: a parallel port's status lines from a time on, or the bytes a serial box
    // sends (each read once); reads fail with node_rc from node_fail_from_ns on (-1: never).
    std::vector<std::pair<int64_t, uint8_t>> node_input;
    int64_t node_fail_from_ns = -1;
    int node_rc = 19;  // ENODEV
};

// --- Scripting while the world runs ---

// A press or release of the named button (without sign) of the named device (its instance
// name as listed) at at_ns.
void input_at(const std::string& device, const std::string& button, bool pressed, int64_t at_ns);
// Board lines (active-high, bit n = line n, 16 lines over ports A and B) from at_ns on.
void board_lines_at(int64_t at_ns, uint16_t pressed);
void board_port_at(int64_t at_ns, int port, uint8_t level);
void gameport_at(int64_t at_ns, uint8_t level);

// --- What happened ---

struct DioCall {
    int64_t time_ns = 0;
    std::string text;  // "ports_open 0x300", "out 0x303 146", "config 0 10 2", "bout 0 12 15", "bin 0 10"
};
struct OutputWrite {
    int64_t time_ns = 0;
    int port = 0;       // direct: offset 0 A, 1 B, 2 C; board library: 10..13
    unsigned value = 0;
};

std::vector<DioCall> dio_calls();
std::vector<std::string> dio_call_texts();
std::vector<OutputWrite> output_writes();
// The output latches as lines: port C in bits 0..7, B in 8..15, A in 16..23.
uint32_t output_lines();
// Devices open now, and whether the ports, the game port or a board are open.
int open_input_devices();
// Every open and release of a device, in order: "open <instance name>", "close <instance name>".
// A device released while a thread waits on it stops the run.
std::vector<std::string> input_log();
bool dio_open();

}  // namespace sim

namespace sim::detail {

// The services of the world being begun, and their end.
platform::Input* input_begin();
platform::Dio* dio_begin();
void input_end();

}  // namespace sim::detail
