// The digital I/O test: the device choice (one parser with the runner's PIO_Address), the 16
// input lines shown live, the 8 output lines driven active low, the board library benchmark,
// and Save to PIO_Address. A panel calls these on its events; the poll is its 55 ms timer.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/dio.h"

namespace utility {

inline constexpr int kDioPollMs = 55;
inline constexpr uint8_t kControlAbInCOut = 0x92;  // 8255: ports A and B in, C out
inline constexpr uint8_t kControlAllIn = 0x9B;
inline constexpr uint8_t kControlAllOut = 0x80;

// The combo box's lines: each board the library names, then, where direct port access is
// possible, "310", "300", the game port and each PCI device with a four-port I/O range
// ("Registry <description> <slot>"), then each trigger box on a device node ("Parallel port
// <node>", "Serial box <node>").
using PciIoDevice = platform::PciIoDevice;
std::vector<std::string> dio_choice_lines(const std::vector<std::string>& board_names, bool direct_io,
                                          const std::vector<PciIoDevice>& pci,
                                          const std::vector<platform::DioNodeEntry>& nodes = {});
// The lines of this machine, asked of the digital I/O service (boards 0 to 99 while the library
// names them).
std::vector<std::string> dio_machine_lines();
// A trigger box text ("Parallel port /dev/parport0", "Serial box /dev/ttyUSB0"): the node is
// the rest, which must be an absolute path. The runner does not drive these boxes, so they are
// the test's own and are not saved.
bool dio_node_choice(const std::string& text, platform::DioNodeEntry* out);

// The output byte from the eight check boxes: a checked box clears its bit (active low).
uint8_t dio_output_byte(const bool checked[8]);
// What the input displays show for a 16-bit value: "high" or "low", "NA" for bits 4 to 15 of
// the game port.
std::vector<std::string> dio_input_texts(unsigned value, bool gameport);
// The same with the first `live` bits shown and the rest "NA" (16 a board, 8 a trigger box).
std::vector<std::string> dio_input_texts_live(unsigned value, int live);
// The benchmark's report (caption "Results"), from the per-call times in ms.
std::string dio_benchmark_text(double overhead_ms, double input_ms, double output_ms);

struct DioTest {
    bool running = false;
    core::PioChoice device;      // the kind flags and the address
    bool on_node = false;        // a trigger box on a device node (device then unused)
    platform::DioNodeEntry node_choice;
    std::unique_ptr<platform::DioNode> node;  // open from Start to Stop
    bool chosen = false;         // a device was chosen by a Start
    uint8_t output = 255;        // all lines high at every start
    int shown = -1;              // the input value shown last (-1: "?")
    std::vector<std::string> inputs = std::vector<std::string>(16, "?");
};

// Start (114): stops first when running; parses the text ("Error in PIO port address"); sets
// the device up (an 8255 port: 0x92 to base + 3, 2 ms, 255 to base + 2; a board: A and B in, C
// low and high out, then 255; the game port: opened). False after the report.
bool dio_start(DioTest* t, const std::string& text);
// Stop (115) and Done: the outputs released (0x9B, or C low and high as inputs); with the Stop
// button the displays go back to "?".
void dio_stop(DioTest* t, bool reset_displays);
// The 55 ms poll: true when the value changed (t->inputs then shows it). A read failure stops
// the test without releasing the outputs ("Error %d Inputting data\n%s").
bool dio_poll(DioTest* t);
// An output box (bit 0..7) checked or cleared: "Must be Started First!" when not running.
bool dio_output_bit(DioTest* t, int bit, bool checked);
// Save (117): the text written unchanged to PIO_Address when it parses and is not the game port
// nor a trigger box.
bool dio_save(const std::string& text);
// Benchmark (118): 1000 calls each of an empty function, an input and an output of the board
// library; reports the results. "Must be Started!" / "Benchmark only provided for InstaCal
// routines..." otherwise.
bool dio_benchmark(DioTest* t, std::string* results);

}  // namespace utility
