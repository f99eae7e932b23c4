// Windows and panels on Linux: one SDL2 window and renderer per host window, each with its own
// Dear ImGui context that draws the window's widget tree every frame.
//
// Everything here runs on the thread that created the windows (the program's main thread):
// SDL's renderer is not thread-safe, and the widget tree belongs to that thread. Input is read
// in next_event. The navigation keys (Tab, arrows, Escape, Enter, and Space on a button) go to
// the tree, so the panel's own navigation decides what they do; text editing keys and typed
// characters go to ImGui's text field while an edit box has the focus; mouse input goes to
// ImGui, whose widgets call the tree's actions. ImGui 1.86 keeps no input queue, so a window
// is drawn after each key or button event it was given: two events in one frame would merge.
//
// Fonts are found by face name with fontconfig and rasterised by ImGui; their metrics come
// from the same glyphs that are drawn.
#include <SDL.h>
#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/backend.h"

extern char** environ;

namespace platform::linux_backend {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int64_t kIdleFrameNs = 33'000'000;  // redraw while waiting, about 30 times a second
constexpr int kSystemFontPoints = 8;          // the system font of panels without their own

struct FontEntry {
    std::string path;  // the font file
    int height_px = 0;
    FontMetrics metrics;
};

struct Timer {
    int window;
    int id;
    int64_t period_ns;
    int64_t due_ns;
};

// One host window: the tree and what draws it.
struct Win {
    HostWindow tree;
    SDL_Window* sdl = nullptr;
    SDL_Renderer* renderer = nullptr;
    ImGuiContext* imgui = nullptr;
    std::map<int, ImFont*> fonts;  // font handle -> the font in this window's atlas
    ImFont* system_font = nullptr;
    int menu_height = 0;
    int applied_focus = -1;  // the tree focus ImGui was last told of
    uint64_t frames = 0;
};

ImU32 colour_of(Colour bgr) {
    return IM_COL32(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF, 255);
}

// "&Run" -> "Run", "&&" -> "&".
std::string without_mnemonics(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            if (i + 1 < s.size() && s[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += s[i];
    }
    return out;
}

// The lines of a text as drawn in a width: its own line breaks, and long lines broken at
// the last blank that fits (a word wider than the width stands alone). Needs a current font.
std::vector<std::string> wrap_lines(const std::string& text, float width) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line;
        size_t pos = start;
        while (pos < nl) {
            size_t blank = text.find(' ', pos);
            if (blank == std::string::npos || blank > nl) blank = nl;
            std::string word = text.substr(pos, blank - pos);
            std::string longer = line.empty() ? word : line + " " + word;
            if (!line.empty() && ImGui::CalcTextSize(longer.c_str()).x > width) {
                out.push_back(line);
                line = word;
            } else {
                line = longer;
            }
            pos = blank + 1;
        }
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

bool text_control(const Control& c) {
    if (c.kind == ControlKind::Edit) return (c.style & kEditReadOnly) == 0;
    return c.kind == ControlKind::ComboBox && (c.style & kComboTypeMask) != kComboDropDownList;
}

PanelKey key_of(SDL_Keycode k) {
    switch (k) {
        case SDLK_TAB: return PanelKey::Tab;
        case SDLK_LEFT: return PanelKey::Left;
        case SDLK_RIGHT: return PanelKey::Right;
        case SDLK_UP: return PanelKey::Up;
        case SDLK_DOWN: return PanelKey::Down;
        case SDLK_ESCAPE: return PanelKey::Escape;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return PanelKey::Enter;
        case SDLK_SPACE: return PanelKey::Space;
        case SDLK_BACKSPACE: return PanelKey::Backspace;
        case SDLK_DELETE: return PanelKey::Delete;
        case SDLK_HOME: return PanelKey::Home;
        case SDLK_END: return PanelKey::End;
        case SDLK_F1: return PanelKey::F1;
        case SDLK_F12: return PanelKey::F12;
        default: return PanelKey::Other;
    }
}

bool navigation_key(PanelKey k) {
    switch (k) {
        case PanelKey::Tab:
        case PanelKey::Left:
        case PanelKey::Right:
        case PanelKey::Up:
        case PanelKey::Down:
        case PanelKey::Escape:
        case PanelKey::Enter:
        case PanelKey::F1:
        case PanelKey::F12: return true;
        default: return false;
    }
}

// The file of the font that fontconfig chooses for a face name (its best substitute when the
// face is not installed); empty when there is none at all.
std::string font_file(const std::string& face) {
    static bool fc_ready = FcInit();
    if (!fc_ready) return {};
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string path;
    FcChar8* file = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) path = reinterpret_cast<char*>(file);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    // ImGui reads TrueType and OpenType outlines only.
    auto ends = [&](const char* ext) {
        size_t n = std::strlen(ext);
        return path.size() >= n && strcasecmp(path.c_str() + path.size() - n, ext) == 0;
    };
    if (!ends(".ttf") && !ends(".otf")) return {};
    return path;
}

class LinuxPanels : public Panels {
public:
    // The SDL event that ends the loop's wait when another thread posts (SDL hands out event
    // numbers without being started).
    LinuxPanels() : wake_type_(SDL_RegisterEvents(1)) {}
    ~LinuxPanels() override {
        while (!windows_.empty()) destroy_window(windows_.begin()->first);
        if (measure_) ImGui::DestroyContext(measure_);
    }

    int create_window(WindowKind kind, const std::string& title, int client_w, int client_h,
                      std::string* error) override {
        if (!sdl_video_available()) {
            if (error) *error = "no display: neither DISPLAY nor WAYLAND_DISPLAY names a usable display server";
            return 0;
        }
        SDL_Rect bounds{0, 0, 1024, 768};
        SDL_GetDisplayBounds(0, &bounds);
        SDL_Rect usable = bounds;
        SDL_GetDisplayUsableBounds(0, &usable);
        Uint32 flags = SDL_WINDOW_SHOWN;
        int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED, w = client_w, h = client_h;
        switch (kind) {
            case WindowKind::FullScreen:
                flags |= SDL_WINDOW_BORDERLESS;
                x = bounds.x;
                y = bounds.y;
                w = bounds.w;
                h = bounds.h;
                break;
            case WindowKind::Main:
                flags |= SDL_WINDOW_RESIZABLE | SDL_WINDOW_MAXIMIZED;
                x = usable.x;
                y = usable.y;
                w = usable.w;
                h = usable.h;
                break;
            case WindowKind::Modal: break;
        }
        auto win = std::make_unique<Win>();
        win->sdl = SDL_CreateWindow(title.c_str(), x, y, std::max(w, 1), std::max(h, 1), flags);
        if (!win->sdl) {
            if (error) *error = SDL_GetError();
            return 0;
        }
        win->renderer = SDL_CreateRenderer(win->sdl, -1, SDL_RENDERER_ACCELERATED);
        if (!win->renderer) win->renderer = SDL_CreateRenderer(win->sdl, -1, 0);
        if (!win->renderer) {
            if (error) *error = SDL_GetError();
            SDL_DestroyWindow(win->sdl);
            return 0;
        }
        ImGuiContext* previous = ImGui::GetCurrentContext();
        win->imgui = ImGui::CreateContext();
        ImGui::SetCurrentContext(win->imgui);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing of the layout is stored
        io.LogFilename = nullptr;
        ImGui::StyleColorsLight();
        ImGuiStyle& style = ImGui::GetStyle();
        style.WindowRounding = 0;
        style.FrameBorderSize = 1;
        // The focus is the tree's, drawn as our own frame: ImGui's navigation frame stays hidden.
        style.Colors[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
        // Square frames: SDL's renderer draws anti-aliased thick lines with ragged corners.
        style.AntiAliasedLines = false;
        style.AntiAliasedLinesUseTex = false;
        ImGui_ImplSDL2_InitForSDLRenderer(win->sdl);
        ImGui_ImplSDLRenderer_Init(win->renderer);
        int system = system_font_handle();
        if (system) win->system_font = font_in(*win, system);
        if (previous) ImGui::SetCurrentContext(previous);

        win->tree.handle = next_window_++;
        win->tree.kind = kind;
        win->tree.title = title;
        win->tree.events = &queue_;
        if (kind == WindowKind::Modal) SDL_RaiseWindow(win->sdl);
        int handle = win->tree.handle;
        windows_[handle] = std::move(win);
        update_client_size(*windows_[handle]);
        return handle;
    }

    void destroy_window(int window) override {
        auto it = windows_.find(window);
        if (it == windows_.end()) return;
        Win& w = *it->second;
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w.imgui);
        ImGui_ImplSDLRenderer_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext(w.imgui);
        ImGui::SetCurrentContext(previous == w.imgui ? nullptr : previous);
        SDL_DestroyRenderer(w.renderer);
        SDL_DestroyWindow(w.sdl);
        windows_.erase(it);
        std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
        std::erase_if(queue_, [&](const WindowEvent& e) { return e.window == window; });
    }

    HostWindow* window(int window) override {
        auto it = windows_.find(window);
        if (it == windows_.end()) return nullptr;
        update_client_size(*it->second);
        return &it->second->tree;
    }

    void raise_window(int window) override {
        auto it = windows_.find(window);
        if (it == windows_.end()) return;
        SDL_RestoreWindow(it->second->sdl);
        SDL_RaiseWindow(it->second->sdl);
    }

    int create_font(const std::string& face, int height_px, FontMetrics* out) override {
        if (height_px <= 0 || height_px > 400) return 0;
        std::string path = font_file(face);
        if (path.empty()) return 0;
        // One handle per file and size: a panel shown again does not grow the atlases.
        for (const auto& [handle, entry] : fonts_)
            if (entry.path == path && entry.height_px == height_px) {
                *out = entry.metrics;
                return handle;
            }
        // Measured with the glyphs that will be drawn.
        ImGuiContext* previous = ImGui::GetCurrentContext();
        if (!measure_) measure_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(measure_);
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        atlas->Clear();
        ImFont* font = atlas->AddFontFromFileTTF(path.c_str(), float(height_px));
        bool built = font && atlas->Build();
        if (built) {
            out->alphabet_width = int(font->CalcTextSizeA(float(height_px), FLT_MAX, 0, kAlphabet).x + 0.5f);
            out->height = height_px;
        }
        atlas->Clear();
        ImGui::SetCurrentContext(previous);
        if (!built) return 0;
        int handle = next_font_++;
        fonts_[handle] = {path, height_px, *out};
        return handle;
    }

    void delete_font(int) override {
        // Fonts stay for the process's life (a handful of faces and sizes), each in the atlas
        // of every window that drew with it.
    }

    int screen_dpi_y() override {
        float v = 0;
        if (sdl_video_available() && SDL_GetDisplayDPI(0, nullptr, nullptr, &v) == 0 && v >= 48 && v <= 600)
            return int(v + 0.5f);
        return 96;
    }

    void dialog_base_units(int* horizontal, int* vertical) override {
        FontMetrics m;
        int handle = system_font_handle(&m);
        if (!handle) {
            *horizontal = 6;
            *vertical = 13;
            return;
        }
        *horizontal = std::max(1, m.alphabet_width / 62);
        *vertical = m.height;
    }

    void primary_screen_size(int* width, int* height) override {
        SDL_Rect b{0, 0, 0, 0};
        if (sdl_video_available()) SDL_GetDisplayBounds(0, &b);
        *width = b.w;
        *height = b.h;
    }

    void set_timer(int window, int id, int period_ms) override {
        kill_timer(window, id);
        int64_t p = int64_t(std::max(period_ms, 1)) * 1'000'000;
        timers_.push_back({window, id, p, monotonic_ns() + p});
    }

    void kill_timer(int window, int id) override {
        std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == id; });
    }

    bool next_event(WindowEvent* out, int64_t timeout_ms) override {
        int64_t start = monotonic_ns();
        int64_t deadline = timeout_ms < 0 ? INT64_MAX : start + timeout_ms * 1'000'000;
        for (;;) {
            reap_children();
            bool input = false;
            SDL_Event e;
            while (SDL_WasInit(SDL_INIT_VIDEO) && SDL_PollEvent(&e)) input |= handle(e);
            take_posted();
            int64_t now = monotonic_ns();
            for (Timer& t : timers_) {
                if (t.due_ns > now) continue;
                WindowEvent te;
                te.kind = EventKind::Timer;
                te.window = t.window;
                te.id = t.id;
                queue_.push_back(te);
                t.due_ns = std::max(t.due_ns + t.period_ns, now);
            }
            if (drawing_ && (input || now - last_frame_ns_ >= kIdleFrameNs)) draw_all();
            if (!queue_.empty()) {
                *out = queue_.front();
                queue_.pop_front();
                return true;
            }
            now = monotonic_ns();
            if (now >= deadline) return false;
            int64_t wake = std::min(deadline, last_frame_ns_ + kIdleFrameNs);
            for (const Timer& t : timers_) wake = std::min(wake, t.due_ns);
            int ms = int(std::clamp<int64_t>((wake - now + 999'999) / 1'000'000, 1, 100));
            if (SDL_WasInit(SDL_INIT_VIDEO))
                SDL_WaitEventTimeout(nullptr, ms);
            else
                sleep_until_ns(now + int64_t(ms) * 1'000'000);
        }
    }

    void post(const WindowEvent& event) override { queue_.push_back(event); }

    void post_from_thread(const WindowEvent& event) override {
        {
            std::lock_guard<std::mutex> g(posted_mutex_);
            posted_.push_back(event);
        }
        // SDL's queue takes events from any thread; this one only ends the wait.
        if (wake_type_ != Uint32(-1) && SDL_WasInit(SDL_INIT_EVENTS)) {
            SDL_Event e;
            SDL_zero(e);
            e.type = wake_type_;
            SDL_PushEvent(&e);
        }
    }

    void set_drawing(bool on) override { drawing_ = on; }

    void set_foreign_events(std::function<void(const SDL_Event&)> sink) { foreign_ = std::move(sink); }

    bool help_open(const std::string& path) override {
        // The desktop's opener, with the path as one argument (never through a shell).
        std::string arg = path;
        char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
        children_.push_back(pid);
        return true;
    }

    bool client_origin(int window, int* x, int* y) {
        auto it = windows_.find(window);
        if (it == windows_.end()) return false;
        SDL_GetWindowPosition(it->second->sdl, x, y);
        *y += it->second->menu_height;
        return true;
    }

    uint64_t frames(int window) {
        auto it = windows_.find(window);
        return it == windows_.end() ? 0 : it->second->frames;
    }

private:
    // The font of panels without their own: sans-serif at the system point size.
    int system_font_handle(FontMetrics* metrics = nullptr) {
        if (!system_font_) {
            int px = std::max(1, (kSystemFontPoints * screen_dpi_y() + 36) / 72);
            system_font_ = create_font("sans-serif", px, &system_metrics_);
        }
        if (metrics) *metrics = system_metrics_;
        return system_font_;
    }

    // The font of a handle in a window's atlas, added (and the atlas rebuilt) on first use.
    // Must be called with the window's context current and outside a frame.
    ImFont* font_in(Win& w, int handle) {
        if (handle == 0) return w.system_font;
        auto found = w.fonts.find(handle);
        if (found != w.fonts.end()) return found->second;
        auto entry = fonts_.find(handle);
        if (entry == fonts_.end()) return w.system_font;
        ImFont* f = ImGui::GetIO().Fonts->AddFontFromFileTTF(entry->second.path.c_str(), float(entry->second.height_px));
        w.fonts[handle] = f;
        ImGui_ImplSDLRenderer_DestroyFontsTexture();  // rebuilt with the new font at the next frame
        return f;
    }

    void update_client_size(Win& w) {
        int width = 0, height = 0;
        SDL_GetWindowSize(w.sdl, &width, &height);
        int menu = w.tree.menu.empty() ? 0 : menu_height(w);
        w.menu_height = menu;
        w.tree.client_w = width;
        w.tree.client_h = std::max(0, height - menu);
    }

    int menu_height(Win& w) {
        float size = w.system_font ? w.system_font->FontSize : 13.0f;
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w.imgui);
        int h = int(size + ImGui::GetStyle().FramePadding.y * 2 + 0.5f);
        ImGui::SetCurrentContext(previous);
        return h;
    }

    Win* by_sdl_id(Uint32 id) {
        for (auto& [h, w] : windows_)
            if (SDL_GetWindowID(w->sdl) == id) return w.get();
        return nullptr;
    }

    // Events posted by other threads, onto the loop's queue (those of live windows).
    void take_posted() {
        std::deque<WindowEvent> taken;
        {
            std::lock_guard<std::mutex> g(posted_mutex_);
            taken.swap(posted_);
        }
        for (const WindowEvent& e : taken)
            if (e.window == 0 || windows_.count(e.window)) queue_.push_back(e);
    }

    // One SDL event; true when it was input that a window must be drawn after.
    bool handle(const SDL_Event& e) {
        if (e.type == wake_type_) return false;  // a post from another thread: taken after the events
        Uint32 id = 0;
        switch (e.type) {
            case SDL_KEYDOWN:
            case SDL_KEYUP: id = e.key.windowID; break;
            case SDL_TEXTINPUT: id = e.text.windowID; break;
            case SDL_MOUSEMOTION: id = e.motion.windowID; break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: id = e.button.windowID; break;
            case SDL_MOUSEWHEEL: id = e.wheel.windowID; break;
            case SDL_WINDOWEVENT: id = e.window.windowID; break;
            default:
                if (foreign_) foreign_(e);
                return false;
        }
        Win* w = by_sdl_id(id);
        if (!w) {
            // Another service's window (the display's full-screen window during a run).
            if (foreign_) foreign_(e);
            return false;
        }
        int handle = w->tree.handle;
        // A click on a window that lacks the keyboard gives it the keyboard. Without a window
        // manager nobody else does: a full-screen display window that took the focus and is
        // gone leaves the server with no focus, and every key would be lost.
        if (e.type == SDL_MOUSEBUTTONDOWN && SDL_GetKeyboardFocus() != w->sdl) SDL_SetWindowInputFocus(w->sdl);
        auto feed = [&] {
            ImGui::SetCurrentContext(w->imgui);
            ImGui_ImplSDL2_ProcessEvent(&e);
        };
        if (e.type == SDL_WINDOWEVENT) {
            WindowEvent we;
            we.window = handle;
            switch (e.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    we.kind = EventKind::Close;
                    queue_.push_back(we);
                    return false;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    feed();
                    we.kind = EventKind::FocusLost;
                    queue_.push_back(we);
                    return false;
                default: feed(); return true;
            }
        }
        if (e.type == SDL_KEYDOWN) {
            KeyPress k;
            k.key = key_of(e.key.keysym.sym);
            k.shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
            k.code = int(e.key.keysym.sym);
            Control* focused = focused_control(w->tree);
            bool to_tree = !focused || navigation_key(k.key) || !text_control(*focused);
            if (to_tree) {
                send_key(w->tree, k);  // may close the panel: nothing of it is used after this
            } else {
                feed();
            }
            return true;
        }
        if (e.type == SDL_TEXTINPUT) {
            Control* focused = focused_control(w->tree);
            if (focused && text_control(*focused)) {
                feed();
            } else if (!focused) {
                // Each UTF-8 character of the text as one Char event.
                const unsigned char* s = reinterpret_cast<const unsigned char*>(e.text.text);
                while (*s) {
                    uint32_t cp = *s++;
                    int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
                    if (more) cp &= (0x3F >> more);
                    for (int i = 0; i < more && *s; ++i) cp = (cp << 6) | (*s++ & 0x3F);
                    send_char(w->tree, cp);
                }
            }
            return true;
        }
        feed();
        return e.type != SDL_MOUSEMOTION;
    }

    void draw_all() {
        last_frame_ns_ = monotonic_ns();
        std::vector<int> handles;
        for (auto& [h, w] : windows_) handles.push_back(h);
        for (int h : handles) {
            auto it = windows_.find(h);
            if (it != windows_.end()) draw(*it->second);
        }
    }

    void draw(Win& w) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w.imgui);
        update_client_size(w);
        if (w.tree.title != SDL_GetWindowTitle(w.sdl)) SDL_SetWindowTitle(w.sdl, w.tree.title.c_str());
        for (auto& c : w.tree.controls) font_in(w, c->font);

        ImGui_ImplSDLRenderer_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, colour_of(w.tree.background));
        ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                 ImGuiWindowFlags_NoScrollWithMouse;
        if (!w.tree.menu.empty()) flags |= ImGuiWindowFlags_MenuBar;
        if (w.system_font) ImGui::PushFont(w.system_font);
        ImGui::Begin("##host", nullptr, flags);
        if (!w.tree.menu.empty() && ImGui::BeginMenuBar()) {
            int chosen = 0;
            for (size_t i = 0; i < w.tree.menu.size(); ++i) {
                const MenuPopup& popup = w.tree.menu[i];
                ImGui::PushID(int(i));
                if (ImGui::BeginMenu(without_mnemonics(popup.text).c_str())) {
                    for (size_t j = 0; j < popup.items.size(); ++j) {
                        const MenuItem& item = popup.items[j];
                        ImGui::PushID(int(j));
                        if (item.id == 0) {
                            ImGui::Separator();
                        } else if (ImGui::MenuItem(without_mnemonics(item.text).c_str())) {
                            chosen = item.id;
                        }
                        ImGui::PopID();
                    }
                    ImGui::EndMenu();
                }
                ImGui::PopID();
            }
            ImGui::EndMenuBar();
            if (chosen) choose_menu(w.tree, chosen);
        }
        // The controls, in creation order; a control an action removed is skipped.
        std::vector<int> handles;
        for (auto& c : w.tree.controls) handles.push_back(c->handle);
        int focus_before = w.tree.focus;
        for (int h : handles)
            if (Control* c = control_by_handle(w.tree, h)) draw_control(w, *c, focus_before);
        w.applied_focus = focus_before;
        ImGui::End();
        if (w.system_font) ImGui::PopFont();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(2);
        ImGui::Render();
        ImU32 bg = colour_of(w.tree.background);
        SDL_SetRenderDrawColor(w.renderer, bg & 0xFF, (bg >> 8) & 0xFF, (bg >> 16) & 0xFF, 255);
        SDL_RenderClear(w.renderer);
        ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
        SDL_RenderPresent(w.renderer);
        ++w.frames;
        ImGui::SetCurrentContext(previous);
    }

    void draw_control(Win& w, Control& c, int focus) {
        if ((c.style & kStyleVisible) == 0) return;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImVec2 at(float(c.rect.x), float(c.rect.y + w.menu_height));
        ImVec2 size(float(c.rect.w), float(c.rect.h));
        ImVec2 end(at.x + size.x, at.y + size.y);
        ImFont* font = font_in(w, c.font);
        if (font) ImGui::PushFont(font);
        ImGui::PushID(c.handle);
        ImGui::SetCursorPos(at);
        bool disabled = (c.style & kStyleDisabled) != 0;
        if (disabled) ImGui::BeginDisabled();
        bool focused = c.handle == focus;
        bool focus_moved_here = focused && w.applied_focus != focus;
        std::string label = without_mnemonics(c.text);
        switch (c.kind) {
            case ControlKind::Background:
                dl->AddRectFilled(at, end, IM_COL32(236, 236, 236, 255));
                dl->AddRect(at, end, IM_COL32(90, 90, 90, 255), 0, 0, 2.0f);
                break;
            case ControlKind::Static: {
                ImGui::PushTextWrapPos(at.x + size.x);
                if (c.style & kStaticCentre) {
                    // Each line centred on its own, long ones wrapped at the blanks.
                    float y = at.y;
                    float line_h = ImGui::GetTextLineHeight();
                    for (const std::string& line : wrap_lines(label, size.x)) {
                        float lw = ImGui::CalcTextSize(line.c_str()).x;
                        ImGui::SetCursorPos(ImVec2(at.x + std::max(0.0f, (size.x - lw) / 2), y));
                        ImGui::TextUnformatted(line.c_str());
                        y += line_h;
                    }
                } else {
                    ImGui::TextWrapped("%s", label.c_str());
                }
                ImGui::PopTextWrapPos();
                break;
            }
            case ControlKind::Button: {
                uint32_t type = c.style & kButtonTypeMask;
                if (type == kButtonCheck || type == kButtonAutoCheck) {
                    bool value = c.checked;
                    if (ImGui::Checkbox(label.c_str(), &value)) press(w.tree, c);
                } else if (type == 0x4u || type == 0x9u) {
                    // A radio button (BS_RADIOBUTTON, BS_AUTORADIOBUTTON): the panel checks it.
                    if (ImGui::RadioButton(label.c_str(), c.checked)) press(w.tree, c);
                } else if (type == kButtonGroupBox) {
                    dl->AddRect(ImVec2(at.x, at.y + 6), end, IM_COL32(120, 120, 120, 255));
                    // The caption sits on a gap (in the face colour) in the frame's top line, not struck through.
                    const ImVec2 text = ImGui::CalcTextSize(label.c_str(), nullptr, true);
                    if (text.x > 0)
                        dl->AddRectFilled(ImVec2(at.x + 3, at.y), ImVec2(at.x + 9 + text.x, at.y + text.y),
                                          IM_COL32(236, 236, 236, 255));
                    ImGui::SetCursorPos(ImVec2(at.x + 6, at.y));
                    ImGui::TextUnformatted(label.c_str());
                } else {
                    // The default button has a dark frame of its own.
                    if (c.default_button) {
                        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 2.0f);
                        ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(40, 40, 40, 255));
                    }
                    if (ImGui::Button(label.c_str(), size)) press(w.tree, c);
                    if (c.default_button) {
                        ImGui::PopStyleColor();
                        ImGui::PopStyleVar();
                    }
                }
                break;
            }
            case ControlKind::Edit: {
                ImGui::SetNextItemWidth(size.x);
                if (focus_moved_here) ImGui::SetKeyboardFocusHere();
                ImGuiInputTextFlags f = (c.style & kEditReadOnly) ? ImGuiInputTextFlags_ReadOnly : 0;
                ImGui::InputText("##edit", &c.text, f);
                if (ImGui::IsItemActivated()) set_focus(w.tree, c.handle);
                if (!focused && ImGui::IsItemActive() && w.tree.focus != c.handle) ImGui::ClearActiveID();
                break;
            }
            case ControlKind::ListBox: {
                if (ImGui::BeginListBox("##list", size)) {
                    for (size_t i = 0; i < c.items.size(); ++i) {
                        ImGui::PushID(int(i));
                        if (ImGui::Selectable(c.items[i].c_str(), int(i) == c.selection,
                                              ImGuiSelectableFlags_AllowDoubleClick)) {
                            set_focus(w.tree, c.handle);
                            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                                activate_item(w.tree, c, int(i));
                            else
                                select_item(w.tree, c, int(i));
                        }
                        if (int(i) == c.selection && last_selection_[c.handle] != c.selection) ImGui::SetScrollHereY(1.0f);
                        ImGui::PopID();
                    }
                    last_selection_[c.handle] = c.selection;
                    ImGui::EndListBox();
                }
                break;
            }
            case ControlKind::ComboBox: {
                bool editable = text_control(c);
                float arrow = ImGui::GetFrameHeight();
                if (editable) {
                    ImGui::SetNextItemWidth(std::max(1.0f, size.x - arrow));
                    if (focus_moved_here) ImGui::SetKeyboardFocusHere();
                    ImGui::InputText("##text", &c.text);
                    if (ImGui::IsItemActivated()) set_focus(w.tree, c.handle);
                    if (!focused && ImGui::IsItemActive() && w.tree.focus != c.handle) ImGui::ClearActiveID();
                    ImGui::SameLine(0, 0);
                    if (ImGui::ArrowButton("##open", ImGuiDir_Down)) {
                        set_focus(w.tree, c.handle);
                        ImGui::OpenPopup("##drop");
                    }
                    ImGui::SetNextWindowPos(ImVec2(at.x, at.y + arrow));
                    ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, std::max(size.y, arrow * 4)));
                    if (ImGui::BeginPopup("##drop")) {
                        for (size_t i = 0; i < c.items.size(); ++i) {
                            ImGui::PushID(int(i));
                            if (ImGui::Selectable(c.items[i].c_str(), int(i) == c.selection)) select_item(w.tree, c, int(i));
                            ImGui::PopID();
                        }
                        ImGui::EndPopup();
                    }
                } else {
                    ImGui::SetNextItemWidth(size.x);
                    const char* shown = c.selection >= 0 && c.selection < int(c.items.size()) ? c.items[c.selection].c_str() : "";
                    if (ImGui::BeginCombo("##combo", shown)) {
                        for (size_t i = 0; i < c.items.size(); ++i) {
                            ImGui::PushID(int(i));
                            if (ImGui::Selectable(c.items[i].c_str(), int(i) == c.selection)) {
                                select_item(w.tree, c, int(i));
                                set_focus(w.tree, c.handle);
                            }
                            ImGui::PopID();
                        }
                        ImGui::EndCombo();
                    }
                }
                break;
            }
            case ControlKind::ScrollBar: {
                ImGui::SetNextItemWidth(size.x);
                int pos = c.scroll_pos;
                if (ImGui::SliderInt("##scroll", &pos, c.scroll_min, c.scroll_max, "")) scroll(w.tree, c, kScrollThumbTrack, pos);
                if (ImGui::IsItemActivated()) set_focus(w.tree, c.handle);
                if (ImGui::IsItemDeactivatedAfterEdit()) scroll(w.tree, c, kScrollThumbPosition, c.scroll_pos);
                break;
            }
            case ControlKind::Named:
                if (c.class_name == "msctls_progress32") {
                    // A progress bar: scroll_pos between scroll_min and scroll_max.
                    const int range = std::max(1, c.scroll_max - c.scroll_min);
                    ImGui::ProgressBar(float(std::clamp(c.scroll_pos - c.scroll_min, 0, range)) / float(range), size, "");
                    break;
                }
                dl->AddRect(at, end, IM_COL32(120, 120, 120, 255));
                ImGui::TextUnformatted(c.class_name.c_str());
                break;
        }
        if (disabled) ImGui::EndDisabled();
        // The keyboard focus: a frame round the control.
        if (focused && c.kind != ControlKind::Background && c.kind != ControlKind::Static)
            dl->AddRect(ImVec2(at.x - 2, at.y - 2), ImVec2(end.x + 2, end.y + 2), IM_COL32(0, 90, 200, 255), 0, 0, 2.0f);
        ImGui::PopID();
        if (font) ImGui::PopFont();
    }

    void reap_children() {
        std::erase_if(children_, [](pid_t pid) {
            int status = 0;
            return waitpid(pid, &status, WNOHANG) != 0;
        });
    }

    std::map<int, std::unique_ptr<Win>> windows_;
    std::map<int, FontEntry> fonts_;
    std::map<int, int> last_selection_;  // list box handle -> the selection last scrolled to
    std::deque<WindowEvent> queue_;
    const Uint32 wake_type_;                  // (Uint32)-1 when SDL had no event number left
    std::mutex posted_mutex_;                 // guards posted_ (written by other threads)
    std::deque<WindowEvent> posted_;
    std::vector<Timer> timers_;
    std::vector<pid_t> children_;  // help viewers not yet reaped
    ImGuiContext* measure_ = nullptr;
    int system_font_ = 0;
    FontMetrics system_metrics_;
    int next_window_ = 1;
    int next_font_ = 1;
    int64_t last_frame_ns_ = 0;
    bool drawing_ = true;
    std::function<void(const SDL_Event&)> foreign_;
};

LinuxPanels* g_panels = nullptr;

}  // namespace

uint64_t panel_frames(int window) { return g_panels ? g_panels->frames(window) : 0; }

bool panel_client_origin(int window, int* x, int* y) { return g_panels && g_panels->client_origin(window, x, y); }

void panels_set_foreign_events(std::function<void(const SDL_Event&)> sink) {
    static_cast<LinuxPanels*>(linux_panels())->set_foreign_events(std::move(sink));
}

void panels_route_foreign_input(int window) {
    if (window == 0) {
        panels_set_foreign_events(nullptr);
        return;
    }
    panels_set_foreign_events([window](const SDL_Event& e) {
        WindowEvent we;
        we.window = window;
        if (e.type == SDL_KEYDOWN) {
            we.kind = EventKind::Key;
            switch (e.key.keysym.sym) {
                case SDLK_RETURN:
                case SDLK_KP_ENTER: we.key.key = PanelKey::Enter; break;
                case SDLK_SPACE: we.key.key = PanelKey::Space; break;
                case SDLK_ESCAPE: we.key.key = PanelKey::Escape; break;
                default: we.key.key = PanelKey::Other; break;
            }
            we.key.code = int(e.key.keysym.sym);
        } else if (e.type == SDL_TEXTINPUT) {
            // The characters that steer a test are ASCII; the others are not passed on.
            for (const char* c = e.text.text; *c; ++c) {
                if (static_cast<unsigned char>(*c) >= 128) continue;
                WindowEvent ce;
                ce.kind = EventKind::Char;
                ce.window = window;
                ce.ch = uint32_t(static_cast<unsigned char>(*c));
                g_panels->post(ce);
            }
            return;
        } else if (e.type == SDL_QUIT) {
            // SIGTERM or SIGINT: the program ends through its loop, saving what it saves at exit.
            we.kind = EventKind::Quit;
        } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
            // A left click continues a test as Enter does.
            we.kind = EventKind::Key;
            we.key.key = PanelKey::Enter;
        } else {
            return;
        }
        g_panels->post(we);
    });
}

}  // namespace platform::linux_backend

namespace platform {

Panels* linux_panels() {
    static linux_backend::LinuxPanels* panels = [] {
        linux_backend::g_panels = new linux_backend::LinuxPanels();  // lives as long as the process
        return linux_backend::g_panels;
    }();
    return panels;
}

}  // namespace platform
