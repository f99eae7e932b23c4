// The native handles behind an SDL window. SDL_syswm.h brings in Xlib, whose macros clash with
// the platform's names, so this file includes nothing of the platform's.
#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdint>

namespace platform::linux_backend {

bool sdl_window_handles(SDL_Window* window, uint32_t* xwindow, int* drm_fd) {
    *xwindow = 0;
    *drm_fd = -1;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) return false;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) *xwindow = uint32_t(info.info.x11.window);
#endif
#if defined(SDL_VIDEO_DRIVER_KMSDRM)
    if (info.subsystem == SDL_SYSWM_KMSDRM) *drm_fd = info.info.kmsdrm.drm_fd;
#endif
    return true;
}

}  // namespace platform::linux_backend
