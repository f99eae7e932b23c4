// The simulated windows and panels: the widget tree runs headless, with fixed font metrics,
// and the test is the operator. It presses controls, types into edit boxes, selects list
// entries, chooses menu commands and sends keys through the tree actions of platform/panels.h,
// then reads back texts, check states and the focus; the program under test sees the events
// those actions cause through Panels::next_event, as it would on a screen.
//
// Fonts: a font of character height h px has glyphs h/2 px wide (at least 1) and a line
// height of h, so its 62-character alphabet is 62 * (h/2) wide.
#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/panels.h"

namespace sim {

struct PanelConfig {
    int dpi_y = 96;
    int base_unit_x = 8, base_unit_y = 16;   // the system font's dialog base units
    int screen_w = 1024, screen_h = 768;     // the primary screen
    int main_client_w = 1024, main_client_h = 720;  // a maximised main window's client area
    std::set<std::string> failing_faces;     // fonts of these faces cannot be made
    bool fail_windows = false;               // create_window fails
    bool help_opens = true;                  // what help_open answers
};

struct FontRequest {
    std::string face;
    int height_px = 0;
};

// The simulated backend (for sim.cpp).
platform::Panels* panels_begin(const PanelConfig& config);
void panels_end();

// --- The operator. `window` 0 means the window created last. False when the window or the
// control does not exist. ---
platform::HostWindow* panel_window(int window = 0);
bool panel_press(int id, int window = 0);
bool panel_type(int id, const std::string& text, int window = 0);
bool panel_select(int id, int index, int window = 0);
bool panel_activate(int id, int index, int window = 0);  // a double click on a list entry
bool panel_scroll(int id, platform::ScrollCode code, int pos, int window = 0);
bool panel_menu(int command, int window = 0);
bool panel_key(platform::PanelKey key, bool shift = false, int window = 0);
bool panel_chars(const std::string& text, int window = 0);
// Steps for the operator to take while the program waits in its message loop: whenever
// next_event finds nothing queued, it runs the next step (in order, one at a time), so a test
// can answer a modal panel (the file selection) that exists only once the program opened it.
void panel_script(std::function<void()> step);
size_t panel_script_left();
// Called from a step: the program's loop serves its timers (and sleeps) for ms of virtual time
// before the next step runs, as when the operator watches the panel for a while.
void panel_wait_ms(double ms);
// Text, check state and entries of a control ("" / false / empty when absent).
std::string panel_text(int id, int window = 0);
bool panel_checked(int id, int window = 0);
std::vector<std::string> panel_items(int id, int window = 0);
// Identifier of the focused control; 0 when none has the focus.
int panel_focus(int window = 0);
// Every font made, and every document help_open was asked for, in order.
const std::vector<FontRequest>& panel_fonts();
const std::vector<std::string>& panel_help_requests();
// Whether drawing is on (Panels::set_drawing).
bool panel_drawing();
// Windows alive, in creation order.
std::vector<int> panel_windows();

}  // namespace sim
