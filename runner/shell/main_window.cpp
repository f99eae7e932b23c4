// The runner's full-screen and main windows, their procedures and the message loop.
#include "runner/shell/main_window.h"

#include "core/panel.h"
#include "core/report.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/shell_hooks.h"
#include "runner/input/responses.h"
#include "runner/shell/job.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/main_dialog.h"
#include "runner/shell/real_run.h"
#include "runner/shell/shell.h"
#include "runner/shell/vox_threshold_panel.h"

namespace runner {

namespace {

struct Windows {
    int full = 0;             // the full-screen window
    int main = 0;             // the main window
    bool panel_open = false;  // a panel is shown in the main window (core::dialog_show's flag)
    bool ending = false;      // the program ends once no job runs
    bool quit = false;        // the loop ends
    int focus = 0;            // the window that takes the keyboard focus back during a job
    MainWindowOptions options;
    ShellHooks saved_hooks;   // the hooks before the windows' own
    bool opened = false;      // main_window_open succeeded and main_window_close_all is due
};

Windows g_win;

void escape_request() {
    job().escape_request.store(true);
    job().abort_current_wait.store(true);
}

// --- The windows' shell hooks ---

void hook_set_title(const char* text) {
    if (platform::HostWindow* w = platform::panels().window(g_win.full)) w->title = text;
}
void hook_focus_full_screen() { g_win.focus = g_win.full; }
void hook_focus_main_dialog() {
    g_win.focus = g_win.main;
    if (g_win.main) platform::panels().raise_window(g_win.main);
}
// One pending window message, between the job loop's steps. While a Run holds the display,
// the display's thread reads the window system and its window's keys come through the
// platform's window events (the windows here are not drawn and take no input meanwhile).
bool hook_pump_message() {
    if (dialog_run_holds_display()) {
        platform::ScreenEvent e;
        if (!platform::ui().next_window_event(&e)) return false;
        handle_window_event(e);
        if (close_requested()) main_window_request_end();
        return true;
    }
    bool got = false;
    main_window_step(0, &got);
    return got;
}

void show_panel(int resource, core::PanelCallback handler) {
    core::dialog_show(g_win.main, resource, std::move(handler), &g_win.panel_open);
}

// A panel is shown in the main window: one of the window's own, or the voice key's.
bool panel_shown() { return g_win.panel_open || vox_threshold_panel_open(); }

}  // namespace

int main_window_handle() { return g_win.main; }
int full_screen_window_handle() { return g_win.full; }
bool main_panel_open() { return g_win.panel_open; }
bool* main_panel_open_flag() { return &g_win.panel_open; }
const MainWindowOptions& main_window_options() { return g_win.options; }

void main_window_request_end() {
    g_win.ending = true;
    // A job still running is asked to stop; the program ends after it.
    if (dialog_job_running()) escape_request();
}

void full_screen_window_proc(const platform::WindowEvent& e) {
    switch (e.kind) {
        case platform::EventKind::Close: main_window_request_end(); break;
        case platform::EventKind::Key:
            if (e.key.key == platform::PanelKey::Escape) escape_request();
            else if (e.key.key == platform::PanelKey::F12) main_window_request_end();
            break;
        case platform::EventKind::Char:
            switch (e.ch) {
                case '+':
                case '=':
                case 'Y':
                case 'y': naming_task_answer(1); break;
                case '-':
                case 'N':
                case 'n': naming_task_answer(-1); break;
                default: break;
            }
            break;
        default: break;
    }
}

void main_window_proc(const platform::WindowEvent& e) {
    switch (e.kind) {
        case platform::EventKind::Close: main_window_request_end(); break;
        case platform::EventKind::FocusLost:
            // During a syntax check the main window keeps the keyboard (the Escape that stops
            // it). A run's screen is the display's own window, which this one must not cover.
            if (dialog_job_running() && g_win.focus == g_win.main) platform::panels().raise_window(g_win.main);
            break;
        case platform::EventKind::Key:
            if (e.key.key != platform::PanelKey::Escape) break;
            escape_request();
            if (dialog_job_running()) break;
            if (panel_shown()) core::dialog_command(core::kPanelCancel);
            else main_window_request_end();
            break;
        case platform::EventKind::Command:
            if (panel_shown()) {
                if (e.id < core::kPanelCommandLimit) {
                    core::dialog_command(e.id, e.code);
                    break;
                }
                // A menu command first closes the panel, and goes on only when it did.
                core::dialog_command(core::kPanelCancel);
                if (panel_shown()) break;
            }
            switch (e.id) {
                case kCommandRunItemFile: show_panel(kMainDialog, main_dialog_handler); break;
                case kCommandTestVox:
                    // The panel captures on its own: never while a job holds the capture.
                    if (!dialog_job_running()) show_vox_threshold_panel(g_win.main);
                    break;
                case kCommandAbout: show_panel(kAboutDialog, about_handler); break;
                case kCommandHelpTopics: open_help(); break;
                case kCommandExitStimora: main_window_request_end(); break;
                default: break;  // Exit Dialog: the panel has closed
            }
            break;
        case platform::EventKind::Timer:
            if (panel_shown()) core::dialog_timer(e.id);
            break;
        case platform::EventKind::Scroll:
            if (panel_shown()) core::dialog_scroll(e.code, e.pos);
            break;
        default: break;
    }
}

bool main_window_open(const MainWindowOptions& options) {
    g_win = Windows{};
    g_win.options = options;
    main_dialog_reset();
    platform::Panels& panels = platform::panels();
    std::string error;
    g_win.full = panels.create_window(platform::WindowKind::FullScreen, kTitleText, 0, 0, &error);
    if (!g_win.full) {
        core::report(nullptr, core::kError, "Window Creation Failed");
        return false;
    }
    g_win.main = panels.create_window(platform::WindowKind::Main, kMenuTitleText, 0, 0, &error);
    if (!g_win.main) {
        core::report(nullptr, core::kError, "CreateWindow Failed");
        panels.destroy_window(g_win.full);
        g_win.full = 0;
        return false;
    }
    for (int w : {g_win.full, g_win.main})
        if (platform::HostWindow* t = panels.window(w)) t->background = 0x400000;
    core::menu_load(g_win.main, kMenuName);
    g_win.focus = g_win.main;
    open_diagnostics_file();

    ShellHooks& h = shell_hooks();
    g_win.saved_hooks = h;
    h.set_title = hook_set_title;
    h.focus_full_screen = hook_focus_full_screen;
    h.focus_main_dialog = hook_focus_main_dialog;
    h.pump_message = hook_pump_message;
    diag_set_echo(diag_list_echo);
    g_win.opened = true;

    platform::WindowEvent open;
    open.kind = platform::EventKind::Command;
    open.window = g_win.main;
    open.id = kCommandRunItemFile;
    panels.post(open);
    if (!options.run_file.empty()) {
        platform::WindowEvent run = open;
        run.id = kControlRun;
        panels.post(run);
    }
    return true;
}

bool main_window_step(int64_t timeout_ms, bool* got) {
    platform::WindowEvent e;
    bool came = !g_win.quit && platform::panels().next_event(&e, timeout_ms);
    if (got) *got = came;
    if (came) {
        if (e.kind == platform::EventKind::Quit) g_win.ending = true;
        else if (e.window == g_win.full) full_screen_window_proc(e);
        else if (e.window == g_win.main) main_window_proc(e);
    }
    diag_list_refresh();
    if (g_win.ending && !dialog_job_running()) g_win.quit = true;
    return !g_win.quit;
}

void main_window_close_all() {
    if (!g_win.opened) return;
    g_win.opened = false;
    if (core::dialog_shown()) core::dialog_close();
    main_dialog_reset();
    diag_set_echo(nullptr);
    // Only the windows' hooks go back: the monitor's stay as the monitor link set them.
    ShellHooks& h = shell_hooks();
    h.set_title = g_win.saved_hooks.set_title;
    h.focus_full_screen = g_win.saved_hooks.focus_full_screen;
    h.focus_main_dialog = g_win.saved_hooks.focus_main_dialog;
    h.pump_message = g_win.saved_hooks.pump_message;
    if (platform::g_services.panels) {
        if (g_win.main) platform::panels().destroy_window(g_win.main);
        if (g_win.full) platform::panels().destroy_window(g_win.full);
    }
    g_win.main = g_win.full = 0;
    g_win.panel_open = false;
}

int main_window_main(const MainWindowOptions& options) {
    if (!main_window_open(options)) return 1;
    while (main_window_step(-1)) {
    }
    main_window_close_all();
    return 0;
}

}  // namespace runner
