/*
 * Keeps the one table of shell callbacks, filled with do-nothing functions at the start and again
 * by each reset.
 */
#include "runner/base/shell_hooks.h"

namespace runner {

namespace {

void no_op() {}
void no_op_bool(bool) {}
void no_op_text(const char*) {}
bool return_false() { return false; }
// True means no failure, so an unconnected monitor is not taken for a broken link.
bool send_nowhere(const char*) { return true; }

constexpr ShellHooks defaults() {
    ShellHooks h;
    h.set_title = no_op_text;
    h.wait_cursor = no_op_bool;
    h.cursor_show = no_op_bool;
    h.flash_caption = no_op_bool;
    h.focus_main_dialog = no_op;
    h.focus_full_screen = no_op;
    h.pump_message = return_false;
    h.system_beep = no_op;
    h.monitor_connected = return_false;
    h.monitor_send = send_nowhere;
    h.monitor_line = no_op_text;
    h.monitor_poll = no_op;
    return h;
}

// Filled at compile time, so it is ready before any dynamic initializer runs.
constinit ShellHooks g_hooks = defaults();

}  // namespace

ShellHooks& shell_hooks() { return g_hooks; }
void reset_shell_hooks() { g_hooks = defaults(); }

}  // namespace runner
