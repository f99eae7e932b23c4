// What job control and the item code call in presentation (display setup, rendering, the frame
// scheduler, sound): one narrow interface, so that the layers below presentation never include
// it. Job control installs the presentation code's own functions (install_job_parts, in the
// shell); until then every member is a placeholder that does nothing, so no member is ever
// null. Tests install fakes.
#pragma once
#include <cstdint>

#include "platform/timer.h"

namespace runner {

struct Presenter {
    // Takes the screen, runs the job loop given, gives the screen back. False when the
    // screen could not be taken (reported).
    bool (*run_display)(void (*job_loop)()) = nullptr;
    void (*main_thread_step)() = nullptr;          // one main-thread step per loop pass
    void (*reset_presentation)() = nullptr;        // flip counters, frame lists, bell request
    void (*free_queued_frames)() = nullptr;
    bool (*sound_playing)() = nullptr;
    bool (*sound_thread_running)() = nullptr;
    void (*report_display_errors)() = nullptr;
    void (*show_desktop)() = nullptr;
    int32_t (*current_tick)() = nullptr;
    bool (*flips_out_of_step)() = nullptr;         // expected and actual flips differ (and are cleared)
    // Draws the built item and queues it for showing; false when drawing failed.
    bool (*queue_item)(bool last_of_job) = nullptr;
    void (*tick_callback)() = nullptr;             // the retrace thread's per-tick call
    platform::TimerCallback ms_tick = nullptr;     // the millisecond tick handler
    // The job's resources held by presentation (media cache, frame pools, voice key, digital
    // output callback, beep sound), freed at the job's clean-up.
    void (*release_job_resources)() = nullptr;
};

Presenter& presenter();
// The placeholders (what a build without presentation has).
Presenter placeholder_presenter();

}  // namespace runner
