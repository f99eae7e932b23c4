// Job control: the preparation chain, job start and end, the job state machine and the job
// loop, item reading and the item order.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/retrace.h"
#include "platform/timer.h"
#include "runner/language/counters.h"
#include "runner/prep/macros.h"
#include "runner/prep/mapped_file.h"
#include "runner/shell/dtp.h"
#include "runner/shell/job_state.h"

namespace runner {

inline constexpr size_t kSubjectIdMax = 149;
inline constexpr size_t kEchoMax = 149;
inline constexpr const char* kTitleText = "Stimora Vers. 2.9.06";
inline constexpr const char* kNoItemFileSelected = "<No Item File Selected>";

// What job control calls in the code that shows, answers, feeds back and writes. The defaults
// are that code's own functions, or do nothing where it does not exist yet; tests install
// fakes.
struct JobHooks {
    // Presentation (display setup, tick scheduler, display errors, sound).
    bool (*run_display)() = nullptr;                   // takes the screen, runs run_job, gives it back
    void (*main_thread_step)() = nullptr;              // one main-thread step per loop pass
    void (*reset_presentation)() = nullptr;            // flip counters, frame lists, bell request
    void (*free_queued_frames)() = nullptr;
    bool (*sound_playing)() = nullptr;
    void (*report_display_errors)() = nullptr;
    void (*show_desktop)() = nullptr;
    int32_t (*current_tick)() = nullptr;
    bool (*flips_out_of_step)() = nullptr;             // expected and actual flips differ (and are cleared)
    // Draws the built item and queues it for showing; false when drawing failed.
    bool (*queue_item)(bool last_of_job) = nullptr;
    void (*tick_callback)() = nullptr;                 // the retrace thread's per-tick call
    platform::TimerCallback ms_tick = nullptr;         // the millisecond tick handler
    // Responses and feedback.
    void (*response_step)(int state) = nullptr;        // JOB_RESPONSE_WAIT, JOB_RESPONSE, JOB_NAMING_CHECK
    void (*feedback_step)() = nullptr;                 // JOB_FEEDBACK
    void (*test_mode_step)(int test_mode) = nullptr;
    void (*print_test_mode_results)() = nullptr;
    void (*clear_test_mode_stats)() = nullptr;
    void (*release_input)() = nullptr;                 // after a job
    // The job's resources held outside job control (media cache, frame pools, voice key,
    // digital output callback, beep sound), freed at the job's clean-up.
    void (*release_job_resources)() = nullptr;
    // Results (spool and results file).
    bool (*open_spool)() = nullptr;
    void (*write_item_line)() = nullptr;
    bool (*save_results)() = nullptr;                  // text formats, at stop_job
    void (*abandon_spool)() = nullptr;                 // abort_job
    // Preparation: multiscrambling and scrambling of the converted file. Returns the file to
    // run, or empty after its own message. The default runs the converted file.
    std::string (*scramble)(const std::string& converted) = nullptr;
    // Remote monitor: sends a command; false when the link failed. Default: not connected.
    bool (*monitor_connected)() = nullptr;
    bool (*monitor_send)(const char* text) = nullptr;
    // User interface of the shell.
    void (*set_title)(const char* text) = nullptr;
    void (*wait_cursor)(bool on) = nullptr;
    void (*cursor_show)(bool on) = nullptr;
    void (*flash_caption)(bool on) = nullptr;
    void (*focus_main_dialog)() = nullptr;
    void (*focus_full_screen)() = nullptr;
    bool (*pump_message)() = nullptr;                  // dispatches one pending window message
    void (*system_beep)() = nullptr;
    bool (*sound_thread_running)() = nullptr;
};

// The installed hooks; no member is ever null (reset_job_hooks restores the defaults).
JobHooks& job_hooks();
void reset_job_hooks();

// The job-wide values owned by job control.
struct Job {
    bool diagnostic = false;    // Diagnostic box ticked, or a syntax check
    bool syntax_check = false;
    bool unattended = false;    // started from the command line: save or abort at once
    std::atomic<bool> abort_request{false};
    std::atomic<bool> escape_request{false};
    std::atomic<bool> abort_current_wait{false};
    std::atomic<bool> last_item{false};  // the job's last item has been presented
    bool skip_display = false;            // of the current item
    bool prev_skip_display = false;       // of the previous item
    bool running = false;                 // run_job is running
    bool started = false;                 // start_job has taken resources not yet cleaned up
    bool run_failed = false;              // run_job could not start the timing (reported)
    bool saved = false;                   // stop_job saved the data
    // Set by build_item when, in a syntax check, the item whose last frame is the last of the
    // job has been parsed: the check went through the whole file.
    bool end_reached = false;
    core::Tuning tuning;                  // of the job's video mode, from the retrace start

    // The item text and the job's whole-file view of the file to run.
    ItemBuffer item_buf;
    FileView file;
    size_t cursor = 0;          // where the next item begins
    size_t item_offset = 0;     // where the current item's text began
    size_t item_end = 0;        // just after the current item's ';'
    std::vector<ItemLocation> locations;

    std::string chosen_path;    // the item file the experimenter chose
    std::string chosen_folder;  // its folder: media files are found there
    std::string subject_id;

    // Binary responses: slot k holds item k+1.
    double responses[kResponseSlots] = {};
    int slots_in_use = kResponseSlotsSmall;

    // Syntax check: the item numbers seen and the branch destinations with the item that
    // holds each (the pending branch itself is the branching code's, branch_state()).
    std::vector<int64_t> seen_items;
    struct BranchDestination {
        int64_t destination = 0;
        int32_t item = 0;
    };
    std::vector<BranchDestination> branch_dests;

    // The experimenter signal of the current item (VISUALLYSIGNALEXPERIMENTER,
    // ACOUSTICALLYSIGNALEXPERIMENTER).
    bool visual_signal = false;
    bool acoustic_signal = false;
    double signal_period_ms = 0.0;  // 0: 2500 ms
    double next_signal_ms = 0.0;
    bool flashing = false;

    // Per item.
    int start_mark = 0;          // '+', '-', '^', '=', '~'
    // Correct-response indicator 0..4. Main: item start and items. Simulated subject: how to
    // answer.
    std::atomic<int> cr_indicator{0};
    size_t after_number = 0;     // position in item_buf after the item number
    // The tick the item's frames count from. Main: item reading, feedback, items. Input
    // threads and the dry run's retrace callback: at an accepted request.
    std::atomic<int32_t> item_start_tick{0};
    int32_t candidate_start_tick = 0;
    double prep_a_ms = 0.0;      // writing the result line and loading media
    double prep_b_ms = 0.0;      // drawing frames
    int items_remaining = 0;     // NUMBEROFITEMS count, counted down by the response code
};

Job& job();

// Clears every job-wide value (start of a job).
void reset_job();

// What starts a job: the main dialog's Run or Syntax Check, or the command line.
struct RunRequest {
    std::string file;           // as typed or chosen, or the command-line item file
    bool syntax_check = false;
    bool diagnostic = false;    // the Diagnostic box
    std::string subject_id;     // the command-line subject ID, else the Subject ID box
    bool from_command_line = false;  // unattended: the job is saved or abandoned at once
};

// What became of it.
struct RunOutcome {
    int files_started = 0;
    bool prepare_failed = false;       // a file (the first, or a chained one) could not be prepared
    int fatal_errors = 0;              // fatal_error calls during the jobs
    int unsaved_runs = 0;              // runs (not checks) that ended without saving their data
    bool check_incomplete = false;     // a syntax check was ended by an error before the job's end
    bool missing_destination = false;  // the syntax check found a branch to a missing item
    int64_t missing_number = 0;        // the first one
};

// The preparation chain and the job for the file, then for each file it chains to.
// False when a file could not be prepared or started.
bool run_item_file(const RunRequest& request, RunOutcome* outcome = nullptr);
// Maps the file to run, parses the parameter line, opens the spool file.
bool start_job(const std::string& file_to_run, bool diagnostic, const std::string& subject_id,
               const std::string& chosen_path, bool syntax_check = false);
// The job loop, until JOB_STOPPED.
void run_job();
// One step of the state machine.
void step_job();
// JOB_NEXT_ITEM: reads, locates and prepares the next item.
void read_next_item();
// Ends a finished job and saves the data; false when it did not stop the job.
bool stop_job();
// Ends a job without saving.
void abort_job();
// Frees everything the job holds; safe after a partly failed start.
void end_job_cleanup();

// The syntax check's branch-destination check: the first destination that is not an item
// number seen gets its line, which names the item that holds the branch. False (with
// *missing) when one was missing.
bool check_branch_destinations(int64_t* missing = nullptr);

// The lock on the current folder's working files (the spool, diagnostics.txt, the converted
// and scrambled files), held for a job, or for a program's whole run. Takes nest: the first
// takes the lock as holder (the program that holds it, e.g. "stimora --check a.rtf"), the
// matching last give-back returns it. False, after its message box naming the holder, when
// another job holds it or it cannot be made.
bool take_work_files(const std::string& holder);
void give_back_work_files();

// An item file must never be one of the files a job writes, which would overwrite it. These
// report a clash ("Item file <%s> is the %s <%s> that the job writes; ...") and return false.
// The files of every job and of the conversion: diagnostics.txt, and rtfparsed.itm for an RTF
// file.
bool item_file_not_a_work_file(const std::string& item_file);

// The .dtp file of the job (stop_job, binary format). Reports its own failure.
bool write_dtp_file();

// Folder part of a path ("" when it has none), and the chain's next file name.
std::string path_folder(const std::string& path);
std::string chain_file_name(const std::string& current_file, const std::string& target);

}  // namespace runner
