// The real Linux backend: the services of platform/ on POSIX, with SDL2 for message boxes and
// the display list. platform::use_linux() builds one instance of each and installs them.
#pragma once
#include <SDL_events.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace platform::linux_backend {

class VblankClock;
enum class VblankKind;

// CLOCK_MONOTONIC in nanoseconds (the clock of evdev and DRM time stamps).
int64_t monotonic_ns();
// Sleeps until monotonic_ns() >= deadline; resumes after signals.
void sleep_until_ns(int64_t deadline);

// Applies a thread priority level to one thread (pthread handle and kernel thread id):
// SCHED_FIFO when permitted, else a nice value. 0 on success, else the errno of the refusal.
int apply_thread_priority(pthread_t handle, pid_t tid, ThreadPriority p);
// Kernel id of the calling thread.
pid_t current_tid();

// Whether SDL's video subsystem is up, or can be started (once) because a display server is
// named in the environment. Never true without DISPLAY or WAYLAND_DISPLAY.
bool sdl_video_available();

// A lost connection to the X server ends the process at once with this status, instead of
// Xlib's exit() that runs destructors under running threads (display_loss.cpp). Installed when
// SDL's video starts on X11.
inline constexpr int kDisplayLostExitStatus = 1;
void install_display_loss_handler();

// The window system's events (sdl_input.cpp): the watch that stamps and sorts every SDL event
// as it is read (installed when SDL's video starts), how often the presenter should pump them
// (every millisecond while a window-system device is open, else idle_ms), and the next key,
// character or close request.
void sdl_events_watch();
int sdl_pump_interval_ms(int idle_ms);
bool sdl_next_window_event(ScreenEvent* out);
// A request (any thread) to bring the program's window to the front, and its taking by the
// thread that owns the window.
void sdl_request_raise();
bool sdl_take_raise_request();
// Frames drawn so far of a panels window (for tests that wait one frame per injected event).
uint64_t panel_frames(int window);
// Where a panels window's client area (under its menu bar) is on the screen.
bool panel_client_origin(int window, int* x, int* y);
// The panels' event loop reads SDL's one event queue. Events of windows that are not panels
// windows (the display's full-screen window), and events of no window, go to this sink; with
// none set they are dropped. Called on the loop's thread.
void panels_set_foreign_events(std::function<void(const SDL_Event&)> sink);
// Keys, typed characters and left clicks on windows that are not panels windows (the display's
// full-screen window while a test holds the screen) as Key and Char events of panels window
// `window` (a left click as the Enter key), and SDL's quit request (SIGTERM, SIGINT) as a Quit
// event; 0 drops them again. Sets the sink above.
void panels_route_foreign_input(int window);

class LinuxClock : public Clock {
public:
    bool frequency(int64_t* counts_per_second) override;
    int64_t counter() override;
    void sleep_for_ns(int64_t ns) override;
    void sleep_until(int64_t deadline) override;
};

class LinuxThreads : public Threads {
public:
    Thread* start(const char* name, std::function<void()> body) override;
    int set_priority(Thread* t, ThreadPriority p) override;
    int set_process_priority(ProcessPriority p) override;
    bool join_for(Thread* t, int64_t timeout_ms) override;
    void detach(Thread* t) override;
    std::string current_name() override;

    void event_signal(Event& e) override;
    bool event_wait(Event& e, int64_t timeout_ms) override;
    void event_reset(Event& e) override;
    void lock(Lock& l) override;
    void unlock(Lock& l) override;
};

class LinuxTimer : public MsTimer {
public:
    ~LinuxTimer() override;
    bool caps(TimerCaps* out) override;
    void begin_period(unsigned ms) override;
    void end_period(unsigned ms) override;
    unsigned start_periodic(unsigned period_ms, TimerCallback cb, uintptr_t user) override;
    void stop(unsigned id) override;

    struct Periodic;  // one running timer and its thread

private:
    std::mutex mutex_;
    std::map<unsigned, std::shared_ptr<Periodic>> timers_;
    unsigned next_id_ = 1;
};

class LinuxUi : public Ui {
public:
    int message_box(Window owner, const std::string& text, const std::string& caption, Icon icon,
                    Buttons buttons) override;
    void debug_output(const std::string& text) override;
    bool next_window_event(ScreenEvent* out) override;
    void raise_window() override;
};

// SDL2 display: an exclusive full-screen window per job run, the pages in memory, and a
// presenter thread that owns the window and renderer and presents each flip with vsync.
class LinuxDisplay : public Display {
public:
    LinuxDisplay();
    ~LinuxDisplay() override;
    std::vector<DisplayDriver> enumerate_drivers() override;
    VblankStatus vblank_status(int display) override;
    std::vector<DisplayMode> list_modes(int display) override;
    long acquire_exclusive(int display) override;
    long release_exclusive() override;
    long set_mode(const DisplayMode& mode) override;
    long restore_mode() override;
    long video_memory_total(uint64_t* bytes) override;
    long create_flip_chain(int back_buffers) override;
    void release_flip_chain() override;
    int back_buffer_count() override;
    Image* page(int i) override;
    long flip() override;
    bool flip_pending() override;
    long blit(int page, int x, int y, const Image& src, const Rect& src_rect) override;
    long fill(int page, const Rect& r, uint32_t pixel) override;
    long system_palette(std::vector<uint32_t>* entries) override;
    long set_palette(const std::vector<uint32_t>& entries) override;
    long show_desktop() override;
    bool last_flip(FlipRecord* out) override;
    bool flip_by_serial(int64_t serial, FlipRecord* out) override;
    DisplayTiming timing() override;
    std::vector<DisplaySourceUse> sources_used(int64_t after) override;
    int64_t sources_used_serial() override;

    struct Screen;  // the presenter thread, the window and the pages of one exclusive run

private:
    // The refresh of one display: blanks start at ref_ns + k * period_ns and last blank_ns.
    struct RefreshModel {
        int64_t ref_ns;
        int64_t period_ns;
        int64_t blank_ns;
    };
    bool model_for(int display, RefreshModel* out);
    void set_model(int display, const RefreshModel& m);
    // The vertical-blank clock of the current mode (nullptr without one); set_clock returns
    // the one it replaces.
    std::shared_ptr<VblankClock> set_clock(std::shared_ptr<VblankClock> c);
    std::shared_ptr<VblankClock> clock();
    int clock_display();

    std::mutex mutex_;  // guards models_ and clock_
    std::map<int, RefreshModel> models_;
    std::shared_ptr<VblankClock> clock_;
    std::mutex screen_mutex_;  // guards the pointer only; never held across a wait
    std::shared_ptr<Screen> screen_;
    // The sources taken into use: noted by the presenter thread when it chooses a mode's
    // clock, by the clock's thread at a fallback, by vblank_status's caller when it answers
    // from the model; read by any thread.
    void note_source(VblankKind kind, bool measured);
    std::mutex log_mutex_;  // guards source_log_
    DisplaySourceLog source_log_;
    // Whether the model's answer (no clock) is noted since the last clock was chosen: written by
    // vblank_status's callers and the presenter thread, read by vblank_status's callers.
    std::atomic<bool> model_noted_{false};
};

// Whether blits and fills are uploaded to the screen's textures as they are written (on by
// default); off, a page is converted and uploaded when its flip is presented. For the benchmark.
void set_early_upload(bool on);

class LinuxNet : public Net {
public:
    bool available(long* code) override;
    bool reverse_lookup(uint32_t ipv4, std::string* name) override;
    bool resolve(const std::string& name, uint32_t* ipv4, long* code) override;
    bool tcp_connect(uint32_t ipv4, uint16_t port, int timeout_ms, Socket* out, long* code) override;
    bool send(Socket s, const void* data, size_t n, long* code) override;
    int readable(Socket s, int timeout_ms, long* code) override;
    long recv(Socket s, void* buf, size_t max, long* code) override;
    bool close(Socket* s, long* code) override;
    bool tcp_listen(uint32_t ipv4, uint16_t port, Socket* out, uint16_t* bound_port, long* code) override;
    bool accept(Socket listener, int timeout_ms, Socket* out, uint32_t* peer_ipv4, long* code) override;
    Socket console_input() override;
    int wait_any(const Socket* sockets, int n, int timeout_ms, long* code) override;
};

}  // namespace platform::linux_backend
