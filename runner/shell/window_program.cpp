// stimora without arguments: the main window and its dialog on this machine's display.
#include "runner/base/diag.h"
#include "runner/base/keywords.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/main_window.h"
#include "runner/shell/monitor.h"
#include "runner/shell/shell.h"

namespace runner {

int main_window_program() {
    restore_defaults();
    install_input_services();
    install_response_handlers();
    monitor_connect();
    int status = 1;
    if (select_video_driver()) {
        check_keyword_table();
        set_process_priority();
        status = main_window_main(MainWindowOptions{});
    }
    monitor_disconnect();
    diag_close_file();
    restore_defaults();
    return status;
}

}  // namespace runner
