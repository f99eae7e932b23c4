// The running job's values: what job control sets up and the item, presentation, response
// and results code read while the job runs. One process-wide record; job control resets it at
// the start of every job.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/retrace.h"
#include "runner/base/frame.h"
#include "runner/base/job_settings.h"
#include "runner/base/job_state.h"
#include "runner/language/counters.h"
#include "runner/prep/macros.h"
#include "runner/prep/mapped_file.h"

namespace runner {

inline constexpr size_t kSubjectIdMax = 149;
inline constexpr size_t kEchoMax = 149;

// Binary responses: slots for items 1..512, of which the first 256 are used unless an item
// number above 256 is seen.
inline constexpr int kResponseSlots = 512;
inline constexpr int kResponseSlotsSmall = 256;

// The job-wide values. Job control owns them; the layers below read them.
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

// The frame's zero-terminated text ("" when it has none): its own text, or its place in the
// job's item buffer.
const char* frame_text(const Frame& f);

// The job settings' defaults, with the converted document's default font and size (start of
// a job's parameter line).
void reset_job_settings();

// Folder part of a path ("" when it has none).
std::string path_folder(const std::string& path);

}  // namespace runner
