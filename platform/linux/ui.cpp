// Message boxes through SDL2 when a display is there, else on standard error.
#include <SDL.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

// Shows message boxes through SDL when its video subsystem can be had and prints them to standard
// error otherwise; window events, raise requests and debug text are passed on from here too. Each
// box goes through sdl_video_available, which looks for a display by environment or device node
// and then tries to start SDL video at most once per process. The mutex covers that attempt and
// its flag, so two threads cannot both make it.
std::mutex g_video_mutex;
bool g_video_tried = false;

// A variable that is set but empty counts as not set.
bool display_server_named() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// A KMS device this user may drive (SDL's kmsdrm video then runs without a display server).
bool kms_device_usable() {
    for (int n = 0; n < 8; ++n) {
        const std::string path = "/dev/dri/card" + std::to_string(n);
        if (access(path.c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

// Buttons stand in screen order from the left. The first one is also the Return default and the
// answer of the text form.
struct ButtonSet {
    int count;
    struct {
        int answer;
        const char* text;
    } buttons[3];
    int closed_answer;  // the answer when the box is closed without a button
};

ButtonSet button_set(Buttons b) {
    switch (b) {
        case Buttons::Ok: return {1, {{kOk, "OK"}}, kOk};
        case Buttons::OkCancel: return {2, {{kOk, "OK"}, {kCancel, "Cancel"}}, kCancel};
        case Buttons::YesNo: return {2, {{kYes, "Yes"}, {kNo, "No"}}, kNo};
        case Buttons::YesNoCancel: return {3, {{kYes, "Yes"}, {kNo, "No"}, {kCancel, "Cancel"}}, kCancel};
        case Buttons::RetryCancel: return {2, {{kRetry, "Retry"}, {kCancel, "Cancel"}}, kCancel};
        case Buttons::AbortRetryIgnore:
            return {3, {{kAbort, "Abort"}, {kRetry, "Retry"}, {kIgnore, "Ignore"}}, kAbort};
    }
    return {1, {{kOk, "OK"}}, kOk};
}

Uint32 icon_flags(Icon icon) {
    switch (icon) {
        case Icon::Stop: return SDL_MESSAGEBOX_ERROR;
        case Icon::Exclamation: return SDL_MESSAGEBOX_WARNING;
        default: return SDL_MESSAGEBOX_INFORMATION;
    }
}

}  // namespace

bool sdl_video_available() {
    // Without a display this returns before the single attempt is used up, so a later call can
    // still make it.
    if (!display_server_named() && !kms_device_usable()) return false;
    std::lock_guard<std::mutex> g(g_video_mutex);
    // Must come before the flag test: after a successful start the flag is set as well, and would
    // turn later calls into false.
    if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
    if (g_video_tried) return false;
    g_video_tried = true;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    sdl_events_watch();
    install_display_loss_handler();
    return true;
}

int LinuxUi::message_box(Window, const std::string& text, const std::string& caption, Icon icon, Buttons buttons) {
    ButtonSet set = button_set(buttons);
    if (sdl_video_available()) {
        SDL_MessageBoxButtonData data[3];
        for (int i = 0; i < set.count; ++i) {
            data[i].flags = 0;
            if (i == 0) data[i].flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
            // One button can hold both keys: for AbortRetryIgnore, Abort is first and also the
            // closed answer, so Return and Escape both give kAbort.
            if (set.buttons[i].answer == set.closed_answer) data[i].flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
            data[i].buttonid = set.buttons[i].answer;
            data[i].text = set.buttons[i].text;
        }
        SDL_MessageBoxData box{};
        box.flags = icon_flags(icon) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
        box.window = nullptr;  // parentless, so any thread may show it
        box.title = caption.c_str();
        box.message = text.c_str();
        box.numbuttons = set.count;
        box.buttons = data;
        int pressed = -1;
        if (SDL_ShowMessageBox(&box, &pressed) == 0) return pressed < 0 ? set.closed_answer : pressed;
        // The box could not be shown: fall through to the text form.
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    // No input is read in the text form, so the first button answers: YesNo gives kYes here, while
    // closing its SDL box gives kNo.
    return set.buttons[0].answer;
}

bool LinuxUi::next_window_event(ScreenEvent* out) { return sdl_next_window_event(out); }

void LinuxUi::raise_window() { sdl_request_raise(); }

void LinuxUi::debug_output(const std::string& text) {
    // Empty text is tested first because back() needs a character; it prints a bare line end.
    if (text.empty() || text.back() != '\n') {
        std::fprintf(stderr, "%s\n", text.c_str());
    } else {
        std::fputs(text.c_str(), stderr);
    }
}

}  // namespace platform::linux_backend

namespace platform {

// Writes *missing only on failure. SDL is not started here, so true does not promise that
// sdl_video_available will succeed.
bool linux_display_reachable(std::string* missing) {
    if (linux_backend::display_server_named() || linux_backend::kms_device_usable()) return true;
    *missing = "neither DISPLAY nor WAYLAND_DISPLAY is set, and no KMS device /dev/dri/card* can be opened";
    return false;
}

}  // namespace platform
