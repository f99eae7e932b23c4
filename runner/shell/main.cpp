// Stimora, the experiment runner.
#include "platform/net.h"
#include "platform/work_lock.h"
#include "runner/shell/shell.h"

// Its runs, simulated or not, share the real folder with other programs (the real lock) and
// report to a real remote monitor (the real network).
int main(int argc, char** argv) {
    return runner::runner_main(argc, argv, platform::linux_work_lock(), platform::linux_net());
}
