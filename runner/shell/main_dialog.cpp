// The main dialog's event function, the recently used item files, the about box and Help.
#include "runner/shell/main_dialog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/file_select.h"
#include "core/panel.h"
#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/prep/rtf.h"
#include "runner/shell/job.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/main_window.h"
#include "runner/shell/monitor.h"
#include "runner/shell/real_run.h"
#include "runner/shell/shell.h"

namespace runner {

namespace {

constexpr size_t kSubjectIdMax = 149;
constexpr const char* kIgnoreRtfLeaf = "IgnoreRTFcheckbox";

// Whether the main dialog (not another panel) is the one shown.
bool g_main_shown = false;
// A Run or Syntax Check of the dialog is in progress (main thread only).
bool g_job_running = false;
// The job in progress is a Run, not a Syntax Check (main thread only).
bool g_run_holds_display = false;
// The command line's file has been run (it is run once, by the first Run).
bool g_command_line_done = false;

bool is_regular_file(const std::string& path) {
    platform::FileInfo info;
    return platform::files().info(path, &info) == 0 && info.kind == platform::FileKind::Regular;
}

void set_ignore_rtf(bool on) {
    set_rtf_ignore_unknown(on);
    char text[16];
    snprintf(text, sizeof text, "%d", on ? 1 : 0);
    core::registry_write(nullptr, core::runner_key(kIgnoreRtfLeaf), text);
}

void diag_list_copy() {
    platform::Control* list = g_main_shown && core::dialog_shown() ? core::dialog_control(kControlDiagList) : nullptr;
    if (!list) return;
    list->items = diag_lines();
    list->selection = list->items.empty() ? -1 : int(list->items.size()) - 1;
}

void escape_job() {
    job().escape_request.store(true);
    job().abort_current_wait.store(true);
}

void close_main_dialog() {
    g_main_shown = false;
    core::dialog_close();
}

// Run or Syntax Check: the file of the command line (once), else the item file box.
void run_from_dialog(bool syntax_check) {
    if (g_job_running) return;
    const MainWindowOptions& options = main_window_options();
    const bool from_command_line = !options.run_file.empty() && !g_command_line_done && !syntax_check;
    RunRequest request;
    request.syntax_check = syntax_check;
    request.diagnostic = core::dialog_checked(kControlDiagnostic);
    if (from_command_line) {
        g_command_line_done = true;
        request.file = options.run_file;
        request.subject_id = options.subject_id;
        request.from_command_line = true;
    } else {
        request.file = core::dialog_text(kControlItemFile);
        request.subject_id = core::dialog_text(kControlSubjectId).substr(0, kSubjectIdMax);
    }
    // Events the window system queued for the display's window before this job (the Escape
    // that closed a panel) are not this job's.
    platform::ScreenEvent stale;
    while (platform::ui().next_window_event(&stale)) {
    }
    clear_close_request();

    g_job_running = true;
    g_run_holds_display = !syntax_check;
    // The display holds the screen for a run: nothing of the windows is drawn meanwhile.
    if (!syntax_check && platform::g_services.panels) platform::panels().set_drawing(false);
    RunOutcome outcome;
    run_from_shell(request, &outcome);
    if (platform::g_services.panels) platform::panels().set_drawing(true);
    g_job_running = false;
    g_run_holds_display = false;

    if (g_main_shown) {
        fill_item_file_box();
        core::dialog_set_text(kControlItemFile, request.file);
    }
    diag_list_copy();
    if (g_main_shown && job_settings().chain_target.empty()) core::dialog_set_text(kControlSubjectId, "");
    if (close_requested()) {
        clear_close_request();
        main_window_request_end();
    }
    if (from_command_line) main_window_request_end();
}

void browse() {
    if (g_job_running) return;
    core::FileSelectRequest r;
    r.title = "Select Item File";
    r.filters = {{"RTF Item Files", "*.rtf"}, {"Item Files", "*.itm"}, {"All Files", "*.*"}};
    r.default_ext = "itm";
    r.start = core::dialog_text(kControlItemFile);
    std::string path;
    if (core::file_select(r, &path) == core::FileSelectResult::Chosen && g_main_shown)
        core::dialog_set_text(kControlItemFile, path);
}

std::atomic<bool> g_diag_changed{false};  // written by the diagnostic echo (any thread), read by the main thread

}  // namespace

// --- The item file box ---

void fill_item_file_box() {
    core::PanelList combo(kControlItemFile);
    combo.clear();
    for (const std::string& name : fill_recent_files()) {
        if (!combo.add(name)) {
            core::report(nullptr, core::kFailure, "Combo Box add error");
            break;
        }
    }
    combo.select(combo.count() > 0 ? 0 : -1);
}

// --- The diagnostic list ---

void diag_list_echo(const std::string&) { g_diag_changed.store(true); }

void diag_list_refresh() {
    if (!g_diag_changed.exchange(false)) return;
    diag_list_copy();
}

bool dialog_job_running() { return g_job_running; }
bool dialog_run_holds_display() { return g_run_holds_display; }

void main_dialog_reset() {
    g_main_shown = false;
    g_job_running = false;
    g_run_holds_display = false;
    g_command_line_done = false;
    g_diag_changed.store(false);
}

// --- The dialogs ---

int main_dialog_handler(int event, int64_t, int64_t) {
    switch (event) {
        case core::kPanelInit: {
            g_main_shown = true;
            fill_item_file_box();
            diag_list_copy();
            monitor_announce();
            std::string ignore;
            bool on = core::registry_read(nullptr, core::runner_key(kIgnoreRtfLeaf), &ignore) &&
                      std::atoi(ignore.c_str()) != 0;
            core::dialog_set_checked(kControlIgnoreRtf, on);
            set_rtf_ignore_unknown(on);
            return 1;
        }
        case kControlRun: run_from_dialog(false); break;
        case kControlSyntaxCheck: run_from_dialog(true); break;
        case kControlBrowse: browse(); break;
        case kControlIgnoreRtf: set_ignore_rtf(core::dialog_checked(kControlIgnoreRtf)); break;
        case kControlHelp: open_help(); break;
        case kControlCancel:
            // Escape while a job runs stops the job, not the dialog it runs in.
            if (g_job_running) escape_job();
            else close_main_dialog();
            break;
        case kControlExit:
            if (g_job_running) {
                escape_job();
                break;
            }
            close_main_dialog();
            main_window_request_end();
            break;
        default: break;
    }
    return 1;
}

int about_handler(int event, int64_t, int64_t) {
    switch (event) {
        case core::kPanelInit: return 1;
        case 1:
        case kControlCancel: core::dialog_close(); break;
        case kControlHelp: open_help(); break;
        default: break;
    }
    return 1;
}

std::string help_document() {
    std::string installed = help_text_path();
    if (!installed.empty() && is_regular_file(installed)) return installed;
#ifdef STIMORA_BUILD_HELP_TEXT
    if (is_regular_file(STIMORA_BUILD_HELP_TEXT)) return STIMORA_BUILD_HELP_TEXT;
#endif
    return "";
}

bool open_help() {
    std::string doc = help_document();
    if (doc.empty() || !platform::g_services.panels || !platform::panels().help_open(doc)) {
        core::report(nullptr, core::kFailure, "Help Broke, Sorry");
        return false;
    }
    return true;
}

}  // namespace runner
