// Stimora, the experiment runner.
#include "platform/net.h"
#include "platform/resources.h"
#include "platform/work_lock.h"
#include "resources/builtin.h"
#include "runner/shell/shell.h"

// Its runs, simulated or not, share the real folder with other programs (the real lock) and
// report to a real remote monitor (the real network). Its dialogs and menus are built in.
int main(int argc, char** argv) {
    platform::install_resources(resources::builtin_resources());
    return runner::runner_main(argc, argv, platform::linux_work_lock(), platform::linux_net());
}
