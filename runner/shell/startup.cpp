// The runner's start-up steps: driver choice, priorities, diagnostics.txt, and the settings
// store of the simulated machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/present/display_setup.h"
#include "runner/shell/shell.h"

namespace runner {

namespace {

// The single instance behind shell(). select_video_driver reads display_number from it, and
// set_process_priority fills in its three Priorities fields.
ShellValues g_shell;

// The machine's name for the diagnostics header.
std::string computer_name() {
    // An empty HOSTNAME counts as unset, so the platform's host name is tried next, cut to 150
    // characters.
    if (const char* h = std::getenv("HOSTNAME"); h && *h) return h;
    std::string name;
    if (platform::files().host_name(&name) == 0 && !name.empty()) return name.substr(0, 150);
    return "<unidentified>";
}

}  // namespace

ShellValues& shell() { return g_shell; }

bool select_video_driver() {
    const std::string key = core::key_name(core::kKeyVideoDriver);
    std::string stored;
    // The stored name is read before -display is looked at, so a settings store without this key
    // stops the start-up even when a display number was given.
    if (!core::registry_read(nullptr, key, &stored)) {
        core::report(nullptr, core::kFailure,
                     "Could not open Registry Key <%s>\nHave you run Tickwise and timed that video mode?", key.c_str());
        return false;
    }
    for (const platform::DisplayDriver& d : platform::display().enumerate_drivers()) {
        std::string text = core::video_driver_name(d.index, d.description);
        // With -display the index alone decides. Otherwise the whole text must equal the stored
        // one, so the names compared here have to come from video_driver_name, which also builds
        // the name that seed_simulated_settings stores.
        bool chosen = g_shell.display_number >= 0 ? d.index == g_shell.display_number : text == stored;
        if (chosen) {
            display_choice().video_driver_name = text;
            display_choice().video_driver_index = d.index;
            display_choice().secondary_display = d.index > 1;
            return true;
        }
    }
    core::report(nullptr, core::kError, "Invalid Video Driver Name <%s> from Registry Key <%s>", stored.c_str(),
                 key.c_str());
    return false;
}

void set_process_priority() {
    core::Priorities p = core::read_priorities(nullptr);
    g_shell.always_flush = p.always_flush;
    g_shell.time_critical_retrace = p.time_critical_retrace;
    g_shell.sound_priority = p.sound_priority;
    // An index outside the table leaves the process priority as it is. The three values above have
    // already been taken over by then.
    if (p.process_priority < 0 || p.process_priority > 2) return;
    static const platform::ProcessPriority classes[] = {platform::ProcessPriority::Normal,
                                                        platform::ProcessPriority::High,
                                                        platform::ProcessPriority::Realtime};
    int code = platform::threads().set_process_priority(classes[p.process_priority]);
    // A refused priority is only reported; the function returns nothing, so its caller cannot
    // tell.
    if (code != 0) core::report(nullptr, core::kFailure, "Could not SetPriorityClass [%d]", code);
}

bool open_diagnostics_file() {
    const char* name = "diagnostics.txt";
    bool cumulative = core::read_cumudiags(nullptr);
    // Cumulative: only onto a file that is there (a link is followed).
    platform::FileInfo st;
    const bool there = platform::files().info(name, &st) == 0 && st.kind != platform::FileKind::Missing;
    // When cumulative is set and the file is missing, no open is tried and the start-up fails with
    // the message below. Without it an existing file is not required.
    bool opened = cumulative ? there && diag_open_file(name, true) : diag_open_file(name, false);
    if (!opened) {
        diag_close_file();
        core::report(nullptr, core::kError, "Cannot open diagnostics file");
        return false;
    }
    std::time_t now = std::time(nullptr);
    std::tm t{};
    // localtime may return null. The zeroed t then still gives a printable header, dated
    // 01/00/1900 00:00:00.
    if (std::tm* lt = std::localtime(&now)) t = *lt;
    char header[400];
    snprintf(header, sizeof header, "%s %02d/%02d/%d %02d:%02d:%02d on machine %s\r\n", kTitleText, t.tm_mon + 1,
             t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, computer_name().c_str());
    if (!diag_write_file_raw(header)) {
        core::report(nullptr, core::kError, "header write to diagnostics file failed");
        return false;
    }
    return true;
}

void seed_simulated_settings() {
    struct Size {
        int width, height;
    };
    static const Size sizes[] = {{640, 480},   {800, 600},   {1024, 768},  {1152, 864}, {1280, 720},
                                 {1280, 960},  {1280, 1024}, {1366, 768},  {1600, 900}, {1600, 1200},
                                 {1680, 1050}, {1920, 1080}, {1920, 1200}, {2560, 1440}};
    static const int depths[] = {8, 16, 24, 32};
    const double refresh_ms = sim::config().display.refresh_ms;
    // Rounded to the nearest whole rate: 16.667 ms gives 59.999, which becomes 60.
    const int hz = int(1000.0 / refresh_ms + 0.5);
    // Values as the retrace test leaves them: sleep through most of the interval, give up a
    // quarter interval late.
    int sleep = int(refresh_ms) - 5;
    // At 10 ms the sleep is 10 - 5 = 5. At 6.944 ms it would be 6 - 5 = 1, so the floor of 3
    // applies.
    if (sleep < 3) sleep = 3;
    // On very short intervals the floor itself would take up most of the time. At 2.5 ms, 3 is not
    // below 2.0, so the sleep becomes int(1.25) = 1.
    if (sleep >= refresh_ms * 0.8) sleep = std::max(1, int(refresh_ms * 0.5));  // refresh rates above 300 Hz
    const double timeout = refresh_ms * 1.25;
    std::vector<platform::DisplayDriver> drivers = platform::display().enumerate_drivers();
    // Without a driver nothing is written; drivers[0] below needs at least one.
    if (drivers.empty()) return;
    core::registry_write(nullptr, core::key_name(core::kKeyVideoDriver),
                         core::video_driver_name(drivers[0].index, drivers[0].description));
    for (const platform::DisplayDriver& d : drivers) {
        std::string driver = core::video_driver_name(d.index, d.description);
        for (const Size& s : sizes) {
            for (int bpp : depths) {
                // Both keys get the same value, so a mode is found whether it is looked up with
                // rate 0 or with the simulated rate. That makes 14 x 4 x 2 = 112 entries for each
                // driver.
                for (int rate : {0, hz}) {
                    core::VideoMode mode;
                    mode.width = s.width;
                    mode.scan_lines = s.height;
                    mode.height = s.height;
                    mode.bpp = bpp;
                    mode.refresh_hz = rate;
                    char value[80];
                    // For 1024 x 768 at a 10 ms refresh this writes "5 12.500 384 10.000".
                    snprintf(value, sizeof value, "%d %1.3f %d %1.3f", sleep, timeout, s.height / 2, refresh_ms);
                    core::registry_write(nullptr, core::key_name(core::kKeyVideoMode, driver, mode), value);
                }
            }
        }
    }
}

}  // namespace runner
