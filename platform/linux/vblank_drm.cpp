// The DRM calls of the vertical-blank clock: the CRTC's sequence counter and its time stamps.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/backend.h"
#include "platform/linux/vblank_x11.h"

namespace platform::linux_backend {

namespace {

// Reads the vertical-blank counter of one CRTC and the time of its last blank through the kernel's
// DRM calls. open must come first: it settles the descriptor, the CRTC and which of two query
// paths the later calls take. get_sequence then reads the counter at once, while queue_sequence
// and wait_event work as a pair, the first asking for an event at a target count and the second
// collecting it.
class RealDrmOps : public DrmOps {
public:
    explicit RealDrmOps(int sdl_fd) : fd_(sdl_fd), own_fd_(sdl_fd < 0) {}
    ~RealDrmOps() override {
        // A descriptor that was passed in belongs to the caller and stays open; only a card node
        // opened here is closed.
        if (own_fd_ && fd_ >= 0) close(fd_);
    }

    bool open(std::string* error) override {
        if (own_fd_) {
            std::string first_error = "no /dev/dri/card node";
            for (int i = 0; i < 8 && fd_ < 0; ++i) {
                std::string path = "/dev/dri/card" + std::to_string(i);
                int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    // first_error starts with "no " until a refusal replaces it, so the first
                    // refused node is the one reported: with card0 and card1 both refused, the
                    // message names card0.
                    if (errno == EACCES && first_error.rfind("no ", 0) == 0)
                        first_error = path + ": permission denied (join group video)";
                    continue;
                }
                if (find_crtc(fd)) {
                    fd_ = fd;
                } else {
                    close(fd);
                }
            }
            if (fd_ < 0) {
                *error = first_error;
                return false;
            }
        } else if (!find_crtc(fd_)) {
            *error = "no active CRTC on the display's device";
            return false;
        }
        uint64_t mono = 0;
        if (drmGetCap(fd_, DRM_CAP_TIMESTAMP_MONOTONIC, &mono) != 0 || mono != 1) {
            *error = "the kernel's vertical-blank time stamps are not CLOCK_MONOTONIC";
            return false;
        }
        uint64_t seq = 0;
        int64_t ns = 0;
        // This trial read picks the path: a failure with whatever errno switches to the legacy
        // wait, and only a second failure makes open fail.
        if (get_sequence(&seq, &ns) < 0) {
            // Kernels before 4.15 have no CRTC sequence calls: the 32-bit vblank wait.
            legacy_ = true;
            if (int rc = get_sequence(&seq, &ns); rc < 0) {
                *error = std::string("vertical-blank query failed: ") + std::strerror(-rc);
                return false;
            }
        }
        return true;
    }

    int counter_bits() override { return legacy_ ? 32 : 64; }

    int get_sequence(uint64_t* seq, int64_t* ns) override {
        if (!legacy_) {
            uint64_t s = 0, t = 0;
            if (drmCrtcGetSequence(fd_, crtc_id_, &s, &t) != 0) return -errno;
            *seq = s;
            *ns = int64_t(t);
            return 0;
        }
        drmVBlank vbl{};
        unsigned type = DRM_VBLANK_RELATIVE;
        // Pipe 0 needs no flag, pipe 1 has a flag of its own, and higher pipes are written as a
        // number into the high CRTC bits.
        if (pipe_ > 1)
            type |= (unsigned(pipe_) << DRM_VBLANK_HIGH_CRTC_SHIFT) & DRM_VBLANK_HIGH_CRTC_MASK;
        else if (pipe_ == 1)
            type |= DRM_VBLANK_SECONDARY;
        vbl.request.type = drmVBlankSeqType(type);
        // Counted from the present blank, 0 waits for no further one, so the call returns at once
        // with the current count and time.
        vbl.request.sequence = 0;
        if (drmWaitVBlank(fd_, &vbl) != 0) return -errno;
        *seq = vbl.reply.sequence;
        *ns = int64_t(vbl.reply.tval_sec) * 1000000000 + int64_t(vbl.reply.tval_usec) * 1000;
        return 0;
    }

    int queue_sequence(uint64_t target) override {
        // SDL reads the events of its own descriptor; the legacy path has no sequence events.
        if (!own_fd_ || legacy_) return -ENOTSUP;
        uint64_t queued = 0;
        // Flags of 0 make target an absolute count. The object's address goes along as user data,
        // which is how the handler in wait_event finds the object again.
        if (drmCrtcQueueSequence(fd_, crtc_id_, 0, target, &queued, reinterpret_cast<uint64_t>(this)) != 0) return -errno;
        return 0;
    }

    // Returns 1 with an event, 0 when none came (time-out, signal or an event of another type) and
    // a negative errno on failure; seq and ns are written only with 1.
    int wait_event(int64_t timeout_ns, uint64_t* seq, int64_t* ns) override {
        pollfd p{fd_, POLLIN, 0};
        // Whole milliseconds plus one, so that the wait does not end early: 16666666 ns gives 17
        // ms, and 0 still gives 1 ms.
        int rc = poll(&p, 1, int(timeout_ns / 1000000) + 1);
        if (rc < 0) return errno == EINTR ? 0 : -errno;
        if (rc == 0) return 0;
        got_ = false;
        drmEventContext ctx{};
        // libdrm calls sequence_handler only for a context of version 4 or later.
        ctx.version = 4;
        ctx.sequence_handler = [](int, uint64_t s, uint64_t t, uint64_t user) {
            auto* self = reinterpret_cast<RealDrmOps*>(user);
            self->ev_seq_ = s;
            self->ev_ns_ = int64_t(t);
            self->got_ = true;
        };
        if (drmHandleEvent(fd_, &ctx) != 0) return -EIO;
        if (!got_) return 0;
        *seq = ev_seq_;
        *ns = ev_ns_;
        return 1;
    }

    int64_t blank_ns() override { return blank_ns_; }
    int64_t now_ns() override { return monotonic_ns(); }
    void sleep_ns(int64_t ns) override { sleep_until_ns(monotonic_ns() + ns); }

private:
    // The first CRTC with a mode set: its id, its index (pipe) and its blank from the mode.
    bool find_crtc(int fd) {
        drmModeRes* res = drmModeGetResources(fd);
        if (!res) return false;
        bool found = false;
        for (int i = 0; i < res->count_crtcs && !found; ++i) {
            drmModeCrtc* c = drmModeGetCrtc(fd, res->crtcs[i]);
            if (!c) continue;
            if (c->mode_valid) {
                found = true;
                crtc_id_ = c->crtc_id;
                pipe_ = i;
                // The mode's clock is in kHz, the unit that the XRandR path also converts to
                // before it calls this function.
                blank_ns_ = blank_ns_from_timings(c->mode.vtotal, c->mode.vdisplay, c->mode.htotal, int(c->mode.clock));
            }
            drmModeFreeCrtc(c);
        }
        drmModeFreeResources(res);
        return found;
    }

    int fd_;
    bool own_fd_;
    bool legacy_ = false;
    uint32_t crtc_id_ = 0;
    int pipe_ = 0;
    int64_t blank_ns_ = 0;
    bool got_ = false;
    uint64_t ev_seq_ = 0;
    int64_t ev_ns_ = 0;
};

}  // namespace

std::unique_ptr<DrmOps> make_drm_ops(int drm_fd) { return std::make_unique<RealDrmOps>(drm_fd); }

}  // namespace platform::linux_backend
