// The PIO12 Test panel (template 9): the digital I/O device chosen in its combo box, the 16
// input lines shown live from a 55 ms poll timer, the 8 output lines driven (active low) from
// its check boxes, the board library benchmark, and Save to PIO_Address.
#pragma once
#include <cstdint>

namespace utility {

inline constexpr int kPioCombo = 116;
inline constexpr int kPioFirstOutput = 101;  // 101..108: output bits 0..7
inline constexpr int kPioStart = 114, kPioStop = 115, kPioSave = 117, kPioBenchmark = 118;
inline constexpr int kPioDevice = 130;       // what the test runs on
inline constexpr int kPioPollTimer = 2009;   // the poll timer's identifier on the menu window

// The display control of input bit 0..15 (109..113, then 119..129).
int pio_input_control(int bit);

int dio_panel_handler(int event, int64_t a, int64_t b);

}  // namespace utility
