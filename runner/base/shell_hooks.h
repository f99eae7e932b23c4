// The placeholders the shell fills: what the code below it calls in the shell's windows and in
// the remote monitor. Every member has a default that does nothing (or answers "no"), so no
// member is ever null; the shell and tests install their own.
#pragma once

namespace runner {

struct ShellHooks {
    void (*set_title)(const char* text) = nullptr;
    void (*wait_cursor)(bool on) = nullptr;
    void (*cursor_show)(bool on) = nullptr;
    void (*flash_caption)(bool on) = nullptr;
    void (*focus_main_dialog)() = nullptr;
    void (*focus_full_screen)() = nullptr;
    bool (*pump_message)() = nullptr;  // dispatches one pending window message
    void (*system_beep)() = nullptr;
    // Remote monitor: sends a command (ESC and its tag; the clear command "\033<clear>" goes
    // as an empty line followed by it); false when the link failed. Default: not connected.
    bool (*monitor_connected)() = nullptr;
    bool (*monitor_send)(const char* text) = nullptr;
    // Sends a line of the diagnostic list (any thread).
    void (*monitor_line)(const char* line) = nullptr;
    // Reads the monitor's answer to a naming question (the job loop, in JOB_NAMING_CHECK).
    void (*monitor_poll)() = nullptr;
};

ShellHooks& shell_hooks();
// Restores the defaults.
void reset_shell_hooks();

}  // namespace runner
