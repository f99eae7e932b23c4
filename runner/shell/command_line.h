// The runner's command line.
#pragma once
#include <string>
#include <vector>

namespace runner {

// The most CPU time --load takes away at one tick (the simulation of it costs real time).
inline constexpr int kMaxLoadMs = 60000;

struct CommandLine {
    std::string run_file;      // -run FILE (the remaining arguments joined by blanks), or a bare argument
    std::string subject_id;    // -subjid ID (job control takes it up to its first blank)
    int buffers = 0;           // -buffer N; below 1: the display setup's default
    int display = -1;          // -display N; -1: the stored video driver
    std::string check_file;    // --check FILE: a syntax check without a window
    std::string settings_file; // -settings FILE
    // --monitor A.B.C.D:PORT: the remote monitor of this run instead of the Monitor_Address setting
    bool monitor_given = false;
    int monitor_octets[4] = {0, 0, 0, 0};
    int monitor_port = 0;
    // --ignore-unknown-rtf: "Ignore unknown RTF" ticked for this run (the setting is not changed)
    bool ignore_unknown_rtf = false;
    // --simulate: the run (the file of -run or the bare argument) on the simulated platform.
    bool simulate = false;
    std::string frames_log;    // --frames-log FILE: one line per page that became visible
    std::string frames_dir;    // --frames-dir DIR: each visible page as a PNG picture
    std::string sound_log;     // --sound-log FILE: one line per sound start
    double refresh_hz = 60;      // --refresh HZ: the simulated display's refresh rate
    int load_ms = 0;           // --load N@T1,T2,...: the retrace thread loses the CPU for N ms (at most kMaxLoadMs)
    std::vector<int> load_ticks;  // at these ticks
    int kill_after_items = 0;     // --kill-after N: the dry run kills itself after N item lines
    std::string subject_file;     // --subject FILE: what the simulated subject does
    double request_delay_ms = -1; // --request-delay MS: request press after an item waits (-1: default)
    unsigned long long seed = 0;  // --seed N: another legal run of the simulated machine (0: the fixed one)
    std::string timing_log;       // --timing-log FILE: each visible frame's scheduled time and onset
    std::string timing_plot;      // --timing-plot FILE.png: the onset errors drawn
    bool strict_timing = false;   // --strict-timing: no run on modelled display onsets
    std::string subject_model;    // --subject-model SPEC: RTs, errors, misses, anticipations drawn from --seed
    std::string export_file;      // --export FILE: a results file as a results table
    std::string report_file;      // --report FILE.csv: plots and a summary of a results table
    std::string output;           // -o OUT: the table of --export, the folder of --report
    bool force = false;           // --force: --export writes over an existing table
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. False with a one-line reason in *error when
// an argument is not understood.
bool parse_command_line(const std::vector<std::string>& args, CommandLine* out, std::string* error);

// The --help text.
const char* command_line_usage();

}  // namespace runner
