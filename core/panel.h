// Panels: dialog templates rendered as controls of a host window (platform/panels.h), with
// keyboard navigation between the controls and one integer-event callback. One panel at a time
// per program.
//
// Using a panel (the runner's main dialog, the utility's tests):
//
//     int my_handler(int event, int64_t a, int64_t b) {
//         switch (event) {
//             case core::kPanelInit:   /* fill the controls */ return 1;   // 0 refuses the panel
//             case 1:                  /* the OK button */ break;
//             case core::kPanelCancel: core::dialog_close(); break;     // Cancel, Escape, a menu
//             case core::kPanelScroll: /* a = scroll code, b = position */ break;
//         }
//         return 1;
//     }
//     bool open = false;
//     core::dialog_show(host_window, 1, my_handler, &open);
//
// and in the host window's message loop (platform::Panels::next_event), forward while `open`:
// Command events with identifiers below kPanelCommandLimit to dialog_command(e.id, e.code),
// Timer events to dialog_timer, Scroll events to dialog_scroll(e.code, e.pos); a menu command
// first sends kPanelCancel and goes on only when that closed the panel.
//
// What the user does and what the callback gets:
// - a click on a button, or Space on a focused one: its identifier (an automatic check box has
//   toggled first); Enter anywhere: the template's default button (else the Cancel button);
// - Escape in any control: kPanelCancel (the panel stays until the callback closes it);
// - Tab, Right, Down / Shift+Tab, Left, Up: the focus moves to the next / previous focusable
//   control (item_focusable), round the circle, statics never;
// - a combo box selection, and list boxes with LBS_NOTIFY: the identifier with `a` =
//   platform::kCommandSelectionChanged or kCommandDoubleClicked;
// - typing into edit boxes and editable combo boxes changes Control::text and commands nothing.
//
// Controls are read and changed through the tree (dialog_control gives the record) or the
// helpers below; list and combo boxes also through PanelList, the core::ListControl of a
// control (list_add_line and combo_add_line fill them).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/dialog_template.h"
#include "core/report.h"
#include "platform/panels.h"

namespace core {

inline constexpr int kPanelInit = -1;     // the panel was made: initialise the controls
inline constexpr int kPanelCancel = 2;    // Cancel, Escape, or a menu command of the host
inline constexpr int kPanelHelp = 9;      // the Help button of the programs' panels
inline constexpr int kPanelScroll = -276;  // a scroll bar moved: a = code, b = position
inline constexpr int kPanelCommandLimit = 10001;  // host commands below this are the panel's
inline constexpr size_t kTitleMax = 256;          // bytes of the host's title while a panel is shown
inline constexpr size_t kFaceNameMax = 31;        // characters of a template's face name used

// The panel's event function. Its result counts for kPanelInit only (0 refuses the panel).
using PanelCallback = std::function<int(int event, int64_t a, int64_t b)>;

// Renders dialog template `resource` in host window `host`, centred in its client area, and
// calls the callback with kPanelInit. True when the panel is shown; *active is then true until
// dialog_close. False (reported with the title "Failure", except for the first case) when a
// panel is already shown, the template cannot be found or read, its font or a control cannot
// be made, or the callback refused it; nothing of the panel is left then and the host's title
// is as it was.
bool dialog_show(int host, int resource, PanelCallback callback, bool* active);
// Removes the shown panel: the host's title is restored, every control goes, *active becomes
// false. False when no panel is shown.
bool dialog_close();
bool dialog_shown();

// Forwarding from the host window's loop: each calls the callback when a panel is shown and
// returns whether one was.
// A Command's code (platform::CommandCode) reaches the callback as `a`.
bool dialog_command(int id, int code = 0);
bool dialog_timer(int id);
bool dialog_scroll(int code, int pos);

// The shown panel's host window and its control with that identifier (nullptr when none).
platform::HostWindow* dialog_host();
platform::Control* dialog_control(int id);
// Text, check state and focus of the shown panel's controls ("" / false when absent).
std::string dialog_text(int id);
void dialog_set_text(int id, const std::string& text);
bool dialog_checked(int id);
void dialog_set_checked(int id, bool on);
void dialog_focus(int id);
// The identifier of the focused control (0 when none has the focus).
int dialog_focused_id();

// A list or combo box of a panel as the list operations' target. It finds its control by
// identifier at each call, so it is safe to keep while the panel comes and goes (it does
// nothing while the control is absent).
class PanelList : public ListControl {
public:
    explicit PanelList(int id, size_t capacity = 32767) : id_(id), capacity_(capacity) {}
    bool add(const std::string& line) override;
    void delete_first() override;
    void select_last() override;
    int count() const override;
    // Removes every entry.
    void clear();
    // Selects entry i (-1: none).
    void select(int i);

private:
    int id_;
    size_t capacity_;
};

// The navigation record of one control, in the circular list of the shown panel (the
// background first). For tests and the renderer.
struct PanelRecord {
    int handle = 0;
    bool focusable = false;
};
const std::vector<PanelRecord>& dialog_records();

// --- A template rendered in a window of its own (a modal panel such as the file selection),
// apart from the one shown panel: the same layout, records and navigation. ---
struct PanelInstance {
    int host = 0;
    int font = 0;
    std::vector<PanelRecord> records;  // circular, the background first
    int cancel = 0;                    // handle of the Cancel button, 0 when none
    int first_focusable = 0;
    std::function<void()> escape;      // what Escape in any control does (none: the control's own)
};
// Reads template `resource` (reported when it cannot be found or read).
bool panel_template(int resource, DialogTemplate* out);
// The template's base units; makes its font into p.font (reported when it cannot).
bool panel_units(const DialogTemplate& t, int resource, PanelInstance& p, int* hunit, int* vunit);
// Makes the background and the controls in window p.host at (left, top), with navigation
// hooks that refer to p (which must stay where it is while they exist). Reported on failure;
// what was made stays in p for panel_destroy.
bool panel_build(PanelInstance& p, const DialogTemplate& t, int resource, int hunit, int vunit, int left, int top);
// Focuses the Cancel button, or else the first focusable control unless one has the focus.
void panel_initial_focus(PanelInstance& p);
// Removes the controls and the font of p.
void panel_destroy(PanelInstance& p);

// Whether a control of the template takes part in keyboard navigation: push buttons always;
// other buttons, list boxes and named classes with the tab-stop style; statics never; edit
// boxes, scroll bars and combo boxes always.
bool item_focusable(const DialogItem& item);

// The dialog units of a template with a font: font height = point size x dpi / 72 (rounded),
// horizontal unit = width of the 62 letters and digits / 62, vertical unit = the font height.
int font_height_px(int point_size, int dpi);

// Loads the menu template `name` into the host window's menu bar. False (reported) when the
// menu is not found or cannot be read.
bool menu_load(int host, const char* name);

}  // namespace core
