// X Present and GLX_OML_sync_control sources of the vertical-blank clock, and the display
// server's compositing.
#include "platform/linux/vblank_x11.h"

#include <poll.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

// Gets vertical-blank samples and swap completions from the X Present extension, and asks the X
// server about blank length and compositing. PresentSource::start opens a private connection,
// selects the window's completion events into a queue of their own and takes one trial sample.
// After that, last and wait_after both go through request, which sends a notify request and reads
// the queue until the matching answer comes. Swap completions met on the way are stored under a
// mutex for last_swap.
bool has_extension(xcb_connection_t* c, const char* name) {
    xcb_query_extension_cookie_t ck = xcb_query_extension(c, uint16_t(std::strlen(name)), name);
    xcb_query_extension_reply_t* r = xcb_query_extension_reply(c, ck, nullptr);
    bool present = r && r->present;
    std::free(r);
    return present;
}

// Returns 0 when RandR is missing or no CRTC yields a blank. A CRTC without a mode, or whose blank
// comes out as 0, is passed over for the next one.
int64_t blank_of_first_crtc(xcb_connection_t* c, xcb_window_t root) {
    if (!has_extension(c, "RANDR")) return 0;
    // The "current" form returns the configuration the server already knows, without a slow probe
    // of the outputs.
    auto* res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root),
                                                             nullptr);
    if (!res) return 0;
    int64_t blank = 0;
    // This array lies inside res, as do the modes walked below, so res is freed only after the
    // loop.
    xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
    int n = xcb_randr_get_screen_resources_current_crtcs_length(res);
    for (int i = 0; i < n && blank == 0; ++i) {
        auto* info = xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp),
                                                   nullptr);
        if (!info) continue;
        if (info->mode != XCB_NONE) {
            xcb_randr_mode_info_iterator_t it = xcb_randr_get_screen_resources_current_modes_iterator(res);
            for (; it.rem; xcb_randr_mode_info_next(&it)) {
                // A CRTC names its mode by id only; the timings have to be looked up in the list
                // of the screen resources.
                if (it.data->id != info->mode) continue;
                // RandR gives the dot clock in Hz and the function is given kHz: 148500000 becomes
                // 148500.
                blank = blank_ns_from_timings(it.data->vtotal, it.data->height, it.data->htotal,
                                              int(it.data->dot_clock / 1000));
            }
        }
        std::free(info);
    }
    std::free(res);
    return blank;
}

}  // namespace

// ---- Present ----

struct PresentSource::Conn {
    xcb_connection_t* c = nullptr;
    xcb_special_event_t* special = nullptr;
    uint32_t eid = 0;
    uint32_t serial = 0;
    std::mutex swap_m;  // guards swap
    SwapCompletion swap;
    bool have_swap = false;
    ~Conn() {
        // The special queue belongs to the connection, so it is unregistered before the
        // disconnect.
        if (special) xcb_unregister_for_special_event(c, special);
        if (c) xcb_disconnect(c);
    }
};

PresentSource::PresentSource(uint32_t window) : window_(window) {}
// Defined here, where Conn is complete, because unique_ptr needs the full type to delete it.
PresentSource::~PresentSource() = default;

bool PresentSource::start(std::string* error) {
    if (!window_) {
        *error = "no X window";
        return false;
    }
    c_ = std::make_unique<Conn>();
    c_->c = xcb_connect(nullptr, nullptr);
    // xcb_connect reports failure through a connection object in an error state, which still has
    // to be disconnected; the reset does that through ~Conn.
    if (!c_->c || xcb_connection_has_error(c_->c)) {
        *error = "cannot connect to the X server";
        c_.reset();
        return false;
    }
    if (!has_extension(c_->c, "Present")) {
        *error = "the X server has no Present extension";
        c_.reset();
        return false;
    }
    auto* ver = xcb_present_query_version_reply(c_->c, xcb_present_query_version(c_->c, 1, 2), nullptr);
    if (!ver) {
        *error = "Present version query failed";
        c_.reset();
        return false;
    }
    std::free(ver);
    c_->eid = xcb_generate_id(c_->c);
    // The checked form waits for the server's verdict, so a window that does not exist is reported
    // here rather than as a later time-out.
    xcb_void_cookie_t ck = xcb_present_select_input_checked(c_->c, c_->eid, window_,
                                                            XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    if (xcb_generic_error_t* e = xcb_request_check(c_->c, ck)) {
        std::free(e);
        *error = "Present events cannot be selected on the window";
        c_.reset();
        return false;
    }
    // Completion events for this event id now go to a queue of their own, which request reads
    // without touching the connection's ordinary events.
    c_->special = xcb_register_for_special_xge(c_->c, &xcb_present_id, c_->eid, nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c_->c);
    xcb_screen_iterator_t si = xcb_setup_roots_iterator(setup);
    if (si.rem) blank_ns_ = blank_of_first_crtc(c_->c, si.data->root);
    // The sample itself is dropped; start succeeds only if the server really answers a request in
    // time.
    VblankSample s;
    return last(&s, error);
}

bool PresentSource::request(int64_t target, int64_t timeout_ns, VblankSample* out, std::string* error) {
    if (!c_) {
        *error = "not started";
        return false;
    }
    // A new serial for each request tells its answer from a late one to an earlier request that
    // timed out; the late one is read and dropped.
    const uint32_t serial = ++c_->serial;
    // Target 0 with divisor 0 completes at once with the current counter and its time.
    xcb_present_notify_msc(c_->c, window_, serial, uint64_t(target), 0, 0);
    xcb_flush(c_->c);
    const int64_t deadline = monotonic_ns() + timeout_ns;
    for (;;) {
        if (xcb_connection_has_error(c_->c)) {
            *error = "the X connection broke";
            return false;
        }
        // The queue is emptied before poll, since an event that xcb has already read from the
        // socket would not make the descriptor readable again.
        while (xcb_generic_event_t* ev = xcb_poll_for_special_event(c_->c, c_->special)) {
            auto* ge = reinterpret_cast<xcb_present_generic_event_t*>(ev);
            if (ge->evtype == XCB_PRESENT_COMPLETE_NOTIFY) {
                auto* cn = reinterpret_cast<xcb_present_complete_notify_event_t*>(ev);
                const int64_t ust_ns = int64_t(cn->ust) * 1000;
                // The kind is tested before the serial, because a swap carries a serial chosen by
                // the client that presented it, which may equal ours.
                if (cn->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
                    // A skipped pixmap never reached the screen, so it does not replace the last
                    // swap.
                    if (cn->mode != XCB_PRESENT_COMPLETE_MODE_SKIP) {
                        std::lock_guard<std::mutex> g(c_->swap_m);
                        c_->swap = {int64_t(cn->msc), ust_ns, cn->mode == XCB_PRESENT_COMPLETE_MODE_FLIP};
                        c_->have_swap = true;
                    }
                } else if (cn->serial == serial) {
                    // The count is copied out first, as cn points into the event freed on the next
                    // line.
                    uint64_t msc = cn->msc;
                    std::free(ev);
                    return check_.accept(msc, ust_ns, monotonic_ns(), out, error);
                }
            }
            std::free(ev);
        }
        const int64_t left = deadline - monotonic_ns();
        if (left <= 0) {
            *error = "no Present event within the time-out";
            return false;
        }
        pollfd p{xcb_get_file_descriptor(c_->c), POLLIN, 0};
        // Rounded up by at least a part of a millisecond, so that a rest of 300000 ns waits 1 ms
        // instead of spinning with 0.
        int ms = int(left / 1000000) + 1;
        // A signal is no failure: the loop goes round and the deadline is checked again.
        if (poll(&p, 1, ms) < 0 && errno != EINTR) {
            *error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
    }
}

bool PresentSource::last(VblankSample* out, std::string* error) {
    return request(0, std::max<int64_t>(4 * kNominalPeriodNs, 50000000), out, error);
}

// Asks for the count after + 1 and repeats if the answer is not past after: with after 100, a
// sample of 100 is asked for again. The repeats share one deadline, so they cannot stretch the
// time-out.
bool PresentSource::wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) {
    const int64_t deadline = monotonic_ns() + timeout_ns;
    for (;;) {
        int64_t left = deadline - monotonic_ns();
        if (left <= 0) {
            *error = "no blank within the time-out";
            return false;
        }
        if (!request(after + 1, left, out, error)) return false;
        if (out->msc > after) return true;
    }
}

// Does not read the connection: it returns what the latest calls of request came across, so the
// value is only as fresh as those calls.
bool PresentSource::last_swap(SwapCompletion* out) {
    if (!c_) return false;
    std::lock_guard<std::mutex> g(c_->swap_m);
    if (!c_->have_swap) return false;
    *out = c_->swap;
    return true;
}

// ---- Compositing ----

std::vector<std::string> compositor_warnings() {
    std::vector<std::string> out;
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY counts as unset.
    bool wayland = (wl && *wl) || (session && std::strcmp(session, "wayland") == 0);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (c && !xcb_connection_has_error(c)) {
        if (has_extension(c, "XWAYLAND")) wayland = true;
        const xcb_setup_t* setup = xcb_get_setup(c);
        int i = 0;
        for (xcb_screen_iterator_t si = xcb_setup_roots_iterator(setup); si.rem; xcb_screen_next(&si), ++i) {
            std::string name = "_NET_WM_CM_S" + std::to_string(i);
            // The 1 means "only if it exists": the atom is not created by asking, and XCB_NONE
            // shows that no client has ever used the name.
            auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.c_str()), nullptr);
            if (!a) continue;
            xcb_atom_t atom = a->atom;
            std::free(a);
            if (atom == XCB_NONE) continue;
            // By convention a compositing manager owns the selection _NET_WM_CM_Sn of screen n, so
            // an owner means that one runs.
            auto* o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr);
            bool composited = o && o->owner != XCB_NONE;
            std::free(o);
            // Under Wayland the line added at the end already says this, so at most one warning is
            // returned.
            if (composited && !wayland) {
                out.push_back("display: a compositing manager runs: onsets come from the compositor");
                break;
            }
        }
    }
    if (c) xcb_disconnect(c);
    if (wayland) out.insert(out.begin(), "display: Wayland (XWayland): onsets come from the compositor");
    return out;
}

int64_t xrandr_blank_ns(uint32_t) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    int64_t blank = 0;
    if (c && !xcb_connection_has_error(c)) {
        xcb_screen_iterator_t si = xcb_setup_roots_iterator(xcb_get_setup(c));
        if (si.rem) blank = blank_of_first_crtc(c, si.data->root);
    }
    if (c) xcb_disconnect(c);
    return blank;
}

}  // namespace platform::linux_backend
