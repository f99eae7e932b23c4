// The runner's command line.
#pragma once
#include <string>
#include <vector>

namespace runner {

struct CommandLine {
    std::string run_file;      // -run FILE (the remaining arguments joined by blanks), or a bare argument
    std::string subject_id;    // -subjid ID (job control takes it up to its first blank)
    int buffers = 0;           // -buffer N; below 1: the display setup's default
    int display = -1;          // -display N; -1: the stored video driver
    std::string check_file;    // --check FILE: a syntax check without a window
    std::string settings_file; // -settings FILE
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. False with a one-line reason in *error when
// an argument is not understood.
bool parse_command_line(const std::vector<std::string>& args, CommandLine* out, std::string* error);

// The --help text.
const char* command_line_usage();

}  // namespace runner
