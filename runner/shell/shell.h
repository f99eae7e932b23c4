// The runner's shell: its process-wide values, start-up steps and the program entry.
#pragma once
#include <string>

#include "platform/net.h"
#include "platform/work_lock.h"

namespace runner {

struct ShellValues {
    std::string command_line_file;     // the file to run at once, unattended
    std::string command_line_subject;  // -subjid
    int display_number = -1;           // -display; -1: the stored video driver
    bool always_flush = false;           // Priorities: flush files after every item
    bool time_critical_retrace = false;  // Priorities: retrace thread at time-critical priority
    int sound_priority = 1;              // Priorities: sound thread priority index
};

ShellValues& shell();

// Chooses the display driver from the settings store (Video_Driver), or by -display.
// False after its message box.
bool select_video_driver();
// Reads the Priorities setting and applies the process priority.
void set_process_priority();
// Opens diagnostics.txt in the current folder (appending when Cumudiags is set) and writes
// its header line. False after its message box.
bool open_diagnostics_file();

// Fills the simulated platform's settings store as the timing utility would leave it on the
// simulated machine: the video driver and tuned values for every video mode of it.
void seed_simulated_settings();

// The installed help text that Help opens (PREFIX/share/stimora/help/stimorah.txt); empty
// for a program that is not installed.
std::string help_text_path();

// The program: stimora's command line (see command_line.h). Returns the exit status.
// work_lock: the lock on the current folder's working files that its runs on the simulated
// machine take (the program's real one); null: the simulation's own. net: the network those
// runs reach the remote monitor through (the real one); null: the simulation's peer.
int runner_main(int argc, char** argv, platform::WorkLock* work_lock = nullptr, platform::Net* net = nullptr);

}  // namespace runner
