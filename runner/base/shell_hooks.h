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
    // Remote monitor: sends a command; false when the link failed. Default: not connected.
    bool (*monitor_connected)() = nullptr;
    bool (*monitor_send)(const char* text) = nullptr;
};

ShellHooks& shell_hooks();
// Restores the defaults.
void reset_shell_hooks();

}  // namespace runner
