// The frame scheduler: the display queue and its lock, the band copier that moves rendered
// frames into the back buffers a band at a time (main thread), the flip, and the tick callback
// (retrace thread). The callback flips each frame in the tick before its own, schedules what
// must happen at the moment it becomes visible (clock on, output codes, sound starts), repeats
// animated frames, absorbs skipped refreshes, shifts the queue after a late frame and moves the
// job on when an item's last frame is done.
//
// Threads: the callback runs on the retrace thread and never reports through fatal_error (the
// dispatch scheduling posts its own failures); everything else here is main-thread code.
#pragma once
#include <cstdint>
#include <string>

#include "core/retrace.h"
#include "platform/platform.h"
#include "runner/base/frame.h"

namespace runner {

// ---------------------------------------------------------------------------------------------
// What the scheduler calls in the sound and digital output code. Any may be null.
struct SchedulerHooks {
    // A sound element's start: hands the start time (timebase ms) to the sound system and
    // returns the event that a signal dispatch at that time sets (null: nothing to signal).
    platform::Event* (*sound_start)(Frame& element, double start_ms) = nullptr;
    // The current item plays digital video: its loop flips the frames itself (flip_now).
    bool (*video_item)() = nullptr;
    // A sound system that places starts at their sample itself wants them this many ms before
    // the refresh that would hand them over (0: within the refresh before the start).
    double sound_notice_ms = 0.0;
};
SchedulerHooks& scheduler_hooks();

// The retrace counters record of the job: handed to core::retrace_start, read and cleared by
// the tick callback (multiple misses and skipped intervals).
core::RetraceCounters& scheduler_retrace_counters();

// Clears the scheduler state, the retrace counters and the flip counts (job start).
void scheduler_reset();

// The scheduler state as the callback left it (read under the queue lock).
struct SchedulerSnapshot {
    int32_t current_tick = 0;
    double last_tick_ms = 0.0;
    double next_retrace_ms = 0.0;
    double first_tick_ms = 0.0;
    bool critical_flag = false;
    int32_t critical_ticks = 0;
    int flipped_frames = 0;
    int expected_flips = 0;
    bool continue_pending = false;  // a continue frame left a base tick for the next item
    int32_t continue_base = 0;
};
SchedulerSnapshot scheduler_snapshot();

// The display time of the most recent flip (read by the band copier and the sound thread).
double scheduler_expected_flip_ms();
// The clock-on time the scheduler scheduled last.
double scheduler_clock_on_ms();
// Time at which tick 1 was seen (0 before it).
double scheduler_first_tick_ms();
// Expected and actual flips differ: true, and both are set to 0.
bool scheduler_flips_out_of_step();

// ---------------------------------------------------------------------------------------------
// Queueing (main thread).

// The tick an item's relative ticks count from: the tick a continue frame of the previous item
// left (used once), else the item start when REQUESTSCHEDULED is on or DELAY was given, else
// the current tick.
int32_t item_base_tick();

// Makes the item list's ticks absolute by adding base_tick and appends the list to the display
// queue; counts the item in flight and moves the job from JOB_BUILD_ITEM to JOB_PRESENTING, all
// under the queue lock, so the tick callback never sees the item without the count. The item
// list is empty afterwards.
void queue_item(int32_t base_tick);

// The job hook that shows a built item: renders the item list and queues it at
// item_base_tick(). False when rendering failed (reported; the frames stay on the item list).
bool present_item(bool last_of_job);

// A one-off text display (statistics lines, feedback): an element with the text row, the text,
// the given flags plus the statistics-line flag, rendered alone, at the current tick plus
// delay_ticks. False when no element was left or rendering failed (then nothing is queued).
// The caller counts the display in flight.
bool queue_text_line(int row, uint32_t flags, int delay_ticks, const std::string& text);
// The same at base_tick plus delay_ticks, so that the lines of one display count from one tick
// however long each takes to render. kTextLineNow: the current tick after rendering.
inline constexpr int64_t kTextLineNow = INT64_MIN;
bool queue_text_line_at(int64_t base_tick, int row, uint32_t flags, int delay_ticks, const std::string& text);

// ---------------------------------------------------------------------------------------------
// The band copier (main thread, once per job-loop pass while no digital video plays). Copies
// one band of the earliest frame still to be copied into the next free back buffer; sleeps a
// seventh of a refresh when nothing could be copied. While the most recent flip is not yet
// visible it returns at once without copying or sleeping (the job loop gives a pass that made
// no call taking time a cost of its own, so a simulated clock moves on). True when a band was
// copied.
bool band_copy_step();

// The element the band copier would copy next (the earliest one that is neither done, ready,
// composed nor a sound). The queue lock must be held.
Frame* copy_candidate();

// The tick callback, installed as the retrace thread's callback.
void tick_callback();

// Flips at once (digital video), the expected display time being the next blank; the element
// keeps it as the time its dispatches are given. Takes the queue lock (re-entrant).
void flip_now(Frame& element);

// Fills every back buffer, the primary and the drawing surface with the job's background
// colour (skipped in a syntax check). A failing fill goes through fatal_error; false then.
bool clear_all_buffers();

}  // namespace runner
