// The runner on this machine's display: the start-up steps, the window keys, the recently-used
// item files and the run of a command-line item file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/input/voice_capture.h"
#include "runner/language/job_services.h"
#include "runner/prep/rtf.h"
#include "runner/shell/job.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/real_run.h"

#include "runner/present/timing_log.h"
#include "runner/shell/timing_plot.h"
#include "runner/shell/shell.h"

namespace runner {

namespace {

// F12 or a closed window: the program ends, the running job first (as an abort, which keeps
// its recorded items). Main thread only.
bool g_close_requested = false;

// Flushed after each line, so that diagnostics sent to a pipe or a file appear as they happen and
// are not left in the buffer if the program dies.
void print_line(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Slot 3 gives "03". The buffer holds three digits and the terminator; a longer number would be
// cut short, not written past its end.
std::string recent_slot_name(int slot) {
    if (slot == 0) return "";
    char name[4];
    snprintf(name, sizeof name, "%02d", slot);
    return name;
}

// A close request is carried out once nothing is in flight, as Escape is.
void close_when_idle() {
    // Outside a running job the flag is left set for whoever asks close_requested().
    if (!g_close_requested || !job().running) return;
    if (job_state.load() == JOB_STOPPED) return;
    // Items still in flight put the abort off, not the request: the flag stays set and the next
    // pump tries again.
    if (job_flags.items_in_flight.load() != 0) return;
    diag_print("Program closed during the job");
    job_settings().chain_target.clear();  // the program ends: no chained file starts
    abort_job();
}

// The job loop's window message: one key, character or close request of the windows.
bool pump_window_event() {
    platform::ScreenEvent e;
    const bool got = platform::ui().next_window_event(&e);
    if (got) handle_window_event(e);
    // Called whether or not an event came: the request may date from an earlier pump that found
    // items in flight, and no further event need follow it.
    close_when_idle();
    return got;
}

}  // namespace

// These two are visible outside this file only through the extern declarations in the header; a
// const at namespace scope is otherwise local to its file.
const char* const kInstanceName = "TickwiseorStimora";
const char* const kRecentKeyLeaf = "LastUsedItemFile";

// Only sets flags or passes an answer on; nothing is ended from here. Escape is left to the job
// loop, and a close is carried out by close_when_idle, so an event may come at any point of a
// trial.
void handle_window_event(const platform::ScreenEvent& e) {
    Job& j = job();
    switch (e.kind) {
        case platform::ScreenEvent::Kind::Key:
            if (e.key == platform::kWindowKeyEscape) {
                // The request is stored before the wait is broken, so that a loop woken by the
                // second flag already finds the first one set.
                j.escape_request.store(true);
                j.abort_current_wait.store(true);
            } else if (e.key == platform::kWindowKeyF12) {
                g_close_requested = true;
                j.abort_current_wait.store(true);
            }
            break;
        case platform::ScreenEvent::Kind::Char:
            // '=' counts as '+', being the same key without Shift on a US keyboard. The two lists
            // share no character, so one key gives at most one answer.
            if (e.ch == U'+' || e.ch == U'=' || e.ch == U'Y' || e.ch == U'y') naming_task_answer(1);
            if (e.ch == U'-' || e.ch == U'N' || e.ch == U'n') naming_task_answer(-1);
            break;
        case platform::ScreenEvent::Kind::Close:
            g_close_requested = true;
            j.abort_current_wait.store(true);
            break;
    }
}

// Stays true after the job has ended, until clear_close_request; start_on_display clears it so
// that a run does not begin with an old request.
bool close_requested() { return g_close_requested; }
void clear_close_request() { g_close_requested = false; }

std::vector<std::string> fill_recent_files() {
    const std::string key = core::runner_key(kRecentKeyLeaf);
    std::vector<std::string> list;
    int code = 0;
    // The placeholder stands in only for a missing key. A key that is there but has no readable
    // slot gives an empty list.
    if (!platform::settings().key_exists(key, &code)) {
        list.push_back(kNoItemFileSelected);
        return list;
    }
    // A slot that cannot be read is skipped, so a position in the list is not a slot number.
    for (int slot = 0; slot < kRecentSlots; ++slot) {
        std::string value;
        if (platform::settings().read(key, recent_slot_name(slot), &value) == platform::kSettingsOk)
            list.push_back(value);
    }
    return list;
}

// With A, B, C in the first three slots, recording C finds it at slot 2, moves B to 2 and A to 1,
// then writes C on top. Recording a new D finds the empty slot 3 and moves all three down.
bool record_recent_file(const std::string& name) {
    const std::string key = core::runner_key(kRecentKeyLeaf);
    platform::SettingsStore& store = platform::settings();
    std::string slots[kRecentSlots];
    for (int k = 0; k < kRecentSlots; ++k) store.read(key, recent_slot_name(k), &slots[k]);
    // The first slot that holds the name or nothing; else the last, whose name is lost.
    int at = kRecentSlots - 1;
    for (int k = 0; k < kRecentSlots - 1; ++k) {
        if (slots[k] == name || slots[k].empty()) {
            at = k;
            break;
        }
    }
    // Runs from the far end towards the top, so that each name is copied down before its own slot
    // is overwritten. A write that fails part-way leaves one name twice and drops none of those
    // still to be moved.
    for (int k = at; k > 0; --k) {
        if (slots[k - 1].empty() && slots[k].empty()) continue;
        int stage = 0;
        const int code = store.write(key, recent_slot_name(k), slots[k - 1], &stage);
        if (code != platform::kSettingsOk) {
            // stage tells which step failed, opening the key or setting the value, and so which
            // message fits.
            if (stage == 1)
                core::report(nullptr, core::kFailure, "Could not Create/Open Registry Key <%s> Error Code %d",
                             key.c_str(), code);
            else
                core::report(nullptr, core::kFailure, "Could not set Registry Key <%s><%s> Error Code %d",
                             key.c_str(), recent_slot_name(k).c_str(), code);
            return false;
        }
    }
    // The top slot is written last, when its old name already stands one slot down. For a name
    // found at slot 0 the loop above does nothing and the name is written over itself.
    int stage = 0;
    const int code = store.write(key, "", name, &stage);
    if (code != platform::kSettingsOk) {
        if (stage == 1)
            core::report(nullptr, core::kFailure, "Could not Create/Open Registry Key <%s> Error Code %d", key.c_str(),
                         code);
        else
            core::report(nullptr, core::kFailure, "Could not set Registry Key <%s> Error Code %d", key.c_str(), code);
        return false;
    }
    return true;
}


bool claim_single_instance(bool* other) {
    *other = false;
    // A platform without this service has nothing to claim, and the program runs unguarded.
    platform::SingleInstance* instance = platform::single_instance();
    if (!instance) return true;
    std::string error;
    switch (instance->claim(kInstanceName, &error)) {
        case platform::InstanceClaim::First: return true;
        case platform::InstanceClaim::Other: *other = true; return false;
        case platform::InstanceClaim::Error:
            // Without the lock the programs may run side by side; the run itself is not at risk.
            fprintf(stderr, "stimora: cannot check for another instance: %s\n", error.c_str());
            return true;
    }
    return true;
}

// Failed preparation outranks the rest: prepare_failed together with three fatal errors gives 2,
// not 1.
int run_status(bool prepared, const RunOutcome& outcome) {
    if (!prepared || outcome.prepare_failed) return 2;
    if (outcome.fatal_errors > 0 || outcome.missing_destination || outcome.check_incomplete ||
        outcome.unsaved_runs > 0)
        return 1;
    return 0;
}

bool run_from_shell(const RunRequest& request, RunOutcome* outcome) {
    // Only a file that is there goes into the list: a slip of the keyboard would push a real
    // file out of it.
    platform::FileInfo info;
    if (!request.file.empty() && request.file != kNoItemFileSelected &&
        platform::files().info(request.file, &info) == 0 && info.kind == platform::FileKind::Regular)
        record_recent_file(request.file);
    // The result of record_recent_file is not looked at: a list that cannot be updated does not
    // stop the run.
    return run_item_file(request, outcome);
}

bool start_on_display(const CommandLine& cl, int* status) {
    std::string missing;
    if (!platform::linux_display_reachable(&missing)) {
        fprintf(stderr,
                "stimora: no display to run on (%s); \"stimora --check FILE\" checks an item file and "
                "\"stimora --simulate FILE\" runs it on the simulated platform\n",
                missing.c_str());
        *status = 2;
        return false;
    }
    // The backend has to stand before the steps below, as the instance claim already goes through
    // platform::.
    if (!platform::use_linux(cl.settings_file)) {
        *status = 2;
        return false;
    }
    restore_defaults();
    clear_close_request();
    bool other = false;
    if (!claim_single_instance(&other)) {
        fprintf(stderr, "stimora: Stimora or Tickwise runs already; its window was asked to come to the front\n");
        *status = 0;
        return false;
    }
    // Installed only after the claim, so that a second instance leaves without having set up any
    // input.
    install_input_services();
    install_voice_key();
    install_response_handlers();
    return true;
}

int real_run_main(const CommandLine& cl) {
    int early = 0;
    if (!start_on_display(cl, &early)) return early;
    shell_hooks().pump_message = pump_window_event;
    shell_hooks().focus_full_screen = [] { platform::ui().raise_window(); };

    ShellValues& sh = shell();
    sh.command_line_file = cl.run_file;
    sh.command_line_subject = cl.subject_id;
    sh.display_number = cl.display;
    display_choice().flip_buffers = cl.buffers;
    diag_set_echo(print_line);

    // Stands for "not prepared" until run_status replaces it, so each check that fails below ends
    // with 2.
    int status = 2;
    const bool files_held = take_work_files("stimora -run " + sh.command_line_file);
    // The checks run from left to right and stop at the first that fails; the video driver is not
    // selected unless the work files are held and the item file is not one of them.
    if (files_held && item_file_not_a_work_file(sh.command_line_file) && select_video_driver()) {
        check_keyword_table();
        set_rtf_ignore_unknown(cl.ignore_unknown_rtf);
        std::string ignore;
        // The stored setting counts only without the command-line switch. Text that is not a
        // number reads as 0, so unknown RTF is then not ignored.
        if (!cl.ignore_unknown_rtf && core::registry_read(nullptr, core::runner_key("IgnoreRTFcheckbox"), &ignore))
            set_rtf_ignore_unknown(std::atoi(ignore.c_str()) != 0);
        open_diagnostics_file();
        set_process_priority();
        RunRequest request;
        request.file = sh.command_line_file;
        request.subject_id = cl.subject_id;
        request.from_command_line = true;
        RunOutcome outcome;
        const bool prepared = run_from_shell(request, &outcome);
        status = run_status(prepared, outcome);
        // The plot is tried after a failed run too. Its own failure turns 0 into 1 but leaves a
        // worse status as it was.
        if (!cl.timing_plot.empty()) {
            std::string error;
            if (!write_timing_plot(cl.timing_plot, timing_run(), &error)) {
                fprintf(stderr, "stimora: %s\n", error.c_str());
                if (status == 0) status = 1;
            }
        }
    }
    // From here on the steps run on each path past start_on_display, whether or not a job ran.
    diag_set_echo(nullptr);
    diag_close_file();
    // Work files that were not obtained are not this program's to give back.
    if (files_held) give_back_work_files();
    platform::display().release_exclusive();
    // The claim is given up after the display, so that the next program to get it does not meet
    // this one still holding the screen.
    if (platform::SingleInstance* i = platform::single_instance()) i->release();
    restore_defaults();
    return status;
}

}  // namespace runner
