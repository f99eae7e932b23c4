// Stimora, the experiment runner.
#include "runner/shell/shell.h"

int main(int argc, char** argv) { return runner::runner_main(argc, argv); }
