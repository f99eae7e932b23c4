// The dry run's frame record and load (see simulate.h).
#include "runner/shell/simulate.h"

#include <csignal>

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/retrace.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/input/responses.h"
#include "runner/output/spool.h"
#include "runner/present/display_errors.h"
#include "runner/base/frame.h"
#include "runner/present/scheduler.h"
#include "runner/present/sound_play.h"
#include "runner/present/text.h"
#include "runner/present/video_play.h"
#include "runner/shell/job.h"
#include "runner/base/job_state.h"

namespace runner {

namespace {

// The frame whose flip was issued last: the page it put on the way is the next to become
// visible (a pending flip refuses the next one).
struct FlippedFrame {
    std::string name;
    int item = 0;
};

struct Record {
    SimulateOptions options;
    platform::File log;              // the frames log, while it is written
    platform::File sound_log;        // the sound log, while it is written
    bool sound_log_failed = false;
    bool log_failed = false;         // a line could not be written: no more go in
    int pages = 0;                   // pages that became visible (the log's lines)
    FlippedFrame pending;            // written under the queue lock, read at the page's blank
    std::atomic<long long> tick0_retrace{0};  // the display's retrace index of tick 0
    // Retrace thread: set once tick0_retrace holds this job's value. Subject: reads it.
    std::atomic<bool> tick0_known{false};
    std::string failure;             // the first write that failed
    platform::Services saved;        // the simulation's services, with its own display
    bool installed = false;
    bool recording = false;          // from simulate_prepare to simulate_finish
    core::TickCallback saved_tick = nullptr;
    void (*saved_write_item_line)() = nullptr;
    int item_lines = 0;
};

Record g_rec;

// Size of the spool file; -1 when there is none.
long long spool_size() {
    platform::FileInfo st;
    if (platform::files().info(kSpoolFileName, &st) != 0 || st.kind == platform::FileKind::Missing) return -1;
    return static_cast<long long>(st.size);
}

// The job's item-line writer, counted for --kill-after. A call writes no line for item 0, for
// an item that recorded nothing, or in binary mode; the spool is unbuffered, so a line that
// was written has made it grow.
void counted_write_item_line() {
    const long long before = spool_size();
    g_rec.saved_write_item_line();
    if (spool_size() > before && ++g_rec.item_lines >= g_rec.options.kill_after_items) raise(SIGKILL);
}

// A page's frame name: the reports' name of a frame (plain text, cut as they cut it), kept on
// one line.
std::string frame_name(const Frame& f) {
    const char* text = frame_text(f);
    size_t limit = kDisplayErrorRawMax;
    if (f.text_length > 0) limit = std::min(limit, static_cast<size_t>(f.text_length));
    std::string name = plain_text(text, strnlen(text, limit));
    if (name.size() > kDisplayErrorNameMax) name.resize(kDisplayErrorNameMax);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    }
    return name;
}

// The element the scheduler is flipping: it walks the queue in order and flips the first
// picture element that is copied, not yet flipped and due (its tick at most one ahead), so
// that is the first such element. The queue lock is held by the flipping thread.
const Frame* flipping_element() {
    QueueLockGuard g;
    const int32_t cur = scheduler_snapshot().current_tick;
    const Frame* ready = nullptr;
    for (const Frame* f = frame_pool().queue_first; f; f = f->next) {
        const uint32_t fl = f->flags;
        if (fl & (kFrameDone | kFrameFlipped | kFrameComposed | kFrameSound)) continue;
        if (!(fl & kFrameReady)) continue;
        if (int64_t(cur) >= int64_t(f->start_tick) - 1) return f;
        if (!ready) ready = f;
    }
    return ready;  // a flip out of the tick walk (digital video flips its element at once)
}

// The simulated display, with each successful flip noted.
class FlipRecorder : public platform::Display {
public:
    explicit FlipRecorder(platform::Display* inner) : d_(inner) {}
    std::vector<platform::DisplayDriver> enumerate_drivers() override { return d_->enumerate_drivers(); }
    platform::VblankStatus vblank_status(int display) override { return d_->vblank_status(display); }
    std::vector<platform::DisplayMode> list_modes(int display) override { return d_->list_modes(display); }
    long acquire_exclusive(int display) override { return d_->acquire_exclusive(display); }
    long release_exclusive() override { return d_->release_exclusive(); }
    long set_mode(const platform::DisplayMode& mode) override { return d_->set_mode(mode); }
    long restore_mode() override { return d_->restore_mode(); }
    long video_memory_total(uint64_t* bytes) override { return d_->video_memory_total(bytes); }
    long create_flip_chain(int back_buffers) override { return d_->create_flip_chain(back_buffers); }
    void release_flip_chain() override { d_->release_flip_chain(); }
    int back_buffer_count() override { return d_->back_buffer_count(); }
    platform::Image* page(int i) override { return d_->page(i); }
    long flip() override {
        long code = d_->flip();
        if (code == platform::kDisplayOk) {
            FlippedFrame shown;
            const std::string video = video_flip_name();
            if (!video.empty()) shown = FlippedFrame{video, job_flags.current_item.load()};
            else if (const Frame* f = flipping_element()) shown = FlippedFrame{frame_name(*f), job_flags.current_item.load()};
            else shown.item = job_flags.current_item.load();
            g_rec.pending = std::move(shown);
        }
        return code;
    }
    bool flip_pending() override { return d_->flip_pending(); }
    bool last_flip(platform::FlipRecord* out) override {
        if (flips_.empty()) return false;
        *out = flips_.back();
        return true;
    }
    bool flip_by_serial(int64_t serial, platform::FlipRecord* out) override {
        for (auto it = flips_.rbegin(); it != flips_.rend(); ++it) {
            if (it->serial == serial) {
                *out = *it;
                return true;
            }
        }
        return false;
    }
    // The simulated display's pages become visible exactly at their blanks.
    platform::DisplayTiming timing() override {
        platform::DisplayTiming t;
        t.source = "simulated";
        t.measured = true;
        t.flips = int64_t(flips_.size());
        return t;
    }
    // A page became visible: its flip's record (onset at the blank's end, the start of scanout,
    // as real displays stamp it).
    void visible(const sim::VisiblePage& v) {
        const sim::DisplayConfig& c = sim::config().display;
        platform::FlipRecord r;
        r.serial = v.flip;
        r.counter = v.retrace;
        r.onset_ns = v.time_ns + int64_t(std::llround(c.refresh_ms * c.blank_fraction * 1e6));
        r.measured = true;
        r.page_flip = true;
        flips_.push_back(r);
        if (flips_.size() > 512) flips_.erase(flips_.begin());
    }
    long blit(int page, int x, int y, const platform::Image& src, const platform::Rect& src_rect) override {
        return d_->blit(page, x, y, src, src_rect);
    }
    long fill(int page, const platform::Rect& r, uint32_t pixel) override { return d_->fill(page, r, pixel); }
    long system_palette(std::vector<uint32_t>* entries) override { return d_->system_palette(entries); }
    long set_palette(const std::vector<uint32_t>& entries) override { return d_->set_palette(entries); }
    long show_desktop() override { return d_->show_desktop(); }

private:
    platform::Display* d_;
    std::vector<platform::FlipRecord> flips_;  // the latest flips that became visible
};

std::unique_ptr<FlipRecorder> g_recorder;

// The display's retrace index at the virtual time now (retrace k starts at phase + k x refresh).
long long retrace_index_now() {
    const sim::DisplayConfig& d = sim::config().display;
    const double period_ns = d.refresh_ms * 1e6;
    return static_cast<long long>(std::floor((double(sim::now_ns()) - d.phase_ms * 1e6) / period_ns));
}

// A page became visible (called by the simulated display at the page's blank; no platform
// call that waits may be made here).
void page_visible(const sim::VisiblePage& v, const platform::Image& page) {
    Record& r = g_rec;
    if (!r.recording) return;
    if (g_recorder) g_recorder->visible(v);
    ++r.pages;
    if (r.log.is_open() && !r.log_failed) {
        // The job's clock at the blank's start: now on that clock, less the time since.
        const double time_ms = core::timebase_ms() - double(sim::now_ns() - v.time_ns) / 1e6;
        const std::string line =
            frames_log_line(v.retrace - r.tick0_retrace.load(), time_ms, r.pending.name, r.pending.item);
        if (platform::files().write(r.log, line.data(), line.size()) != 0) {
            r.log_failed = true;
            if (r.failure.empty()) r.failure = "cannot write the frames log";
        }
    }
    if (!r.options.frames_dir.empty()) {
        char name[32];
        snprintf(name, sizeof name, "%05d.png", r.pages);
        const std::string& dir = r.options.frames_dir;
        const std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
        if (!write_png(path, page) && r.failure.empty()) r.failure = "cannot write " + path;
    }
}

// A sound start reached the simulated device (called by the sound thread).
void sound_started(const SoundStartNote& n) {
    Record& r = g_rec;
    if (!r.recording || !r.sound_log.is_open() || r.sound_log_failed) return;
    const std::string line = sound_log_line(n.first_sample_ms, n.probe_ms, n.file, n.item, n.tick, n.onset_ms);
    if (platform::files().write(r.sound_log, line.data(), line.size()) != 0) {
        r.sound_log_failed = true;
        if (r.failure.empty()) r.failure = "cannot write the sound log";
    }
}

// The retrace thread's callback in a dry run: notes where tick 0 lies on the display, grants
// a request the job waits for, runs the scheduler's callback, and loses the CPU after the ticks
// --load names.
void dry_run_tick() {
    const SimulateOptions& o = g_rec.options;
    const int32_t tick = core::retrace_ticks();
    // Tick 1 is counted just after the blank that follows tick 0's.
    if (tick == 1) {
        g_rec.tick0_retrace.store(retrace_index_now() - 1);
        g_rec.tick0_known.store(true);
    }
    if (o.grant_requests && job_state.load() == JOB_AWAIT_REQUEST && request_allowed()) {
        // As an accepted request: the item starts at this tick.
        job().item_start_tick.store(tick);
        job_flags.request.store(true);
    }
    if (g_rec.saved_tick) g_rec.saved_tick();
    if (o.load_ms > 0 && std::find(o.load_ticks.begin(), o.load_ticks.end(), tick) != o.load_ticks.end())
        platform::sleep_ms(o.load_ms);
}

}  // namespace

bool simulate_tick_time_ns(long long tick, int64_t* ns) {
    if (!g_rec.tick0_known.load()) return false;
    const sim::DisplayConfig& d = sim::config().display;
    *ns = int64_t(std::llround(d.phase_ms * 1e6 + double(g_rec.tick0_retrace.load() + tick) * d.refresh_ms * 1e6));
    return true;
}

std::string frames_log_line(long long tick, double time_ms, const std::string& name, int item) {
    char head[64];
    snprintf(head, sizeof head, "%lld %.3f \"", tick, time_ms);
    char tail[32];
    snprintf(tail, sizeof tail, "\" %d\n", item);
    return head + name + tail;
}

std::string sound_log_line(double first_ms, double probe_ms, const std::string& file, int item, long long tick,
                           double onset_ms) {
    char head[64];
    snprintf(head, sizeof head, "%.3f %.3f \"", first_ms, probe_ms);
    char tail[80];
    snprintf(tail, sizeof tail, "\" %d %lld %.3f\n", item, tick, onset_ms);
    return head + file + tail;
}

bool write_png(const std::string& path, const platform::Image& image) {
    if (image.width <= 0 || image.height <= 0) return false;
    const size_t w = size_t(image.width), h = size_t(image.height);
    std::vector<uint8_t> rgb(w * h * 3);
    std::vector<uint32_t> row(w);
    for (size_t y = 0; y < h; ++y) {
        platform::image_row_colours(image, int(y), row.data());
        uint8_t* out = rgb.data() + y * w * 3;
        for (size_t x = 0; x < w; ++x) {
            out[3 * x] = uint8_t(row[x] >> 16);
            out[3 * x + 1] = uint8_t(row[x] >> 8);
            out[3 * x + 2] = uint8_t(row[x]);
        }
    }
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(w);
    png.height = png_uint_32(h);
    png.format = PNG_FORMAT_RGB;
    // Encoded in memory (asked for its size first), then written through the file service.
    png_alloc_size_t size = 0;
    std::vector<uint8_t> bytes;
    bool ok = png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), png_int_32(w * 3), nullptr) != 0;
    if (ok) {
        bytes.resize(size);
        ok = png_image_write_to_memory(&png, bytes.data(), &size, 0, rgb.data(), png_int_32(w * 3), nullptr) != 0;
    }
    png_image_free(&png);
    if (!ok) return false;
    platform::Files& files = platform::files();
    platform::File f;
    if (files.open(path, platform::FileMode::Write, &f) != 0) return false;
    ok = files.write(f, bytes.data(), size) == 0;
    ok = files.close(&f) == 0 && ok;
    if (!ok) files.remove(path);  // no half picture
    return ok;
}

bool simulate_prepare(const SimulateOptions& options, sim::Config* config, std::string* error) {
    Record& r = g_rec;
    r.options = options;
    r.pages = 0;
    r.pending = FlippedFrame{};
    r.tick0_retrace.store(0);
    r.tick0_known.store(false);
    r.failure.clear();
    r.log_failed = false;
    platform::Files& files = platform::files();
    if (!options.frames_log.empty() && files.open(options.frames_log, platform::FileMode::Write, &r.log) != 0) {
        *error = "cannot open the frames log " + options.frames_log;
        return false;
    }
    r.sound_log_failed = false;
    if (!options.sound_log.empty() && files.open(options.sound_log, platform::FileMode::Write, &r.sound_log) != 0) {
        *error = "cannot open the sound log " + options.sound_log;
        if (r.log.is_open()) files.close(&r.log);
        return false;
    }
    if (!options.frames_dir.empty()) {
        files.create_folders(options.frames_dir, 0755);
        platform::FileInfo st;
        if (files.info(options.frames_dir, &st) != 0 || st.kind != platform::FileKind::Folder) {
            *error = "cannot make the folder " + options.frames_dir;
            if (r.log.is_open()) files.close(&r.log);
            if (r.sound_log.is_open()) files.close(&r.sound_log);
            return false;
        }
    }
    if (r.log.is_open() || !options.frames_dir.empty() || options.record_onsets)
        config->display.on_visible = page_visible;
    r.recording = true;
    return true;
}

void simulate_install() {
    Record& r = g_rec;
    if (r.installed) return;
    g_recorder = std::make_unique<FlipRecorder>(platform::g_services.display);
    platform::Services s = platform::g_services;
    s.display = g_recorder.get();
    r.saved = platform::install(s);
    r.saved_tick = presenter().tick_callback;
    presenter().tick_callback = dry_run_tick;
    sound_start_sink = sound_started;
    if (r.options.kill_after_items > 0) {
        r.item_lines = 0;
        r.saved_write_item_line = results_sink().write_item_line;
        results_sink().write_item_line = counted_write_item_line;
    }
    r.installed = true;
}

bool simulate_finish(std::string* error) {
    Record& r = g_rec;
    r.recording = false;
    if (r.installed) {
        platform::install(r.saved);
        g_recorder.reset();
        presenter().tick_callback = r.saved_tick;
        sound_start_sink = nullptr;
        if (r.saved_write_item_line) results_sink().write_item_line = r.saved_write_item_line;
        r.saved_write_item_line = nullptr;
        r.installed = false;
    }
    if (r.log.is_open() && platform::files().close(&r.log) != 0 && r.failure.empty())
        r.failure = "cannot write the frames log";
    if (r.sound_log.is_open() && platform::files().close(&r.sound_log) != 0 && r.failure.empty())
        r.failure = "cannot write the sound log";
    if (!r.failure.empty()) {
        *error = r.failure;
        return false;
    }
    return true;
}

}  // namespace runner
