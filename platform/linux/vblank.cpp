// The vertical-blank clock: the logic over the sources' answers, the model and the chooser.
#include "platform/linux/vblank.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace platform::linux_backend {

namespace {

// Time stamps further than this from the clock are not on CLOCK_MONOTONIC.
constexpr int64_t kClockMismatchNs = 5000000000LL;
// A blank's time may be this far ahead of the clock read that follows it (a source that
// reports the coming blank).
constexpr int64_t kFutureSlackNs = 100000000LL;
// Intervals kept for the median.
constexpr size_t kPeriodWindow = 64;
// Poll step of the sources that can only be polled.
constexpr int64_t kPollStepNs = 500000;

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, since vsnprintf keeps the last byte of the buffer for the
// terminator.
std::string printf_text(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Polls a source's latest blank until one after `after` or the deadline (the fallback of the
// sources without blank events).
template <class Ops>
bool poll_blank_after(VblankSource* source, Ops* ops, int64_t after, int64_t deadline, int64_t timeout_ns,
                      VblankSample* out, std::string* error) {
    for (;;) {
        VblankSample s;
        // The source is read before the deadline is looked at, so even a time-out of zero gets one
        // reading, and a blank that came during the last sleep still counts.
        if (!source->last(&s, error)) return false;
        if (s.msc > after) {
            *out = s;
            return true;
        }
        if (ops->now_ns() >= deadline) break;
        ops->sleep_ns(kPollStepNs);
    }
    *error = printf_text("no blank within %.0f ms", double(timeout_ns) / 1e6);
    return false;
}

// Takes a copy because sorting would destroy the caller's arrival order, which the sliding windows
// need. The list must not be empty: n / 2 - 1 would wrap. An even count gives the mean of the
// middle two, so {16, 17, 17, 40} gives 17 and one long outlier does no harm.
int64_t median_of(std::deque<int64_t> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

const char* vblank_kind_name(VblankKind k) {
    switch (k) {
        case VblankKind::Drm: return "kernel (DRM)";
        case VblankKind::Present: return "display server (Present)";
        case VblankKind::Glx: return "GLX";
        case VblankKind::Model: return "modelled";
    }
    return "modelled";
}

bool CounterUnwrap::feed(uint64_t raw, int64_t* out) {
    // A shift by 64 is undefined, so the full-width mask is written out separately.
    const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    raw &= mask;
    if (!started) {
        started = true;
        last_raw = raw;
        value = int64_t(raw);
        *out = value;
        return true;
    }
    // With 32 bits, going from 0xFFFFFFFE to 1 gives a step of 3, a wrap-around. Going from 10 to
    // 9 gives 0xFFFFFFFF, more than half the range, and is refused below. A refusal leaves the
    // state and *out as they were; a step of 0 is accepted.
    uint64_t step = (raw - last_raw) & mask;  // forward distance, modulo the counter's range
    if (bits < 64 && step > (mask >> 1)) return false;  // went back
    // At full width no wrap-around is expected, so a smaller value simply means the counter went
    // back.
    if (bits >= 64 && raw < last_raw) return false;
    last_raw = raw;
    value += int64_t(step);
    *out = value;
    return true;
}

void PeriodEstimate::add(const VblankSample& s) {
    if (have_last_ && s.msc > last_.msc && s.ns > last_.ns) {
        // Two samples 33333334 ns and 2 blanks apart add one interval of 16666667 ns. The
        // condition above also keeps the divisor above zero.
        per_blank_.push_back((s.ns - last_.ns) / (s.msc - last_.msc));
        if (per_blank_.size() > kPeriodWindow) per_blank_.pop_front();
        period_ns_ = median_of(per_blank_);
    }
    // A repeated or older blank does not replace last_, so the next interval still starts from the
    // newest blank seen.
    if (!have_last_ || s.msc > last_.msc) {
        last_ = s;
        have_last_ = true;
    }
}

void PeriodEstimate::reset() {
    per_blank_.clear();
    have_last_ = false;
    period_ns_ = 0;
}

// Pixels divided by kHz give milliseconds, hence the factor 1000000 for nanoseconds. Example: 1125
// total and 1080 visible lines of 2200 pixels at 148500 kHz give 45 * 2200 * 1000000 / 148500 =
// 666666 ns. The product is formed in 64 bits before the division, to keep precision and avoid int
// overflow.
int64_t blank_ns_from_timings(int vtotal, int vdisplay, int htotal, int clock_khz) {
    if (vtotal <= vdisplay || vdisplay <= 0 || htotal <= 0 || clock_khz <= 0) return 0;
    // Lines of the blank times the line time (htotal pixels at clock_khz kHz).
    return int64_t(vtotal - vdisplay) * int64_t(htotal) * 1000000 / int64_t(clock_khz);
}

bool in_blank_at(int64_t now, const VblankSample& last, int64_t period_ns, int64_t blank_ns) {
    if (period_ns <= 0 || blank_ns <= 0) return false;
    int64_t phase = (now - last.ns) % period_ns;
    // The remainder is negative when now lies before the last blank. With a period of 16666667, a
    // time 1 ns before that blank becomes phase 16666666, which is inside the blank that ends
    // there.
    if (phase < 0) phase += period_ns;
    // Blank ends at phase 0 (== period); it began blank_ns before.
    return phase >= period_ns - blank_ns;
}

bool SampleCheck::accept(uint64_t raw_msc, int64_t ns, int64_t now_ns, VblankSample* out, std::string* error) {
    if (ns > now_ns + kFutureSlackNs || ns < now_ns - kClockMismatchNs) {
        *error = printf_text("time stamps %.3f s away from CLOCK_MONOTONIC", double(ns - now_ns) / 1e9);
        return false;
    }
    // The counter is advanced on a copy and stored only after all checks have passed, so a
    // rejected answer changes nothing in unwrap_ or last_.
    CounterUnwrap probe = unwrap_;
    int64_t msc = 0;
    if (!probe.feed(raw_msc, &msc)) {
        *error = "the frame counter went back";
        return false;
    }
    if (have_ && msc > last_.msc && ns <= last_.ns) {
        *error = "the time of a later blank did not advance";
        return false;
    }
    // Repeated readings of one blank may differ in time by up to 1 ms; the newer time is then
    // kept.
    if (have_ && msc == last_.msc && ns != last_.ns && std::llabs(ns - last_.ns) > 1000000) {
        *error = "one blank was given two times";
        return false;
    }
    unwrap_ = probe;
    last_ = {msc, ns};
    have_ = true;
    *out = last_;
    return true;
}

// ---- DRM ----

bool DrmSource::start(std::string* error) {
    if (!ops_->open(error)) return false;
    // The counter width is asked for only after open. The fresh check also forgets earlier
    // samples, so a restarted source is not measured against its old counter.
    check_ = SampleCheck(ops_->counter_bits());
    VblankSample s;
    return last(&s, error);
}

bool DrmSource::last(VblankSample* out, std::string* error) {
    uint64_t seq = 0;
    int64_t ns = 0;
    int rc = ops_->get_sequence(&seq, &ns);
    if (rc < 0) {
        *error = std::string("sequence query failed: ") + std::strerror(-rc);
        return false;
    }
    return check_.accept(seq, ns, ops_->now_ns(), out, error);
}

bool DrmSource::wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) {
    const int64_t deadline = ops_->now_ns() + timeout_ns;
    VblankSample now_s;
    // The blank may already have passed; returning it here avoids waiting for another one.
    if (!last(&now_s, error)) return false;
    if (now_s.msc > after) {
        *out = now_s;
        return true;
    }
    if (events_) {
        // The raw counter of the blank after `after`, from the one just read.
        uint64_t seq = 0;
        int64_t ns = 0;
        // Read again to pair a raw counter with its extended value, because last gives only the
        // latter and the request needs the former.
        int rc = ops_->get_sequence(&seq, &ns);
        if (rc < 0) {
            *error = std::string("sequence query failed: ") + std::strerror(-rc);
            return false;
        }
        VblankSample again;
        if (!check_.accept(seq, ns, ops_->now_ns(), &again, error)) return false;
        if (again.msc > after) {
            *out = again;
            return true;
        }
        // The distance is taken in extended counters and added to the raw one. With raw 5,
        // again.msc 4294967301 and after equal to that, the request is for raw 6. It is at least
        // 1, since again.msc is not above after here.
        rc = ops_->queue_sequence(seq + uint64_t(after + 1 - again.msc));
        if (rc == -ENOTSUP) {
            // This stays off for the life of the source, so later waits go straight to polling.
            // The present wait falls through to the poll with the same deadline.
            events_ = false;
        } else if (rc < 0) {
            *error = std::string("sequence request failed: ") + std::strerror(-rc);
            return false;
        } else {
            for (;;) {
                // The remaining time is worked out anew each round, so events for blanks that are
                // too old cannot stretch the wait past the deadline.
                int64_t left = deadline - ops_->now_ns();
                if (left <= 0) break;
                rc = ops_->wait_event(left, &seq, &ns);
                if (rc < 0) {
                    *error = std::string("sequence event failed: ") + std::strerror(-rc);
                    return false;
                }
                if (rc == 0) break;
                VblankSample s;
                if (!check_.accept(seq, ns, ops_->now_ns(), &s, error)) return false;
                // An event at or before after, such as one left from a wait that timed out, is
                // skipped and the loop goes on.
                if (s.msc > after) {
                    *out = s;
                    return true;
                }
            }
            *error = printf_text("no blank within %.0f ms", double(timeout_ns) / 1e6);
            return false;
        }
    }
    return poll_blank_after(this, ops_.get(), after, deadline, timeout_ns, out, error);
}

// ---- GLX ----

bool GlxSource::start(std::string* error) {
    if (!ops_->open(error)) return false;
    VblankSample s;
    return last(&s, error);
}

bool GlxSource::last(VblankSample* out, std::string* error) {
    int64_t ust = 0, msc = 0, sbc = 0;
    if (!ops_->sync_values(&ust, &msc, &sbc)) {
        *error = "glXGetSyncValuesOML failed";
        return false;
    }
    // Tested before the cast to unsigned, which would turn -1 into a huge counter that blocks all
    // later ones.
    if (msc < 0) {
        *error = "negative frame counter";
        return false;
    }
    // UST is in microseconds, the samples in nanoseconds.
    return check_.accept(uint64_t(msc), ust * 1000, ops_->now_ns(), out, error);
}

bool GlxSource::wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string* error) {
    const int64_t deadline = ops_->now_ns() + timeout_ns;
    return poll_blank_after(this, ops_.get(), after, deadline, timeout_ns, out, error);
}

// ---- Model ----

ModelSource::ModelSource(int64_t nominal_period_ns, std::function<int64_t()> now,
                         std::function<void(int64_t)> sleep_until)
    : nominal_(nominal_period_ns > 0 ? nominal_period_ns : kNominalPeriodNs),
      period_(nominal_),
      now_(std::move(now)),
      sleep_until_(std::move(sleep_until)) {
    // Set in the body because ref_ns_ is declared before now_, so in the initialiser list now_
    // would not be constructed yet. For the same reason nominal_ must stay declared before
    // period_.
    ref_ns_ = now_();
}

int64_t ModelSource::period_ns() const {
    std::lock_guard<std::mutex> g(m_);
    return period_;
}

// The caller holds m_. The division rounds down for times before the reference too: with a period
// of 16, t one before ref_ns_ gives k = -1, the preceding blank, where plain division would give
// 0.
VblankSample ModelSource::at(int64_t t) const {
    int64_t d = t - ref_ns_;
    int64_t k = d >= 0 ? d / period_ : -((-d + period_ - 1) / period_);
    return {msc_ref_ + k, ref_ns_ + k * period_};
}

void ModelSource::note_present(int64_t t) {
    std::lock_guard<std::mutex> g(m_);
    if (last_present_ > 0 && t > last_present_) {
        int64_t d = t - last_present_;
        // Rounds to the nearest number of nominal periods: 33000000 ns at 16666667 gives n = 2 and
        // an interval of 16500000. Presents less than half a period apart give 0, and long pauses
        // give more than 8; neither adds an interval.
        int64_t n = (d + nominal_ / 2) / nominal_;
        if (n >= 1 && n <= 8) {
            intervals_.push_back(d / n);
            if (intervals_.size() > kPeriodWindow) intervals_.pop_front();
            // A few intervals are noise; the median of enough of them is the period.
            if (intervals_.size() >= 8) period_ = median_of(intervals_);
        }
    }
    // Moved on even when no interval was added, so that a pause is not counted into the next
    // interval.
    last_present_ = t;
    // Re-anchor: the present returned at the blank nearest to t, which keeps its number.
    VblankSample nearest = at(t + period_ / 2);
    msc_ref_ = nearest.msc;
    ref_ns_ = t;
}

bool ModelSource::last(VblankSample* out, std::string*) {
    // The time is read before the lock is taken, so a present may move the reference past it; at
    // copes with that by rounding down.
    int64_t t = now_();
    std::lock_guard<std::mutex> g(m_);
    *out = at(t);
    return true;
}

bool ModelSource::wait_after(int64_t after, int64_t timeout_ns, VblankSample* out, std::string*) {
    int64_t start = now_();
    int64_t target;
    {
        std::lock_guard<std::mutex> g(m_);
        VblankSample cur = at(start);
        // Waits for at least one further blank, even when after has already passed. With cur.msc
        // 20 and after 22 it is 3 periods.
        int64_t steps = std::max<int64_t>(1, after + 1 - cur.msc);
        target = cur.ns + steps * period_;
    }
    // Sleeps without the lock, so note_present and period_ns are not held up meanwhile.
    sleep_until_(std::min(target, start + timeout_ns));
    // The model is read again because a present may have re-anchored it during the sleep. The
    // result can still be at or before after, for instance when the time-out cut the sleep short;
    // VblankClock::publish drops such a blank.
    std::lock_guard<std::mutex> g(m_);
    *out = at(now_());
    return true;
}

// ---- Clock ----

void VblankClock::set_sources(std::vector<std::unique_ptr<VblankSource>> sources) {
    // The thread must be gone before the sources it uses are replaced.
    stop();
    sources_ = std::move(sources);
    // The old pointer refers to a source that the assignment above has destroyed.
    model_ = nullptr;
    for (auto& s : sources_)
        if (s->kind() == VblankKind::Model) model_ = static_cast<ModelSource*>(s.get());
    current_ = 0;
    chosen_ = false;
}

int64_t VblankClock::wait_timeout_ns() const {
    // At 60 Hz this gives about 66.7 ms; at 144 Hz four periods are under 28 ms, so the floor of
    // 50 ms holds. period_ns takes m_, so callers must not hold it.
    int64_t p = period_ns();
    return std::max<int64_t>(4 * p, 50000000);
}

bool VblankClock::choose() {
    // When no source works, current_ ends past the list; chosen_ set to false keeps step from
    // using it.
    for (current_ = 0; current_ < sources_.size(); ++current_) {
        VblankSource& src = *sources_[current_];
        std::string error;
        VblankSample a, b;
        // A source counts as working once it has answered with two successive blanks.
        bool ok = src.start(&error) && src.last(&a, &error) &&
                  src.wait_after(a.msc, std::max<int64_t>(4 * kNominalPeriodNs, 50000000), &b, &error);
        if (!ok) {
            std::lock_guard<std::mutex> g(m_);
            notes_.push_back(printf_text("display: %s not used: %s", vblank_kind_name(src.kind()), error.c_str()));
            continue;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            kind_ = src.kind();
            measured_ = src.measured();
            blank_ns_ = src.blank_ns();
            period_.reset();
            // The first blank goes only into the estimate. Publishing b afterwards supplies the
            // second one, so a period is known from the start.
            period_.add(a);
            have_latest_ = false;
        }
        chosen_ = true;
        // The clock's own thread follows the source from now on.
        src.release_thread();
        publish(b);
        return true;
    }
    chosen_ = false;
    return false;
}

// Goes only forward through the list, so a dropped source is not tried again until choose runs.
// When nothing follows, it returns false and current_ stays.
bool VblankClock::fall_back(const std::string& why) {
    const VblankKind from = sources_[current_]->kind();
    for (size_t next = current_ + 1; next < sources_.size(); ++next) {
        VblankSource& src = *sources_[next];
        std::string error;
        VblankSample s;
        if (!src.start(&error) || !src.last(&s, &error)) {
            std::lock_guard<std::mutex> g(m_);
            notes_.push_back(printf_text("display: %s not used: %s", vblank_kind_name(src.kind()), error.c_str()));
            continue;
        }
        current_ = next;
        {
            std::lock_guard<std::mutex> g(m_);
            notes_.push_back(printf_text("display: %s stopped (%s); now %s", vblank_kind_name(from), why.c_str(),
                                         vblank_kind_name(src.kind())));
            kind_ = src.kind();
            measured_ = src.measured();
            blank_ns_ = src.blank_ns();
            // Intervals across two sources would mix unrelated counters. Until the new source has
            // given two blanks, period_ns uses the model's or nominal period.
            period_.reset();
            // The new source counts on from the old one's last blank, so waiters never see
            // the counter go back.
            rebase_ = true;
        }
        changes_.fetch_add(1);
        // Called without m_ held, so the callback may use the clock's getters. The new source's
        // blank is not published yet, so latest still gives the old one.
        if (on_change_) on_change_(src.kind(), src.measured());
        publish(s);
        return true;
    }
    return false;
}

void VblankClock::publish(const VblankSample& raw) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (rebase_ && have_latest_) {
            // The model's mutex is taken here inside m_, so code holding the model's lock must not
            // call into the clock.
            int64_t p = period_.period_ns() > 0 ? period_.period_ns() : (model_ ? model_->period_ns() : kNominalPeriodNs);
            // Counts the blanks between the two sources by time, rounded, and at least 1. With
            // latest_ at counter 1000 and the new source's 7 two periods later, steps is 2,
            // offset_ becomes 995 and the blank is published as 1002.
            int64_t steps = std::max<int64_t>(1, (raw.ns - latest_.ns + p / 2) / p);
            offset_ = latest_.msc + steps - raw.msc;
        }
        rebase_ = false;
        VblankSample s{raw.msc + offset_, raw.ns};
        // Repeated or older blanks are dropped without waking anyone, so the published counter
        // only rises while have_latest_ holds.
        if (have_latest_ && s.msc <= latest_.msc) return;
        latest_ = s;
        have_latest_ = true;
        period_.add(s);
    }
    published_.notify_all();
}

bool VblankClock::step() {
    if (!chosen_ || sources_.empty()) return false;
    VblankSample cur;
    int64_t after;
    {
        std::lock_guard<std::mutex> g(m_);
        // Takes offset_ off again, because the source knows only its own counter. Without a
        // published blank, -1 accepts any counter from 0 on.
        after = have_latest_ ? latest_.msc - offset_ : -1;
    }
    std::string error;
    VblankSample s;
    if (sources_[current_]->wait_after(after, wait_timeout_ns(), &s, &error)) {
        publish(s);
        return true;
    }
    return fall_back(error);
}

void VblankClock::start_thread() {
    // Has no effect before a successful choose. If the loop ends by itself, running_ stays true,
    // so stop must be called before a new start.
    if (running_.load() || !chosen_) return;
    running_.store(true);
    thread_ = std::thread([this] {
        while (running_.load()) {
            if (!step()) {
                // Nothing answers any more (not even a model): stop publishing.
                {
                    std::lock_guard<std::mutex> g(m_);
                    notes_.push_back("display: no vertical-blank source answers");
                }
                if (on_change_) on_change_(VblankKind::Model, false);
                break;
            }
        }
    });
}

void VblankClock::stop() {
    running_.store(false);
    // May block until the current wait ends or times out. It must not be called from on_change_ on
    // the clock's thread, which would join itself.
    if (thread_.joinable()) thread_.join();
}

bool VblankClock::latest(VblankSample* out) const {
    std::lock_guard<std::mutex> g(m_);
    if (!have_latest_) return false;
    *out = latest_;
    return true;
}

VblankKind VblankClock::kind() const {
    std::lock_guard<std::mutex> g(m_);
    return kind_;
}

bool VblankClock::measured() const {
    std::lock_guard<std::mutex> g(m_);
    return measured_;
}

bool VblankClock::wait_published(int64_t after, int64_t timeout_ns, VblankSample* out) {
    std::unique_lock<std::mutex> lk(m_);
    // The condition is checked first under the lock, so a blank already published returns at once.
    // On a time-out *out is left alone.
    bool got = published_.wait_for(lk, std::chrono::nanoseconds(timeout_ns),
                                   [&] { return have_latest_ && latest_.msc > after; });
    if (got) *out = latest_;
    return got;
}

int64_t VblankClock::period_ns() const {
    {
        std::lock_guard<std::mutex> g(m_);
        // A modelled source uses the model's own period, which follows the presents, instead of
        // one measured from its modelled blanks.
        if (kind_ != VblankKind::Model && period_.period_ns() > 0) return period_.period_ns();
    }
    return model_ ? model_->period_ns() : kNominalPeriodNs;
}

void VblankClock::set_blank_ns(int64_t ns) {
    std::lock_guard<std::mutex> g(m_);
    blank_override_ns_ = ns;
}

bool VblankClock::in_blank(int64_t now) const {
    // Fetched before locking, because period_ns takes the same non-recursive mutex.
    int64_t p = period_ns();
    std::lock_guard<std::mutex> g(m_);
    if (!have_latest_) return false;
    // The source's own timings win over those from set_blank_ns. If the result is unknown or not
    // shorter than the period, the fixed fraction is used: 833333 ns at the nominal period.
    int64_t blank = blank_ns_ > 0 ? blank_ns_ : blank_override_ns_;
    if (blank <= 0 || blank >= p) blank = int64_t(double(p) * kBlankFraction);
    return in_blank_at(now, latest_, p, blank);
}

std::vector<std::string> VblankClock::take_notes() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    // The swap empties notes_ under the lock, so each note is handed out once.
    out.swap(notes_);
    return out;
}

}  // namespace platform::linux_backend
