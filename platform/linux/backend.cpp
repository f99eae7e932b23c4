// Selection of the real Linux backend.
#include <cstdio>
#include <memory>

#include "platform/linux/backend.h"
#include "platform/posix_files.h"
#include "platform/settings_file.h"

namespace platform {

bool use_linux(const std::string& settings_path) {
    using namespace linux_backend;
    // One instance of each service for the life of the process; a second call reinstalls them.
    static LinuxClock clock;
    static LinuxThreads threads;
    static LinuxTimer timer;
    static LinuxUi ui;
    static LinuxDisplay display;
    static FileSettingsStore settings(settings_path.empty() ? default_settings_path() : settings_path);

    int64_t freq = 0;
    if (!clock.frequency(&freq)) {
        std::fprintf(stderr, "The monotonic clock has no usable resolution.\n");
        return false;
    }
    Services s;
    s.clock = &clock;
    s.threads = &threads;
    s.timer = &timer;
    s.ui = &ui;
    s.settings = &settings;
    s.work_lock = linux_work_lock();
    s.display = &display;
    s.net = linux_net();
    s.input = linux_input_with_window_system();
    s.dio = linux_dio();
    s.sound = linux_sound();
    s.instance = linux_single_instance();
    s.files = &disk_files();  // POSIX files (shared with the simulation's pass-through)
    s.panels = linux_panels();
    install(s);
    return true;
}

}  // namespace platform
