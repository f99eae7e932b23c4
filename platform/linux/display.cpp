// The display list from SDL2, and the vertical-blank status from a model of each display's
// refresh: blanks start every refresh period from a reference time and last 5 % of it.
// The reference is taken when the model is first used; presentation time stamps and kernel
// vblank events will set it once the display takes the screen.
#include <SDL.h>

#include <cstdio>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

constexpr int kDefaultRefreshHz = 60;
constexpr double kBlankFraction = 0.05;
constexpr long kInvalidParams = 0x80070057;  // no such display

}  // namespace

std::vector<DisplayDriver> LinuxDisplay::enumerate_drivers() {
    std::vector<DisplayDriver> list;
    list.push_back({0, "Primary Display", ""});
    if (!sdl_video_available()) return list;
    int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetDisplayName(i);
        char desc[64];
        char identity[32];
        if (!name || !*name) {
            std::snprintf(desc, sizeof desc, "Display %d", i);
            name = desc;
        }
        std::snprintf(identity, sizeof identity, "sdl:%d", i);
        list.push_back({i + 1, name, identity});
    }
    return list;
}

bool LinuxDisplay::model_for(int display, RefreshModel* out) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = models_.find(display);
    if (it != models_.end()) {
        *out = it->second;
        return true;
    }
    if (display < 0) return false;
    int hz = kDefaultRefreshHz;
    // Only ask SDL when its video is already up: this may run on the retrace thread, which
    // must not start SDL's video subsystem.
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        int sdl_index = display == 0 ? 0 : display - 1;
        if (display > SDL_GetNumVideoDisplays()) return false;
        SDL_DisplayMode mode;
        if (SDL_GetCurrentDisplayMode(sdl_index, &mode) == 0 && mode.refresh_rate > 0) hz = mode.refresh_rate;
    } else if (display > 0) {
        return false;
    }
    RefreshModel m;
    m.ref_ns = monotonic_ns();
    m.period_ns = 1000000000LL / hz;
    m.blank_ns = int64_t(double(m.period_ns) * kBlankFraction);
    models_[display] = m;
    *out = m;
    return true;
}

VblankStatus LinuxDisplay::vblank_status(int display) {
    RefreshModel m;
    if (!model_for(display, &m)) return {kInvalidParams, false};
    // A query is a clock read, as a poll of real hardware costs a few microseconds; loops of
    // queries make progress because the clock moves on between them.
    int64_t since = monotonic_ns() - m.ref_ns;
    int64_t phase = since % m.period_ns;
    if (phase < 0) phase += m.period_ns;
    return {0, phase < m.blank_ns};
}

}  // namespace platform::linux_backend
