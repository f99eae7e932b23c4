#include "platform/platform.h"

#include <cstdlib>

#include "platform/posix_files.h"

#if defined(__SANITIZE_ADDRESS__)
// Libraries the platform uses keep allocations until the process ends: fontconfig's
// configuration parser loses a block once per process, and SDL's video subsystem (never shut
// down) with the D-Bus library it loads holds its own. One list for every program and test, so
// that LeakSanitizer fails only on leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libSDL2\nleak:libdbus-1\n";
}
#endif

namespace platform {

namespace {
constinit PosixFiles g_disk;
}  // namespace

PosixFiles& disk_files() { return g_disk; }

// Files work before a backend is chosen (and in tests that install none).
constinit Services g_services{.files = &g_disk};

Services install(const Services& s) {
    Services old = g_services;
    g_services = s;
    return old;
}

// A variable that is set but empty counts as unset. Without HOME the path starts at the current
// folder.
std::string default_settings_path() {
    if (const char* p = std::getenv("TICKWISE_SETTINGS"); p && *p) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/tickwise/settings.reg";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/tickwise/settings.reg";
}

void Event::signal() { g_services.threads->event_signal(*this); }
bool Event::wait(int64_t timeout_ms) { return g_services.threads->event_wait(*this, timeout_ms); }
void Event::reset() { g_services.threads->event_reset(*this); }
void Lock::lock() { g_services.threads->lock(*this); }
void Lock::unlock() { g_services.threads->unlock(*this); }

}  // namespace platform
