// The simulated display.
#include "platform/sim/sim_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/sim/scheduler.h"

namespace sim::detail {
// Simulates the display on the virtual clock, with retraces computed from the configured phase and
// interval instead of being run as events. A flip only notes the blank at which it is due;
// update() applies it when a later call finds that time reached, so methods that read or change
// pages must call update() first. Queries, refusals and timed blits sleep on the virtual clock,
// which lets other participants run. Calls that change the display's state are logged as text with
// their error code. One SimDisplay exists from display_begin() to display_end().
void sleep_until_ns(int64_t until);
}  // namespace sim::detail

namespace sim::detail {

namespace {

std::unique_ptr<SimDisplay> g_display;

World& world() {
    if (!g_world) fatal("the simulation is not running");
    return *g_world;
}

SimDisplay& display() {
    if (!g_display) fatal("the simulation is not running");
    return *g_display;
}

int64_t now_relaxed() { return g_world->now.load(std::memory_order_relaxed); }

// What one status query costs: poll_ns, or in a seeded run a draw from poll_ns / 2 to 2 x poll_ns
// (above poll_ns only while under a quarter of the blank, so every blank is still seen).
int64_t poll_cost(World& w) {
    const DisplayConfig& d = w.config.display;
    if (w.config.seed == 0 || d.poll_ns <= 0) return d.poll_ns;
    // With a 60 Hz refresh, a blank fraction of 0.05 and poll_ns 5000, the blank is about 833333
    // ns and the draw runs from 2500 to 10000, both included. With a blank of 12000 ns the quarter
    // is 3000, so the upper end stays at poll_ns.
    const int64_t blank = int64_t(d.blank_fraction * d.refresh_ms * 1e6);
    const int64_t lo = std::max<int64_t>(d.poll_ns / 2, 1);
    const int64_t hi = std::max(std::min(2 * d.poll_ns, blank / 4), d.poll_ns);
    return lo + int64_t(draw_below(w, uint64_t(hi - lo) + 1));
}

std::string mode_text(const platform::DisplayMode& m) {
    char t[64];
    std::snprintf(t, sizeof t, "%dx%dx%d@%d", m.width, m.height, m.bpp, m.refresh_hz);
    return t;
}

}  // namespace

std::vector<platform::DisplayDriver> SimDisplay::enumerate_drivers() { return world().config.display.drivers; }

// The answer describes the time at entry, not the time of return: the state is worked out for t
// and the cost is slept afterwards. Failed queries cost time and are counted too.
platform::VblankStatus SimDisplay::vblank_status(int) {
    update();  // the retrace thread polls often: pages are recorded close to their blank
    World& w = world();
    const DisplayConfig& d = w.config.display;
    int64_t t = now_relaxed();
    platform::VblankStatus st{0, false};
    int64_t until = t + poll_cost(w);
    // Must be read before the counter moves, since fail_first_query concerns the query that finds
    // it at zero.
    bool first = w.vblank_queries == 0;
    w.vblank_queries++;
    if ((first && d.fail_first_query) || (d.fail_from_ns >= 0 && t >= d.fail_from_ns)) {
        st.code = d.fail_code;
    } else if (d.endless_blank_from_ns >= 0 && t >= d.endless_blank_from_ns) {
        st.in_blank = true;
    } else if (d.no_blank_from_ns >= 0 && t >= d.no_blank_from_ns) {
        st.in_blank = false;
    } else {
        double period = d.refresh_ms * 1e6;
        double rel = double(t) - d.phase_ms * 1e6;
        // Index of the latest retrace that has started. With phase 0, a 10 ms interval and a blank
        // fraction of 0.25, t = 22498000 gives k = 2 and a blank end of 22500000. A query costing
        // 5000 ns then returns at 22500000 instead of 22503000.
        double k = std::floor(rel / period);
        // The blank lasts until the first nanosecond past its end.
        const int64_t end = int64_t(std::ceil(d.phase_ms * 1e6 + (k + d.blank_fraction) * period));
        st.in_blank = t < end &&
                      std::find(d.invisible_retraces.begin(), d.invisible_retraces.end(), int64_t(k)) ==
                          d.invisible_retraces.end();
        // A query that the blank's end overtakes returns as the blank ends, so that the next
        // one sees the end at once: the end is then seen at the same point of every refresh,
        // whatever the phase of the polling.
        if (st.in_blank) until = std::min(until, end);
    }
    sleep_until_ns(until);
    return st;
}

// An unknown driver index gives an empty list, which makes set_mode() refuse any mode. Configured
// modes replace the built-in ones entirely.
std::vector<platform::DisplayMode> SimDisplay::list_modes(int display) {
    const DisplayConfig& d = world().config.display;
    if (display < 0 || display >= int(d.drivers.size())) return {};
    if (!d.modes.empty()) return d.modes;
    struct Size {
        int width, height;
    };
    static const Size sizes[] = {{640, 480},   {800, 600},   {1024, 768},  {1152, 864}, {1280, 720},
                                 {1280, 960},  {1280, 1024}, {1366, 768},  {1600, 900}, {1600, 1200},
                                 {1680, 1050}, {1920, 1080}, {1920, 1200}, {2560, 1440}};
    // Rounded to whole hertz: an interval of 16.67 ms gives 60. An interval that is not positive
    // gives 0, which set_mode() accepts as matching any rate.
    int hz = d.refresh_ms > 0 ? int(1000.0 / d.refresh_ms + 0.5) : 0;
    std::vector<platform::DisplayMode> out;
    for (const Size& s : sizes)
        for (int bpp : {8, 16, 24, 32}) out.push_back({s.width, s.height, bpp, hz});
    return out;
}

// Hands the code back so that callers can log and return in one statement.
long SimDisplay::log(const std::string& call, long code) {
    if (code == 0) {
        calls_.push_back(call);
    } else {
        char t[32];
        // The mask keeps a negative code to eight hex digits where long has 64 bits: -1 is written
        // as ffffffff.
        std::snprintf(t, sizeof t, " -> %lx", (unsigned long)(code & 0xFFFFFFFFL));
        calls_.push_back(call + t);
    }
    return code;
}

long SimDisplay::refuse(long code) {
    // At least 1 ns passes even when refusal_ns is 0, so a loop that retries a refused flip moves
    // the clock on towards the blank it waits for.
    sleep_until_ns(now_relaxed() + std::max<int64_t>(world().config.display.refusal_ns, 1));
    return code;
}

void SimDisplay::drop_chain() {
    pages_.clear();
    // The pending flip must go with the pages, because update() would otherwise read page 0 of an
    // empty chain.
    pending_ = false;
}

// Notes the configured change of time source at most once per mode. Nothing runs at the moment of
// the change itself: it is noted by the first call here after that time.
void SimDisplay::source_change() {
    const DisplayConfig& d = world().config.display;
    if (!mode_set_ || source_changed_ || d.source_change_at_ns < 0 || now_relaxed() < d.source_change_at_ns) return;
    source_changed_ = true;
    platform::source_log_note(&sources_, d.changed_source, d.changed_source_measured);
}

std::vector<platform::DisplaySourceUse> SimDisplay::sources_used(int64_t after) {
    source_change();
    return platform::source_log_since(sources_, after);
}

int64_t SimDisplay::sources_used_serial() {
    source_change();
    return sources_.serial;
}

// Applies a flip whose blank has started, also when the clock stands exactly on its start. The
// recorded time is that of the blank, however late this call comes.
void SimDisplay::update() {
    source_change();
    if (!pending_ || now_relaxed() < pending_at_ns_) return;
    // Cleared before anything else, so a callback that asks for the display's state finds the flip
    // done and does not apply it again.
    pending_ = false;
    desktop_ = false;
    // Rotates the contents by one place: pages A, B, C become B, C, A, so the first back buffer is
    // shown and the old front page becomes the last back buffer.
    for (size_t i = 0; i + 1 < pages_.size(); ++i) std::swap(pages_[i].bytes, pages_[i + 1].bytes);
    VisiblePage v;
    v.retrace = pending_retrace_;
    v.time_ns = pending_at_ns_;
    v.hash = platform::image_hash(pages_[0]);
    v.flip = ++flips_;
    const DisplayConfig& d = world().config.display;
    if (d.keep_pixels) v.pixels = std::make_shared<const platform::Image>(pages_[0]);
    visible_.push_back(v);
    if (d.on_visible) d.on_visible(visible_.back(), pages_[0]);
}

long SimDisplay::acquire_exclusive(int display) {
    const DisplayConfig& d = world().config.display;
    std::string call = "acquire_exclusive " + std::to_string(display);
    if (display < 0 || display >= int(d.drivers.size())) return log(call, platform::kDisplayErrInvalidParams);
    if (d.exclusive_fail_code) return log(call, d.exclusive_fail_code);
    exclusive_ = true;
    display_ = display;
    return log(call, 0);
}

long SimDisplay::release_exclusive() {
    // A flip already due is recorded before its pages are dropped; one still waiting for its blank
    // is lost. The state is cleared whatever code is returned.
    update();
    drop_chain();
    mode_set_ = false;
    palette_set_ = false;
    exclusive_ = false;
    display_ = -1;
    desktop_ = false;
    return log("release_exclusive", world().config.display.release_fail_code);
}

// A refused mode leaves the previous mode, chain and palette as they were, because all tests come
// before the first change.
long SimDisplay::set_mode(const platform::DisplayMode& mode) {
    const DisplayConfig& d = world().config.display;
    std::string call = "set_mode " + mode_text(mode);
    if (!exclusive_) return log(call, platform::kDisplayErrNoExclusiveMode);
    if (d.set_mode_fail_code) return log(call, d.set_mode_fail_code);
    bool offered = false;
    for (const platform::DisplayMode& m : list_modes(display_)) {
        if (m.width == mode.width && m.height == mode.height && m.bpp == mode.bpp &&
            (mode.refresh_hz == 0 || m.refresh_hz == 0 || m.refresh_hz == mode.refresh_hz))
            offered = true;
    }
    if (!offered) return log(call, platform::kDisplayErrInvalidMode);
    update();
    // Surfaces of the previous mode are lost with it.
    drop_chain();
    palette_set_ = false;
    // The mode's clock: the configured source, or the changed one once its time has come.
    source_change();
    // Set afresh for each mode: a change that is already due is noted as this mode's source at
    // once, while one still to come is left for source_change().
    source_changed_ = d.source_change_at_ns >= 0 && now_relaxed() >= d.source_change_at_ns;
    if (source_changed_)
        platform::source_log_note(&sources_, d.changed_source, d.changed_source_measured);
    else
        platform::source_log_note(&sources_, d.time_source, d.time_source_measured);
    mode_set_ = true;
    mode_ = mode;
    return log(call, 0);
}

long SimDisplay::restore_mode() {
    update();
    drop_chain();
    mode_set_ = false;
    palette_set_ = false;
    return log("restore_mode", world().config.display.restore_mode_fail_code);
}

long SimDisplay::video_memory_total(uint64_t* bytes) {
    const DisplayConfig& d = world().config.display;
    if (d.video_memory_fail_code) return d.video_memory_fail_code;
    *bytes = d.video_memory_bytes;
    return 0;
}

// Makes n back buffers plus the visible page, so n = 2 gives three images with page 0 on screen.
// The argument and configured-fault tests leave an existing chain alone; once they pass, the old
// chain is dropped, even if creating an image then fails.
long SimDisplay::create_flip_chain(int n) {
    const DisplayConfig& d = world().config.display;
    std::string call = "create_flip_chain " + std::to_string(n);
    if (!exclusive_) return log(call, platform::kDisplayErrNoExclusiveMode);
    if (!mode_set_ || n < 1) return log(call, platform::kDisplayErrInvalidParams);
    if (d.chain_fail_code) return log(call, d.chain_fail_code);
    if (d.no_flip) return log(call, platform::kDisplayErrNoFlipHw);
    if (d.oom_from_buffers > 0 && n >= d.oom_from_buffers) return log(call, platform::kDisplayErrOutOfVideoMemory);
    update();
    drop_chain();
    std::vector<platform::Image> pages(size_t(n) + 1);
    for (platform::Image& p : pages) {
        if (!platform::image_create(&p, mode_.width, mode_.height, mode_.bpp))
            return log(call, platform::kDisplayErrOutOfVideoMemory);
        // A palette installed before the chain was made must reach the new pages too, as
        // set_palette() writes only to those that exist at the time.
        if (palette_set_) p.palette = palette_;
    }
    pages_ = std::move(pages);
    // Flip numbers restart with each chain, while the list of visible pages goes on over the
    // display's life.
    flips_ = 0;
    desktop_ = false;
    return log(call, 0);
}

void SimDisplay::release_flip_chain() {
    update();
    drop_chain();
    log("release_flip_chain", 0);
}

int SimDisplay::back_buffer_count() { return pages_.empty() ? 0 : chain_pages() - 1; }

// The index names a position in the chain, not a fixed buffer: a flip swaps the bytes between the
// images. A pointer from here must not be kept once the chain is released or the mode changes.
platform::Image* SimDisplay::page(int i) {
    update();
    if (i < 0 || i >= chain_pages() || i == world().config.display.missing_page) return nullptr;
    return &pages_[size_t(i)];
}

long SimDisplay::flip() {
    update();
    const DisplayConfig& d = world().config.display;
    if (pages_.empty()) return platform::kDisplayErrNotFlippable;
    int64_t t = now_relaxed();
    // Pages are not rotated a second time, and the blank already chosen stays in force.
    if (pending_ && d.cheating_flip) return 0;  // accepted without waiting; shown at the same blank
    if (pending_) return refuse(platform::kDisplayErrWasStillDrawing);
    for (const TimeWindow& b : d.flip_busy)
        if (t >= b.from_ns && t < b.until_ns) return refuse(platform::kDisplayErrWasStillDrawing);
    if (d.flip_fail_from_ns >= 0 && t >= d.flip_fail_from_ns) return refuse(d.flip_fail_code);
    // Visible at the start of the first blank after now.
    double period = d.refresh_ms * 1e6;
    // A flip made exactly at the start of a retrace waits for the next one. With phase 0 and a 10
    // ms interval, both t = 20000000 and t = 24000000 give k = 3 and become visible at 30000000.
    double k = std::floor((double(t) - d.phase_ms * 1e6) / period) + 1.0;
    pending_retrace_ = int64_t(k);
    pending_at_ns_ = int64_t(std::ceil(d.phase_ms * 1e6 + k * period));
    pending_ = true;
    return 0;
}

bool SimDisplay::flip_pending() {
    update();
    return pending_;
}

long SimDisplay::blit(int i, int x, int y, const platform::Image& src, const platform::Rect& src_rect) {
    // page() also applies a flip that is due, so the pending test below refuses only when the
    // blank has not yet come.
    platform::Image* dst = page(i);
    if (!dst) return platform::kDisplayErrInvalidParams;
    if (pending_) return refuse(platform::kDisplayErrWasStillDrawing);
    if (src.bpp != dst->bpp) return platform::kDisplayErrInvalidParams;
    // Copied before the sleep: other participants may run during it and release the chain, which
    // would leave dst dangling.
    platform::image_copy(*dst, x, y, src, src_rect);
    const DisplayConfig& d = world().config.display;
    if (d.blit_ns > 0 || d.blit_ns_per_line > 0) {
        const platform::Rect r = platform::rect_clip(src_rect, src.width, src.height);
        // Only lines that lie inside the source are charged. A rectangle from 0 to 500 on a
        // 480-line image counts as 480, which at 100 ns a line and blit_ns 2000 takes 50000 ns.
        const int64_t lines = platform::rect_empty(r) ? 0 : r.bottom - r.top;
        sleep_until_ns(now_relaxed() + d.blit_ns + lines * d.blit_ns_per_line);
    }
    return 0;
}

// Follows the same refusal rules as blit(), but a fill that succeeds takes no virtual time.
long SimDisplay::fill(int i, const platform::Rect& r, uint32_t pixel) {
    platform::Image* dst = page(i);
    if (!dst) return platform::kDisplayErrInvalidParams;
    if (pending_) return refuse(platform::kDisplayErrWasStillDrawing);
    platform::image_fill(*dst, r, pixel);
    return 0;
}

long SimDisplay::system_palette(std::vector<uint32_t>* entries) {
    long code = world().config.display.system_palette_fail_code;
    if (code) return code;
    *entries = platform::standard_palette();
    return 0;
}

long SimDisplay::set_palette(const std::vector<uint32_t>& entries) {
    update();  // a page that became visible is recorded with the palette it was shown with
    const DisplayConfig& d = world().config.display;
    if (!mode_set_ || mode_.bpp != 8) return log("set_palette", platform::kDisplayErrNotPalettized);
    if (entries.size() != size_t(platform::kPaletteEntries))
        return log("set_palette", platform::kDisplayErrInvalidParams);
    if (d.set_palette_fail_code) return log("set_palette", d.set_palette_fail_code);
    palette_ = entries;
    palette_set_ = true;
    // Takes effect on all pages at once, the visible one included, without waiting for a blank.
    // The copy kept in palette_ serves chains made later in the same mode.
    for (platform::Image& p : pages_) p.palette = entries;
    return log("set_palette", 0);
}

long SimDisplay::show_desktop() {
    update();
    // A flip that is not yet due is given up and never recorded as visible. The chain itself
    // stays, and the next flip that becomes visible clears desktop_ again.
    pending_ = false;
    desktop_ = true;
    return log("show_desktop", 0);
}

// The palette is copied whether or not one is in force, so read it together with palette_set: a
// mode change clears the flag but keeps the entries.
DisplayState SimDisplay::state() {
    update();
    DisplayState s;
    s.exclusive = exclusive_;
    s.display = display_;
    s.mode_set = mode_set_;
    s.mode = mode_;
    s.back_buffers = back_buffer_count();
    s.flip_pending = pending_;
    s.desktop_shown = desktop_;
    s.palette_set = palette_set_;
    s.palette = palette_;
    s.flips = flips_;
    return s;
}

const std::vector<VisiblePage>& SimDisplay::visible() {
    update();
    return visible_;
}

// Each call makes a new display with empty logs. The pointer returned is owned here and ends with
// display_end().
platform::Display* display_begin() {
    g_display = std::make_unique<SimDisplay>();
    return g_display.get();
}

void display_end() { g_display.reset(); }

}  // namespace sim::detail

namespace sim {

// These three return copies, so a test can keep the results after the simulation has ended, but
// the calls themselves need a running one.
DisplayState display_state() { return detail::display().state(); }
std::vector<VisiblePage> visible_pages() { return detail::display().visible(); }
std::vector<std::string> display_calls() { return detail::display().calls(); }

}  // namespace sim
