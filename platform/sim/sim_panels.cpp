#include "platform/sim/sim_panels.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace sim {

namespace {

struct SimTimer {
    int window;
    int id;
    int64_t period_ns;
    int64_t due_ns;
};

class SimPanels : public platform::Panels {
public:
    explicit SimPanels(const PanelConfig& c) : config(c) {}

    int create_window(platform::WindowKind kind, const std::string& title, int client_w, int client_h,
                      std::string* error) override {
        if (config.fail_windows) {
            if (error) *error = "the simulated window system refused the window";
            return 0;
        }
        auto w = std::make_unique<platform::HostWindow>();
        w->handle = next_window++;
        w->kind = kind;
        w->title = title;
        switch (kind) {
            case platform::WindowKind::FullScreen:
                w->client_w = config.screen_w;
                w->client_h = config.screen_h;
                break;
            case platform::WindowKind::Main:
                w->client_w = config.main_client_w;
                w->client_h = config.main_client_h;
                break;
            case platform::WindowKind::Modal:
                w->client_w = client_w;
                w->client_h = client_h;
                break;
        }
        w->events = &queue;
        int h = w->handle;
        order.push_back(h);
        windows[h] = std::move(w);
        return h;
    }
    void destroy_window(int window) override {
        windows.erase(window);
        std::erase(order, window);
        std::erase_if(timers, [&](const SimTimer& t) { return t.window == window; });
        std::erase_if(queue, [&](const platform::WindowEvent& e) { return e.window == window; });
    }
    platform::HostWindow* window(int window) override {
        auto it = windows.find(window);
        return it == windows.end() ? nullptr : it->second.get();
    }
    void raise_window(int window) override { raised.push_back(window); }

    int create_font(const std::string& face, int height_px, platform::FontMetrics* out) override {
        fonts.push_back({face, height_px});
        if (config.failing_faces.count(face) || height_px <= 0) return 0;
        int glyph = std::max(1, height_px / 2);
        out->alphabet_width = 62 * glyph;
        out->height = height_px;
        return next_font++;
    }
    void delete_font(int) override {}
    int screen_dpi_y() override { return config.dpi_y; }
    void dialog_base_units(int* h, int* v) override {
        *h = config.base_unit_x;
        *v = config.base_unit_y;
    }
    void primary_screen_size(int* w, int* h) override {
        *w = config.screen_w;
        *h = config.screen_h;
    }
    void set_timer(int window, int id, int period_ms) override {
        kill_timer(window, id);
        int64_t p = int64_t(std::max(period_ms, 1)) * 1000000;
        timers.push_back({window, id, p, platform::counter() + p});
    }
    void kill_timer(int window, int id) override {
        std::erase_if(timers, [&](const SimTimer& t) { return t.window == window && t.id == id; });
    }
    bool next_event(platform::WindowEvent* out, int64_t timeout_ms) override {
        take_posted();
        while (queue.empty() && !script.empty() && platform::counter() >= hold_until) {
            auto step = std::move(script.front());
            script.pop_front();
            step();
            take_posted();
        }
        if (!queue.empty()) {
            *out = queue.front();
            queue.pop_front();
            return true;
        }
        int64_t now = platform::counter();
        SimTimer* next = nullptr;
        for (SimTimer& t : timers)
            if (!next || t.due_ns < next->due_ns) next = &t;
        int64_t limit = timeout_ms < 0 ? -1 : now + timeout_ms * 1000000;
        // A step asked for time to pass: the timers run until then, and then the next step.
        if (!script.empty() && hold_until > now) limit = limit < 0 ? hold_until : std::min(limit, hold_until);
        if (next && (limit < 0 || next->due_ns <= limit)) {
            if (next->due_ns > now) platform::sleep_until(next->due_ns);
            out->kind = platform::EventKind::Timer;
            out->window = next->window;
            out->id = next->id;
            next->due_ns += next->period_ns;
            return true;
        }
        if (limit > now) platform::sleep_until(limit);
        return false;
    }
    void post(const platform::WindowEvent& e) override { queue.push_back(e); }
    void post_from_thread(const platform::WindowEvent& e) override {
        std::lock_guard<std::mutex> g(posted_mutex);
        posted.push_back(e);
    }
    // Events posted by other threads, onto the loop's queue (those of live windows).
    void take_posted() {
        std::deque<platform::WindowEvent> taken;
        {
            std::lock_guard<std::mutex> g(posted_mutex);
            taken.swap(posted);
        }
        for (const platform::WindowEvent& e : taken)
            if (e.window == 0 || windows.count(e.window)) queue.push_back(e);
    }
    void set_drawing(bool on) override { drawing = on; }
    bool help_open(const std::string& path) override {
        help.push_back(path);
        return config.help_opens;
    }

    PanelConfig config;
    std::map<int, std::unique_ptr<platform::HostWindow>> windows;
    std::vector<int> order;
    std::deque<platform::WindowEvent> queue;
    std::mutex posted_mutex;                    // guards posted (written by other threads)
    std::deque<platform::WindowEvent> posted;
    std::deque<std::function<void()>> script;
    int64_t hold_until = 0;  // no step runs before this time (panel_wait_ms)
    std::vector<SimTimer> timers;
    std::vector<FontRequest> fonts;
    std::vector<std::string> help;
    std::vector<int> raised;
    bool drawing = true;
    int next_window = 1;
    int next_font = 1;
};

std::unique_ptr<SimPanels> g_panels;

platform::HostWindow* host(int window) {
    if (!g_panels) return nullptr;
    if (window == 0) {
        if (g_panels->order.empty()) return nullptr;
        window = g_panels->order.back();
    }
    return g_panels->window(window);
}

platform::Control* control(int id, int window) {
    platform::HostWindow* w = host(window);
    return w ? platform::find_control(*w, id) : nullptr;
}

}  // namespace

platform::Panels* panels_begin(const PanelConfig& config) {
    g_panels = std::make_unique<SimPanels>(config);
    return g_panels.get();
}

void panels_end() { g_panels.reset(); }

platform::HostWindow* panel_window(int window) { return host(window); }

bool panel_press(int id, int window) {
    platform::Control* c = control(id, window);
    if (!c) return false;
    platform::press(*host(window), *c);
    return true;
}

bool panel_type(int id, const std::string& text, int window) {
    platform::Control* c = control(id, window);
    if (!c) return false;
    platform::type_text(*host(window), *c, text);
    return true;
}

bool panel_select(int id, int index, int window) {
    platform::Control* c = control(id, window);
    if (!c) return false;
    platform::select_item(*host(window), *c, index);
    return true;
}

bool panel_activate(int id, int index, int window) {
    platform::Control* c = control(id, window);
    if (!c) return false;
    platform::activate_item(*host(window), *c, index);
    return true;
}

void panel_script(std::function<void()> step) {
    if (g_panels) g_panels->script.push_back(std::move(step));
}

void panel_wait_ms(double ms) {
    if (g_panels) g_panels->hold_until = platform::counter() + int64_t(ms * 1e6);
}

size_t panel_script_left() { return g_panels ? g_panels->script.size() : 0; }

bool panel_scroll(int id, platform::ScrollCode code, int pos, int window) {
    platform::Control* c = control(id, window);
    if (!c) return false;
    platform::scroll(*host(window), *c, code, pos);
    return true;
}

bool panel_menu(int command, int window) {
    platform::HostWindow* w = host(window);
    if (!w) return false;
    platform::choose_menu(*w, command);
    return true;
}

bool panel_key(platform::PanelKey key, bool shift, int window) {
    platform::HostWindow* w = host(window);
    if (!w) return false;
    platform::KeyPress k;
    k.key = key;
    k.shift = shift;
    platform::send_key(*w, k);
    return true;
}

bool panel_chars(const std::string& text, int window) {
    platform::HostWindow* w = host(window);
    if (!w) return false;
    for (unsigned char c : text) platform::send_char(*w, c);  // ASCII: one byte, one character
    return true;
}

std::string panel_text(int id, int window) {
    platform::Control* c = control(id, window);
    return c ? c->text : std::string();
}

bool panel_checked(int id, int window) {
    platform::Control* c = control(id, window);
    return c && c->checked;
}

std::vector<std::string> panel_items(int id, int window) {
    platform::Control* c = control(id, window);
    return c ? c->items : std::vector<std::string>{};
}

int panel_focus(int window) {
    platform::HostWindow* w = host(window);
    platform::Control* c = w ? platform::focused_control(*w) : nullptr;
    return c ? c->id : 0;
}

const std::vector<FontRequest>& panel_fonts() {
    static const std::vector<FontRequest> none;
    return g_panels ? g_panels->fonts : none;
}

const std::vector<std::string>& panel_help_requests() {
    static const std::vector<std::string> none;
    return g_panels ? g_panels->help : none;
}

bool panel_drawing() { return g_panels && g_panels->drawing; }

std::vector<int> panel_windows() { return g_panels ? g_panels->order : std::vector<int>{}; }

}  // namespace sim
