// The utility shell: windows, menu, driver dialogs, Task Priorities, About, Help, start-up and
// exit. The test panels are in test_panels.cpp.
#include "utility/shell.h"

#include <cstdio>

#include "core/format.h"
#include "core/panel.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/timebase.h"
#include "platform/data_folder.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/sound.h"
#include "resources/tickwise.h"
#include "utility/display_source.h"
#include "utility/test_panels.h"
#include "utility/video_modes.h"

namespace utility {

using core::format_text;

namespace {

// Runs the utility from start-up to exit: tickwise_shell claims the single instance, makes the two
// windows, has a video and a sound driver chosen, restores the stored settings and then passes
// window events to shell_dispatch until quit is set. Commands with low ids go to the shown panel,
// the others to the menu, which cancels an open panel before it acts. The functions share the
// ShellState behind shell_state(). A driver dialog runs an event loop of its own, so the menu
// waits until it is closed.
constexpr const char* kFullScreenTitle = "Tickwise 2.2.00";
constexpr const char* kMenuTitle = "Tickwise Menu 2.2.00";
constexpr int kDriverDialog = 7;
constexpr int kDriverList = 101;
constexpr int kTaskPriorities = 15;

// The window number is widened to pointer size and carried as the handle's value; nothing is
// looked up, so it must still name a living window when it is used as an owner.
platform::Window owner_of(int window) { return reinterpret_cast<platform::Window>(intptr_t(window)); }

// ---- Help ----

}  // namespace

// Made at the first call and kept for the whole program. tickwise_shell resets it by assignment,
// so references taken earlier stay valid and see the new values.
ShellState& shell_state() {
    static ShellState s;
    return s;
}

std::string display_source_line() { return display_sources_text(last_run_display_sources()); }

// The context number picks the anchor in the help page: 10 opens "#ctx10". A failure is reported
// here, so callers may ignore the result.
bool open_help(int context) {
    const std::string path = platform::data_folder() + "/help/tickwiseh.html#ctx" + std::to_string(context);
    if (platform::panels().help_open(path)) return true;
    core::report(owner_of(shell_state().menu), core::kFailure, "Help Broke, Sorry");
    return false;
}

namespace {

// ---- The driver dialogs: template 7 shown in the menu window, with a loop of its own ----

struct DriverDialog {
    DriverKind kind = DriverKind::Video;
    // Runs in parallel with indexes (video) or names (sound): take_driver finds a line's position
    // here and uses it there, so the vectors must grow together.
    std::vector<std::string> lines;
    std::vector<int> indexes;        // video: the driver index of each line
    std::vector<std::string> names;  // sound: the device name of each line
    // 0 while nothing is chosen or after a cancel, 2 once a line was taken from the list.
    int result = 0;
    // Handed to dialog_show; the loop in driver_dialog runs for as long as it is true.
    bool open = false;
    std::string chosen;
};

std::string driver_key(DriverKind kind) {
    return core::key_name(kind == DriverKind::Video ? core::kKeyVideoDriver : core::kKeySoundDriver);
}

// Takes the chosen line into use; false when it is no longer one of the list's lines.
bool take_driver(const DriverDialog& d, const std::string& line) {
    ShellState& s = shell_state();
    for (size_t i = 0; i < d.lines.size(); ++i) {
        // Lines are compared as text, so of two equal lines the first one is taken.
        if (d.lines[i] != line) continue;
        if (d.kind == DriverKind::Video) {
            s.video_driver = line.substr(0, 150);
            s.video_index = d.indexes[i];
            // Driver indexes from 2 upward count as secondary; 0 and 1 do not.
            s.secondary = d.indexes[i] > 1;
            return true;
        }
        platform::Sound* snd = platform::sound();
        if (!snd) return false;
        // The old device is closed, and sound_open cleared, before the new one is opened. If the
        // open fails, the flag is thus already false and no stale device is used.
        if (snd->is_open()) snd->close();
        s.sound_open = false;
        std::string error;
        if (long code = snd->open(d.names[i], &error); code != 0) {
            // The message given by the open call is preferred; the text for the code stands in
            // when that message is empty.
            core::report(owner_of(s.menu), core::kFailure, "DirectSoundCreate failed %s",
                         (error.empty() ? core::sound_error_text(code) : error).c_str());
            s.sound_driver = "None";
            return true;  // the choice stands; the program runs without sound
        }
        s.sound_driver = line.substr(0, 150);
        s.sound_open = true;
        return true;
    }
    return false;
}

// Lists the drivers, lets driver_dialog_open decide, and shows the list only if that leaves the
// choice to the operator. Returns 0 when no driver was taken, 1 when the choice was made without
// the dialog, and 2 when the operator chose. tickwise_shell ends the program on a video result of
// 0, and menu_command_run explains a 1.
int driver_dialog(DriverKind kind) {
    ShellState& s = shell_state();
    DriverDialog d;
    d.kind = kind;
    if (kind == DriverKind::Video) {
        for (const platform::DisplayDriver& v : platform::display().enumerate_drivers()) {
            d.lines.push_back(core::video_driver_name(v.index, v.description));
            d.indexes.push_back(v.index);
        }
    } else if (platform::Sound* snd = platform::sound()) {
        for (const platform::SoundDeviceInfo& i : snd->devices()) {
            // A device without a description is listed under its name, so that its line is not
            // blank; opening uses the name in either case.
            d.lines.push_back(i.description.empty() ? i.name : i.description);
            d.names.push_back(i.name);
        }
    }
    DriverDialogInput in;
    in.kind = kind;
    in.lines = d.lines;
    in.key = driver_key(kind);
    // A reference, so that clearing it below changes the flag of this kind only; video and sound
    // each have their own first opening.
    bool& first = kind == DriverKind::Video ? s.first_video : s.first_sound;
    in.first_opening = first;
    in.device_override = kind == DriverKind::Video && s.device_override;
    // The stored choice is looked up only at the first opening of this kind, and not under a
    // device override. Later openings from the menu leave these fields at their defaults.
    if (first && !in.device_override) {
        std::string stored;
        in.has_stored = core::registry_read(owner_of(s.menu), in.key, &stored);
        in.stored = stored;
    }
    in.current = kind == DriverKind::Video ? s.video_driver : s.sound_driver;
    // Cleared before the decision, so an opening that ends in an error or a cancel has still used
    // up the first one.
    first = false;
    const DriverDialogDecision dd = driver_dialog_open(in);
    if (dd.result == 0) {
        core::report(owner_of(s.menu), core::kError, "%s", dd.message.c_str());
        return 0;
    }
    if (dd.result == 1) {
        // Decided without the dialog: the driver is taken into use at once, and it is written to
        // the registry only when the decision asks for that.
        take_driver(d, dd.chosen);
        if (dd.store) core::registry_write(owner_of(s.menu), in.key, dd.chosen);
        return 1;
    }
    if (!dd.message.empty()) core::report(owner_of(s.menu), core::kFailure, "%s", dd.message.c_str());

    // The callback holds d by reference, so the dialog must be closed before this function
    // returns; the preselected line is copied.
    auto callback = [&d, preselect = dd.preselect](int event, int64_t, int64_t) -> int {
        core::PanelList list(kDriverList);
        switch (event) {
        case core::kPanelInit: {
            if (platform::HostWindow* w = core::dialog_host())
                w->title = std::string(kMenuTitle) + (d.kind == DriverKind::Video
                                                          ? " : Direct Draw Driver Selection"
                                                          : " : Direct Sound Driver Selection");
            for (const std::string& l : d.lines) core::list_add_line(list, "%s", l.c_str());
            // A negative preselect means no line was picked out, and the first one is selected.
            list.select(preselect < 0 ? 0 : preselect);
            return 1;
        }
        case 1: {
            platform::Control* c = core::dialog_control(kDriverList);
            // Without a valid selection the error is reported and the dialog stays open for
            // another try.
            if (!c || c->selection < 0 || c->selection >= int(c->items.size())) {
                core::report(owner_of(shell_state().menu), core::kError, "List Box Selection failed");
                return 1;
            }
            // Copied into d while the dialog is still up; the choice is taken into use only after
            // the loop has ended.
            d.chosen = c->items[size_t(c->selection)];
            d.result = 2;
            core::dialog_close();
            return 1;
        }
        case core::kPanelCancel:
            d.result = 0;
            core::dialog_close();
            return 1;
        case core::kPanelHelp: open_help(d.kind == DriverKind::Video ? 10 : 11); return 1;
        }
        return 1;
    };
    if (!core::dialog_show(s.menu, kDriverDialog, callback, &d.open)) return 0;
    // The dialog's own loop: the menu is not served while it is shown.
    while (d.open && !s.quit) {
        platform::WindowEvent e;
        if (!platform::panels().next_event(&e, -1)) continue;
        if (!d.open) {
            // Escape closed the dialog while the loop waited: what came next is the menu's.
            platform::panels().post(e);
            break;
        }
        // Menu commands, with ids from kPanelCommandLimit upward, match no branch here and are
        // dropped.
        if (e.kind == platform::EventKind::Command && e.id < core::kPanelCommandLimit) {
            core::dialog_command(e.id, e.code);
        } else if (e.kind == platform::EventKind::Key && e.key.key == platform::PanelKey::Escape) {
            core::dialog_command(core::kPanelCancel);
        } else if (e.kind == platform::EventKind::Close || e.kind == platform::EventKind::Quit) {
            // The dialog is cancelled first, so the result is 0, and quit then also ends the
            // shell's main loop.
            core::dialog_command(core::kPanelCancel);
            s.quit = true;
        }
    }
    // The loop can end through quit with the dialog still shown. It has to go now, since its
    // callback refers to the local d.
    if (d.open) core::dialog_close();
    if (d.result == 2) {
        // The registry is written only after take_driver accepted the line, so a refused one does
        // not replace the stored choice.
        if (!take_driver(d, d.chosen)) return 0;
        core::registry_write(owner_of(s.menu), in.key, d.chosen);
    }
    return d.result;
}

// ---- Priorities and the last video mode ----

void apply_priorities() {
    ShellState& s = shell_state();
    std::string text;
    // With nothing stored, the process priority and the retrace flag stay as they are.
    if (!core::registry_read(owner_of(s.menu), core::key_name(core::kKeyPriorities), &text)) return;
    // read_priorities refuses an index outside the class table ("Invalid default value ...").
    const core::Priorities p = core::read_priorities(owner_of(s.menu));
    // A negative class marks a refused value; leaving here keeps it from indexing the table below.
    if (p.process_priority < 0) return;
    s.time_critical_retrace = p.time_critical_retrace;
    // The order is that of the radio buttons from kProcessFirst on, as the stored number is the
    // button's place in its group: 1 is High.
    static const platform::ProcessPriority classes[] = {platform::ProcessPriority::Normal,
                                                        platform::ProcessPriority::High,
                                                        platform::ProcessPriority::Realtime};
    if (int code = platform::threads().set_process_priority(classes[p.process_priority]); code != 0)
        core::report(owner_of(s.menu), core::kFailure, "Could not SetPriorityClass [%d]", code);
}

void load_last_mode() {
    const std::string key = core::key_name(core::kKeyLastVideoMode);
    std::string text;
    if (!core::registry_read(owner_of(shell_state().menu), key, &text)) return;
    core::VideoMode m;
    // Parsed into a local mode, so malformed text leaves last_mode untouched.
    if (!parse_last_mode(text, &m)) {
        core::report(owner_of(shell_state().menu), core::kFailure, "Invalid default value <%s> for Registry Key <%s>",
                     text.c_str(), key.c_str());
        return;
    }
    display_test_state().last_mode = m;
}

// ---- Task Priorities (template 15) ----

constexpr int kFlush = 101, kTimeCritical = 102, kCumudiags = 110;
// The ids of a group must be consecutive: the code loops from first to last and stores id - first,
// so sound button 108 is stored as 2.
constexpr int kProcessFirst = 103, kProcessLast = 105, kSoundFirst = 106, kSoundLast = 109;

// Sets every button of the group, so checking one clears the others. Ids outside first to last are
// not touched.
void check_radio(int first, int last, int chosen) {
    for (int id = first; id <= last; ++id) core::dialog_set_checked(id, id == chosen);
}

// The inverse of check_radio: with 105 checked in the group from 103 to 105 it gives 2. A group
// with nothing checked gives 0, which is a valid index for the stored text.
int radio_index(int first, int last) {
    for (int id = last; id >= first; --id)
        if (core::dialog_checked(id)) return id - first;
    return 0;
}

// Initialising fills the controls from the two registry values, event 1 writes them back, and a
// cancel closes without writing. Other events are control ids, of which only the radio buttons
// need handling.
int task_priorities_handler(int event, int64_t, int64_t) {
    platform::Window owner = owner_of(shell_state().menu);
    switch (event) {
    case core::kPanelInit: {
        std::string text;
        const std::string cumu_key = core::key_name(core::kKeyCumudiags);
        if (core::registry_read(owner, cumu_key, &text)) {
            int v = 0;
            // Only text that starts with a number is accepted; any number other than 0 checks the
            // box.
            if (std::sscanf(text.c_str(), "%d", &v) == 1) {
                core::dialog_set_checked(kCumudiags, v != 0);
            } else {
                core::report(owner, core::kFailure, "Invalid default value <%s> for Registry Key <%s>", text.c_str(),
                             cumu_key.c_str());
            }
        }
        const std::string key = core::key_name(core::kKeyPriorities);
        if (!core::registry_read(owner, key, &text)) {
            // With nothing stored, the first process class and the second sound choice are preset.
            // A malformed value further down presets the first of both.
            check_radio(kProcessFirst, kProcessLast, kProcessFirst);
            check_radio(kSoundFirst, kSoundLast, kSoundFirst + 1);
            return 1;
        }
        int flush = 0, critical = 0, process = 0, sound = 0;
        // An index outside its radio group is malformed: nothing is read past the table.
        if (std::sscanf(text.c_str(), "%d %d %d %d", &flush, &critical, &process, &sound) != 4 || process < 0 ||
            process > 2 || sound < 0 || sound > 3) {
            check_radio(kProcessFirst, kProcessLast, kProcessFirst);
            check_radio(kSoundFirst, kSoundLast, kSoundFirst);
            core::report(owner, core::kFailure, "Invalid default value <%s> for Registry Key <%s>", text.c_str(),
                         key.c_str());
            return 1;
        }
        // For "1 0 1 2" the flush box is checked, the time-critical box is not, and buttons 104
        // and 108 are chosen.
        core::dialog_set_checked(kFlush, flush != 0);
        core::dialog_set_checked(kTimeCritical, critical != 0);
        check_radio(kProcessFirst, kProcessLast, kProcessFirst + process);
        check_radio(kSoundFirst, kSoundLast, kSoundFirst + sound);
        return 1;
    }
    case 1: {
        // Kept under a key of its own, so it is written whether or not the priorities can be
        // stored.
        core::registry_write(owner, core::key_name(core::kKeyCumudiags),
                             format_text("%d", core::dialog_checked(kCumudiags) ? 1 : 0));
        // The four numbers must keep the order in which the init case scans them: flush, time
        // critical, process index, sound index.
        const std::string value =
            format_text("%d %d %d %d", core::dialog_checked(kFlush) ? 1 : 0, core::dialog_checked(kTimeCritical) ? 1 : 0,
                        radio_index(kProcessFirst, kProcessLast), radio_index(kSoundFirst, kSoundLast));
        // The priorities only: the last video mode chosen in this session stays (it is saved at exit).
        if (core::registry_write(owner, core::key_name(core::kKeyPriorities), value)) apply_priorities();
        core::dialog_close();
        return 1;
    }
    case core::kPanelCancel: core::dialog_close(); return 1;
    case core::kPanelHelp: open_help(65); return 1;
    default:
        // The event is the id of the clicked button: 104 checks 104 and clears 103 and 105. Ids
        // outside both groups change nothing.
        if (event >= kProcessFirst && event <= kProcessLast) check_radio(kProcessFirst, kProcessLast, event);
        if (event >= kSoundFirst && event <= kSoundLast) check_radio(kSoundFirst, kSoundLast, event);
        return 1;
    }
}

// ---- The menu ----

void about_box() {
    platform::ui().message_box(owner_of(shell_state().menu),
                               "Tickwise Vers. 2.2.00\n\nTickwise probes the display, timer and sound drivers of "
                               "this machine and sets up the settings that Stimora reads.\n\nWritten by the Stimora "
                               "developers, January 2027",
                               "About Tickwise VERS 2.2.00", platform::Icon::Information, platform::Buttons::Ok);
}

void open_test_panel(const MenuCommand& c) {
    ShellState& s = shell_state();
    core::dialog_show(s.menu, c.dialog, menu_panel_handler(c.dialog), &s.panel_open);
}

// Looks the id up in the command table, gets an open panel out of the way and then carries out the
// action. An id that is not in the table does nothing, and the open panel is left alone.
void menu_command_run(int id) {
    ShellState& s = shell_state();
    const MenuCommand* c = menu_command(id);
    if (!c) return;
    // An open panel gets 2 first; a panel that stays open drops the command.
    if (!route_menu_command(core::dialog_shown(), [] {
            core::dialog_command(core::kPanelCancel);
            return core::dialog_shown();
        }))
        return;
    switch (c->action) {
    case MenuAction::OpenPanel: open_test_panel(*c); break;
    case MenuAction::About: about_box(); break;
    case MenuAction::HelpTopics: open_help(1); break;
    case MenuAction::Exit: s.quit = true; break;
    // Nothing is left to do: the cancel sent above has already closed the panel.
    case MenuAction::CloseTest: break;
    case MenuAction::VideoDriver:
    case MenuAction::SoundDriver: {
        const int r = c->action == MenuAction::VideoDriver ? video_driver_dialog() : sound_driver_dialog();
        // A 1 means the choice was made without showing a list, so the operator is told why no
        // dialog came up. A cancel or a choice from the list needs no message.
        if (r == 1)
            platform::ui().message_box(owner_of(s.menu),
                                       "There is only one driver available, the choice is made automatically.",
                                       "Nothing to Do", platform::Icon::Information, platform::Buttons::Ok);
        break;
    }
    }
}

}  // namespace

// Task Priorities is handled in this namespace; every other template number is passed on to
// test_panel_handler.
core::PanelCallback menu_panel_handler(int dialog) {
    return dialog == kTaskPriorities ? core::PanelCallback(task_priorities_handler) : test_panel_handler(dialog);
}

int video_driver_dialog() { return driver_dialog(DriverKind::Video); }
int sound_driver_dialog() { return driver_dialog(DriverKind::Sound); }

// Handles one event of the main loop. Nothing here ends the program directly: quit is set, and the
// loop in tickwise_shell sees it after the return and does the clean-up.
void shell_dispatch(const platform::WindowEvent& e) {
    ShellState& s = shell_state();
    switch (e.kind) {
    case platform::EventKind::Command:
        // Panel controls and menu entries share one id space, split at kPanelCommandLimit: ids
        // below it go to the shown panel, the rest to the menu.
        if (e.id < core::kPanelCommandLimit) {
            core::dialog_command(e.id, e.code);
        } else {
            menu_command_run(e.id);
        }
        break;
    case platform::EventKind::Timer: core::dialog_timer(e.id); break;
    case platform::EventKind::Scroll: core::dialog_scroll(e.code, e.pos); break;
    case platform::EventKind::Key:
        if (e.key.key == platform::PanelKey::Enter || e.key.key == platform::PanelKey::Space) {
            s.keys.continue_flag = true;
        } else if (e.key.key == platform::PanelKey::Escape) {
            // Escape acts on the nearest thing first: a running display test gets its continue
            // flag, otherwise a shown panel is cancelled, and only with neither does the program
            // end. Testing for the panel first would keep the key from a running test.
            if (display_test_state().running) {
                s.keys.continue_flag = true;
            } else if (core::dialog_shown()) {
                core::dialog_command(core::kPanelCancel);
            } else {
                s.quit = true;
            }
        }
        break;
    case platform::EventKind::Char:
        // Only characters typed in the full-screen window count. The limit of 128 keeps the value
        // unchanged when it is narrowed to char.
        if (e.window == s.fullscreen && e.ch < 128) apply_char(&s.keys, char(e.ch));
        break;
    case platform::EventKind::Close:
    case platform::EventKind::Quit: s.quit = true; break;
    case platform::EventKind::FocusLost: break;
    }
}

// Returns 0 after a normal run, and also when another instance holds the claim; 1 when a window,
// the time base or the video driver is not to be had. route_display_input may be empty; otherwise
// it gets the full-screen window once that exists, and 0 at the end of the run.
int tickwise_shell(const std::string& command_line, const std::function<void(int)>& route_display_input) {
    ShellState& s = shell_state();
    // Both shared states go back to their defaults, so a second call in the same process starts
    // without values of the run before.
    s = ShellState{};
    display_test_state() = DisplayTestState{};
    platform::install_resources(resources::tickwise_resources());
    // One instance of the two programs at a time, claimed before any window is made: a second
    // start asks the holder to come to the front and ends.
    struct HeldClaim {
        // Stays null unless this run got the claim, so a claim held by another instance is never
        // released here. As a local object it gives the claim back on every return path, after the
        // windows were destroyed.
        platform::SingleInstance* held = nullptr;
        ~HeldClaim() {
            if (held) held->release();
        }
    } claim;
    if (platform::SingleInstance* instance = platform::single_instance()) {
        std::string claim_error;
        switch (instance->claim("TickwiseorStimora", &claim_error)) {
        case platform::InstanceClaim::First: claim.held = instance; break;
        case platform::InstanceClaim::Other: return 0;
        case platform::InstanceClaim::Error:
            // Without the lock the programs may run side by side; nothing measured is at risk.
            fprintf(stderr, "tickwise: cannot check for another instance: %s\n", claim_error.c_str());
            break;
        }
    }
    s.device_override = has_device_override(command_line);
    std::string error;
    platform::Panels& panels = platform::panels();
    s.fullscreen = panels.create_window(platform::WindowKind::FullScreen, kFullScreenTitle, 0, 0, &error);
    if (!s.fullscreen) {
        core::report(nullptr, core::kError, "Window Creation Failed");
        return 1;
    }
    if (route_display_input) route_display_input(s.fullscreen);
    // A failure from here on has to destroy the windows made so far before returning. The menu
    // does not exist yet, so the full-screen window is the owner for messages.
    if (!core::timebase_init(owner_of(s.fullscreen))) {
        panels.destroy_window(s.fullscreen);
        return 1;
    }
    s.menu = panels.create_window(platform::WindowKind::Main, kMenuTitle, 0, 0, &error);
    if (!s.menu) {
        panels.destroy_window(s.fullscreen);
        return 1;
    }
    if (platform::HostWindow* w = panels.window(s.menu)) w->background = 0x400000;
    core::menu_load(s.menu, "Tickwise_Menu");
    panels.raise_window(s.menu);

    int status = 0;
    // A video driver is required: 0 skips the main loop and the saving of the last mode but still
    // runs the clean-up below, and the status becomes 1.
    if (video_driver_dialog() == 0) {
        status = 1;
    } else {
        // Without a sound device the utility runs on; every sound entry point checks sound_open.
        sound_driver_dialog();
        apply_priorities();
        load_last_mode();
        while (!s.quit) {
            platform::WindowEvent e;
            // A call that brings no event only leads to another look at quit.
            if (panels.next_event(&e, -1)) shell_dispatch(e);
        }
        // Quit can be set while a panel is shown. Cancelling first lets its handler finish in its
        // own way; a panel that stays up after that is closed directly.
        if (core::dialog_shown()) {
            core::dialog_command(core::kPanelCancel);
            if (core::dialog_shown()) core::dialog_close();
        }
        // Reached only after the main loop, so a start that found no video driver leaves the
        // stored mode as it was.
        core::registry_write(owner_of(s.menu), core::key_name(core::kKeyLastVideoMode),
                             format_last_mode(display_test_state().last_mode));
    }
    // Asks the device itself and not sound_open, and runs on the failed video path too, where no
    // sound driver was chosen.
    if (platform::Sound* snd = platform::sound(); snd && snd->is_open()) snd->close();
    // The routing is withdrawn before the window it points to is destroyed.
    if (route_display_input) route_display_input(0);
    panels.destroy_window(s.menu);
    panels.destroy_window(s.fullscreen);
    s.menu = s.fullscreen = 0;
    return status;
}

}  // namespace utility
