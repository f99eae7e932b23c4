// The digital I/O test.
#include "utility/dio_test.h"

#include <cerrno>
#include <string>

#include "core/format.h"
#include "core/report.h"
#include "core/timebase.h"
#include "platform/platform.h"

namespace utility {

using core::format_text;

namespace {
// Runs one digital I/O test on a board, an 8255 at direct ports, the game port or a device node,
// with all state in the caller's DioTest. dio_start parses the chosen text, opens and configures
// the device and sets running last; dio_poll, dio_output_bit and dio_benchmark refuse to work
// without it. The output byte is kept in the DioTest and write_output sends it whole, so one
// changed bit leaves the others as they were. dio_stop releases the device, while a failed read
// only clears running.
constexpr platform::Window kOwner = nullptr;
constexpr const char* kBadAddress = "Error in PIO port address";
constexpr const char* kParallelPrefix = "Parallel port ";
constexpr const char* kSerialPrefix = "Serial box ";
constexpr int kMaxBoards = 100;
// Bytes a serial box may have sent between two polls that one poll takes in.
constexpr int kNodeBytesPerPoll = 64;
}  // namespace

// The texts built here are what dio_node_choice and the core parser later read back, so the node
// prefixes must stay the same in both places. Node lines are listed whether or not direct port
// access is available.
std::vector<std::string> dio_choice_lines(const std::vector<std::string>& boards, bool direct_io,
                                          const std::vector<PciIoDevice>& pci,
                                          const std::vector<platform::DioNodeEntry>& nodes) {
    std::vector<std::string> out;
    // The index is printed as the board number, so boards must be in number order with no gaps.
    for (size_t i = 0; i < boards.size() && i < size_t(kMaxBoards); ++i)
        out.push_back(format_text("InstaCal Board %d %s", int(i), boards[i].c_str()));
    if (direct_io) {
        out.push_back("310");
        out.push_back("300");
        out.push_back("Joystick at 201 (TEST ONLY)");
        for (const PciIoDevice& d : pci) out.push_back("Registry " + d.description + " " + d.slot);
    }
    for (const platform::DioNodeEntry& n : nodes)
        out.push_back((n.kind == platform::DioNodeKind::ParallelPort ? kParallelPrefix : kSerialPrefix) + n.node);
    return out;
}

std::vector<std::string> dio_machine_lines() {
    platform::Dio& d = platform::dio();
    std::vector<std::string> boards;
    std::string name;
    // The scan ends at the first number without a name, which keeps list index and board number
    // equal.
    for (int b = 0; b < kMaxBoards && d.board_name(b, &name); ++b) boards.push_back(name);
    const bool direct = d.direct_io_available();
    return dio_choice_lines(boards, direct, direct ? d.pci_io4_devices() : std::vector<PciIoDevice>{}, d.list_nodes());
}

// Returns true and fills out only for a known prefix followed by an absolute path. For example,
// "Serial box /dev/ttyS0 " gives the serial kind and "/dev/ttyS0", with the blanks around the path
// dropped.
bool dio_node_choice(const std::string& text, platform::DioNodeEntry* out) {
    for (const char* prefix : {kParallelPrefix, kSerialPrefix}) {
        const size_t n = std::char_traits<char>::length(prefix);
        if (text.compare(0, n, prefix) != 0) continue;
        size_t at = n;
        while (at < text.size() && text[at] == ' ') ++at;
        std::string node = text.substr(at);
        while (!node.empty() && (node.back() == ' ' || node.back() == '\t')) node.pop_back();
        // A matching prefix with a bad path ends the search at once, and out is left untouched.
        if (node.empty() || node[0] != '/') return false;
        out->kind = prefix == kParallelPrefix ? platform::DioNodeKind::ParallelPort : platform::DioNodeKind::SerialBox;
        out->node = node;
        return true;
    }
    return false;
}

// Active low: a checked box clears its bit. Boxes 0 and 2 checked give 0xFA, none checked gives
// 0xFF.
uint8_t dio_output_byte(const bool checked[8]) {
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i)
        if (!checked[i]) v |= uint8_t(1u << i);
    return v;
}

std::vector<std::string> dio_input_texts(unsigned value, bool gameport) {
    return dio_input_texts_live(value, gameport ? 4 : 16);
}

// Always returns 16 texts; those from live upwards read "NA" whatever value holds. With value 5
// and live 4 the first four are high, low, high, low.
std::vector<std::string> dio_input_texts_live(unsigned value, int live) {
    std::vector<std::string> out(16);
    for (int i = 0; i < 16; ++i) out[size_t(i)] = i >= live ? "NA" : ((value >> i) & 1u) ? "high" : "low";
    return out;
}

std::string dio_benchmark_text(double overhead, double input, double output) {
    return format_text(
        "Benchmark of InstaCal drivers.\nBenchmark Overhead: %.3f ms\nInput: %.3f ms (%.3f)\nOutput: %.3f ms (%.3f)\n",
        overhead, input, input - overhead, output, output - overhead);
}

namespace {

bool board(const DioTest* t) { return !t->on_node && t->device.kind == core::PioChoice::InstaCalBoard; }

// Sends the whole of t->output to the chosen device and reports a failure itself. The game port
// has nothing to write to and counts as success.
bool write_output(DioTest* t) {
    platform::Dio& d = platform::dio();
    if (t->on_node) {
        if (!t->node) return false;
        if (int code = t->node->write(t->output, nullptr); code != 0) {
            core::report(kOwner, core::kError, "Error %d Outputting data\n%s", code, t->node->error_text(code).c_str());
            return false;
        }
    } else if (board(t)) {
        // The board takes port C as two 4-bit halves: 0xF7 goes out as 7 on the low half and 15 on
        // the high half. If the low half fails, the high half is not tried.
        int code = d.board_out(t->device.address, platform::kDioPortCLow, t->output & 0x0F);
        if (code == 0) code = d.board_out(t->device.address, platform::kDioPortCHigh, t->output >> 4);
        if (code != 0) {
            core::report(kOwner, core::kError, "Error %d Outputting data\n%s", code, d.board_error_text(code).c_str());
            return false;
        }
    } else if (t->device.kind == core::PioChoice::DirectPort) {
        // An 8255 has ports A, B and C at offsets 0, 1 and 2 from its base, and its control
        // register at 3.
        d.port_out(t->device.address + 2, t->output);
    }
    return true;
}

}  // namespace

bool dio_start(DioTest* t, const std::string& text) {
    if (t->running) {
        // The old test ends before the new text is checked, so a bad text leaves nothing running
        // and no device chosen.
        dio_stop(t, false);
        t->device = core::PioChoice{};
        t->on_node = false;
        t->chosen = false;
    }
    // A box left open by a poll that failed goes before anything else is opened.
    t->node.reset();
    const std::string choice = text.substr(0, 150);
    core::PioChoice c;
    platform::DioNodeEntry node;
    const bool on_node = dio_node_choice(choice, &node);
    // The node form is tried first; the core parser sees the text only when that fails.
    if (choice.empty() || (!on_node && !core::parse_pio_choice(choice, &c))) {
        core::report(kOwner, core::kError, "%s", kBadAddress);
        return false;
    }
    t->device = c;
    t->on_node = on_node;
    t->node_choice = node;
    t->chosen = true;
    // All lines high, which with active low outputs means all off, the same as no box checked.
    t->output = 255;
    platform::Dio& d = platform::dio();
    if (on_node) {
        std::string error;
        t->node = d.open_node(node.kind, node.node, &error);
        // The notes are taken before the result is tested, so they are printed for a failed open
        // too.
        for (const std::string& note : d.take_notes()) core::debug_print("%s\n", note.c_str());
        if (!t->node) {
            core::report(kOwner, core::kError, "%s", error.c_str());
            return false;
        }
        if (!write_output(t)) {
            // running is still false here, so dio_stop would not close the box; it has to be
            // released on the spot.
            t->node.reset();
            return false;
        }
    } else if (c.kind == core::PioChoice::InstaCalBoard) {
        // Ports A and B become the 16 inputs and both halves of C the outputs. The first failing
        // call ends the start with running still false.
        const int ports[4][2] = {{platform::kDioPortA, platform::kDioIn},
                                 {platform::kDioPortB, platform::kDioIn},
                                 {platform::kDioPortCLow, platform::kDioOut},
                                 {platform::kDioPortCHigh, platform::kDioOut}};
        for (const auto& p : ports) {
            if (int code = d.board_config(c.address, p[0], p[1]); code != 0) {
                core::report(kOwner, core::kError, "Error %d Setting up InstaCal Board %d\n%s", code, c.address,
                             d.board_error_text(code).c_str());
                return false;
            }
        }
        if (!write_output(t)) return false;
    } else if (c.kind == core::PioChoice::DirectPort) {
        if (int code = d.ports_open(c.address); code != 0) {
            core::report(kOwner, core::kError, "Cannot use the ports at %x: %s", c.address, d.port_error_text(code).c_str());
            return false;
        }
        // The control word must come before the data, because port C has to be an output to drive
        // anything. Setting the mode clears an 8255's output latches, so the write after the pause
        // brings the lines back to high.
        d.port_out(c.address + 3, kControlAbInCOut);
        platform::sleep_ms(2);
        d.port_out(c.address + 2, t->output);
    } else if (!d.gameport_open()) {
        core::report(kOwner, core::kError, "The game port cannot be read here");
        return false;
    }
    // No reading can equal -1, so the first poll always counts as a change and fills the displays.
    t->shown = -1;
    t->running = true;
    return true;
}

// The device is released only if running is set; the display reset happens either way. After a
// failed poll a node box therefore stays open until the next dio_start or until the caller resets
// it.
void dio_stop(DioTest* t, bool reset_displays) {
    if (t->running) {
        platform::Dio& d = platform::dio();
        if (t->on_node) {
            t->node.reset();
        } else if (board(t)) {
            // Turning both halves of port C back to inputs ends the driving of the output lines.
            d.board_config(t->device.address, platform::kDioPortCLow, platform::kDioIn);
            d.board_config(t->device.address, platform::kDioPortCHigh, platform::kDioIn);
        } else if (t->device.kind == core::PioChoice::DirectPort) {
            // Must precede ports_close, since it still needs port access.
            d.port_out(t->device.address + 3, kControlAllIn);
            d.ports_close();
        } else {
            d.gameport_close();
        }
    }
    if (reset_displays) {
        t->inputs.assign(16, "?");
        t->shown = -1;
    }
    t->running = false;
}

// Returns true only when the value differs from the last one shown, with inputs then rewritten. A
// failed read is reported, clears running and returns false.
bool dio_poll(DioTest* t) {
    if (!t->running) return false;
    platform::Dio& d = platform::dio();
    unsigned value = 0;
    const bool game = !t->on_node && t->device.kind == core::PioChoice::GamePort;
    if (t->on_node) {
        // A parallel port's status lines; a serial box's last byte (none sent: as shown).
        value = t->shown >= 0 ? unsigned(t->shown) : 0xFFu;
        // Each byte replaces the one before, so after 1, 2, 3 the value is 3. EAGAIN means nothing
        // more is waiting; bytes beyond the limit are left for the next poll. A parallel port
        // gives its present status, so one read is enough.
        for (int i = 0; i < kNodeBytesPerPoll; ++i) {
            uint8_t v = 0;
            const int code = t->node ? t->node->read(&v) : EIO;
            if (code == EAGAIN) break;
            if (code != 0) {
                // The box keeps its lines: only the polling stops.
                t->running = false;
                core::report(kOwner, core::kError, "Error %d Inputting data\n%s", code,
                             t->node ? t->node->error_text(code).c_str() : "");
                return false;
            }
            value = v;
            if (t->node_choice.kind == platform::DioNodeKind::ParallelPort) break;
        }
    } else if (board(t)) {
        unsigned a = 0, b = 0;
        int code = d.board_in(t->device.address, platform::kDioPortA, &a);
        if (code == 0) code = d.board_in(t->device.address, platform::kDioPortB, &b);
        if (code != 0) {
            // The outputs stay driven: only the polling stops.
            t->running = false;
            core::report(kOwner, core::kError, "Error %d Inputting data\n%s", code, d.board_error_text(code).c_str());
            return false;
        }
        // Port A supplies inputs 0 to 7 and port B inputs 8 to 15: A 0x0F with B 0x80 gives
        // 0x800F.
        value = (a & 0xFF) | (b & 0xFF) << 8;
    } else if (game) {
        // The buttons are the top four bits of the game port byte, so 0xE0 becomes 0x0E: input 0
        // low, inputs 1 to 3 high.
        value = unsigned(d.gameport_read()) >> 4;
    } else {
        value = unsigned(d.port_in(t->device.address)) + 256u * d.port_in(t->device.address + 1);
    }
    if (int(value) == t->shown) return false;
    t->shown = int(value);
    t->inputs = dio_input_texts_live(value, t->on_node ? 8 : game ? 4 : 16);
    return true;
}

// bit must be 0 to 7. From 255, checking bit 3 gives 0xF7 and unchecking it gives 255 again; the
// new byte is kept even if the write fails.
bool dio_output_bit(DioTest* t, int bit, bool checked) {
    if (!t->running) {
        core::report(kOwner, core::kFailure, "Must be Started First!");
        return false;
    }
    if (checked) t->output = uint8_t(t->output & ~(1u << bit));
    else t->output = uint8_t(t->output | (1u << bit));
    return write_output(t);
}

// Only a board or a direct port can be stored. The text itself is written, not the parsed choice,
// so it is cut to the same 150 characters as were checked.
bool dio_save(const std::string& text) {
    core::PioChoice c;
    platform::DioNodeEntry node;
    if (!text.empty() && dio_node_choice(text.substr(0, 150), &node)) {
        core::report(kOwner, core::kError, "Can't save PIO port address when a trigger box is the selection");
        return false;
    }
    if (text.empty() || !core::parse_pio_choice(text.substr(0, 150), &c)) {
        core::report(kOwner, core::kError, "%s", kBadAddress);
        return false;
    }
    if (c.kind == core::PioChoice::GamePort) {
        core::report(kOwner, core::kError, "Can't save PIO port address when Joystick is the selection");
        return false;
    }
    return core::registry_write(kOwner, core::key_name(core::kKeyPioAddress), text.substr(0, 150));
}

namespace {
// The call overhead: a function with the input call's arguments that does nothing.
int __attribute__((noinline)) empty_input(int board, int port, unsigned* value) {
    asm volatile("" : : "r"(board), "r"(port), "r"(value) : "memory");
    return 0;
}
}  // namespace

bool dio_benchmark(DioTest* t, std::string* results) {
    if (!t->running) {
        core::report(kOwner, core::kFailure, "Must be Started!");
        return false;
    }
    if (t->on_node || !board(t)) {
        core::report(kOwner, core::kFailure, "Benchmark only provided for InstaCal routines...");
        return false;
    }
    platform::sleep_ms(60);
    platform::Dio& d = platform::dio();
    const int b = t->device.address;
    unsigned v = 0;
    double t0 = core::timebase_ms();
    for (int i = 0; i < 1000; ++i) empty_input(b, platform::kDioPortA, &v);
    // 1000 calls were timed in milliseconds, so a thousandth of the total is the time of one call:
    // 25 ms in all gives 0.025 ms.
    const double overhead = (core::timebase_ms() - t0) * 0.001;
    t0 = core::timebase_ms();
    for (int i = 0; i < 1000; ++i) d.board_in(b, platform::kDioPortA, &v);
    const double input = (core::timebase_ms() - t0) * 0.001;
    t0 = core::timebase_ms();
    // Values 0 to 999 on a 4-bit port: the port keeps its low four bits.
    for (unsigned i = 0; i < 1000; ++i) d.board_out(b, platform::kDioPortCLow, i & 0x0F);
    const double output = (core::timebase_ms() - t0) * 0.001;
    // The loop leaves 999 & 0x0F, that is 7, on the low half of port C; this puts back the lines
    // the check boxes had set.
    write_output(t);
    *results = dio_benchmark_text(overhead, input, output);
    core::report(kOwner, "Results", "%s", results->c_str());
    return true;
}

}  // namespace utility
