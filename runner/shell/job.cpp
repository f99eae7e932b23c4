// Job control: the preparation chain, job start and end, the job loop and item reading.
#include "runner/shell/job.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/report.h"
#include "core/text_chars.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/check.h"
#include "runner/language/expression.h"
#include "runner/language/items.h"
#include "runner/language/job_services.h"
#include "runner/language/media_cache.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/language/parameter_line.h"
#include "runner/language/response_state.h"
#include "runner/present/dispatch.h"
#include "runner/input/devices.h"
#include "runner/input/feedback.h"
#include "runner/input/responses.h"
#include "runner/language/test_stats.h"
#include "runner/output/spool.h"
#include "runner/output/results_csv.h"
#include "runner/output/time_sources.h"
#include "runner/prep/multiscramble.h"
#include "runner/prep/scramble.h"
#include "runner/present/display_errors.h"
#include "runner/present/display_setup.h"
#include "runner/present/timing_log.h"
#include "runner/base/frame.h"
#include "runner/present/render.h"
#include "runner/present/media_parts.h"
#include "runner/present/sound_play.h"
#include "runner/present/scheduler.h"
#include "runner/base/diag.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/shell.h"

namespace runner {

namespace {


// The shortest wait of a job-loop pass that found nothing to do (see run_job).
constexpr int64_t kIdlePassNs = 100000;

// ---- Hook defaults: the runner's own functions, and nothing where there are none yet ----

void no_op() {}
int32_t current_tick_default() { return core::retrace_ticks(); }

// ---- Presentation: display setup, rendering and the frame scheduler ----

// Set when an item becomes the current one; its first showing starts the progressive text
// position again (unless the item continues it), a later part of the same item does not.
bool g_item_unshown = true;

// What display_run runs once the screen is ours: the job loop between the start and the end
// of the rendering state.
void present_job() {
    const DisplaySetup& ds = display_setup();
    render_state().hooks.clear_all_buffers = clear_all_buffers;
    sound_set_priority(shell().sound_priority);
    if (!render_begin(&display_setup().drawing, ds.mode.width, ds.mode.shown_lines, ds.mode.bits_per_pixel,
                      ds.back_buffers)) {
        abort_job();  // reported; nothing can be drawn
        return;
    }
    run_job();
    render_end();
}

// The job loop's display step: the band copier, unless the item plays digital video (whose
// own loop copies and flips). A syntax check shows nothing.
void main_thread_step_default() {
    if (job().syntax_check) return;
    const SchedulerHooks& sh = scheduler_hooks();
    if (sh.video_item && sh.video_item()) return;
    band_copy_step();
}

bool queue_item_default(bool last_of_job) {
    render_item_start(!g_item_unshown || item_state().continue_progressive);
    g_item_unshown = false;
    return present_item(last_of_job);
}

// Escape stops the sounds (they play from their first sample next time).
bool sound_playing_default() { return sound_still_active(job().escape_request.load()); }

Presenter default_presenter() {
    Presenter p;
    p.run_display = display_run;
    p.main_thread_step = main_thread_step_default;
    p.reset_presentation = no_op;  // the scheduler is reset before the retrace thread starts
    p.free_queued_frames = frame_pool_release;
    p.sound_playing = sound_playing_default;
    p.sound_thread_running = sound_system_running;
    p.report_display_errors = display_error_report;
    p.show_desktop = display_show_desktop;
    p.current_tick = current_tick_default;
    p.flips_out_of_step = scheduler_flips_out_of_step;
    p.queue_item = queue_item_default;
    p.tick_callback = runner::tick_callback;
    p.ms_tick = ms_tick_handler;
    p.release_job_resources = sound_system_stop;
    return p;
}

const bool g_parts_installed = (install_job_parts(), true);

// Sends a command to the remote monitor when it is connected; failure (when given) is the
// line a failed send writes.
void monitor_command(const char* command, const char* failure) {
    if (shell_hooks().monitor_connected() && !shell_hooks().monitor_send(command) && failure) diag_print("%s", failure);
}

// ---- The experimenter signal ----

void run_experimenter_signal() {
    Job& j = job();
    if (!j.visual_signal && !j.acoustic_signal) return;
    double now = core::timebase_ms();
    if (now < j.next_signal_ms) return;
    j.next_signal_ms = now + (j.signal_period_ms > 0.0 ? j.signal_period_ms : 2500.0);
    if (j.acoustic_signal) job_flags.bell_request.store(true);
    if (j.visual_signal) {
        shell_hooks().flash_caption(true);
        j.flashing = true;
        monitor_command("\033<flash>", "### Error sending remote flash");
    }
}

void stop_experimenter_signal() {
    Job& j = job();
    if (!j.visual_signal) return;
    shell_hooks().flash_caption(false);
    j.flashing = false;
    monitor_command("\033<endflash>", "### Error sending remote end flash");
}

// ---- Items ----

// Adds the item's first position to the location table (first occurrence kept).
bool locate_item(int32_t number, size_t position) {
    std::vector<ItemLocation>& table = job().locations;
    for (const ItemLocation& l : table) {
        if (l.item == number) return true;
    }
    try {
        table.push_back(ItemLocation{number, position});
    } catch (const std::bad_alloc&) {
        fatal_error("Error building item location table");
        return false;
    }
    return true;
}

bool is_blank_lead(char c) { return static_cast<signed char>(c) <= 32; }

// Ends a job at JOB_TERMINATE without asking: the command line, or a chain pending.
void end_unattended() {
    if (!job_flags.finished.load()) {
        abort_job();
        return;
    }
    if (!stop_job()) {
        // Nobody is there to retry the save: keep what the spool (or, in binary mode, the
        // response table) holds and end the job.
        const Job& j = job();
        if (job_settings().response_format == kFormatBinary)
            dtp_rescue(dtp_bytes(dtp_values(j.responses, j.slots_in_use, j.subject_id)));
        diag_print("*** SAVE FAILED ON AN UNATTENDED RUN, JOB ABANDONED");
        abort_job();
    }
}

// Escape, once nothing is in flight and no sound plays (at once in SAFEMODE 1).
void handle_escape() {
    Job& j = job();
    if (!j.escape_request.load()) return;
    bool idle = job_flags.items_in_flight.load() == 0 && !presenter().sound_playing();
    if (!idle && job_settings().safe_mode != 1) return;
    j.escape_request.store(false);
    stop_experimenter_signal();
    presenter().show_desktop();
    shell_hooks().focus_main_dialog();
    shell_hooks().cursor_show(true);
    if (job_state.load() == JOB_TERMINATE && job_flags.finished.load()) {
        int answer = platform::ui().message_box(nullptr, "Save the Data?", "Save?", platform::Icon::Question,
                                                platform::Buttons::YesNo);
        if (answer == platform::kYes) stop_job();
        else abort_job();
    } else {
        int answer = platform::ui().message_box(nullptr, "Abort the Job?", "Abort?", platform::Icon::Stop,
                                                platform::Buttons::YesNo);
        if (answer == platform::kYes) abort_job();
        // No: the job goes on where it was.
    }
    shell_hooks().cursor_show(false);
    shell_hooks().focus_full_screen();
}

// Before a message box of the diagnostic list or a fatal error: the display shows the desktop.
void before_message_box() { presenter().show_desktop(); }

std::string cut(const std::string& s, size_t max) { return s.size() > max ? s.substr(0, max) : s; }

// ---- The end of the file ----

using core::is_c_space;

// Nothing but white space from position on: no item follows.
bool rest_is_white(const FileView& f, size_t position) {
    for (size_t k = position; k < f.size(); ++k) {
        if (!is_c_space(f.bytes[k])) return false;
    }
    return true;
}

// An item number no item has: the evaluation of a branch at the end of the file.
constexpr int32_t kNoItem = -1;

// The syntax check's list of branch destinations gets those of the pending branch, which the
// current item (the one read last) holds.
bool collect_branch_destinations(const BranchState& branch) {
    std::vector<int64_t> dests;
    if (!pending_branch_destinations(branch, &dests)) return false;
    const int32_t holder = job_flags.current_item.load();
    try {
        for (int64_t d : dests) job().branch_dests.push_back(Job::BranchDestination{d, holder});
    } catch (const std::bad_alloc&) {
        fatal_error("Error building item number list");
        return false;
    }
    return true;
}

// JOB_NEXT_ITEM when only white space is left (comment items after the last item have been
// skipped): the last item's branch decides whether the items are over. A diagnostic run never
// branches; a syntax check has then gone through the whole file.
void end_of_file_reached() {
    Job& j = job();
    BranchState& branch = branch_state();
    if (j.diagnostic) {
        if (j.syntax_check) {
            if (!collect_branch_destinations(branch)) return;
            j.end_reached = true;
        }
        branch.pending = PendingBranch{};
        set_job_state(j.syntax_check ? JOB_TERMINATE : JOB_END_OF_ITEMS);
        return;
    }
    const JobSettings& st = job_settings();
    size_t position = 0;
    BranchAction action =
        evaluate_pending_branch(branch, response_state(), double(st.timeout_ms), job_flag(kFlagBranchDiagnostics),
                                kNoItem, j.cursor, j.locations, &position);
    switch (action) {
    case BRANCH_FAILED:     // reported
    case BRANCH_SKIP_ITEM:  // forward: the next read meets the end and says the item was not found
        return;
    case BRANCH_JUMP:
        j.cursor = position;
        return;
    case BRANCH_RUN_ITEM:
        set_job_state(JOB_END_OF_ITEMS);
        return;
    }
}

// The start mark and number of an item's raw text, without messages (items the check does not
// read); false when it is no numbered item.
bool quiet_item_number(const std::string& text, int32_t* number) {
    size_t p = 0;
    while (p < text.size() && is_blank_lead(text[p])) ++p;
    if (p < text.size() && text[p] == '<') {
        const char* k = text.data() + p;
        switch (read_keyword(true, &k, text.data() + text.size())) {
        case KW_CRPOSITIVE: case KW_CRNEGATIVE: case KW_CRNORESPONSE: case KW_CRANYRESPONSE: case KW_SKIPDISPLAY:
            break;
        default:
            return false;  // a comment, or no item start
        }
        p = size_t(k - text.data());
    } else if (p < text.size() && text[p] != '\0' && strchr("+-^=!~", text[p])) {
        if (text[p] == '!') return false;
        ++p;
    }
    if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
    int64_t n = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p)
        n = std::min<int64_t>(n * 10 + (text[p] - '0'), INT32_MAX);
    *number = int32_t(n);
    return true;
}

// A syntax check that ended at an item marked last of the job has not read the items after
// it (subroutines, say), which branches may still reach: their numbers join the items seen.
void note_items_after_the_end() {
    Job& j = job();
    const char* p = j.file.start() + std::min(j.cursor, j.file.size());
    const char* end = j.file.end();
    while (p < end) {
        const char* semicolon = static_cast<const char*>(memchr(p, ';', size_t(end - p)));
        if (!semicolon) break;  // text without ';' makes no item
        std::string text;
        for (const char* c = p; c < semicolon; ++c) {
            if (*c != '\t' && *c != '\n' && *c != '\r') text.push_back(*c);
        }
        p = semicolon + 1;
        int32_t number = 0;
        if (!quiet_item_number(text, &number)) continue;
        try {
            j.seen_items.push_back(number);
        } catch (const std::bad_alloc&) {
            return;  // the check then reports a destination as missing rather than none
        }
    }
}

// ---- Files a job writes ----

std::string work_folder_name() { return work_folder().empty() ? std::string(".") : work_folder(); }

// Whether the two paths name one file (links included); false when either does not exist.
bool same_file(const std::string& a, const std::string& b) { return platform::files().same_file(a, b); }

// The clash of the item file with a file the job writes: reported, true.
bool clashes(const std::string& item_file, const std::string& written, const char* role) {
    if (!same_file(item_file, written)) return false;
    diag_print("Item file <%s> is the %s <%s> that the job writes; rename the item file", item_file.c_str(), role,
               written.c_str());
    return true;
}

bool starts_as_rtf(const std::string& path) {
    platform::Files& files = platform::files();
    platform::File f;
    if (files.open(path, platform::FileMode::Read, &f) != 0) return false;
    char head[5] = {};
    size_t got = 0;
    const bool read = files.read_at(f, 0, head, sizeof head, &got) == 0 && got == sizeof head;
    files.close(&f);
    return read && memcmp(head, "{\\rtf", 5) == 0;
}

// Whether the preparation scrambles the text of the file (a scramble count, or keywords of
// multiscrambling): it then writes "scrambled.itm" and the multiscramble files.
bool preparation_scrambles(const std::string& converted) {
    FileView view;
    if (!map_file(converted, view)) return false;  // reported; the scrambling fails the same way
    ScrambleParams params;
    bool scrambles = read_scramble_params(view.start(), view.end(), &params) && params.scramble > 0;
    if (!scrambles) {
        std::string out;
        size_t param_size = 0;
        bool any = false, more = false;
        scrambles = multiscramble_convert(view.start(), view.end(), 1, &out, &param_size, &any, &more) && any;
    }
    return scrambles;
}

// Before scrambling: the item file is not "scrambled.itm" or a "multiscramble%d.itm" that the
// scrambling of converted (the item file's text, converted when it is RTF) writes.
bool not_a_scramble_file(const std::string& item_file, const std::string& converted) {
    // The name of the file itself, its links followed.
    std::string real;
    if (platform::follow_links(platform::files(), item_file, &real) != 0) real = item_file;
    const std::string name = real.substr(real.find_last_of('/') + 1);
    std::string written;
    const char* role = nullptr;
    if (same_file(item_file, work_file_path(kScrambledFileName))) {
        written = work_file_path(kScrambledFileName);
        role = "scrambled file";
    } else if (name.size() > strlen("multiscramble.itm") && name.rfind("multiscramble", 0) == 0 &&
               name.compare(name.size() - 4, 4, ".itm") == 0 &&
               name.find_first_not_of("0123456789", strlen("multiscramble")) == name.size() - 4) {
        written = work_file_path(name);
        role = "multiscramble file";
    }
    if (!role || !same_file(item_file, written) || !preparation_scrambles(converted)) return true;
    return !clashes(item_file, written, role);
}

// After the parameter line: the item file is not the job's spool or its results file.
bool not_a_job_output(const std::string& item_file) {
    const int format = job_settings().response_format;
    if (format == kFormatBinary) return !clashes(item_file, dtp_file_name(item_file), "response file");
    if (clashes(item_file, kSpoolFileName, "spool file")) return false;
    return !clashes(item_file, results_file_name(item_file, format), "results file");
}

int g_work_files_depth = 0;

// ---- Reading the next item ----

// Whether the previous item is done with: nothing of it is still shown or playing. After the
// file's last item the items are over.
bool previous_item_done() {
    if (job_flags.items_in_flight.load() > 0 || presenter().sound_playing()) {
        platform::sleep_ms(10);
        return false;
    }
    if (job().last_item.load()) {
        set_job_state(JOB_END_OF_ITEMS);
        return false;
    }
    return true;
}

// The previous item's reports: display errors, flips out of step, preparation times.
void report_previous_item() {
    Job& j = job();
    presenter().report_display_errors();
    if (!j.skip_display) platform::sleep_ms(job_flag(kFlagMinimumSleep) ? 0 : 10);
    if (presenter().flips_out_of_step()) diag_print("Expected flips and actual flips out of synch!");
    if (!branch_state().following) {
        if ((j.prep_a_ms > 0.0 || j.prep_b_ms > 0.0) && !j.skip_display)
            diag_print("Preparation A %.2fms, B %.2fms", j.prep_a_ms, j.prep_b_ms);
        j.prep_a_ms = 0.0;
        j.prep_b_ms = 0.0;
    }
}

// The previous item's result line, and the request for the next item where nobody asks for it
// (skip display, continuous run).
void write_previous_result() {
    Job& j = job();
    j.candidate_start_tick = presenter().current_tick();
    const double t0 = core::timebase_ms();
    results_sink().write_item_line();
    j.prep_a_ms += core::timebase_ms() - t0;
    if ((j.skip_display || job_flag(kFlagContinuousRun)) && !job_flags.request.load() &&
        job_flags.current_item.load() != 0) {
        job_flags.request.store(true);
        if (!j.skip_display) j.item_start_tick = j.candidate_start_tick;
    }
    j.cr_indicator = 0;
    j.abort_current_wait.store(false);
}

// The item's text, through macro expansion, up to the ';' of the file, into the item buffer;
// the read cursor moves past it. False after a reported error (the job is ending).
bool read_item_text() {
    Job& j = job();
    const BranchState& branch = branch_state();
    item_buffer_clear(j.item_buf);
    const size_t begin = j.cursor;
    const char* p = j.file.start() + j.cursor;
    const char* end = j.file.end();
    int copied = kCopyOk;
    while (p < end && copied == kCopyOk) {
        char c = *p++;
        copied = copy_item_char(j.item_buf, c, &p, end);
    }
    if (copied == kCopyError) return false;  // reported; the job is ending
    if (copied != kCopyItemEnd) {
        if (branch.following) {
            fatal_error("ERROR BRANCHING TO ITEM %d, Item Not Found", int(std::abs(int64_t(branch.pending.destination))));
        } else {
            fatal_error("READ ERROR");
        }
        return false;
    }
    j.cursor = size_t(p - j.file.start());
    j.item_end = j.cursor;
    j.item_offset = begin;
    return true;
}

// The item's echo in the diagnostic list: its text from lead on, without RTF formatting unless
// in safe mode, cut to kEchoMax.
std::string item_echo(const std::string& text, size_t lead) {
    std::string echo = job_settings().safe_mode >= 1 ? text.substr(lead) : strip_rtf_formatting(text.substr(lead));
    if (echo.size() > kEchoMax) echo.resize(kEchoMax);
    return echo;
}

// The previous item's branch, decided now that the item at begin is read: true when this item
// runs. A diagnostic run never branches; a syntax check collects the destinations for its
// check.
bool previous_branch_runs_item(const ItemStart& start, size_t begin) {
    Job& j = job();
    BranchState& branch = branch_state();
    if (j.diagnostic) {
        if (j.syntax_check) {
            try {
                j.seen_items.push_back(start.number);
            } catch (const std::bad_alloc&) {
                fatal_error("Error building item number list");
                return false;
            }
            if (!collect_branch_destinations(branch)) return false;
        }
        branch.pending = PendingBranch{};
        branch.following = false;
        return true;
    }
    const JobSettings& st = job_settings();
    size_t position = 0;
    BranchAction action =
        evaluate_pending_branch(branch, response_state(), double(st.timeout_ms), job_flag(kFlagBranchDiagnostics),
                                start.number, begin, j.locations, &position);
    switch (action) {
    case BRANCH_FAILED:
    case BRANCH_SKIP_ITEM:
        return false;
    case BRANCH_JUMP:
        j.cursor = position;
        return false;
    case BRANCH_RUN_ITEM:
        break;
    }
    return true;
}

// The item just read becomes the current one.
void make_current_item(const ItemStart& start, const std::string& echo) {
    Job& j = job();
    BranchState& branch = branch_state();
    j.prev_skip_display = j.skip_display;
    j.skip_display = start.skip_display;
    j.start_mark = start.mark;
    j.cr_indicator = start.cr_indicator;
    j.after_number = start.after;
    job_flags.current_item.store(start.number);
    g_item_unshown = true;
    branch.pending = PendingBranch{};
    branch.following = false;
    if (!start.skip_display) diag_print("%s", echo.c_str());
}

// The item's media, and the flush the Priorities setting asks for. False when the job ends.
bool prepare_item_media() {
    Job& j = job();
    const double t0 = core::timebase_ms();
    bool media = preload_media();
    j.prep_a_ms += core::timebase_ms() - t0;
    if (!media) {
        set_job_state(JOB_TERMINATE);
        return false;
    }
    if (shell().always_flush && !j.syntax_check) {
        diag_flush_file();
        spool_flush();
    }
    return job_state.load() != JOB_TERMINATE;
}

// On to the request, or straight to building in diagnostic mode.
void go_on_to_request() {
    Job& j = job();
    if (j.diagnostic) {
        if (!j.prev_skip_display) j.item_start_tick = j.candidate_start_tick;
        set_job_state(JOB_BUILD_ITEM);
    } else {
        set_job_state(JOB_AWAIT_REQUEST);
    }
}

}  // namespace

JobPreparation& job_preparation() {
    static JobPreparation p{multiscramble_file};
    return p;
}

void install_job_parts() {
    presenter() = default_presenter();
    responder() = default_responder();
    results_sink() = default_results_sink();
    job_preparation().scramble = multiscramble_file;
    reset_shell_hooks();
    install_media_parts();
}


std::string chain_file_name(const std::string& current_file, const std::string& target) {
    std::string name = target;
    size_t slash = name.find_last_of('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (name.find('.', base) == std::string::npos) name += ".rtf";
    if (!name.empty() && name[0] == '/') return name;  // an absolute target stands as it is
    std::string folder = path_folder(current_file);
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool start_job(const std::string& file_to_run, bool diagnostic, const std::string& subject_id,
               const std::string& chosen_path, bool syntax_check) {
    // No job runs, but a start or a preparation that failed through fatal_error has left
    // JOB_TERMINATE: a job starts from JOB_STOPPED.
    set_job_state(JOB_STOPPED);
    reset_for_job();
    Job& j = job();
    j.started = true;  // from here on end_job_cleanup frees what was taken
    if (!item_buffer_init(j.item_buf)) {
        diag_print("Cannot create item_buf");
        end_job_cleanup();
        return false;
    }
    j.chosen_path = chosen_path;
    if (!map_file(file_to_run, j.file)) {
        end_job_cleanup();
        return false;
    }
    const char* cursor = nullptr;
    if (!parse_parameter_line(j.file.start(), j.file.end(), &cursor)) {
        job_settings().chain_target.clear();  // only a started job chains
        end_job_cleanup();
        return false;
    }
    j.cursor = size_t(cursor - j.file.start());
    if (!not_a_job_output(chosen_path)) {
        job_settings().chain_target.clear();  // only a started job chains
        end_job_cleanup();
        return false;
    }
    const JobSettings& st = job_settings();
    j.items_remaining = st.number_of_items;
    std::fill(std::begin(j.responses), std::end(j.responses), 0.0);
    j.slots_in_use = kResponseSlotsSmall;
    j.subject_id = cut(subject_id, kSubjectIdMax);
    j.diagnostic = diagnostic || syntax_check;
    j.syntax_check = syntax_check;
    // Without a spool nothing would be recorded: the job does not start.
    if (st.response_format != kFormatBinary && !results_sink().open_spool()) {
        job_settings().chain_target.clear();  // only a started job chains
        end_job_cleanup();
        return false;
    }
    if (spool_is_open()) {
        char note[80];
        if (st.safe_mode > 0) {
            snprintf(note, sizeof note, "\n!  Job is running in SAFEMODE %d", st.safe_mode);
            spool_write(note);
        }
        if (st.test_mode > 0) {
            snprintf(note, sizeof note, "\n!  Job is running in TESTMODE %d", st.test_mode.load());
            spool_write(note);
        }
    }
    set_job_state(JOB_NEXT_ITEM);
    diag_print("EXPERIMENT READY");
    return true;
}

void run_job() {
    Job& j = job();
    j.running = true;
    bool timing = false;
    if (!core::timebase_init(nullptr) || !core::mscallback_start(nullptr, presenter().ms_tick)) {
        j.run_failed = true;
        abort_job();
    } else {
        const VideoMode& vm = job_settings().video_mode;
        core::VideoMode mode;
        mode.width = vm.width;
        mode.scan_lines = vm.shown_lines;
        mode.height = vm.mode_height;
        mode.bpp = vm.bits_per_pixel;
        mode.refresh_hz = vm.refresh_hz;
        platform::ThreadPriority priority = shell().time_critical_retrace ? platform::ThreadPriority::TimeCritical
                                                                          : platform::ThreadPriority::AboveNormal;
        scheduler_reset();
        timing = core::retrace_start(nullptr, priority, presenter().tick_callback, display_choice().video_driver_index,
                                     display_choice().video_driver_name, mode, false, &j.tuning,
                                     &scheduler_retrace_counters());
        if (!timing) {
            j.run_failed = true;
            abort_job();
        } else if (!j.syntax_check && !timing_run_start()) {
            core::retrace_stop();
            timing = false;
            j.run_failed = true;
            abort_job();
        } else if (!j.syntax_check) {
            note_run_time_sources(sound_time_source());  // what the results table names
        }
    }
    if (timing) {
        presenter().reset_presentation();
        job_flags.bell_request.store(false);
        shell_hooks().cursor_show(false);
        job_flags.request.store(true);  // the first item is built without waiting for a request
        for (;;) {
            const int64_t pass_start = platform::counter();
            const int state_before = job_state.load();
            if (job_settings().safe_mode == 1) shell_hooks().pump_message();
            step_job();
            report_posted_fatal_error();
            presenter().main_thread_step();
            int state = job_state.load();
            if (state == JOB_STOPPED) break;
            // A waiting pass (the state unchanged) in which the clock did not move made no call
            // that gives the other threads time: a 0 ms sleep (MINIMUMSLEEP), or none at all
            // for a skip-display item. Where time only moves at such calls (a simulated run)
            // the loop would spin for ever; elsewhere it costs the other threads nothing.
            if (state == state_before && platform::counter() == pass_start) platform::sleep_for_ns(kIdlePassNs);
            if (state == JOB_TERMINATE && (j.unattended || !job_settings().chain_target.empty())) {
                end_unattended();
                break;
            }
            if (state == JOB_NAMING_CHECK) shell_hooks().monitor_poll();
            bool dispatch = true;
            if (state == JOB_BUILD_ITEM && (job_flag(kFlagRequestScheduled) || job_settings().delay_from_request))
                dispatch = false;
            if (state == JOB_RESPONSE_WAIT && job_flags.items_in_flight.load() > 0) dispatch = false;
            if (dispatch) shell_hooks().pump_message();
            handle_escape();
        }
        core::retrace_stop();
        if (!j.syntax_check) {
            timing_run_end();
            note_run_time_sources(sound_time_source());  // a display that fell back says so
        }
        shell_hooks().cursor_show(true);
        presenter().free_queued_frames();
    }
    core::mscallback_stop();
    responder().clear_test_mode_stats();
    j.running = false;
    if (j.started) end_job_cleanup();  // whatever ended the loop, the job's resources go
}

void step_job() {
    Job& j = job();
    if (job_flags.bell_request.exchange(false)) {
        monitor_command("\033<bell>", "### Error sending remote bell");
        if (!presenter().sound_thread_running()) shell_hooks().system_beep();
    }
    int state = job_state.load();
    switch (state) {
    case JOB_STOPPED:
        j.prep_a_ms = 0.0;
        j.prep_b_ms = 0.0;
        break;
    case JOB_NEXT_ITEM:
        if (j.abort_request.load()) set_job_state(JOB_STOPPED);
        else read_next_item();
        break;
    case JOB_AWAIT_REQUEST: {
        run_experimenter_signal();
        if (job_flags.request.exchange(false)) {
            set_job_state(JOB_BUILD_ITEM);
            break;
        }
        int test_mode = job_settings().test_mode;
        if (test_mode == 0) break;
        if (test_mode < 0 || test_mode == 11 || test_mode > 12) {
            fatal_error("unknown testmode %d", test_mode);
            break;
        }
        responder().test_mode_step(test_mode);
        break;
    }
    case JOB_BUILD_ITEM:
        stop_experimenter_signal();
        build_item();
        break;
    case JOB_PRESENTING:
        break;
    case JOB_RESPONSE_WAIT:
    case JOB_RESPONSE:
    case JOB_NAMING_CHECK:
        responder().response_step(state);
        break;
    case JOB_FEEDBACK:
        responder().feedback_step();
        break;
    case JOB_END_OF_ITEMS: {
        const JobSettings& st = job_settings();
        if (st.number_of_items > 0 && !branch_state().used && j.items_remaining != 0)
            diag_print("ITEM COUNT NOT ZERO (%d)", j.items_remaining);
        const ResponseState& rs = response_state();
        int64_t judged = int64_t(rs.wrong_count) + rs.correct_count;
        if (judged > 0) diag_print("Final error rate %d%%", int(int64_t(rs.wrong_count) * 100 / judged));
        job_flags.finished.store(true);
        set_job_state(JOB_TERMINATE);
        break;
    }
    case JOB_TERMINATE:
        run_experimenter_signal();
        if (!job_flags.finished.load()) {
            stop_experimenter_signal();
            abort_job();
        }
        break;
    default:
        diag_print("*** JOB STATUS ERROR");
        set_job_state(JOB_TERMINATE);
        break;
    }
}

void read_next_item() {
    Job& j = job();
    if (!previous_item_done()) return;
    report_previous_item();
    write_previous_result();
    if (!branch_state().following && rest_is_white(j.file, j.cursor)) {
        end_of_file_reached();
        return;
    }
    const size_t begin = j.cursor;
    if (!read_item_text()) return;
    const std::string& text = j.item_buf.text;
    size_t lead = 0;
    while (lead < text.size() && is_blank_lead(text[lead])) ++lead;
    const std::string echo = item_echo(text, lead);
    // The item start and number; a comment item is skipped.
    ItemStart start;
    if (read_item_start(text, lead, echo, &start) != kItemNumbered) return;
    if (!locate_item(start.number, begin)) return;
    if (!previous_branch_runs_item(start, begin)) return;
    make_current_item(start, echo);
    if (!prepare_item_media()) return;
    go_on_to_request();
}

bool write_dtp_file() {
    Job& j = job();
    RUNNER_CHECK(j.slots_in_use > 0 && j.slots_in_use <= kResponseSlots, "%d response slots of %d", j.slots_in_use,
                 kResponseSlots);
    std::string name = dtp_file_name(j.chosen_path);
    std::vector<int16_t> values = dtp_values(j.responses, j.slots_in_use, j.subject_id);
    switch (dtp_append(name, dtp_bytes(values))) {
    case kDtpOk:
        csv_save_binary(name, values, j.chosen_path, j.subject_id, j.tuning.refresh_ms, machine_name(), results_now());
        return true;
    case kDtpOpenFailed:
        diag_print("ERROR OPENING DTP FILE");
        return false;
    case kDtpShortWrite:
        diag_print("OUTPUT ERROR");
        return false;
    }
    return false;
}

bool stop_job() {
    int state = job_state.load();
    if (state == JOB_STOPPED) {
        diag_print("JOB ALREADY STOPPED");
        return false;
    }
    if (state != JOB_TERMINATE) {
        diag_print("JOB NOT FINISHED");
        return false;
    }
    presenter().report_display_errors();
    if (job_settings().test_mode > 0) responder().print_test_mode_results();
    if (job_settings().response_format == kFormatBinary) {
        // A failed save leaves the job in JOB_TERMINATE, so that it can be tried again.
        if (!write_dtp_file()) return false;
        job().saved = true;
    } else {
        // A failed save has kept the spool under a name of its own: the job stops, unsaved.
        job().saved = results_sink().save_results();
    }
    set_job_state(JOB_STOPPED);
    diag_print("JOB STOPPED");
    end_job_cleanup();
    return true;
}

void abort_job() {
    if (job_state.load() == JOB_STOPPED) {
        diag_print("Job already terminated");
        return;
    }
    presenter().report_display_errors();
    if (job_settings().response_format != kFormatBinary) results_sink().abandon_spool();
    job().abort_request.store(true);
    set_job_state(JOB_STOPPED);
    diag_print("JOB ABORTED");
    end_job_cleanup();
}

void end_job_cleanup() {
    Job& j = job();
    if (j.syntax_check && j.end_reached) note_items_after_the_end();
    counters_clear();
    branch_state_reset();
    j.locations.clear();
    presenter().release_job_resources();
    release_media();
    frame_pool_release();
    free_macros();
    item_buffer_free(j.item_buf);
    unmap_file(j.file);
    spool_close();  // a spool a failed save left open is not carried into the next job
    j.started = false;
}

bool check_branch_destinations(int64_t* missing) {
    const Job& j = job();
    for (const Job::BranchDestination& d : j.branch_dests) {
        if (std::find(j.seen_items.begin(), j.seen_items.end(), d.destination) == j.seen_items.end()) {
            diag_print("Branch destination item number %lld not found in itemfile (branch in item %d)",
                       (long long)d.destination, int(d.item));
            if (missing) *missing = d.destination;
            return false;
        }
    }
    return true;
}

bool take_work_files(const std::string& holder) {
    if (g_work_files_depth > 0) {
        ++g_work_files_depth;
        return true;
    }
    platform::WorkLock* lock = platform::work_lock();
    if (lock) {
        const std::string folder = work_folder_name();
        const std::string where = folder == "." ? std::string("this folder") : "<" + folder + ">";
        platform::WorkLockHolder who;
        std::string error;
        switch (lock->acquire(folder, holder, &who, &error)) {
        case platform::kWorkLockTaken:
            break;
        case platform::kWorkLockHeld: {
            std::string by = who.program.empty() ? std::string("another program") : who.program;
            if (who.pid > 0) by += " (process " + std::to_string(who.pid) + ")";
            core::report(nullptr, core::kFailure,
                         "The working files of %s (job1.zil, diagnostics.txt, rtfparsed.itm, scrambled.itm) are in "
                         "use by %s: run one job at a time in a folder",
                         where.c_str(), by.c_str());
            return false;
        }
        default:
            core::report(nullptr, core::kFailure, "Cannot lock the working files of %s: %s", where.c_str(),
                         error.c_str());
            return false;
        }
    }
    g_work_files_depth = 1;
    return true;
}

void give_back_work_files() {
    if (g_work_files_depth <= 0) return;
    if (--g_work_files_depth > 0) return;
    if (platform::WorkLock* lock = platform::work_lock()) lock->release();
}

bool item_file_not_a_work_file(const std::string& item_file) {
    if (clashes(item_file, "diagnostics.txt", "diagnostics file")) return false;
    const std::string converted = work_file_path("rtfparsed.itm");
    if (same_file(item_file, converted) && starts_as_rtf(item_file))
        return !clashes(item_file, converted, "converted file");
    return true;
}

bool run_item_file(const RunRequest& request, RunOutcome* outcome) {
    RunOutcome local;
    RunOutcome& out = outcome ? *outcome : local;
    out = RunOutcome{};
    const int fatal_before = fatal_error_count();

    diag_set_box_hook(before_message_box);
    diag_clear();
    monitor_command("\033<clear>", nullptr);
    if (request.file.empty() || request.file == kNoItemFileSelected) {
        core::report(nullptr, core::kFailure, "You must select an item file first");
        return false;
    }
    if (!take_work_files(std::string("stimora ") + (request.syntax_check ? "Syntax Check" : "Run") + " of " +
                         request.file)) {
        out.prepare_failed = true;
        return false;
    }
    bool ok = true;
    std::string current = request.file;
    std::vector<std::string> checked;  // the files of the chain a syntax check has checked
    for (bool first = true;; first = false) {
        std::string& chain = job_settings().chain_target;
        if (!first) {
            current = chain_file_name(current, chain);
            chain.clear();
            // A check has nothing to learn from a file twice; a chain back to one would never end.
            auto same = [&](const std::string& f) { return same_file(f, current); };
            if (request.syntax_check && std::any_of(checked.begin(), checked.end(), same)) {
                diag_print("Item File <%s> already checked, the chain ends here", current.c_str());
                break;
            }
        }
        if (request.syntax_check) checked.push_back(current);
        diag_print("Item File <%s> %s", current.c_str(), request.syntax_check ? "Syntax Check" : "");
        shell_hooks().set_title(current.c_str());
        shell_hooks().wait_cursor(true);
        bool started = false;
        std::string converted = item_file_not_a_work_file(current) ? open_rtf_item_file(current) : std::string();
        std::string to_run;
        if (!converted.empty()) {
            diag_print("Parsed file is <%s>", converted.c_str());
            if (not_a_scramble_file(current, converted)) to_run = job_preparation().scramble(converted);
            if (!to_run.empty()) diag_print("Scrambled file is <%s>", to_run.c_str());
        }
        shell_hooks().wait_cursor(false);
        if (!to_run.empty()) {
            std::string subject = request.subject_id;
            if (request.from_command_line) subject = subject.substr(0, subject.find(' '));
            started = start_job(to_run, request.diagnostic || request.syntax_check, subject, current,
                                request.syntax_check);
        }
        if (started) {
            ++out.files_started;
            job().unattended = request.from_command_line;
            job().chosen_folder = path_folder(current);
            if (request.syntax_check) {
                run_job();
                int64_t missing = 0;
                if (!check_branch_destinations(&missing) && !out.missing_destination) {
                    out.missing_destination = true;
                    out.missing_number = missing;
                }
                job().seen_items.clear();
                job().branch_dests.clear();
            } else {
                shell_hooks().focus_full_screen();
                if (!presenter().run_display(present_job) && job().started) {
                    // The screen could not be taken (reported): the job never ran.
                    job().run_failed = true;
                    abort_job();
                }
                shell_hooks().focus_main_dialog();
            }
            if (job().run_failed) out.prepare_failed = true;
            if (!request.syntax_check && !job().saved) ++out.unsaved_runs;
            if (request.syntax_check && !job().end_reached) out.check_incomplete = true;
        } else {
            out.prepare_failed = true;
            ok = false;
            job_settings().chain_target.clear();
        }
        responder().release_input();
        if (job_settings().chain_target.empty()) break;
    }
    give_back_work_files();
    shell_hooks().set_title(kTitleText);
    out.fatal_errors = fatal_error_count() - fatal_before;
    return ok;
}

}  // namespace runner
