// Running another program: its argument vector as given (never through a shell), waiting for
// its end.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (looked up on PATH when it holds no '/') with argv, its standard output and
// error those of this program. *exit_status: its exit status, or 128 + the signal that ended
// it. False with a reason when it could not be started (ENOENT: not installed).
bool run_program(const std::vector<std::string>& argv, int* exit_status, std::string* error);

}  // namespace platform
