// Stimora, the experiment runner.
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/work_lock.h"
#include "resources/builtin.h"
#include "runner/shell/main_window.h"
#include "runner/shell/shell.h"

// Its runs, simulated or not, share the real folder with other programs (the real lock) and
// report to a real remote monitor (the real network). Without arguments it opens its main
// window on this machine's display.
int main(int argc, char** argv) {
    platform::install_resources(resources::builtin_resources());
    if (argc <= 1) return platform::use_linux() ? runner::main_window_program() : 2;
    return runner::runner_main(argc, argv, platform::linux_work_lock(), platform::linux_net());
}
