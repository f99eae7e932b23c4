// GLX_OML_sync_control for the vertical-blank clock. Xlib's macros clash with the platform's
// names, so this file includes none of the platform headers but the clock's own.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <time.h>

#include <cstring>

#include "platform/linux/vblank.h"

namespace platform::linux_backend {

// Reads the vertical-blank counters of an X window through glXGetSyncValuesOML, on an X connection
// and a GL context of its own. open has to succeed first, since it finds the entry point and
// builds the context that sync_values uses. The context becomes current on whichever thread calls
// sync_values, and that same thread has to call release_thread before another one can take the
// context over.
std::unique_ptr<GlxOps> make_glx_ops(uint32_t window);

namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}


using GetSyncValuesOML = Bool (*)(Display*, GLXDrawable, int64_t*, int64_t*, int64_t*);

class RealGlxOps : public GlxOps {
public:
    explicit RealGlxOps(uint32_t window) : window_(window) {}
    // Copes with an open that stopped half-way: the pointers start null, and only what was made is
    // given back, the context before the connection it lives on.
    ~RealGlxOps() override {
        if (dpy_) {
            if (ctx_) {
                glXMakeCurrent(dpy_, None, nullptr);
                glXDestroyContext(dpy_, ctx_);
            }
            XCloseDisplay(dpy_);
        }
    }

    bool open(std::string* error) override {
        if (!window_) {
            *error = "no X window";
            return false;
        }
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            *error = "cannot connect to the X server";
            return false;
        }
        int screen = DefaultScreen(dpy_);
        const char* server = glXQueryServerString(dpy_, screen, GLX_EXTENSIONS);
        // The extension string has to be checked as well as the pointer, because
        // glXGetProcAddressARB may return a non-null address for a function that is not supported.
        if (!server || !std::strstr(server, "GLX_OML_sync_control")) {
            *error = "the X server does not offer GLX_OML_sync_control";
            return false;
        }
        get_ = reinterpret_cast<GetSyncValuesOML>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXGetSyncValuesOML")));
        if (!get_) {
            *error = "glXGetSyncValuesOML is missing";
            return false;
        }
        XWindowAttributes wa;
        if (!XGetWindowAttributes(dpy_, window_, &wa)) {
            *error = "window attributes cannot be read";
            return false;
        }
        // The context is made for the window's own visual; with an incompatible one glXMakeCurrent
        // would fail on that window.
        XVisualInfo tmpl{};
        tmpl.visualid = XVisualIDFromVisual(wa.visual);
        int n = 0;
        XVisualInfo* vi = XGetVisualInfo(dpy_, VisualIDMask, &tmpl, &n);
        if (!vi) {
            *error = "the window's visual is unknown";
            return false;
        }
        ctx_ = glXCreateContext(dpy_, vi, nullptr, True);
        XFree(vi);
        if (!ctx_) {
            *error = "no GL context for the window";
            return false;
        }
        return true;
    }

    // Binds the context on the first call from a thread and finds it current on later ones, so the
    // cost of glXMakeCurrent is not paid at each read.
    bool sync_values(int64_t* ust_us, int64_t* msc, int64_t* sbc) override {
        // The context is current on the thread that reads the values (the clock's).
        if (glXGetCurrentContext() != ctx_ && !glXMakeCurrent(dpy_, window_, ctx_)) return false;
        return get_(dpy_, window_, ust_us, msc, sbc);
    }
    void release_thread() override {
        if (ctx_ && glXGetCurrentContext() == ctx_) glXMakeCurrent(dpy_, None, nullptr);
    }
    int64_t now_ns() override { return mono_ns(); }
    // Splits the time because tv_nsec must stay below one second: 1500000000 ns becomes 1 s and
    // 500000000 ns.
    void sleep_ns(int64_t ns) override { timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        nanosleep(&ts, nullptr); }

private:
    uint32_t window_;
    Display* dpy_ = nullptr;
    GLXContext ctx_ = nullptr;
    GetSyncValuesOML get_ = nullptr;
};

}  // namespace

std::unique_ptr<GlxOps> make_glx_ops(uint32_t window) { return std::make_unique<RealGlxOps>(window); }

}  // namespace platform::linux_backend
