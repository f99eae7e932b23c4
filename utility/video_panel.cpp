// The Digital Video Test panel. The playback, its keys and its results are the video test's
// (video_test.h); the handler moves the settings out of the controls, runs it in the last video
// mode with the full-screen window's keys as the operator, and shows what it found.
#include "utility/video_panel.h"

#include <cstdlib>

#include "core/file_select.h"
#include "core/format.h"
#include "core/panel.h"
#include "core/report.h"
#include "platform/platform.h"
#include "utility/shell.h"
#include "utility/test_panels.h"
#include "utility/video_modes.h"

namespace utility {

using core::format_text;

namespace {

constexpr size_t kFileNameMax = 150;

platform::Window window_of(int id) { return reinterpret_cast<platform::Window>(intptr_t(id)); }
platform::Window menu_owner() { return window_of(shell_state().menu); }
// Messages during the playback: the menu window's when the test runs on a secondary display
// (the full-screen window is not on the operator's screen then), else the full-screen window's.
platform::Window playback_owner() {
    const ShellState& s = shell_state();
    return window_of(s.secondary ? s.menu : s.fullscreen);
}

VideoRun g_last;

// A number typed into a box; what is not a number counts as 0.
int number_in(int id) {
    const std::string text = core::dialog_text(id);
    return int(std::strtol(text.c_str(), nullptr, 10));
}

void select_file() {
    core::FileSelectRequest r;
    r.title = "Select Video File";
    // The panel shows each name with its patterns: "Audio files (*.wav;*.mp3;...)".
    const core::FileFilter audio{"Audio files", "*.wav;*.mp3;*.au;*.ra;*.ssm"};
    const core::FileFilter video{"Video files", "*.mpg;*.mpeg;*.avi;*.mov;*.qt"};
    const core::FileFilter all{"All files", "*.*"};
    if (core::dialog_checked(kVideoAudioOnly)) r.filters = {audio, video, all};
    else r.filters = {video, audio, all};
    r.default_ext = "avi";
    r.start = video_panel_file();
    std::string path;
    if (core::file_select(r, &path) != core::FileSelectResult::Chosen) return;
    video_panel_file() = path;
    core::dialog_set_text(kVideoFile, path);
}

// The full-screen window's keys during the playback: one event a pass; a character typed on
// it is the playback's key, Enter, Space and Escape set the continue flag.
bool operator_pass(char* key) {
    ShellState& s = shell_state();
    platform::WindowEvent e;
    if (platform::panels().next_event(&e, 0)) {
        if (e.kind == platform::EventKind::Char) {
            if (e.window == s.fullscreen && e.ch < 128) *key = char(e.ch);
        } else if (e.kind == platform::EventKind::Key) {
            shell_dispatch(e);
        } else if (e.kind == platform::EventKind::Close || e.kind == platform::EventKind::Quit) {
            // A request to close ends the playback and stays queued for the menu's loop.
            platform::panels().post(e);
            return true;
        }
    }
    return s.keys.continue_flag;
}

// The line under the settings: what the last run did, and the time sources it used.
std::string run_line(const VideoRun& r, bool audio_only) {
    std::string line;
    if (audio_only) {
        line = format_text("sound played for %.1fms", r.played_ms);
    } else {
        line = format_text("%d frames shown, the first after %.2fms", int(r.frame_times.size()),
                           r.stats.run_transition_ms);
        if (r.stopped_blits > 0) line += format_text("; shown again %d times while stopped", r.stopped_blits);
    }
    return line + "\n" + video_sources_line(r);
}

void do_test() {
    ShellState& s = shell_state();
    const core::VideoMode mode = display_test_state().last_mode;
    VideoRunOptions o;
    o.mode = mode;
    o.display = s.video_index;
    o.driver = s.video_driver;
    o.audio_only = core::dialog_checked(kVideoAudioOnly);
    o.stretch = core::dialog_checked(kVideoStretch);
    if (o.stretch && !o.audio_only) {
        o.width = number_in(kVideoWidth);
        o.height = number_in(kVideoHeight);
        std::string message;
        if (!validate_video_size(o.stretch, o.audio_only, o.width, o.height, mode, &message)) {
            core::report(menu_owner(), core::kFailure, "%s", message.c_str());
            return;
        }
    }
    o.play_region = core::dialog_checked(kVideoPlayRegion);
    o.start_frame = number_in(kVideoStartFrame);
    o.end_frame = number_in(kVideoEndFrame);
    o.track_retrace = core::dialog_checked(kVideoTrackRetrace);
    o.time_critical = s.time_critical_retrace;
    o.init_sound = core::dialog_checked(kVideoInitSound);
    std::string file = core::dialog_text(kVideoFile);
    if (file.size() > kFileNameMax) file.resize(kFileNameMax);
    video_panel_file() = file;
    // Without a name there is nothing to play: said before the display changes its mode.
    if (file.find_first_not_of(' ') == std::string::npos) {
        core::report(menu_owner(), core::kFailure, "No file to play: type the name of a video or sound file, or press Select");
        return;
    }

    s.keys.continue_flag = false;
    o.owner = playback_owner();
    o.op = operator_pass;
    const bool ran = run_video_file(file, o, &g_last);
    s.keys.continue_flag = false;
    if (!ran) return;
    core::dialog_set_text(kVideoSource, run_line(g_last, o.audio_only));
    core::report(menu_owner(), "Results", "%s", (g_last.results + video_sources_line(g_last)).c_str());
}

}  // namespace

std::string video_sources_line(const VideoRun& r) {
    std::string line = display_source_line();
    if (!r.sound_source.empty()) line += "; sound: " + r.sound_source;
    else if (!r.sound_note.empty()) line += "; sound: " + r.sound_note;
    return line;
}

std::string& video_panel_file() {
    static std::string file;
    return file;
}

const VideoRun& video_panel_last_run() { return g_last; }

int video_panel_handler(int event, int64_t, int64_t) {
    switch (event) {
    case core::kPanelInit:
        core::dialog_set_text(kVideoFile, video_panel_file());
        core::dialog_set_text(kVideoSource, display_source_line());
        return 1;
    case kVideoSelect: select_file(); return 1;
    case 1: do_test(); return 1;
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(64); return 1;
    }
    return 1;
}

}  // namespace utility
