// Stimora, the experiment runner.
#include "platform/work_lock.h"
#include "runner/shell/shell.h"

// Its runs, simulated or not, share the real folder with other programs: the real lock.
int main(int argc, char** argv) { return runner::runner_main(argc, argv, platform::linux_work_lock()); }
