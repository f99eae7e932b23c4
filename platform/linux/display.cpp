// The SDL2 display.
//
// Drivers and modes come from SDL's display list. Taking the screen starts a presenter thread
// that owns the full-screen window (SDL_WINDOW_FULLSCREEN), its renderer (with vsync) and a
// streaming texture of the mode's size; nothing else touches them. The flip chain's pages are
// plain images in memory. flip() marks page 1 for presenting and returns; the presenter
// converts it into the texture and presents it, and when the present is done (at the vertical
// blank with vsync) rotates the chain and ends the pending state.
//
// The vertical-blank status comes from a model of each display's refresh: blanks start every
// refresh period from a reference time and last 5 % of it. The reference is taken when the
// model is first used and re-taken from the time stamp of every present that waited for the
// blank; the period is the mode's refresh rate. A present that did not wait (no vsync, as
// under a virtual X server) is held back to the modelled blank instead, so the pending state
// still lasts until the blank and the presenter never spins. Under a compositor the time
// stamps are only as good as the compositor makes them: this backend is for development and
// demonstration, not for frame-exact laboratory timing.
#include <SDL.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

constexpr int kDefaultRefreshHz = 60;
constexpr double kBlankFraction = 0.05;
// The memory the pages of one chain may take; the memory query reports it.
constexpr uint64_t kPageMemoryBudget = uint64_t(512) << 20;
// A refused flip, blit or fill waits this long before returning, so that retry loops do not
// spin on the processor.
constexpr int64_t kRefusalPauseNs = 200000;
// How often an idle presenter dispatches window events.
constexpr int kIdlePumpMs = 50;
// A present that returned this much before the modelled blank did not wait for it.
constexpr int64_t kEarlyPresentNs = 1000000;

int sdl_display_index(int display) { return display == 0 ? 0 : display - 1; }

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
    bool palette_set = false;
    std::vector<uint32_t> palette;
    bool flip_requested = false;      // flip() asked; the presenter has not taken it yet
    bool pending = false;             // from flip() until the present is done
    int64_t request_ns = 0;
    bool desktop = false;

    // The presenter thread's own.
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    std::vector<uint32_t> upload;
    int64_t period_ns = 1000000000LL / kDefaultRefreshHz;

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
                drop_texture();
                if (window) {
                    SDL_SetWindowFullscreen(window, 0);
                    SDL_HideWindow(window);
                }
                return 0;
            case Cmd::InstallChain: {
                if (chain->empty()) return kDisplayErrInvalidParams;
                long code = make_texture((*chain)[0].width, (*chain)[0].height);
                if (code) return code;
                std::lock_guard<std::mutex> g(m);
                pages = std::move(*chain);
                return 0;
            }
            case Cmd::DropChain: {
                drop_texture();
                std::lock_guard<std::mutex> g(m);
                pages.clear();
                pending = flip_requested = false;
                return 0;
            }
            case Cmd::ShowDesktop:
                if (window) SDL_MinimizeWindow(window);
                return 0;
            case Cmd::Quit:
                drop_texture();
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
        return 0;
    }

    long make_texture(int width, int height) {
        drop_texture();
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
        if (!texture) return kDisplayErrOutOfVideoMemory;
        upload.assign(size_t(width) * size_t(height), 0);
        return 0;
    }

    void drop_texture() {
        if (texture) SDL_DestroyTexture(texture);
        texture = nullptr;
    }

    // Presents page 1 (no write reaches it while the flip is pending) and rotates the chain.
    void present(const Image& next, int64_t requested) {
        if (texture) {
            if (next.bpp == 32) {
                SDL_UpdateTexture(texture, nullptr, next.bytes.data(), next.pitch);
            } else {
                for (int y = 0; y < next.height; ++y)
                    image_row_colours(next, y, upload.data() + size_t(y) * size_t(next.width));
                SDL_UpdateTexture(texture, nullptr, upload.data(), next.width * 4);
            }
        }
        bool was_desktop;
        {
            std::lock_guard<std::mutex> g(m);
            was_desktop = desktop;
            desktop = false;
        }
        if (was_desktop && window) {
            SDL_RestoreWindow(window);
            SDL_RaiseWindow(window);
        }
        SDL_RenderClear(renderer);
        if (texture) SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        int64_t t = monotonic_ns();
        RefreshModel model;
        if (owner->model_for(display, &model)) {
            int64_t since = requested - model.ref_ns;
            int64_t k = since >= 0 ? since / model.period_ns + 1 : 0;
            int64_t blank = model.ref_ns + k * model.period_ns;
            if (t + kEarlyPresentNs < blank) {
                sleep_until_ns(blank);  // the present did not wait for the blank
            } else {
                owner->set_model(display, {t, model.period_ns, model.blank_ns});
            }
        }
        std::lock_guard<std::mutex> g(m);
        for (size_t i = 0; i + 1 < pages.size(); ++i) std::swap(pages[i].bytes, pages[i + 1].bytes);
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
                const Image* next = &pages[1];
                int64_t requested = request_ns;
                lk.unlock();
                present(*next, requested);
                if (sdl_pump_interval_ms(kIdlePumpMs) < kIdlePumpMs) SDL_PumpEvents();
                lk.lock();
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

VblankStatus LinuxDisplay::vblank_status(int display) {
    RefreshModel m;
    if (!model_for(display, &m)) return {kDisplayErrInvalidParams, false};  // no such display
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
    for (Image& p : s->pages) p.palette = entries;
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

}  // namespace platform::linux_backend
