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
#include "runner/base/job_state.h"
#include "runner/language/job_record.h"
#include "runner/output/dtp.h"
#include "runner/output/results_sink.h"
#include "runner/input/responder.h"
#include "runner/language/presenter.h"
#include "runner/base/shell_hooks.h"
#include "stimora_version.h"

namespace runner {

// The program's title, the diagnostics header's first words and the --version text.
inline constexpr const char* kTitleText = "Stimora Vers. " STIMORA_TITLE_VERSION;
inline constexpr const char* kNoItemFileSelected = "<No Item File Selected>";

// Preparation: multiscrambling and scrambling of the converted file. Returns the file to run,
// or empty after its own message. The default runs the converted file through them.
struct JobPreparation {
    std::string (*scramble)(const std::string& converted) = nullptr;
};
JobPreparation& job_preparation();

// Installs the runner's own parts where job control calls them: the presenter, the responder,
// the results sink, the preparation, and the shell hooks' defaults (done once before main;
// tests call it to undo their fakes).
void install_job_parts();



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

// The chain's next file name.
std::string chain_file_name(const std::string& current_file, const std::string& target);

}  // namespace runner
