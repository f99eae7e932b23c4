// Keyboard and mouse through the window system (SDL2 events), for machines where no evdev
// keyboard can be opened: no permission on /dev/input, or a virtual X server without devices.
//
// An event watch sees every SDL event as the thread that pumps SDL's events (the display's
// presenter) reads it from the window system, and stamps it then on the monotonic clock: the
// stamps are the time the program read the event, worth a millisecond or two when the
// presenter is idle and up to one refresh while it is presenting. The diagnostic list calls
// them "window system", never "kernel".
//
// The same watch hands Escape, F12, typed characters and close requests to the window events
// the shell reads (LinuxUi::next_window_event).
#include <SDL.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

// SDL scancodes (USB usage codes) of the keys that keyboard_key_names() names, with their
// Linux input event codes.
const std::map<int, int>& scancode_to_code() {
    static const std::map<int, int> table = {
        {SDL_SCANCODE_ESCAPE, 1},        {SDL_SCANCODE_1, 2},           {SDL_SCANCODE_2, 3},
        {SDL_SCANCODE_3, 4},             {SDL_SCANCODE_4, 5},           {SDL_SCANCODE_5, 6},
        {SDL_SCANCODE_6, 7},             {SDL_SCANCODE_7, 8},           {SDL_SCANCODE_8, 9},
        {SDL_SCANCODE_9, 10},            {SDL_SCANCODE_0, 11},          {SDL_SCANCODE_MINUS, 12},
        {SDL_SCANCODE_EQUALS, 13},       {SDL_SCANCODE_BACKSPACE, 14},  {SDL_SCANCODE_TAB, 15},
        {SDL_SCANCODE_Q, 16},            {SDL_SCANCODE_W, 17},          {SDL_SCANCODE_E, 18},
        {SDL_SCANCODE_R, 19},            {SDL_SCANCODE_T, 20},          {SDL_SCANCODE_Y, 21},
        {SDL_SCANCODE_U, 22},            {SDL_SCANCODE_I, 23},          {SDL_SCANCODE_O, 24},
        {SDL_SCANCODE_P, 25},            {SDL_SCANCODE_LEFTBRACKET, 26}, {SDL_SCANCODE_RIGHTBRACKET, 27},
        {SDL_SCANCODE_RETURN, 28},       {SDL_SCANCODE_LCTRL, 29},      {SDL_SCANCODE_A, 30},
        {SDL_SCANCODE_S, 31},            {SDL_SCANCODE_D, 32},          {SDL_SCANCODE_F, 33},
        {SDL_SCANCODE_G, 34},            {SDL_SCANCODE_H, 35},          {SDL_SCANCODE_J, 36},
        {SDL_SCANCODE_K, 37},            {SDL_SCANCODE_L, 38},          {SDL_SCANCODE_SEMICOLON, 39},
        {SDL_SCANCODE_APOSTROPHE, 40},   {SDL_SCANCODE_GRAVE, 41},      {SDL_SCANCODE_LSHIFT, 42},
        {SDL_SCANCODE_BACKSLASH, 43},    {SDL_SCANCODE_Z, 44},          {SDL_SCANCODE_X, 45},
        {SDL_SCANCODE_C, 46},            {SDL_SCANCODE_V, 47},          {SDL_SCANCODE_B, 48},
        {SDL_SCANCODE_N, 49},            {SDL_SCANCODE_M, 50},          {SDL_SCANCODE_COMMA, 51},
        {SDL_SCANCODE_PERIOD, 52},       {SDL_SCANCODE_SLASH, 53},      {SDL_SCANCODE_RSHIFT, 54},
        {SDL_SCANCODE_KP_MULTIPLY, 55},  {SDL_SCANCODE_LALT, 56},       {SDL_SCANCODE_SPACE, 57},
        {SDL_SCANCODE_CAPSLOCK, 58},     {SDL_SCANCODE_F1, 59},         {SDL_SCANCODE_F2, 60},
        {SDL_SCANCODE_F3, 61},           {SDL_SCANCODE_F4, 62},         {SDL_SCANCODE_F5, 63},
        {SDL_SCANCODE_F6, 64},           {SDL_SCANCODE_F7, 65},         {SDL_SCANCODE_F8, 66},
        {SDL_SCANCODE_F9, 67},           {SDL_SCANCODE_F10, 68},        {SDL_SCANCODE_NUMLOCKCLEAR, 69},
        {SDL_SCANCODE_SCROLLLOCK, 70},   {SDL_SCANCODE_KP_7, 71},       {SDL_SCANCODE_KP_8, 72},
        {SDL_SCANCODE_KP_9, 73},         {SDL_SCANCODE_KP_MINUS, 74},   {SDL_SCANCODE_KP_4, 75},
        {SDL_SCANCODE_KP_5, 76},         {SDL_SCANCODE_KP_6, 77},       {SDL_SCANCODE_KP_PLUS, 78},
        {SDL_SCANCODE_KP_1, 79},         {SDL_SCANCODE_KP_2, 80},       {SDL_SCANCODE_KP_3, 81},
        {SDL_SCANCODE_KP_0, 82},         {SDL_SCANCODE_KP_PERIOD, 83},  {SDL_SCANCODE_F11, 87},
        {SDL_SCANCODE_F12, 88},          {SDL_SCANCODE_KP_ENTER, 96},   {SDL_SCANCODE_RCTRL, 97},
        {SDL_SCANCODE_KP_DIVIDE, 98},    {SDL_SCANCODE_RALT, 100},      {SDL_SCANCODE_PAUSE, 119},
        {SDL_SCANCODE_HOME, 102},        {SDL_SCANCODE_UP, 103},        {SDL_SCANCODE_PAGEUP, 104},
        {SDL_SCANCODE_LEFT, 105},        {SDL_SCANCODE_RIGHT, 106},     {SDL_SCANCODE_END, 107},
        {SDL_SCANCODE_DOWN, 108},        {SDL_SCANCODE_PAGEDOWN, 109},  {SDL_SCANCODE_INSERT, 110},
        {SDL_SCANCODE_DELETE, 111},      {SDL_SCANCODE_LGUI, 125},      {SDL_SCANCODE_RGUI, 126},
        {SDL_SCANCODE_APPLICATION, 127},
    };
    return table;
}

enum class Kind { Keyboard, Mouse };

// One open window-system device: its buttons, the events the watch queued and the wake fd.
struct Channel {
    Kind kind;
    std::map<int, int> index;  // Linux code (keyboard) or SDL button (mouse) -> button
    std::mutex m;              // guards queue and woken
    std::deque<InputEvent> queue;
    bool woken = false;
    int fd = -1;               // eventfd: an event was queued or wake() was called
};

struct Hub {
    std::mutex m;  // guards channels and windows; never held across a call into SDL
    std::vector<Channel*> channels;
    std::deque<ScreenEvent> windows;
};

Hub& hub() {
    static Hub h;
    return h;
}

// Open devices ask the presenter to pump SDL's events this often.
std::atomic<int> g_fast_pumpers{0};  // written by device open and close, read by the presenter

void notify(Channel* c) {
    const uint64_t one = 1;
    ssize_t r = ::write(c->fd, &one, sizeof one);
    (void)r;
}

void queue_button(Kind kind, int key, bool pressed, int64_t t) {
    Hub& h = hub();
    for (Channel* c : h.channels) {
        if (c->kind != kind) continue;
        auto it = c->index.find(key);
        if (it == c->index.end()) continue;
        {
            std::lock_guard<std::mutex> g(c->m);
            c->queue.push_back({it->second, pressed, t});
        }
        notify(c);
    }
}

// Runs on the thread that pumps SDL's events, as each event is read.
int watch(void*, SDL_Event* e) {
    const int64_t t = monotonic_ns();
    Hub& h = hub();
    std::lock_guard<std::mutex> g(h.m);
    switch (e->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            if (e->key.repeat) break;  // autorepeats are never reported
            const bool down = e->type == SDL_KEYDOWN;
            auto it = scancode_to_code().find(int(e->key.keysym.scancode));
            if (it != scancode_to_code().end()) queue_button(Kind::Keyboard, it->second, down, t);
            if (down && e->key.keysym.sym == SDLK_ESCAPE) h.windows.push_back({ScreenEvent::Kind::Key, kWindowKeyEscape, 0});
            if (down && e->key.keysym.sym == SDLK_F12) h.windows.push_back({ScreenEvent::Kind::Key, kWindowKeyF12, 0});
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            queue_button(Kind::Mouse, int(e->button.button), e->type == SDL_MOUSEBUTTONDOWN, t);
            break;
        case SDL_TEXTINPUT: {
            // The first character of the text (UTF-8), as a character message carries one.
            const unsigned char* s = reinterpret_cast<const unsigned char*>(e->text.text);
            char32_t ch = s[0];
            if (s[0] >= 0xC0 && s[1]) ch = char32_t(((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
            if (ch) h.windows.push_back({ScreenEvent::Kind::Char, 0, ch});
            break;
        }
        case SDL_QUIT: h.windows.push_back({ScreenEvent::Kind::Close, 0, 0}); break;
        default: break;
    }
    if (h.windows.size() > 256) h.windows.pop_front();  // nobody reads them: keep the newest
    return 1;
}

class SdlDevice : public InputDevice {
public:
    explicit SdlDevice(Kind kind) {
        c_.kind = kind;
        c_.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (kind == Kind::Keyboard) {
            for (const KeyName& k : keyboard_key_names()) add(k.code, k.name);
        } else {
            // SDL numbers left 1, middle 2, right 3; the names are left, right, middle.
            add(SDL_BUTTON_LEFT, mouse_button_name(0));
            add(SDL_BUTTON_RIGHT, mouse_button_name(1));
            add(SDL_BUTTON_MIDDLE, mouse_button_name(2));
        }
        std::lock_guard<std::mutex> g(hub().m);
        hub().channels.push_back(&c_);
        g_fast_pumpers.fetch_add(1);
    }
    ~SdlDevice() override {
        {
            std::lock_guard<std::mutex> g(hub().m);
            auto& v = hub().channels;
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i] == &c_) v.erase(v.begin() + long(i));
        }
        g_fast_pumpers.fetch_sub(1);
        if (c_.fd >= 0) close(c_.fd);
    }
    bool ok() const { return c_.fd >= 0; }

    const std::vector<std::string>& buttons() override { return names_; }
    bool polled() override { return false; }
    int read_state(uint8_t*, int) override { return ENOTSUP; }
    InputRead read_event(InputEvent* out, int*) override {
        std::lock_guard<std::mutex> g(c_.m);
        if (c_.queue.empty()) return InputRead::None;
        *out = c_.queue.front();
        c_.queue.pop_front();
        return InputRead::Event;
    }
    InputWait wait(int* error) override {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(c_.m);
                if (c_.woken) {
                    c_.woken = false;
                    return InputWait::Woken;
                }
                if (!c_.queue.empty()) return InputWait::Ready;
            }
            pollfd p{c_.fd, POLLIN, 0};
            const int rc = poll(&p, 1, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                *error = errno;
                return InputWait::Error;
            }
            uint64_t v = 0;
            ssize_t r = ::read(c_.fd, &v, sizeof v);
            (void)r;
        }
    }
    void wake() override {
        {
            std::lock_guard<std::mutex> g(c_.m);
            c_.woken = true;
        }
        notify(&c_);
    }
    std::string error_text(int code) override { return std::strerror(code); }
    const char* time_source() override { return "window system"; }

private:
    void add(int key, const std::string& name) {
        c_.index[key] = int(names_.size());
        names_.push_back(name);
    }
    Channel c_;
    std::vector<std::string> names_;
};

bool has(const std::vector<InputDeviceInfo>& list, const char* name) {
    for (const InputDeviceInfo& d : list)
        if (d.instance_name == name) return true;
    return false;
}

// The evdev devices, with the window system's keyboard and mouse where evdev has none.
class FallbackInput : public Input {
public:
    explicit FallbackInput(Input* evdev) : evdev_(evdev) {}

    bool enumerate(std::vector<InputDeviceInfo>* out, std::string* error) override {
        std::string evdev_error;
        if (!evdev_->enumerate(out, &evdev_error)) out->clear();
        const bool window_system = sdl_video_available();
        if (window_system && !has(*out, "Keyboard")) out->insert(out->begin(), {"Keyboard", false});
        if (window_system && !has(*out, "Mouse")) {
            auto at = has(*out, "Keyboard") ? out->begin() + 1 : out->begin();
            out->insert(at, {"Mouse", false});
        }
        if (out->empty() && !evdev_error.empty()) {
            *error = evdev_error;
            return false;
        }
        return true;
    }

    std::unique_ptr<InputDevice> open(const std::string& name, std::string* error) override {
        std::vector<InputDeviceInfo> kernel;
        std::string ignored;
        const bool listed = evdev_->enumerate(&kernel, &ignored);
        const bool fallback = (name == "Keyboard" || name == "Mouse") && (!listed || !has(kernel, name.c_str()));
        if (!fallback) return evdev_->open(name, error);
        if (!sdl_video_available()) {
            *error = "no " + name + " can be opened (no input device, no window system)";
            return nullptr;
        }
        auto d = std::make_unique<SdlDevice>(name == "Keyboard" ? Kind::Keyboard : Kind::Mouse);
        if (!d->ok()) {
            *error = std::strerror(errno);
            return nullptr;
        }
        window_system_ = true;
        return d;
    }

    // The kernel's time stamps while every device is an evdev one; the window system's once a
    // keyboard or mouse had to be read through it.
    std::string time_source() override { return window_system_ ? "window system" : evdev_->time_source(); }
    std::vector<std::string> take_notes() override { return evdev_->take_notes(); }

private:
    Input* evdev_;
    bool window_system_ = false;  // the main thread's (devices are opened by job set-up)
};

}  // namespace

void sdl_events_watch() {
    // SDL calls the watch with its own lock held, and the watch takes the hub's: the hub's lock
    // is never held across a call into SDL.
    static std::once_flag once;
    std::call_once(once, [] { SDL_AddEventWatch(watch, nullptr); });
}

namespace {
std::atomic<bool> g_raise{false};  // written by the instance listener, read by the presenter
}  // namespace

void sdl_request_raise() { g_raise.store(true); }
bool sdl_take_raise_request() { return g_raise.exchange(false); }

int sdl_pump_interval_ms(int idle_ms) { return g_fast_pumpers.load() > 0 ? 1 : idle_ms; }

bool sdl_next_window_event(ScreenEvent* out) {
    Hub& h = hub();
    {
        std::lock_guard<std::mutex> g(h.m);
        if (!h.windows.empty()) {
            *out = h.windows.front();
            h.windows.pop_front();
            return true;
        }
    }
    // The watch has seen what SDL queued; SDL's own queue of input events is not read by
    // anyone while a job runs, so it is emptied here to keep it from filling up.
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        SDL_FlushEvents(SDL_KEYDOWN, SDL_MOUSEWHEEL);
    }
    return false;
}

}  // namespace platform::linux_backend

namespace platform {

Input* linux_input_with_window_system() {
    static linux_backend::FallbackInput input(linux_input());
    return &input;
}

}  // namespace platform
