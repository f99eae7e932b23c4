// Windows, panels and their controls: a retained widget tree that knows nothing of the OS.
//
// The tree (HostWindow, Control, the menu bar) is plain data that the panel renderer in core
// (core/panel.h) builds from dialog templates. A backend of the Panels service owns the host
// windows, measures fonts, turns the user's input into tree actions (the functions below this
// file's types) and draws the tree:
// - the simulation (platform/sim/sim_panels.h) runs it headless: a test is the operator and
//   presses controls, types, selects list entries and sends keys through the same actions;
// - the Linux backend draws it with Dear ImGui on an SDL2 window and renderer, both used only
//   by the thread that created the window (the program's main thread), since SDL's renderer
//   is not thread-safe. Nothing here draws over a flip chain that a job holds.
//
// Every window and control is used from the one thread that runs the message loop.
//
// The message loop: Panels::next_event hands out one event at a time (commands of buttons and
// menus, keys that no control took, scroll bars, timers, focus loss, close requests, quit).
// Keys go first to the focused control's key hook (the dialog navigation of core/panel.h);
// what the hook does not consume gets the control's default handling (Enter presses the
// default button, Space a focused button, ...). The hook runs inside the action that delivered
// the key, so it may close the dialog: the actions never touch a control after its hook.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// --- Styles the tree reads (the dialog templates' bits) ---
inline constexpr uint32_t kStyleVisible = 0x10000000u;
inline constexpr uint32_t kStyleDisabled = 0x08000000u;
inline constexpr uint32_t kStyleTabStop = 0x00010000u;
inline constexpr uint32_t kStyleVScroll = 0x00200000u;
inline constexpr uint32_t kButtonTypeMask = 0xFu;
inline constexpr uint32_t kButtonPush = 0x0u;
inline constexpr uint32_t kButtonDefPush = 0x1u;
inline constexpr uint32_t kButtonCheck = 0x2u;
inline constexpr uint32_t kButtonAutoCheck = 0x3u;
inline constexpr uint32_t kButtonGroupBox = 0x7u;
inline constexpr uint32_t kEditReadOnly = 0x800u;
inline constexpr uint32_t kStaticCentre = 0x1u;
inline constexpr uint32_t kListNotify = 0x1u;  // a list box commands its selection changes and double clicks
inline constexpr uint32_t kComboTypeMask = 0x3u;
inline constexpr uint32_t kComboDropDown = 0x2u;      // editable
inline constexpr uint32_t kComboDropDownList = 0x3u;  // choice only
inline constexpr uint32_t kScrollVertical = 0x1u;

// Colours are 0x00BBGGRR, as the programs' texts give them (0x400000 is dark blue).
using Colour = uint32_t;

enum class ControlKind { Background, Button, Edit, Static, ListBox, ScrollBar, ComboBox, Named };

struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelRect&) const = default;
};

enum class PanelKey { Other, Tab, Left, Right, Up, Down, Escape, Enter, Space, Backspace, Delete, Home, End, F1, F12 };

struct KeyPress {
    PanelKey key = PanelKey::Other;
    bool shift = false;
    int code = 0;  // the backend's key code, for Key::Other
};

// Scroll-bar codes, as the scroll callback receives them.
enum ScrollCode { kScrollLineLeft = 0, kScrollLineRight = 1, kScrollPageLeft = 2, kScrollPageRight = 3,
                  kScrollThumbPosition = 4, kScrollThumbTrack = 5, kScrollEnd = 8 };

// What a key hook answers.
enum class KeyHandling { Consumed, Default };

struct Control {
    int handle = 0;  // unique for the process's life, never reused
    int id = 0;      // the template's identifier (-1 for statics and the background)
    ControlKind kind = ControlKind::Static;
    std::string class_name;  // for Named
    uint32_t style = 0;
    PixelRect rect;          // in the host window's client area
    std::string text;        // caption; the edit text; an editable combo box's text (UTF-8)
    bool checked = false;    // check boxes
    bool default_button = false;
    bool sunken = false;     // drawn with a sunken edge (edit and list boxes)
    bool framed = false;     // a dialog frame (the background)
    std::vector<std::string> items;  // list and combo boxes
    int selection = -1;              // selected item, -1 for none
    int scroll_min = 0, scroll_max = 100, scroll_pos = 0;  // scroll bars
    int font = 0;                    // Panels font handle; 0 for the system font
    // Called with each key while the control has the focus; may destroy the control.
    std::function<KeyHandling(const KeyPress&)> key_hook;
};

struct MenuItem {
    int id = 0;  // 0 for a separator
    std::string text;
};
struct MenuPopup {
    std::string text;
    std::vector<MenuItem> items;
};

enum class WindowKind {
    FullScreen,  // borderless at 0,0 with the primary screen's size
    Main,        // a framed top-level window, shown maximised, with the menu bar
    Modal,       // a framed top-level window of its own size, in front of the others
};

enum class EventKind {
    Command,    // id: a button's identifier, or a menu command
    Key,        // key: a key pressed while no control has the focus (controls keep their keys)
    Char,       // ch: a character typed while no text control has the focus
    Scroll,     // id: the scroll bar, code and pos
    Timer,      // id: the timer
    FocusLost,  // the window lost the keyboard focus
    Close,      // the user asked to close the window
    Quit,       // post_quit was called: the loop ends
};

// What a Command event of a control says (its code).
enum CommandCode { kCommandClicked = 0, kCommandSelectionChanged = 1, kCommandDoubleClicked = 2 };

struct WindowEvent {
    EventKind kind = EventKind::Command;
    int window = 0;
    int id = 0;
    KeyPress key;
    uint32_t ch = 0;
    int code = 0;  // Command: a CommandCode; Scroll: a ScrollCode
    int pos = 0;
};

struct HostWindow {
    int handle = 0;
    WindowKind kind = WindowKind::Main;
    std::string title;
    int client_w = 0, client_h = 0;  // size of the client area (under the menu bar)
    Colour background = 0x400000;
    std::vector<MenuPopup> menu;
    std::vector<std::unique_ptr<Control>> controls;  // in creation order
    int focus = 0;  // handle of the focused control; 0: the window itself
    std::deque<WindowEvent>* events = nullptr;  // where the actions queue their events
};

struct FontMetrics {
    int alphabet_width = 0;  // width of the 62 letters and digits "A..Za..z0..9", in pixels
    int height = 0;          // the font's line height, in pixels
};

class Panels {
public:
    virtual ~Panels() = default;
    // A new top-level window; 0 with *error when it cannot be made. A FullScreen window has
    // the primary screen's size; the other kinds get their client size from the backend (Main:
    // maximised; Modal: client_w x client_h as given).
    virtual int create_window(WindowKind kind, const std::string& title, int client_w, int client_h,
                              std::string* error) = 0;
    virtual void destroy_window(int window) = 0;
    // The window's tree, nullptr when there is no such window.
    virtual HostWindow* window(int window) = 0;
    // Shows the window in front and gives it the keyboard focus.
    virtual void raise_window(int window) = 0;

    // A font of that face (at most 31 characters are used) and character height in pixels.
    // Returns its handle (> 0) and its metrics, or 0 when it cannot be made.
    virtual int create_font(const std::string& face, int height_px, FontMetrics* out) = 0;
    // The panel no longer needs the font (a backend may keep it for the next panel).
    virtual void delete_font(int font) = 0;
    // The screen's vertical pixels per inch.
    virtual int screen_dpi_y() = 0;
    // Horizontal and vertical base units of the system font (dialogs without a font).
    virtual void dialog_base_units(int* horizontal, int* vertical) = 0;
    virtual void primary_screen_size(int* width, int* height) = 0;

    // Timers of a window: a Timer event every period_ms until killed.
    virtual void set_timer(int window, int id, int period_ms) = 0;
    virtual void kill_timer(int window, int id) = 0;

    // Reads the user's input (the actions below run on it), draws every window, and hands out
    // the next event. Waits up to timeout_ms for one (0: does not wait; -1: until one comes).
    // False when none came. The simulation never blocks: with nothing queued and no timer due
    // within the timeout it moves virtual time on and returns false.
    virtual bool next_event(WindowEvent* out, int64_t timeout_ms) = 0;
    // Queues an event (a posted command, a quit). The loop's thread only.
    virtual void post(const WindowEvent& event) = 0;
    // Queues an event from another thread (a test's reading thread): never blocks, and ends a
    // wait of next_event in progress. The loop hands it out at its next turn, after what was
    // queued before it; an event of a window destroyed meanwhile is dropped. The simulation
    // hands it out at the loop's next turn (a wait in progress runs its course).
    virtual void post_from_thread(const WindowEvent& event) = 0;
    // Drawing on or off. While a job holds the display, the program turns it off: next_event
    // still reads input and hands out events, but draws nothing, so no GUI work competes with
    // a frame's deadline. On at the start.
    virtual void set_drawing(bool on) = 0;

    // Opens a document for the user to read (the help) with the desktop's viewer. False when
    // no viewer could be started.
    virtual bool help_open(const std::string& path) = 0;
};

// --- Tree actions: what a user does to a window. Backends and the simulated operator call them;
// each queues the events it causes on the window's queue. ---

// The control with that identifier (the first one), or nullptr.
Control* find_control(HostWindow& w, int id);
Control* control_by_handle(HostWindow& w, int handle);
// Adds a control (its handle is assigned here) and returns it.
Control* add_control(HostWindow& w, std::unique_ptr<Control> c);
void remove_control(HostWindow& w, int handle);
// The control that has the keyboard focus, or nullptr.
Control* focused_control(HostWindow& w);
void set_focus(HostWindow& w, int handle);

// A click on a control: a button is pressed (an automatic check box toggles first) and its
// command queued; a focusable control takes the focus. Disabled controls ignore it.
void press(HostWindow& w, Control& c);
// A menu command chosen from the bar.
void choose_menu(HostWindow& w, int id);
// Replaces the text of an edit box or an editable combo box, as the user typing it would.
void type_text(HostWindow& w, Control& c, const std::string& text);
// The user selects a list or combo box entry (-1: none); a combo box shows it as its text. A
// combo box, and a list box with kListNotify, command kCommandSelectionChanged when it changed.
void select_item(HostWindow& w, Control& c, int index);
// The user double-clicks a list box entry: selected as above, then kCommandDoubleClicked.
void activate_item(HostWindow& w, Control& c, int index);
// The program selects an entry: as select_item, without a command.
void set_selection(Control& c, int index);
// Moves a scroll bar and queues its Scroll event with that code.
void scroll(HostWindow& w, Control& c, ScrollCode code, int pos);
// A key press: to the focused control's hook, then its default handling; with no control
// focused, a Key event of the window.
void send_key(HostWindow& w, const KeyPress& key);
// A typed character: appended to a focused edit box or editable combo box, else a Char event.
void send_char(HostWindow& w, uint32_t ch);
// Whether the control takes the focus from a click or from navigation (visible, enabled, and
// not a static control or a group box).
bool can_take_focus(const Control& c);

}  // namespace platform
