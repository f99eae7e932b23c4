// The vertical-blank clock of the Linux display: (frame counter, CLOCK_MONOTONIC time of the
// last vertical blank) and a wait for the next one.
//
// Sources, tried in this order, the first that answers being used:
//   kernel (DRM)              drmCrtcGetSequence / drmCrtcQueueSequence on the window's CRTC
//   display server (Present)  X Present NotifyMSC / CompleteNotify on the window
//   GLX                       glXGetSyncValuesOML
//   modelled                  blanks every measured period from a reference (no time source)
// A source that stops answering or answers nonsense is dropped for the next one, with a note.
// Every wait has a time-out of a few refresh periods, so nothing here can hang.
//
// The time of a blank is the end of the blank (the start of scanout), as DRM, Present and
// GLX_OML give it. The DRM and GLX sources take their calls through small interfaces (DrmOps,
// GlxOps), so the logic over their answers is tested with tables of (counter, time).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::linux_backend {

struct VblankSample {
    int64_t msc = 0;  // frame counter (64-bit, never wraps here)
    int64_t ns = 0;   // CLOCK_MONOTONIC ns of the blank's end
};

enum class VblankKind { Drm, Present, Glx, Model };
// "kernel (DRM)", "display server (Present)", "GLX", "modelled".
const char* vblank_kind_name(VblankKind k);

// Extends a raw counter of `bits` bits (32 for drmWaitVBlank replies, 64 otherwise) to 64 bits.
// A step back of more than half the range is a wrap-around; any other step back is refused.
struct CounterUnwrap {
    int bits = 64;
    bool started = false;
    uint64_t last_raw = 0;
    int64_t value = 0;
    // False when the counter went back (the source is not to be trusted).
    bool feed(uint64_t raw, int64_t* out);
};

// The refresh period as the median of the intervals between blanks, each divided by the number
// of blanks it spans (a skipped blank does not double the period). 0 until two samples came.
class PeriodEstimate {
public:
    void add(const VblankSample& s);
    int64_t period_ns() const { return period_ns_; }
    size_t intervals() const { return per_blank_.size(); }
    void reset();

private:
    std::deque<int64_t> per_blank_;
    VblankSample last_;
    bool have_last_ = false;
    int64_t period_ns_ = 0;
};

// Length of the blank from mode timings (vtotal, vdisplay, htotal, pixel clock in kHz); 0 when
// they do not make sense.
int64_t blank_ns_from_timings(int vtotal, int vdisplay, int htotal, int clock_khz);

// Whether `now` lies in a blank, given the end of the last known blank, the period and the
// blank's length: blanks end at last + k * period and begin blank_ns before.
bool in_blank_at(int64_t now, const VblankSample& last, int64_t period_ns, int64_t blank_ns);

// One time source of blanks.
class VblankSource {
public:
    virtual ~VblankSource() = default;
    virtual VblankKind kind() const = 0;
    // Opens the source and proves it answers. False with *error otherwise.
    virtual bool start(std::string* error) = 0;
    // The most recent blank.
    virtual bool last(VblankSample* out, std::string* error) = 0;
    // Waits for a blank whose counter is greater than `after`, for at most timeout_ns. False
    // with *error on a time-out or a failure.
    virtual bool wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) = 0;
    // Mode timings where the source knows them (blank length in ns), else 0.
    virtual int64_t blank_ns() { return 0; }
    // Whether the source's blanks are measured (false only for the model).
    virtual bool measured() const { return true; }
    // Lets go of what binds the source to the calling thread (a GL context), so that another
    // thread can follow it next.
    virtual void release_thread() {}
};

// Checks a source's answers: the counter only goes up (with wrap-around), the time only goes
// up with it, and the time is on CLOCK_MONOTONIC (within a few seconds of now).
class SampleCheck {
public:
    explicit SampleCheck(int bits) { unwrap_.bits = bits; }
    bool accept(uint64_t raw_msc, int64_t ns, int64_t now_ns, VblankSample* out, std::string* error);

private:
    CounterUnwrap unwrap_;
    VblankSample last_;
    bool have_ = false;
};

// ---- DRM ----

// The DRM calls the source makes, on the CRTC of the window's output.
class DrmOps {
public:
    virtual ~DrmOps() = default;
    // Opens the device and finds the CRTC; false with *error.
    virtual bool open(std::string* error) = 0;
    // Counter width of get_sequence's answers (64 for drmCrtcGetSequence, 32 for drmWaitVBlank).
    virtual int counter_bits() { return 64; }
    // 0, or -errno.
    virtual int get_sequence(uint64_t* seq, int64_t* ns) = 0;
    // Asks for an event at counter `target`. 0, -errno, or -ENOTSUP when events cannot be had
    // on this descriptor (someone else reads its events): the source then polls.
    virtual int queue_sequence(uint64_t target) = 0;
    // Waits up to timeout_ns for a queued event: 1 with its answer, 0 on a time-out, -errno.
    virtual int wait_event(int64_t timeout_ns, uint64_t* seq, int64_t* ns) = 0;
    virtual int64_t blank_ns() { return 0; }
    virtual int64_t now_ns() = 0;
    virtual void sleep_ns(int64_t ns) = 0;
};

class DrmSource : public VblankSource {
public:
    explicit DrmSource(std::unique_ptr<DrmOps> ops) : ops_(std::move(ops)), check_(64) {}
    VblankKind kind() const override { return VblankKind::Drm; }
    bool start(std::string* error) override;
    bool last(VblankSample* out, std::string* error) override;
    bool wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) override;
    int64_t blank_ns() override { return ops_->blank_ns(); }

private:
    std::unique_ptr<DrmOps> ops_;
    SampleCheck check_;
    bool events_ = true;
};

// ---- GLX_OML_sync_control ----

class GlxOps {
public:
    virtual ~GlxOps() = default;
    virtual bool open(std::string* error) = 0;
    // glXGetSyncValuesOML: UST in microseconds, MSC, SBC.
    virtual bool sync_values(int64_t* ust_us, int64_t* msc, int64_t* sbc) = 0;
    virtual int64_t now_ns() = 0;
    virtual void sleep_ns(int64_t ns) = 0;
    // Makes the context current on no thread (it is made current on the reading thread again).
    virtual void release_thread() {}
};

class GlxSource : public VblankSource {
public:
    explicit GlxSource(std::unique_ptr<GlxOps> ops) : ops_(std::move(ops)), check_(64) {}
    VblankKind kind() const override { return VblankKind::Glx; }
    bool start(std::string* error) override;
    bool last(VblankSample* out, std::string* error) override;
    bool wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) override;
    void release_thread() override { ops_->release_thread(); }

private:
    std::unique_ptr<GlxOps> ops_;
    SampleCheck check_;
};

// ---- The model ----

// Blanks every period from a reference: the period is the median interval between presents
// that waited for a blank (each divided by the whole number of nominal periods it spans), the
// nominal period until enough have been seen.
class ModelSource : public VblankSource {
public:
    ModelSource(int64_t nominal_period_ns, std::function<int64_t()> now, std::function<void(int64_t)> sleep_until);
    VblankKind kind() const override { return VblankKind::Model; }
    bool start(std::string*) override { return true; }
    bool last(VblankSample* out, std::string* error) override;
    bool wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) override;
    bool measured() const override { return false; }
    // A present returned at t; re-anchors the model and adds to the period's median.
    void note_present(int64_t t);
    int64_t period_ns() const;

private:
    VblankSample at(int64_t t) const;  // the last modelled blank at or before t
    mutable std::mutex m_;
    int64_t nominal_;
    int64_t ref_ns_;
    int64_t msc_ref_ = 0;  // counter of the blank at ref_ns_
    int64_t last_present_ = 0;
    std::deque<int64_t> intervals_;
    int64_t period_;
    std::function<int64_t()> now_;
    std::function<void(int64_t)> sleep_until_;
};

// ---- The clock ----

// Chooses the first source that answers, then follows it (on its own thread, or by step() in
// a test), publishing the latest blank; falls back to the next source when one stops.
class VblankClock {
public:
    explicit VblankClock(std::function<int64_t()> now) : now_(std::move(now)) {}
    ~VblankClock() { stop(); }

    // Sources in order of preference. The last should be a model, which always answers.
    void set_sources(std::vector<std::unique_ptr<VblankSource>> sources);
    // Starts the first source that works. False when none does.
    bool choose();
    // One wait for the next blank on the current source (falling back when it fails).
    bool step();
    // Runs step() on a thread until stop().
    void start_thread();
    void stop();

    // The latest blank and the source it came from. False before choose().
    bool latest(VblankSample* out) const;
    VblankKind kind() const;
    bool measured() const;
    // Waits (up to timeout_ns) until a blank with a counter greater than `after` is published.
    bool wait_published(int64_t after, int64_t timeout_ns, VblankSample* out);
    // vblank_status from the clock: whether `now` is in a blank.
    bool in_blank(int64_t now) const;
    int64_t period_ns() const;
    // Sets the blank length when the mode's timings are known elsewhere (XRandR).
    void set_blank_ns(int64_t ns);
    // Lines saying what the clock chose and every fallback, in order; taken once each.
    std::vector<std::string> take_notes();
    // Number of times the source changed after the first choice.
    int source_changes() const { return changes_.load(); }
    // Called with the new source at each fallback, and with the model when no source answers
    // any more (the status is then extrapolated from the last blank). It runs on the clock's
    // thread (or step()'s caller). Set before start_thread.
    void set_on_change(std::function<void(VblankKind, bool measured)> f) { on_change_ = std::move(f); }
    // The model among the sources (for presents to feed), or nullptr.
    ModelSource* model() const { return model_; }
    // Timeout of one wait: a few periods.
    int64_t wait_timeout_ns() const;

private:
    bool fall_back(const std::string& why);
    void publish(const VblankSample& s);

    std::function<int64_t()> now_;
    std::function<void(VblankKind, bool)> on_change_;
    std::vector<std::unique_ptr<VblankSource>> sources_;
    ModelSource* model_ = nullptr;
    size_t current_ = 0;
    bool chosen_ = false;

    mutable std::mutex m_;  // guards everything below
    std::condition_variable published_;
    VblankSample latest_;
    bool have_latest_ = false;
    int64_t offset_ = 0;   // published counter = source counter + offset_
    bool rebase_ = false;  // the next published blank sets offset_ (after a fallback)
    PeriodEstimate period_;
    int64_t blank_ns_ = 0;
    int64_t blank_override_ns_ = 0;
    VblankKind kind_ = VblankKind::Model;
    bool measured_ = false;
    std::vector<std::string> notes_;

    // Written by stop() (any thread), read by the clock thread.
    std::atomic<bool> running_{false};
    // Written by the clock thread on a fallback, read by anyone.
    std::atomic<int> changes_{0};
    std::thread thread_;
};

// Nominal period when nothing else is known: 60 Hz.
inline constexpr int64_t kNominalPeriodNs = 16666667;
// The blank is taken as this fraction of the period when the mode's timings are not known.
inline constexpr double kBlankFraction = 0.05;

}  // namespace platform::linux_backend
