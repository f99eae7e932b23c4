// The SDL2 display.
//
// Drivers and modes come from SDL's display list. Taking the screen starts a presenter thread
// that owns the full-screen window (SDL_WINDOW_FULLSCREEN), its renderer (with vsync) and one
// streaming texture per page; nothing else touches them. The flip chain's pages are plain
// images in memory. Every blit or fill converts the rows it wrote into the page's upload
// buffer, and the idle presenter copies them into the page's texture, so a page is on the
// graphics side before its flip is asked and the present itself is only a copy and a swap.
// flip() marks page 1 for presenting and returns; the presenter presents it, waits for the
// blank that shows it, records the flip's onset, rotates the chain and ends the pending state.
//
// Times come from the vertical-blank clock (vblank.h) chosen when the mode is set: the kernel
// (DRM), the display server (X Present), GLX_OML_sync_control, or a model whose period is the
// median interval between presents. vblank_status is computed from that clock, with the blank
// length from the mode's timings where known. Before a mode is set (and on a display without
// a window) the status comes from a model of the nominal refresh rate.
#include <SDL.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "platform/linux/backend.h"
#include "platform/linux/vblank.h"
#include "platform/linux/vblank_x11.h"

namespace platform::linux_backend {

bool sdl_window_handles(SDL_Window* window, uint32_t* xwindow, int* drm_fd);

namespace {

constexpr int kDefaultRefreshHz = 60;
// The memory the pages of one chain may take; the memory query reports it.
constexpr uint64_t kPageMemoryBudget = uint64_t(512) << 20;
// A refused flip, blit or fill waits this long before returning, so that retry loops do not
// spin on the processor.
constexpr int64_t kRefusalPauseNs = 200000;
// How often an idle presenter dispatches window events.
constexpr int kIdlePumpMs = 50;
// Flip records kept for flip_by_serial.
constexpr int64_t kFlipRing = 512;
// A present that returned this much before the modelled blank did not wait for it.
constexpr int64_t kEarlyPresentNs = 1000000;

int sdl_display_index(int display) { return display == 0 ? 0 : display - 1; }

// Whether early uploads are on. Written by set_early_upload (the benchmark's main thread, to
// compare); read by the presenter thread.
std::atomic<bool> g_early_upload{true};

// A page's copy in the renderer's format and its texture (the presenter's).
struct PageUpload {
    std::vector<uint32_t> staging;  // RGB888 rows (unused at 32 bpp: the page's bytes are)
    SDL_Texture* texture = nullptr;
    int dirty_top = 0;              // rows [dirty_top, dirty_bottom) not yet in the texture
    int dirty_bottom = 0;
    bool direct = false;            // handed out by page(): may have been written directly
};

bool depth_supported(int bpp) { return bytes_per_pixel(bpp) != 0; }

}  // namespace

// ---- Presenter ----

struct LinuxDisplay::Screen {
    enum class Cmd { None, Open, SetMode, RestoreMode, InstallChain, DropChain, ShowDesktop, Quit };

    LinuxDisplay* owner = nullptr;
    int display = 0;
    std::thread thread;

    std::mutex m;                     // guards everything below except the presenter's own objects
    std::condition_variable wake;     // the presenter has work
    std::condition_variable done;     // a command has finished
    Cmd cmd = Cmd::None;
    DisplayMode cmd_mode;
    std::vector<Image> cmd_pages;     // the chain to install
    long cmd_result = 0;
    bool cmd_done = false;

    DisplayMode mode;
    bool mode_set = false;
    std::vector<Image> pages;         // front and back pages; empty without a chain
    std::vector<PageUpload> uploads;  // one per page, rotated with the pages
    bool upload_waiting = false;      // some back page has rows not yet in its texture
    bool palette_set = false;
    std::vector<uint32_t> palette;
    bool flip_requested = false;      // flip() asked; the presenter has not taken it yet
    bool pending = false;             // from flip() until the present is done
    int64_t request_ns = 0;
    bool desktop = false;
    FlipRecord last_flip;             // serial 0 until a flip became visible
    std::vector<FlipRecord> flip_ring = std::vector<FlipRecord>(kFlipRing);  // by serial % kFlipRing
    DisplayTiming counts;             // flips, late and missed since the mode was set

    // The presenter thread's own.
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::vector<uint32_t> upload;     // conversion buffer of the late-upload path
    int64_t period_ns = 1000000000LL / kDefaultRefreshHz;
    PresentSource* present_source = nullptr;  // owned by the clock, when it is among its sources
    bool kmsdrm = false;

    // Runs a command on the presenter thread and returns its result. One command at a time:
    // a second caller waits for the slot (the lock is released while waiting).
    long run(Cmd c, const DisplayMode* mode = nullptr, std::vector<Image>* chain = nullptr) {
        std::unique_lock<std::mutex> lk(m);
        done.wait(lk, [this] { return cmd == Cmd::None; });
        cmd = c;
        if (mode) cmd_mode = *mode;
        if (chain) cmd_pages = std::move(*chain);
        cmd_done = false;
        wake.notify_all();
        done.wait(lk, [this] { return cmd_done; });
        cmd_done = false;
        cmd = Cmd::None;
        done.notify_all();
        return cmd_result;
    }

    long execute(Cmd c, const DisplayMode& want, std::vector<Image>* chain) {
        switch (c) {
            case Cmd::Open: return open_window();
            case Cmd::SetMode: return apply_mode(want);
            case Cmd::RestoreMode:
                drop_textures();
                stop_clock();
                if (window) {
                    SDL_SetWindowFullscreen(window, 0);
                    SDL_HideWindow(window);
                }
                return 0;
            case Cmd::InstallChain: {
                if (chain->empty()) return kDisplayErrInvalidParams;
                long code = make_textures(int(chain->size()), (*chain)[0].width, (*chain)[0].height);
                if (code) return code;
                std::lock_guard<std::mutex> g(m);
                pages = std::move(*chain);
                for (size_t i = 0; i < pages.size(); ++i) mark_rows(i, 0, pages[i].height);
                last_flip = FlipRecord{};
                return 0;
            }
            case Cmd::DropChain: {
                drop_textures();
                std::lock_guard<std::mutex> g(m);
                pages.clear();
                pending = flip_requested = false;
                return 0;
            }
            case Cmd::ShowDesktop:
                if (window) SDL_MinimizeWindow(window);
                return 0;
            case Cmd::Quit:
                drop_textures();
                stop_clock();
                if (renderer) SDL_DestroyRenderer(renderer);
                if (window) SDL_DestroyWindow(window);
                renderer = nullptr;
                window = nullptr;
                return 0;
            case Cmd::None: break;
        }
        return 0;
    }

    long open_window() {
        int sdl_index = sdl_display_index(display);
        SDL_DisplayMode desk;
        if (SDL_GetDesktopDisplayMode(sdl_index, &desk) != 0) return kDisplayErrInvalidParams;
        // Under KMSDRM a present returns once its page flip is done, so its blank is known.
        SDL_SetHint("SDL_VIDEO_DOUBLE_BUFFER", "1");
        window = SDL_CreateWindow("Stimora", SDL_WINDOWPOS_UNDEFINED_DISPLAY(sdl_index),
                                  SDL_WINDOWPOS_UNDEFINED_DISPLAY(sdl_index), desk.w, desk.h,
                                  SDL_WINDOW_FULLSCREEN | SDL_WINDOW_HIDDEN);
        if (!window) return kDisplayErrGeneric;
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
        if (!renderer) renderer = SDL_CreateRenderer(window, -1, 0);
        if (!renderer) {
            SDL_DestroyWindow(window);
            window = nullptr;
            return kDisplayErrGeneric;
        }
        return 0;
    }

    // Chooses the vertical-blank source for the window and starts following it.
    void start_clock(int hz) {
        stop_clock();
        int64_t nominal = 1000000000LL / (hz > 0 ? hz : kDefaultRefreshHz);
        uint32_t xwindow = 0;
        int drm_fd = -1;
        sdl_window_handles(window, &xwindow, &drm_fd);
        kmsdrm = drm_fd >= 0;
        std::vector<std::unique_ptr<VblankSource>> sources;
        sources.push_back(std::make_unique<DrmSource>(make_drm_ops(drm_fd)));
        present_source = nullptr;
        if (xwindow) {
            auto p = std::make_unique<PresentSource>(xwindow);
            present_source = p.get();
            sources.push_back(std::move(p));
            sources.push_back(std::make_unique<GlxSource>(make_glx_ops(xwindow)));
        }
        sources.push_back(std::make_unique<ModelSource>(nominal, monotonic_ns, sleep_until_ns));
        auto clock = std::make_shared<VblankClock>(monotonic_ns);
        clock->set_sources(std::move(sources));
        clock->choose();
        if (clock->kind() != VblankKind::Present) present_source = nullptr;
        owner->model_noted_.store(false);
        owner->note_source(clock->kind(), clock->measured());
        LinuxDisplay* display_owner = owner;
        clock->set_on_change([display_owner](VblankKind k, bool measured) { display_owner->note_source(k, measured); });
        if (xwindow) clock->set_blank_ns(xrandr_blank_ns(xwindow));
        clock->start_thread();
        std::vector<std::string> notes = clock->take_notes();
        if (xwindow || kmsdrm)
            for (std::string& w : compositor_warnings()) notes.push_back(std::move(w));
        {
            std::lock_guard<std::mutex> g(m);
            counts = DisplayTiming{};
            counts.notes = std::move(notes);
        }
        owner->set_clock(clock);
    }

    void stop_clock() {
        std::shared_ptr<VblankClock> c = owner->set_clock(nullptr);
        present_source = nullptr;
        if (c) c->stop();
    }

    long apply_mode(const DisplayMode& want) {
        if (!window) return kDisplayErrNoExclusiveMode;
        SDL_DisplayMode asked{};
        asked.w = want.width;
        asked.h = want.height;
        asked.refresh_rate = want.refresh_hz;
        SDL_DisplayMode got;
        if (!SDL_GetClosestDisplayMode(sdl_display_index(display), &asked, &got)) return kDisplayErrInvalidMode;
        SDL_SetWindowFullscreen(window, 0);
        SDL_SetWindowSize(window, got.w, got.h);
        if (SDL_SetWindowDisplayMode(window, &got) != 0) return kDisplayErrInvalidMode;
        SDL_ShowWindow(window);
        if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) return kDisplayErrGeneric;
        // Pages keep the requested size; the renderer scales them to the mode shown.
        SDL_RenderSetLogicalSize(renderer, want.width, want.height);
        int hz = got.refresh_rate > 0 ? got.refresh_rate : kDefaultRefreshHz;
        period_ns = 1000000000LL / hz;
        owner->set_model(display, {monotonic_ns(), period_ns, int64_t(double(period_ns) * kBlankFraction)});
        SDL_PumpEvents();
        start_clock(hz);
        return 0;
    }

    long make_textures(int count, int width, int height) {
        drop_textures();
        std::vector<PageUpload> made(static_cast<size_t>(count));
        for (PageUpload& u : made) {
            u.texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
            if (!u.texture) {
                for (PageUpload& d : made)
                    if (d.texture) SDL_DestroyTexture(d.texture);
                return kDisplayErrOutOfVideoMemory;
            }
            u.staging.assign(size_t(width) * size_t(height), 0);
        }
        upload.assign(size_t(width) * size_t(height), 0);
        std::lock_guard<std::mutex> g(m);
        uploads = std::move(made);
        return 0;
    }

    void drop_textures() {
        std::vector<PageUpload> old;
        {
            std::lock_guard<std::mutex> g(m);
            old.swap(uploads);
            upload_waiting = false;
        }
        for (PageUpload& u : old)
            if (u.texture) SDL_DestroyTexture(u.texture);
    }

    // Rows [top, bottom) of page i were written: converted into its upload buffer now (m is
    // held), copied into its texture by the presenter when idle.
    void mark_rows(size_t i, int top, int bottom) {
        if (i >= pages.size() || i >= uploads.size()) return;
        Image& p = pages[i];
        PageUpload& u = uploads[i];
        top = std::max(top, 0);
        bottom = std::min(bottom, p.height);
        if (top >= bottom) return;
        if (p.bpp != 32)
            for (int y = top; y < bottom; ++y) image_row_colours(p, y, u.staging.data() + size_t(y) * size_t(p.width));
        if (u.dirty_top >= u.dirty_bottom) {
            u.dirty_top = top;
            u.dirty_bottom = bottom;
        } else {
            u.dirty_top = std::min(u.dirty_top, top);
            u.dirty_bottom = std::max(u.dirty_bottom, bottom);
        }
        if (i >= 1) {
            upload_waiting = true;
            wake.notify_all();
        }
    }

    // Copies page i's waiting rows into its texture (m is held). A page handed out by page()
    // is converted whole first, as it may have been written directly.
    void upload_rows(size_t i) {
        Image& p = pages[i];
        PageUpload& u = uploads[i];
        if (u.direct) {
            u.direct = false;
            if (p.bpp != 32)
                for (int y = 0; y < p.height; ++y)
                    image_row_colours(p, y, u.staging.data() + size_t(y) * size_t(p.width));
            u.dirty_top = 0;
            u.dirty_bottom = p.height;
        }
        if (u.dirty_top >= u.dirty_bottom || !u.texture) return;
        SDL_Rect r{0, u.dirty_top, p.width, u.dirty_bottom - u.dirty_top};
        if (p.bpp == 32)
            SDL_UpdateTexture(u.texture, &r, p.bytes.data() + size_t(u.dirty_top) * size_t(p.pitch), p.pitch);
        else
            SDL_UpdateTexture(u.texture, &r, u.staging.data() + size_t(u.dirty_top) * size_t(p.width), p.width * 4);
        u.dirty_top = u.dirty_bottom = 0;
    }

    // The whole page converted and uploaded at present time (the path without early uploads).
    void upload_whole(size_t i) {
        Image& p = pages[i];
        PageUpload& u = uploads[i];
        if (!u.texture) return;
        if (p.bpp == 32) {
            SDL_UpdateTexture(u.texture, nullptr, p.bytes.data(), p.pitch);
        } else {
            for (int y = 0; y < p.height; ++y) image_row_colours(p, y, upload.data() + size_t(y) * size_t(p.width));
            SDL_UpdateTexture(u.texture, nullptr, upload.data(), p.width * 4);
        }
        u.dirty_top = u.dirty_bottom = 0;
        u.direct = false;
    }

    // The blank at which the present that returned at t became visible.
    bool onset_of(VblankClock& clock, const VblankSample& before, int64_t t, VblankSample* onset, bool* flip) {
        VblankSample at_return;
        if (!clock.latest(&at_return)) return false;
        *flip = false;
        if (clock.kind() == VblankKind::Drm && kmsdrm) {
            // SDL waited for its page flip's event: the flip landed on the latest blank.
            if (at_return.msc > before.msc) {
                *onset = at_return;
                *flip = true;
                return true;
            }
        }
        if (clock.kind() == VblankKind::Model) {
            ModelSource* model = clock.model();
            // A present that returned at a modelled blank waited for it (vsync): it re-anchors
            // the model and feeds its period.
            if (model && t - at_return.ns < 1000000 && t - before.ns > clock.period_ns() / 2) {
                model->note_present(t);
                clock.latest(onset);
                return true;
            }
        }
        // A copy by the server: it shows at the first blank after the present returned (a
        // blank published late, whose time is before the return, is not it).
        VblankSample got = at_return;
        const int64_t deadline = monotonic_ns() + clock.wait_timeout_ns();
        do {
            const int64_t left = deadline - monotonic_ns();
            if (left <= 0 || !clock.wait_published(got.msc, left, &got)) return false;
        } while (got.ns < t);
        *onset = got;
        if (present_source && clock.kind() == VblankKind::Present && clock.source_changes() == 0) {
            // Where the server reported the swap itself (a client presenting through Present,
            // as Mesa does), its own blank and whether it flipped or copied are the truth.
            SwapCompletion sc;
            if (present_source->last_swap(&sc) && sc.msc > before.msc && sc.msc <= onset->msc + 1) {
                *onset = {sc.msc, sc.ns};
                *flip = sc.flip;
            }
        }
        return true;
    }

    // Presents page 1 (no write reaches it while the flip is pending) and rotates the chain.
    void present(int64_t requested) {
        std::shared_ptr<VblankClock> clock = owner->clock();
        VblankSample before;
        bool have_before = clock && clock->latest(&before);
        if (have_before) {
            // A blank that has come but is not yet published (its event is on its way) counts:
            // the flip cannot be shown before the blank after it.
            const int64_t p = clock->period_ns();
            const int64_t since = monotonic_ns() - before.ns;
            if (p > 0 && since > p) before = {before.msc + since / p, before.ns + since / p * p};
        }
        SDL_Texture* tex = nullptr;
        bool was_desktop;
        {
            std::lock_guard<std::mutex> g(m);
            if (uploads.size() > 1) {
                if (g_early_upload.load())
                    upload_rows(1);
                else
                    upload_whole(1);
                tex = uploads[1].texture;
            }
            was_desktop = desktop;
            desktop = false;
        }
        if (was_desktop && window) {
            SDL_RestoreWindow(window);
            SDL_RaiseWindow(window);
        }
        SDL_RenderClear(renderer);
        if (tex) SDL_RenderCopy(renderer, tex, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        int64_t t = monotonic_ns();

        FlipRecord rec;
        rec.request_ns = requested;
        rec.swap_ns = t;
        VblankSample onset;
        bool flip = false;
        if (clock && have_before && onset_of(*clock, before, t, &onset, &flip)) {
            rec.counter = onset.msc;
            rec.onset_ns = onset.ns;
            rec.page_flip = flip;
            rec.measured = clock->measured();
            rec.missed = int(std::max<int64_t>(0, onset.msc - (before.msc + 1)));
        } else {
            // No clock: the nominal model, as before a mode is set.
            RefreshModel model;
            if (owner->model_for(display, &model)) {
                int64_t since = requested - model.ref_ns;
                int64_t k = since >= 0 ? since / model.period_ns + 1 : 0;
                int64_t blank = model.ref_ns + k * model.period_ns;
                if (t + kEarlyPresentNs < blank) sleep_until_ns(blank);
                rec.onset_ns = std::max(blank, t);
            } else {
                rec.onset_ns = t;
            }
        }
        std::lock_guard<std::mutex> g(m);
        for (size_t i = 0; i + 1 < pages.size(); ++i) {
            std::swap(pages[i].bytes, pages[i + 1].bytes);
            if (i + 1 < uploads.size()) std::swap(uploads[i], uploads[i + 1]);
        }
        rec.serial = last_flip.serial + 1;
        last_flip = rec;
        flip_ring[size_t(rec.serial % kFlipRing)] = rec;
        ++counts.flips;
        if (rec.missed > 0) {
            ++counts.late;
            counts.missed += rec.missed;
        }
        if (rec.page_flip) counts.page_flips = true;
        pending = false;
    }

    void main() {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            if (cmd != Cmd::None && !cmd_done) {
                Cmd c = cmd;
                DisplayMode want = cmd_mode;
                std::vector<Image> chain = std::move(cmd_pages);
                lk.unlock();
                long result = execute(c, want, &chain);
                lk.lock();
                cmd_result = result;
                cmd_done = true;
                done.notify_all();
                if (c == Cmd::Quit) return;
                continue;
            }
            if (flip_requested && pages.size() > 1) {
                flip_requested = false;
                int64_t requested = request_ns;
                lk.unlock();
                present(requested);
                if (sdl_pump_interval_ms(kIdlePumpMs) < kIdlePumpMs) SDL_PumpEvents();
                lk.lock();
                continue;
            }
            if (upload_waiting && !pending && g_early_upload.load()) {
                // Back pages written since their last upload go to their textures now.
                upload_waiting = false;
                for (size_t i = 1; i < pages.size() && i < uploads.size(); ++i) upload_rows(i);
                continue;
            }
            wake.wait_for(lk, std::chrono::milliseconds(sdl_pump_interval_ms(kIdlePumpMs)));
            if (window && cmd == Cmd::None && !flip_requested) {
                lk.unlock();
                SDL_PumpEvents();  // keeps the window answering the window manager
                if (sdl_take_raise_request()) SDL_RaiseWindow(window);
                lk.lock();
            }
        }
    }
};

LinuxDisplay::LinuxDisplay() = default;

LinuxDisplay::~LinuxDisplay() {
    if (screen_) release_exclusive();
}

// ---- Drivers, modes and the refresh model ----

std::vector<DisplayDriver> LinuxDisplay::enumerate_drivers() {
    std::vector<DisplayDriver> list;
    list.push_back({0, "Primary Display", ""});
    if (!sdl_video_available()) return list;
    int n = SDL_GetNumVideoDisplays();
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetDisplayName(i);
        char desc[64];
        char identity[32];
        if (!name || !*name) {
            std::snprintf(desc, sizeof desc, "Display %d", i);
            name = desc;
        }
        std::snprintf(identity, sizeof identity, "sdl:%d", i);
        list.push_back({i + 1, name, identity});
    }
    return list;
}

std::vector<DisplayMode> LinuxDisplay::list_modes(int display) {
    std::vector<DisplayMode> out;
    if (display < 0 || !sdl_video_available()) return out;
    int sdl_index = sdl_display_index(display);
    if (sdl_index >= SDL_GetNumVideoDisplays()) return out;
    int n = SDL_GetNumDisplayModes(sdl_index);
    for (int i = 0; i < n; ++i) {
        SDL_DisplayMode m;
        if (SDL_GetDisplayMode(sdl_index, i, &m) != 0) continue;
        bool seen = false;
        for (const DisplayMode& o : out)
            seen = seen || (o.width == m.w && o.height == m.h && o.refresh_hz == m.refresh_rate);
        if (seen) continue;
        for (int bpp : {8, 16, 24, 32}) out.push_back({m.w, m.h, bpp, m.refresh_rate});
    }
    return out;
}

bool LinuxDisplay::model_for(int display, RefreshModel* out) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = models_.find(display);
    if (it != models_.end()) {
        *out = it->second;
        return true;
    }
    if (display < 0) return false;
    int hz = kDefaultRefreshHz;
    // Only ask SDL when its video is already up: this may run on the retrace thread, which
    // must not start SDL's video subsystem.
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        int sdl_index = sdl_display_index(display);
        if (display > SDL_GetNumVideoDisplays()) return false;
        SDL_DisplayMode mode;
        if (SDL_GetCurrentDisplayMode(sdl_index, &mode) == 0 && mode.refresh_rate > 0) hz = mode.refresh_rate;
    } else if (display > 0) {
        return false;
    }
    RefreshModel m;
    m.ref_ns = monotonic_ns();
    m.period_ns = 1000000000LL / hz;
    m.blank_ns = int64_t(double(m.period_ns) * kBlankFraction);
    models_[display] = m;
    *out = m;
    return true;
}

void LinuxDisplay::set_model(int display, const RefreshModel& m) {
    std::lock_guard<std::mutex> g(mutex_);
    models_[display] = m;
}

std::shared_ptr<VblankClock> LinuxDisplay::set_clock(std::shared_ptr<VblankClock> c) {
    std::lock_guard<std::mutex> g(mutex_);
    std::swap(clock_, c);
    return c;
}

std::shared_ptr<VblankClock> LinuxDisplay::clock() {
    std::lock_guard<std::mutex> g(mutex_);
    return clock_;
}

int LinuxDisplay::clock_display() {
    std::lock_guard<std::mutex> g(screen_mutex_);
    return screen_ ? screen_->display : -1;
}

VblankStatus LinuxDisplay::vblank_status(int display) {
    std::shared_ptr<VblankClock> c = clock();
    if (c && display >= 0 && sdl_display_index(display) == sdl_display_index(clock_display())) {
        VblankSample s;
        if (c->latest(&s)) return {0, c->in_blank(monotonic_ns())};
    }
    RefreshModel m;
    if (!model_for(display, &m)) return {kDisplayErrInvalidParams, false};  // no such display
    if (!model_noted_.exchange(true)) note_source(VblankKind::Model, false);
    // A query is a clock read, as a poll of real hardware costs a few microseconds; loops of
    // queries make progress because the clock moves on between them.
    int64_t since = monotonic_ns() - m.ref_ns;
    int64_t phase = since % m.period_ns;
    if (phase < 0) phase += m.period_ns;
    return {0, phase < m.blank_ns};
}

// ---- Exclusive mode and the mode ----

long LinuxDisplay::acquire_exclusive(int display) {
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        if (screen_) return screen_->display == display ? 0 : kDisplayErrGeneric;
    }
    if (!sdl_video_available()) return kDisplayErrUnsupported;
    if (display < 0 || sdl_display_index(display) >= SDL_GetNumVideoDisplays()) return kDisplayErrInvalidParams;
    auto s = std::make_shared<Screen>();
    s->owner = this;
    s->display = display;
    s->thread = std::thread([raw = s.get()] { raw->main(); });
    long code = s->run(Screen::Cmd::Open);
    if (code) {
        s->run(Screen::Cmd::Quit);
        s->thread.join();
        return code;
    }
    std::lock_guard<std::mutex> g(screen_mutex_);
    screen_ = std::move(s);
    return 0;
}

long LinuxDisplay::release_exclusive() {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = std::move(screen_);
    }
    if (!s) return 0;
    s->run(Screen::Cmd::Quit);
    s->thread.join();
    return 0;
}

long LinuxDisplay::set_mode(const DisplayMode& mode) {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return kDisplayErrNoExclusiveMode;
    if (!depth_supported(mode.bpp)) return kDisplayErrInvalidMode;
    bool offered = false;
    for (const DisplayMode& m : list_modes(s->display))
        offered = offered || (m.width == mode.width && m.height == mode.height && m.bpp == mode.bpp &&
                              (mode.refresh_hz == 0 || m.refresh_hz == 0 || m.refresh_hz == mode.refresh_hz));
    if (!offered) return kDisplayErrInvalidMode;
    s->run(Screen::Cmd::DropChain);
    long code = s->run(Screen::Cmd::SetMode, &mode);
    std::lock_guard<std::mutex> g(s->m);
    s->mode_set = code == 0;
    s->palette_set = false;
    if (code == 0) s->mode = mode;
    return code;
}

long LinuxDisplay::restore_mode() {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return 0;
    s->run(Screen::Cmd::DropChain);
    long code = s->run(Screen::Cmd::RestoreMode);
    std::lock_guard<std::mutex> g(s->m);
    s->mode_set = false;
    s->palette_set = false;
    return code;
}

long LinuxDisplay::video_memory_total(uint64_t* bytes) {
    *bytes = kPageMemoryBudget;
    return 0;
}

// ---- The flip chain ----

long LinuxDisplay::create_flip_chain(int back_buffers) {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return kDisplayErrNoExclusiveMode;
    DisplayMode mode;
    std::vector<uint32_t> palette;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->mode_set || back_buffers < 1) return kDisplayErrInvalidParams;
        mode = s->mode;
        if (s->palette_set) palette = s->palette;
    }
    uint64_t page_bytes = uint64_t(mode.width) * uint64_t(mode.height) * uint64_t(bytes_per_pixel(mode.bpp));
    if (page_bytes * uint64_t(back_buffers + 1) > kPageMemoryBudget) return kDisplayErrOutOfVideoMemory;
    s->run(Screen::Cmd::DropChain);
    std::vector<Image> pages(size_t(back_buffers) + 1);
    for (Image& p : pages) {
        if (!image_create(&p, mode.width, mode.height, mode.bpp)) return kDisplayErrOutOfVideoMemory;
        if (!palette.empty()) p.palette = palette;
    }
    return s->run(Screen::Cmd::InstallChain, nullptr, &pages);
}

void LinuxDisplay::release_flip_chain() {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (s) s->run(Screen::Cmd::DropChain);
}

int LinuxDisplay::back_buffer_count() {
    std::lock_guard<std::mutex> g(screen_mutex_);
    if (!screen_) return 0;
    std::lock_guard<std::mutex> p(screen_->m);
    return screen_->pages.empty() ? 0 : int(screen_->pages.size()) - 1;
}

Image* LinuxDisplay::page(int i) {
    std::lock_guard<std::mutex> g(screen_mutex_);
    if (!screen_) return nullptr;
    std::lock_guard<std::mutex> p(screen_->m);
    if (i < 0 || i >= int(screen_->pages.size())) return nullptr;
    // The caller may write it directly: its next upload converts it whole.
    if (size_t(i) < screen_->uploads.size()) screen_->uploads[size_t(i)].direct = true;
    return &screen_->pages[size_t(i)];
}

long LinuxDisplay::flip() {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return kDisplayErrNotFlippable;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (s->pages.size() < 2) return kDisplayErrNotFlippable;
        if (!s->pending) {
            s->pending = true;
            s->flip_requested = true;
            s->request_ns = monotonic_ns();
            s->wake.notify_all();
            return 0;
        }
    }
    sleep_until_ns(monotonic_ns() + kRefusalPauseNs);
    return kDisplayErrWasStillDrawing;
}

bool LinuxDisplay::flip_pending() {
    std::lock_guard<std::mutex> g(screen_mutex_);
    if (!screen_) return false;
    std::lock_guard<std::mutex> p(screen_->m);
    return screen_->pending;
}

long LinuxDisplay::blit(int i, int x, int y, const Image& src, const Rect& src_rect) {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return kDisplayErrInvalidParams;
    {
        // The copy is held under the chain's lock so that no rotation happens in its middle.
        std::lock_guard<std::mutex> g(s->m);
        if (i < 0 || i >= int(s->pages.size())) return kDisplayErrInvalidParams;
        if (!s->pending) {
            if (s->pages[size_t(i)].bpp != src.bpp) return kDisplayErrInvalidParams;
            image_copy(s->pages[size_t(i)], x, y, src, src_rect);
            s->mark_rows(size_t(i), y, y + (src_rect.bottom - src_rect.top));
            return 0;
        }
    }
    sleep_until_ns(monotonic_ns() + kRefusalPauseNs);
    return kDisplayErrWasStillDrawing;
}

long LinuxDisplay::fill(int i, const Rect& r, uint32_t pixel) {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return kDisplayErrInvalidParams;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (i < 0 || i >= int(s->pages.size())) return kDisplayErrInvalidParams;
        if (!s->pending) {
            image_fill(s->pages[size_t(i)], r, pixel);
            s->mark_rows(size_t(i), r.top, r.bottom);
            return 0;
        }
    }
    sleep_until_ns(monotonic_ns() + kRefusalPauseNs);
    return kDisplayErrWasStillDrawing;
}

// ---- Palette and desktop ----

long LinuxDisplay::system_palette(std::vector<uint32_t>* entries) {
    *entries = standard_palette();
    return 0;
}

long LinuxDisplay::set_palette(const std::vector<uint32_t>& entries) {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return kDisplayErrNoExclusiveMode;
    if (entries.size() != size_t(kPaletteEntries)) return kDisplayErrInvalidParams;
    std::lock_guard<std::mutex> g(s->m);
    if (!s->mode_set || s->mode.bpp != 8) return kDisplayErrNotPalettized;
    s->palette = entries;
    s->palette_set = true;
    // Pages are converted with their palette when presented.
    for (size_t i = 0; i < s->pages.size(); ++i) {
        s->pages[i].palette = entries;
        s->mark_rows(i, 0, s->pages[i].height);
    }
    return 0;
}

long LinuxDisplay::show_desktop() {
    std::shared_ptr<Screen> s;
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        s = screen_;
    }
    if (!s) return 0;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (s->flip_requested) {
            // Not yet taken by the presenter: dropped.
            s->flip_requested = false;
            s->pending = false;
        }
        s->desktop = true;
    }
    return s->run(Screen::Cmd::ShowDesktop);
}

// ---- Flip records and time sources ----

bool LinuxDisplay::last_flip(FlipRecord* out) {
    std::lock_guard<std::mutex> g(screen_mutex_);
    if (!screen_) return false;
    std::lock_guard<std::mutex> p(screen_->m);
    if (screen_->last_flip.serial == 0) return false;
    *out = screen_->last_flip;
    return true;
}

bool LinuxDisplay::flip_by_serial(int64_t serial, FlipRecord* out) {
    std::lock_guard<std::mutex> g(screen_mutex_);
    if (!screen_ || serial <= 0) return false;
    std::lock_guard<std::mutex> p(screen_->m);
    const FlipRecord& r = screen_->flip_ring[size_t(serial % kFlipRing)];
    if (r.serial != serial) return false;
    *out = r;
    return true;
}

DisplayTiming LinuxDisplay::timing() {
    DisplayTiming t;
    std::shared_ptr<VblankClock> c = clock();
    {
        std::lock_guard<std::mutex> g(screen_mutex_);
        if (screen_) {
            std::lock_guard<std::mutex> p(screen_->m);
            t = screen_->counts;
            screen_->counts.notes.clear();
        }
    }
    if (c) {
        t.source = vblank_kind_name(c->kind());
        t.measured = c->measured();
        t.source_changes = c->source_changes();
        for (std::string& n : c->take_notes()) t.notes.push_back(std::move(n));
    } else {
        t.source = vblank_kind_name(VblankKind::Model);
        t.measured = false;
    }
    return t;
}

void LinuxDisplay::note_source(VblankKind kind, bool measured) {
    std::lock_guard<std::mutex> g(log_mutex_);
    source_log_note(&source_log_, vblank_kind_name(kind), measured);
}

std::vector<DisplaySourceUse> LinuxDisplay::sources_used(int64_t after) {
    std::lock_guard<std::mutex> g(log_mutex_);
    return source_log_since(source_log_, after);
}

int64_t LinuxDisplay::sources_used_serial() {
    std::lock_guard<std::mutex> g(log_mutex_);
    return source_log_.serial;
}

void set_early_upload(bool on) { g_early_upload.store(on); }

}  // namespace platform::linux_backend
