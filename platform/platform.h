// The platform layer: one interface per service, one backend chosen at start-up.
// Everything that touches the operating system or a device goes through here.
#pragma once
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/dio.h"
#include "platform/display.h"
#include "platform/file.h"
#include "platform/input.h"
#include "platform/net.h"
#include "platform/panels.h"
#include "platform/settings.h"
#include "platform/single_instance.h"
#include "platform/sound.h"
#include "platform/threads.h"
#include "platform/timer.h"
#include "platform/ui.h"
#include "platform/work_lock.h"

namespace platform {

// The driver table of the selected backend.
struct Services {
    Clock* clock = nullptr;
    Threads* threads = nullptr;
    MsTimer* timer = nullptr;
    Ui* ui = nullptr;
    SettingsStore* settings = nullptr;
    WorkLock* work_lock = nullptr;  // the lock on the current folder's working files
    Display* display = nullptr;
    Net* net = nullptr;
    Input* input = nullptr;  // keyboards, mice, joysticks
    Dio* dio = nullptr;      // digital I/O board and game port
    Sound* sound = nullptr;  // sound output (null: the machine has none)
    Files* files = nullptr;  // files, folders and the machine's name (the real disk until installed)
    SingleInstance* instance = nullptr;  // one instance of the programs; null: not checked
    Panels* panels = nullptr;  // windows, panels and their controls (null where none is installed)
};

// The process-wide table. Set once at start-up (or by the simulation for a test).
extern Services g_services;

// Installs a backend's table; returns the previous one.
Services install(const Services& s);
// Whether a backend is installed (locks, sleeps and threads need one).
inline bool installed() { return g_services.threads != nullptr; }

// Selects the real Linux backend. False with a message on standard error when it cannot start.
// settings_path: the settings file ("" the default one). Only the first call chooses it.
bool use_linux(const std::string& settings_path = "");
// Whether the real backend has a display to run on: a display server named in DISPLAY or
// WAYLAND_DISPLAY, or a KMS device the user may open. False with what is missing in *missing.
bool linux_display_reachable(std::string* missing);
// The real backend's input devices (evdev) and digital I/O (port access, comedi), for
// use_linux to install.
Input* linux_input();
// The evdev devices, with the window system's keyboard and mouse where no evdev one opens.
Input* linux_input_with_window_system();
Dio* linux_dio();
Sound* linux_sound();
// The real backend's windows and panels (SDL2 windows drawn with Dear ImGui).
Panels* linux_panels();

// Settings file path: $TICKWISE_SETTINGS, else $XDG_CONFIG_HOME/tickwise/settings.reg,
// else ~/.config/tickwise/settings.reg.
std::string default_settings_path();

// Short forms of the most used calls.
inline int64_t counter() { return g_services.clock->counter(); }
inline void sleep_for_ns(int64_t ns) { g_services.clock->sleep_for_ns(ns); }
inline void sleep_ms(int64_t ms) { g_services.clock->sleep_for_ns(ms * 1000000); }
inline void sleep_until(int64_t deadline) { g_services.clock->sleep_until(deadline); }
inline Threads& threads() { return *g_services.threads; }
inline MsTimer& timer() { return *g_services.timer; }
inline Ui& ui() { return *g_services.ui; }
inline SettingsStore& settings() { return *g_services.settings; }
// Null when the installed table has no lock (a stand-in platform of a test).
inline WorkLock* work_lock() { return g_services.work_lock; }
inline Display& display() { return *g_services.display; }
inline Net& net() { return *g_services.net; }
inline Input& input() { return *g_services.input; }
inline Dio& dio() { return *g_services.dio; }
// Null when the installed table has no sound output.
inline Sound* sound() { return g_services.sound; }
inline Files& files() { return *g_services.files; }
// Null when the installed table does not check for other instances.
inline SingleInstance* single_instance() { return g_services.instance; }
inline Panels& panels() { return *g_services.panels; }

}  // namespace platform
