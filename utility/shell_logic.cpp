// The utility shell's decisions.
#include "utility/shell_logic.h"

#include "core/format.h"

namespace utility {

// Decides what the shell should do and leaves the doing to its caller: nothing here opens a
// window, shows a message or writes a setting. The key handling changes only the flags passed in,
// and the menu lookup searches one constant table. The driver dialog logic turns the list lines,
// the stored name and the driver in use into a decision whose message, choice and store flag the
// caller acts on.
bool has_device_override(const std::string& command_line) {
    return command_line.find("-deviceoverride") != std::string::npos;
}

// Step is overwritten by each key, so the last one typed wins, while adjust counts presses: "a",
// "A" leaves it 2 higher.
void apply_char(KeyFlags* f, char c) {
    switch (c) {
    case '+':
    case '=': f->step = 1; break;
    case '-':
    case '_': f->step = -1; break;
    case '0': f->step = 10; break;
    case 'a':
    case 'A': f->adjust++; break;
    case 'r':
    case 'R': f->repeat = true; break;
    default:
        if (c >= '1' && c <= '9') f->step = c - '0';
        break;
    }
}

// Built on the first call and never changed, so pointers into it from menu_command stay valid
// while the program runs.
const std::vector<MenuCommand>& menu_commands() {
    static const std::vector<MenuCommand> table = {
        {11842, MenuAction::OpenPanel, 9, "PIO12 Test", 8},
        {11843, MenuAction::OpenPanel, 6, "Vertical Retrace Sync Test", 61},
        {11844, MenuAction::About, 0, "", 0},
        {11845, MenuAction::HelpTopics, 0, "", 1},
        {11846, MenuAction::Exit, 0, "", 0},
        {11847, MenuAction::SoundDriver, 7, "", 11},
        {11848, MenuAction::VideoDriver, 7, "", 10},
        {11849, MenuAction::OpenPanel, 3, "Video Modes Test", 2},
        {11850, MenuAction::OpenPanel, 1, "Test Millisecond Timer", 5},
        {11851, MenuAction::OpenPanel, 5, "Refresh Rate Determination", 7},
        {11852, MenuAction::OpenPanel, 2, "Advanced Millisecond Callback Test", 60},
        {11853, MenuAction::CloseTest, 0, "", 0},
        {11854, MenuAction::OpenPanel, 15, "Task Priorities", 65},
        {11855, MenuAction::OpenPanel, 13, "Network Monitor", 9},
        {11856, MenuAction::OpenPanel, 11, "Input Test", 4},
        {11857, MenuAction::OpenPanel, 10, "Sound Test", 3},
        {11858, MenuAction::OpenPanel, 12, "Sound Latency", 63},
        {11859, MenuAction::OpenPanel, 8, "Tachistoscopic Acid Test", 62},
        {11860, MenuAction::OpenPanel, 14, "Digital Video Test", 64},
    };
    return table;
}

const MenuCommand* menu_command(int id) {
    for (const MenuCommand& c : menu_commands())
        if (c.id == id) return &c;
    return nullptr;
}

bool route_menu_command(bool panel_open, const std::function<bool()>& close_panel) {
    if (!panel_open) return true;
    // close_panel returns true while the panel is still open, hence the negation. With no panel
    // open it is not called and may be empty.
    return !close_panel();
}

DriverDialogDecision driver_dialog_open(const DriverDialogInput& in) {
    DriverDialogDecision d;
    const bool video = in.kind == DriverKind::Video;
    const int n = int(in.lines.size());
    if (n == 0) {
        d.result = 0;
        d.message = video ? "No DirectX Video Drivers!" : "No DirectX Sound Drivers!";
        return d;
    }
    // A single line is taken even on later openings and whatever name is stored; store makes it
    // replace that name.
    if (n == 1) {
        d.result = 1;
        d.chosen = in.lines[0];
        d.store = true;
        return d;
    }
    if (in.first_opening) {
        if (in.has_stored && !(video && in.device_override)) {
            for (const std::string& l : in.lines) {
                // The whole line must match. Store stays false, since the key already holds this
                // text.
                if (l == in.stored) {
                    d.result = 1;
                    d.chosen = l;
                    return d;
                }
            }
            d.message = core::format_text(video ? "Invalid Video Driver Name <%s> from Registry Key <%s>"
                                                : "Invalid Sound Driver Name <%s> from Registry Key <%s>",
                                          in.stored.c_str(), in.key.c_str());
        }
        d.preselect = 0;
        return d;
    }
    // Later openings: the driver in use; without it the last line added stays selected.
    d.preselect = n - 1;
    // With three lines and the current driver second, preselect goes from 2 to 1.
    for (int i = 0; i < n; ++i) {
        if (in.lines[i] == in.current) {
            d.preselect = i;
            break;
        }
    }
    return d;
}

}  // namespace utility
