// What a job owns, named in one record, with the one reset at the start of a job and the one
// way back to the program's defaults.
//
// Each part is stored in the layer that declares its type (the job's values in language, the
// frame pool in base, the render state in present, ...), so that the layers link in order and
// their own code reaches a part through its one-line accessor (job(), job_settings(),
// frame_pool(), ...). This record is the single list of those parts: reset_for_job() and
// restore_defaults() walk it, and nothing else keeps a list of resets.
#pragma once

#include "runner/base/frame.h"
#include "runner/base/job_settings.h"
#include "runner/base/shell_hooks.h"
#include "runner/input/responder.h"
#include "runner/language/counters.h"
#include "runner/language/items.h"
#include "runner/language/job_record.h"
#include "runner/language/media_cache.h"
#include "runner/language/presenter.h"
#include "runner/language/response_state.h"
#include "runner/output/item_result.h"
#include "runner/output/results_sink.h"
#include "runner/present/display_setup.h"
#include "runner/present/render.h"
#include "runner/shell/job.h"
#include "runner/shell/shell.h"

namespace runner {

struct JobRuntime {
    // The job and its parameter-line settings.
    Job& job;
    JobSettings& settings;
    // The item being read, the pending branch, the response being judged and the result line.
    ItemState& item;
    BranchState& branch;
    ResponseState& response;
    ItemResult& result;
    // What the job loaded and drew: the media cache, the frame pool, the render state.
    MediaCache& media;
    FramePool& frames;
    RenderState& render;
    // The display the shell chose and the shell's process-wide values.
    DisplayChoice& display;
    ShellValues& shell;
    // The installed parts and placeholders (install_job_parts).
    Presenter& presenter;
    Responder& responder;
    ResultsSink& results;
    JobPreparation& preparation;
    ShellHooks& shell_hooks;
};

JobRuntime& job_runtime();

// Everything a job starts without: the job's values, its items, branches, counters,
// expressions and macros, the response state, the results table's trials, the names of the
// run's time sources (unknown until the run starts; simulated in a dry run) and the display
// errors. A job that still holds
// its file or its spool is cleaned up first. start_job calls it.
void reset_for_job();

// The program as it starts: reset_for_job(), the job settings' defaults, an empty result
// line, the scheduler and the test-mode statistics cleared, the job state stopped, the
// runner's own parts and the default job services, input handler and clock-on store
// installed, the shell's values and the display choice at their defaults, no dry run's time
// sources, an empty diagnostic list. The program entry calls it around a run; tests call it before and after each test.
void restore_defaults();

}  // namespace runner
