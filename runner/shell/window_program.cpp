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
    std::string missing;
    if (!platform::linux_display_reachable(&missing)) {
        fprintf(stderr,
                "stimora: no display for the main window (%s); \"stimora --check FILE\" checks an item file and "
                "\"stimora --simulate FILE\" runs it on the simulated platform\n",
                missing.c_str());
        return 2;
    }
    if (!platform::use_linux(cl.settings_file)) return 2;
    restore_defaults();
    clear_close_request();
    bool other = false;
    if (!claim_single_instance(&other)) {
        fprintf(stderr, "stimora: Stimora or Tickwise runs already; its window was asked to come to the front\n");
        return 0;
    }
    install_input_services();
    install_response_handlers();
    shell().display_number = cl.display;
    display_choice().flip_buffers = cl.buffers;
    int status = main_window_program();
    platform::display().release_exclusive();
    if (platform::SingleInstance* i = platform::single_instance()) i->release();
    restore_defaults();
    return status;
}

}  // namespace runner
