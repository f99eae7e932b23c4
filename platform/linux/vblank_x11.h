// The X11 sources of the vertical-blank clock (Present, GLX_OML_sync_control), the DRM device
// source, and what the display server says about compositing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/vblank.h"

namespace platform::linux_backend {

// The last swap on the window that the display server reported (Present CompleteNotify of
// kind Pixmap, from whichever client presented it).
struct SwapCompletion {
    int64_t msc = 0;
    int64_t ns = 0;
    bool flip = false;  // a page flip; else a copy
};

// X Present on an X window: NotifyMSC requests and their CompleteNotify events, on a
// connection of its own. Its UST is CLOCK_MONOTONIC in microseconds.
class PresentSource : public VblankSource {
public:
    explicit PresentSource(uint32_t window);
    ~PresentSource() override;
    VblankKind kind() const override { return VblankKind::Present; }
    bool start(std::string* error) override;
    bool last(VblankSample* out, std::string* error) override;
    bool wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) override;
    int64_t blank_ns() override { return blank_ns_; }
    // The latest swap completion seen so far (false when none was).
    bool last_swap(SwapCompletion* out);

    struct Conn;

private:
    bool request(int64_t target, int64_t timeout_ns, VblankSample* out, std::string* error);
    uint32_t window_;
    std::unique_ptr<Conn> c_;
    SampleCheck check_{64};
    int64_t blank_ns_ = 0;
};

// GLX_OML_sync_control on an X window, through its own X connection and GL context.
std::unique_ptr<GlxOps> make_glx_ops(uint32_t window);
// DRM on the CRTC of the window's output: under KMSDRM on SDL's descriptor (drm_fd >= 0; its
// events belong to SDL, so the source polls), else on the first card node that has an active
// CRTC.
std::unique_ptr<DrmOps> make_drm_ops(int drm_fd);

// Warnings about the display server: XWayland or a Wayland session, a compositing manager.
// Each is one diagnostic line; none when the onsets come from the display itself.
std::vector<std::string> compositor_warnings();

// The blank length of the X screen's current mode from XRandR (0 when unknown).
int64_t xrandr_blank_ns(uint32_t window);

}  // namespace platform::linux_backend
