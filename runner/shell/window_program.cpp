// stimora without a file: the main window and its dialog on this machine's display.
#include <cstdio>

#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/keywords.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/present/display_setup.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/main_window.h"
#include "runner/shell/monitor.h"
#include "runner/shell/real_run.h"
#include "runner/shell/shell.h"

namespace runner {

// The status stays 1 when no video driver is selected. The monitor is disconnected and the
// diagnostics file closed on either path.
int main_window_program() {
    int status = 1;
    monitor_connect();
    if (select_video_driver()) {
        check_keyword_table();
        set_process_priority();
        status = main_window_main(MainWindowOptions{});
    }
    monitor_disconnect();
    diag_close_file();
    return status;
}

int main_dialog_main(const CommandLine& cl) {
    int early = 0;
    // On failure the status comes from start_on_display, and none of the clean-up below runs.
    if (!start_on_display(cl, &early)) return early;
    // The display number and buffer choice are set before the window program starts, so that they
    // are in place while it runs.
    shell().display_number = cl.display;
    display_choice().flip_buffers = cl.buffers;
    int status = main_window_program();
    platform::display().release_exclusive();
    if (platform::SingleInstance* i = platform::single_instance()) i->release();
    restore_defaults();
    return status;
}

}  // namespace runner
