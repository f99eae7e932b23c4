// The utility shell's decisions that need no window: the command line, the keys that steer a
// full-screen test, and the driver dialogs' choice.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace utility {

// "-deviceoverride" anywhere in the command line, as a plain substring.
bool has_device_override(const std::string& command_line);

// The flags by which the operator steers a running full-screen test.
struct KeyFlags {
    bool continue_flag = false;  // Enter, Space, a left click; Escape during the display test
    int step = 0;                // "+" "=" 1, "-" "_" -1, "1".."9", "0" gives 10
    int adjust = 0;              // "A" or "a"
    bool repeat = false;         // "R" or "r"
};
// A character typed on the full-screen window; other characters change nothing.
void apply_char(KeyFlags* f, char c);

// The menu's commands.
enum class MenuAction { OpenPanel, About, HelpTopics, Exit, SoundDriver, VideoDriver, CloseTest };
struct MenuCommand {
    int id;
    MenuAction action;
    int dialog;              // the panel's or dialog's template number (0: none)
    const char* title;       // the panel's title ("" for the others)
    int help_context;        // 0: none
};
// Every command, ids 11842 to 11860.
const std::vector<MenuCommand>& menu_commands();
const MenuCommand* menu_command(int id);

// A menu command while a panel may be open: the open panel's handler gets 2 first (close_panel
// calls it and tells whether the panel is still open); a panel that stays open drops the
// command. True when the command is to be carried out.
bool route_menu_command(bool panel_open, const std::function<bool()>& close_panel);

enum class DriverKind { Video, Sound };

// What a driver dialog does on opening.
struct DriverDialogInput {
    DriverKind kind = DriverKind::Video;
    std::vector<std::string> lines;  // the list lines ("%d %s" video, "%s" sound)
    bool has_stored = false;         // a stored value was read
    std::string stored;
    std::string key;                 // the stored value's key, for the message
    bool device_override = false;    // "-deviceoverride" (video only)
    bool first_opening = true;
    std::string current;             // the driver in use (later openings)
};
struct DriverDialogDecision {
    int result = -1;        // 0 nothing to choose from, 1 chosen without the operator, -1 the operator chooses
    std::string chosen;     // with result 1
    bool store = false;     // chosen is to be written to the key
    std::string message;    // a report to show first (caption "Error" for none found, "Failure" otherwise)
    int preselect = -1;     // the line selected when the operator chooses
};
DriverDialogDecision driver_dialog_open(const DriverDialogInput& in);

}  // namespace utility
