// The vertical-blank clock over tables of (counter, time): the DRM and GLX sources behind their
// seams, the model, and the clock's choice and fallback. Time is a fake that only the fakes
// move, so nothing here waits.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/vblank.h"

namespace {

using namespace platform::linux_backend;

constexpr int64_t k5994 = 16683350;  // 59.94 Hz
constexpr int64_t k60 = 16666667;
constexpr int64_t kStart = 1000000000000LL;

struct FakeTime {
    int64_t now = kStart;
};

struct Blank {
    uint64_t seq;
    int64_t ns;
};

// Blanks of a display at `period`, counter from `first`, times from kStart; `skip` lists
// counters that never come (their blank is missed, as by a dropped vblank interrupt).
std::vector<Blank> blanks(uint64_t first, int n, int64_t period, std::vector<uint64_t> skip = {}) {
    std::vector<Blank> out;
    for (int i = 0; i < n; ++i) {
        uint64_t seq = first + uint64_t(i);
        bool skipped = false;
        for (uint64_t s : skip) skipped = skipped || s == seq;
        if (!skipped) out.push_back({seq, kStart + int64_t(i) * period});
    }
    return out;
}

// The kernel as a table: get_sequence answers the last blank at or before now; a queued
// event comes at the first blank at or after its counter.
class FakeDrm : public DrmOps {
public:
    FakeDrm(FakeTime* t, std::vector<Blank> table, int bits = 64, bool events = true)
        : t_(t), table_(std::move(table)), bits_(bits), events_(events) {}
    bool open(std::string* error) override {
        if (refuse_open) *error = "no /dev/dri/card node";
        return !refuse_open;
    }
    int counter_bits() override { return bits_; }
    int get_sequence(uint64_t* seq, int64_t* ns) override {
        if (fail_queries) return -EIO;
        const Blank* b = current();
        if (!b) return -EBUSY;
        *seq = b->seq;
        *ns = b->ns + ns_offset;
        return 0;
    }
    int queue_sequence(uint64_t target) override {
        if (!events_) return -ENOTSUP;
        queued_ = target;
        has_queued_ = true;
        return 0;
    }
    int wait_event(int64_t timeout_ns, uint64_t* seq, int64_t* ns) override {
        const int64_t until = t_->now + timeout_ns;
        for (const Blank& b : table_) {
            if (b.ns <= t_->now) continue;
            if (b.ns > until) break;
            const uint64_t mask = bits_ >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits_) - 1;
            // Counters at or past the target (modulo the counter's range).
            if (((b.seq - queued_) & mask) < (mask >> 1)) {
                t_->now = b.ns;
                *seq = b.seq;
                *ns = b.ns + ns_offset;
                has_queued_ = false;
                return 1;
            }
        }
        t_->now = until;
        return 0;
    }
    int64_t now_ns() override { return t_->now; }
    void sleep_ns(int64_t ns) override { t_->now += ns; }

    bool refuse_open = false;
    bool fail_queries = false;
    int64_t ns_offset = 0;  // added to every time stamp (a source on another clock)

private:
    const Blank* current() const {
        const Blank* last = nullptr;
        for (const Blank& b : table_)
            if (b.ns <= t_->now) last = &b;
        return last;
    }
    FakeTime* t_;
    std::vector<Blank> table_;
    int bits_;
    bool events_;
    uint64_t queued_ = 0;
    bool has_queued_ = false;
};

// glXGetSyncValuesOML as a table: the last blank at or before now, UST in microseconds.
class FakeGlx : public GlxOps {
public:
    FakeGlx(FakeTime* t, std::vector<Blank> table) : t_(t), table_(std::move(table)) {}
    bool open(std::string*) override { return true; }
    bool sync_values(int64_t* ust, int64_t* msc, int64_t* sbc) override {
        const Blank* last = nullptr;
        for (const Blank& b : table_)
            if (b.ns <= t_->now) last = &b;
        if (!last) return false;
        *ust = last->ns / 1000;
        *msc = int64_t(last->seq);
        *sbc = 0;
        return true;
    }
    int64_t now_ns() override { return t_->now; }
    void sleep_ns(int64_t ns) override { t_->now += ns; }

private:
    FakeTime* t_;
    std::vector<Blank> table_;
};

std::unique_ptr<ModelSource> model(FakeTime* t, int64_t period = k60) {
    return std::make_unique<ModelSource>(period, [t] { return t->now; },
                                         [t](int64_t until) { t->now = std::max(t->now, until); });
}

// A clock over one fake source and the model, on one fake time.
struct Clock {
    FakeTime t;
    std::unique_ptr<VblankClock> clock;
    FakeDrm* drm = nullptr;

    explicit Clock(std::function<std::unique_ptr<VblankSource>(FakeTime*)> make) {
        clock = std::make_unique<VblankClock>([this] { return t.now; });
        std::vector<std::unique_ptr<VblankSource>> sources;
        if (make) sources.push_back(make(&t));
        sources.push_back(model(&t));
        clock->set_sources(std::move(sources));
    }
    VblankSample latest() {
        VblankSample s;
        EXPECT_TRUE(clock->latest(&s));
        return s;
    }
};

std::unique_ptr<Clock> drm_clock(std::vector<Blank> table, int bits = 64, bool events = true,
                                 std::function<void(FakeDrm&)> adjust = nullptr) {
    FakeDrm* made = nullptr;
    auto c = std::make_unique<Clock>([&](FakeTime* t) {
        auto d = std::make_unique<FakeDrm>(t, std::move(table), bits, events);
        if (adjust) adjust(*d);
        made = d.get();
        return std::make_unique<DrmSource>(std::move(d));
    });
    c->drm = made;
    return c;
}

std::unique_ptr<Clock> glx_clock(std::vector<Blank> table) {
    return std::make_unique<Clock>(
        [&](FakeTime* t) { return std::make_unique<GlxSource>(std::make_unique<FakeGlx>(t, std::move(table))); });
}

// ---- Pure parts ----

TEST(VblankPure, CounterUnwrapFollowsWrapAroundsAndRefusesStepsBack) {
    struct Case {
        int bits;
        std::vector<uint64_t> raw;
        std::vector<int64_t> want;  // -1: refused
    };
    const Case cases[] = {
        {32, {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, {0xFFFFFFFE, 0xFFFFFFFF, 0x100000000, 0x100000001}},
        {32, {10, 13, 13}, {10, 13, 13}},  // a skipped pair of blanks, then the same blank again
        {32, {10, 9}, {10, -1}},           // a small step back is not a wrap
        {64, {5, 6, 4}, {5, 6, -1}},
    };
    for (const Case& c : cases) {
        CounterUnwrap u;
        u.bits = c.bits;
        for (size_t i = 0; i < c.raw.size(); ++i) {
            int64_t out = 0;
            bool ok = u.feed(c.raw[i], &out);
            if (c.want[i] < 0) {
                EXPECT_FALSE(ok) << "bits " << c.bits << " step " << i;
            } else {
                EXPECT_TRUE(ok);
                EXPECT_EQ(out, c.want[i]) << "bits " << c.bits << " step " << i;
            }
        }
    }
}

TEST(VblankPure, BlankLengthFromModeTimings) {
    // 1920x1080 at 60 Hz (CEA): 45 blank lines of 2200 pixels at 148.5 MHz.
    EXPECT_EQ(blank_ns_from_timings(1125, 1080, 2200, 148500), 666666);
    // 640x480 at 59.94 Hz: 45 lines of 800 pixels at 25.175 MHz.
    EXPECT_EQ(blank_ns_from_timings(525, 480, 800, 25175), 1429990);
    EXPECT_EQ(blank_ns_from_timings(480, 480, 800, 25175), 0);  // no blank lines: unknown
    EXPECT_EQ(blank_ns_from_timings(525, 480, 800, 0), 0);
}

TEST(VblankPure, InBlankIsTheStretchBeforeEachBlanksEnd) {
    const VblankSample last{100, kStart};
    const int64_t blank = 1000000;
    struct Case {
        int64_t at;
        bool in;
    };
    const Case cases[] = {
        {kStart, false},                  // scanout starts at the blank's end
        {kStart + k60 - blank - 1, false},
        {kStart + k60 - blank, true},
        {kStart + k60 - 1, true},
        {kStart + k60, false},
        {kStart + 3 * k60 - 10, true},    // blanks go on after the last one known
        {kStart - 10, true},              // and before it
    };
    for (const Case& c : cases) EXPECT_EQ(in_blank_at(c.at, last, k60, blank), c.in) << c.at - kStart;
}

TEST(VblankPure, PeriodIsTheMedianPerBlankAcrossSkippedBlanks) {
    PeriodEstimate p;
    for (const Blank& b : blanks(0, 40, k5994, {7, 8, 20})) p.add({int64_t(b.seq), b.ns});
    EXPECT_EQ(p.period_ns(), k5994);
}

// ---- DRM through its seam ----

TEST(VblankDrm, FollowsA5994HzDisplayBlankByBlank) {
    for (bool events : {true, false}) {
        auto c = drm_clock(blanks(500, 200, k5994), 64, events);
        c->t.now = kStart + k5994 / 2;
        ASSERT_TRUE(c->clock->choose());
        EXPECT_EQ(c->clock->kind(), VblankKind::Drm);
        EXPECT_TRUE(c->clock->measured());
        const int64_t first = c->latest().msc;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(c->clock->step());
        VblankSample s = c->latest();
        EXPECT_EQ(s.msc, first + 100) << "events " << events;
        EXPECT_EQ(s.ns, kStart + (s.msc - 500) * k5994);
        // The period is 59.94 Hz's, not a whole number of Hz's: no drift over the run.
        EXPECT_NEAR(double(c->clock->period_ns()), double(k5994), 2.0);
        EXPECT_EQ(c->clock->source_changes(), 0);
    }
}

TEST(VblankDrm, ASkippedBlankAdvancesTheCounterByTwoAndKeepsThePeriod) {
    auto c = drm_clock(blanks(0, 40, k60, {10}));
    c->t.now = kStart + k60 / 2;
    ASSERT_TRUE(c->clock->choose());
    std::vector<int64_t> seen;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(c->clock->step());
        seen.push_back(c->latest().msc);
    }
    // 0 and 1 were taken by choose(); 10 never came.
    EXPECT_EQ(seen, (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}));
    EXPECT_NEAR(double(c->clock->period_ns()), double(k60), 2.0);
}

TEST(VblankDrm, A32BitCounterWrapsAroundWithoutAStepBack) {
    auto c = drm_clock(blanks(0xFFFFFFF0u, 40, k60), 32);
    // The fake's counters are masked to 32 bits as a drmWaitVBlank reply is.
    c->t.now = kStart + k60 / 2;
    ASSERT_TRUE(c->clock->choose());
    int64_t prev = c->latest().msc;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(c->clock->step());
        int64_t m = c->latest().msc;
        EXPECT_EQ(m, prev + 1);
        prev = m;
    }
    EXPECT_GT(prev, int64_t(0xFFFFFFFFu));
    EXPECT_EQ(c->clock->kind(), VblankKind::Drm);
}

TEST(VblankDrm, ASourceThatStopsFallsBackToTheModelWithANote) {
    auto c = drm_clock(blanks(0, 20, k60));
    c->t.now = kStart + k60 / 2;
    // The display hears of each change of source (it keeps the record the runs are told of).
    std::vector<std::pair<VblankKind, bool>> changes;
    c->clock->set_on_change([&](VblankKind k, bool measured) { changes.push_back({k, measured}); });
    ASSERT_TRUE(c->clock->choose());
    c->clock->take_notes();
    EXPECT_TRUE(changes.empty()) << "the first choice is not a change";
    int64_t last_drm = 0;
    for (int i = 0; i < 30; ++i) {
        const int64_t before = c->t.now;
        ASSERT_TRUE(c->clock->step());
        // No wait lasts longer than its time-out of a few periods.
        EXPECT_LE(c->t.now - before, c->clock->wait_timeout_ns() + k60);
        if (c->clock->kind() == VblankKind::Drm) last_drm = c->latest().msc;
    }
    EXPECT_EQ(last_drm, 19);
    EXPECT_EQ(c->clock->kind(), VblankKind::Model);
    EXPECT_FALSE(c->clock->measured());
    EXPECT_EQ(c->clock->source_changes(), 1);
    EXPECT_EQ(changes, (std::vector<std::pair<VblankKind, bool>>{{VblankKind::Model, false}}));
    std::vector<std::string> notes = c->clock->take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("display: kernel (DRM) stopped (no blank within", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("now modelled"), std::string::npos);
    // The counter goes on from the kernel's, never back.
    EXPECT_GT(c->latest().msc, last_drm);
}

TEST(VblankDrm, SourcesThatCannotBeTrustedAreNotChosen) {
    struct Case {
        const char* what;
        std::function<void(FakeDrm&)> adjust;
        const char* note;
    };
    const Case cases[] = {
        {"no device", [](FakeDrm& d) { d.refuse_open = true; }, "display: kernel (DRM) not used: no /dev/dri/card node"},
        {"query fails", [](FakeDrm& d) { d.fail_queries = true; },
         "display: kernel (DRM) not used: sequence query failed: Input/output error"},
        {"other clock", [](FakeDrm& d) { d.ns_offset = -3600 * 1000000000LL; },
         "display: kernel (DRM) not used: time stamps -3600.0"},
    };
    for (const Case& k : cases) {
        auto c = drm_clock(blanks(0, 20, k60), 64, true, k.adjust);
        c->t.now = kStart + k60 / 2;
        ASSERT_TRUE(c->clock->choose()) << k.what;
        EXPECT_EQ(c->clock->kind(), VblankKind::Model) << k.what;
        std::vector<std::string> notes = c->clock->take_notes();
        ASSERT_EQ(notes.size(), 1u) << k.what;
        EXPECT_EQ(notes[0].rfind(k.note, 0), 0u) << notes[0];
    }
}

TEST(VblankDrm, ACounterThatGoesBackIsDropped) {
    std::vector<Blank> table = blanks(100, 10, k60);
    table.push_back({50, kStart + 10 * k60});  // the counter starts again lower
    for (const Blank& b : blanks(51, 10, k60)) table.push_back({b.seq, b.ns + 11 * k60});
    // Polled (as on SDL's descriptor), so the lower counter itself is read.
    auto c = drm_clock(table, 64, false);
    c->t.now = kStart + k60 / 2;
    ASSERT_TRUE(c->clock->choose());
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(c->clock->step());
    EXPECT_EQ(c->clock->kind(), VblankKind::Model);
    std::vector<std::string> notes = c->clock->take_notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.back().find("the frame counter went back"), std::string::npos) << notes.back();
}

// ---- GLX through its seam ----

TEST(VblankGlx, FollowsA5994HzDisplayAndFallsBackWhenItStops) {
    auto c = glx_clock(blanks(7000, 60, k5994));
    c->t.now = kStart + k5994 / 2;
    ASSERT_TRUE(c->clock->choose());
    EXPECT_EQ(c->clock->kind(), VblankKind::Glx);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->clock->step());
    VblankSample s = c->latest();
    EXPECT_EQ(s.msc, 7051);
    // UST is in microseconds: the time is the blank's to the microsecond.
    EXPECT_NEAR(double(s.ns), double(kStart + 51 * k5994), 1000.0);
    EXPECT_NEAR(double(c->clock->period_ns()), double(k5994), 1000.0);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->clock->step());
    EXPECT_EQ(c->clock->kind(), VblankKind::Model);
    EXPECT_EQ(c->clock->source_changes(), 1);
}

// ---- The model ----

TEST(VblankModel, PeriodComesFromTheMedianOfPresentIntervals) {
    FakeTime t;
    auto m = model(&t, k60);
    // Presents at 59.94 Hz, some a frame late, one far off: the median is 59.94 Hz's period.
    int64_t at = kStart;
    for (int i = 0; i < 40; ++i) {
        at += (i % 7 == 3 ? 2 : 1) * k5994 + (i == 20 ? 4000000 : 0);
        m->note_present(at);
    }
    EXPECT_NEAR(double(m->period_ns()), double(k5994), 2000.0);
    // After an hour of 59.94 Hz the model is still on the blank, not whole frames off.
    t.now = at + 215784 * k5994 + 1000;
    VblankSample s;
    std::string err;
    ASSERT_TRUE(m->last(&s, &err));
    EXPECT_LT(std::llabs(t.now - s.ns), k5994 / 4);
}

TEST(VblankModel, WaitsEndAtTheNextModelledBlankWithTheCounterOneUp) {
    FakeTime t;
    auto m = model(&t, k60);
    VblankSample a, b;
    std::string err;
    ASSERT_TRUE(m->last(&a, &err));
    ASSERT_TRUE(m->wait_after(a.msc, 4 * k60, &b, &err));
    EXPECT_EQ(b.msc, a.msc + 1);
    EXPECT_EQ(b.ns, a.ns + k60);
    EXPECT_FALSE(m->measured());
}

}  // namespace
