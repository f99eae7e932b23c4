// The tree actions of platform/panels.h, shared by every backend.
#include <algorithm>

#include "platform/panels.h"

namespace platform {

namespace {

// Turns user actions on a window's control tree into state changes and queued events. Clicks, list
// choices and scrolling change the control first and then queue an event that carries its id. A
// key goes to the focused control's hook and then to its default handling, which ends in the same
// press and selection actions; without a focused control, keys and characters become window
// events. Focus is kept as a handle and looked up on use, so it can outlive a pointer. The handle
// counter is shared by all windows and starts at 1, leaving 0 to mean no focus.
int g_next_handle = 1;

// Stamps the window's handle on the event, so callers fill in only the rest. A window without a
// queue drops the event, though the action's state change stays.
void queue(HostWindow& w, WindowEvent e) {
    e.window = w.handle;
    if (w.events) w.events->push_back(e);
}

bool enabled(const Control& c) { return (c.style & kStyleDisabled) == 0; }

bool is_push_button(const Control& c) {
    uint32_t t = c.style & kButtonTypeMask;
    return c.kind == ControlKind::Button && (t == kButtonPush || t == kButtonDefPush);
}

bool takes_text(const Control& c) {
    if (c.kind == ControlKind::Edit) return (c.style & kEditReadOnly) == 0;
    return c.kind == ControlKind::ComboBox && (c.style & kComboTypeMask) != kComboDropDownList;
}

// Splits a code point into UTF-8 bytes, six bits per trailing byte: 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string* s, uint32_t cp) {
    if (cp < 0x80) {
        *s += char(cp);
    } else if (cp < 0x800) {
        *s += char(0xC0 | (cp >> 6));
        *s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *s += char(0xE0 | (cp >> 12));
        *s += char(0x80 | ((cp >> 6) & 0x3F));
        *s += char(0x80 | (cp & 0x3F));
    } else {
        *s += char(0xF0 | (cp >> 18));
        *s += char(0x80 | ((cp >> 12) & 0x3F));
        *s += char(0x80 | ((cp >> 6) & 0x3F));
        *s += char(0x80 | (cp & 0x3F));
    }
}

// Drops the last UTF-8 character.
void drop_last(std::string* s) {
    while (!s->empty()) {
        unsigned char c = (unsigned char)s->back();
        s->pop_back();
        // Trailing bytes have the form 10xxxxxx, so popping goes on until the lead byte is gone
        // too: E2 82 AC takes three pops, and no partial character is left.
        if ((c & 0xC0) != 0x80) break;
    }
}

void move_selection(HostWindow& w, Control& c, int delta) {
    if (c.items.empty()) return;
    int n = int(c.items.size());
    // With nothing selected, either direction picks entry 0. Otherwise the move stops at the ends:
    // from the last of 3 entries, +1 gives 3, clamped back to 2, and select_item then queues
    // nothing.
    int next = std::clamp(c.selection < 0 ? 0 : c.selection + delta, 0, n - 1);
    select_item(w, c, next);
}

// What a control does with a key its hook passed on.
void default_key(HostWindow& w, Control& c, const KeyPress& k) {
    switch (k.key) {
        case PanelKey::Enter:
            if (is_push_button(c)) {
                press(w, c);
                return;
            }
            // A focused push button has already taken Enter above; from any other control it
            // presses the first enabled default button in creation order.
            for (auto& other : w.controls)
                if (other->default_button && enabled(*other)) {
                    press(w, *other);
                    return;
                }
            break;
        case PanelKey::Space:
            if (c.kind == ControlKind::Button) {
                press(w, c);
                return;
            }
            if (takes_text(c)) {
                c.text += ' ';
                return;
            }
            break;
        case PanelKey::Backspace:
            if (takes_text(c)) {
                drop_last(&c.text);
                return;
            }
            break;
        case PanelKey::Up:
        case PanelKey::Left:
            if (c.kind == ControlKind::ListBox || c.kind == ControlKind::ComboBox) {
                move_selection(w, c, -1);
                return;
            }
            break;
        case PanelKey::Down:
        case PanelKey::Right:
            if (c.kind == ControlKind::ListBox || c.kind == ControlKind::ComboBox) {
                move_selection(w, c, 1);
                return;
            }
            break;
        default: break;
    }
    // Other keys mean nothing to a control (they do not reach the window either).
}

}  // namespace

Control* find_control(HostWindow& w, int id) {
    for (auto& c : w.controls)
        if (c->id == id) return c.get();
    return nullptr;
}

Control* control_by_handle(HostWindow& w, int handle) {
    for (auto& c : w.controls)
        if (c->handle == handle) return c.get();
    return nullptr;
}

Control* add_control(HostWindow& w, std::unique_ptr<Control> c) {
    c->handle = g_next_handle++;
    w.controls.push_back(std::move(c));
    return w.controls.back().get();
}

void remove_control(HostWindow& w, int handle) {
    // Focus is cleared along with the control, so that later keys go to the window.
    if (w.focus == handle) w.focus = 0;
    std::erase_if(w.controls, [&](const std::unique_ptr<Control>& c) { return c->handle == handle; });
}

Control* focused_control(HostWindow& w) { return w.focus ? control_by_handle(w, w.focus) : nullptr; }

void set_focus(HostWindow& w, int handle) { w.focus = control_by_handle(w, handle) ? handle : 0; }

bool can_take_focus(const Control& c) {
    if ((c.style & kStyleVisible) == 0 || !enabled(c)) return false;
    if (c.kind == ControlKind::Static || c.kind == ControlKind::Background) return false;
    return !(c.kind == ControlKind::Button && (c.style & kButtonTypeMask) == kButtonGroupBox);
}

void press(HostWindow& w, Control& c) {
    if (!enabled(c)) return;
    if (can_take_focus(c)) w.focus = c.handle;
    if (c.kind != ControlKind::Button) return;
    // The toggle comes before the event is queued, so whoever handles the command reads the new
    // state.
    if ((c.style & kButtonTypeMask) == kButtonAutoCheck) c.checked = !c.checked;
    WindowEvent e;
    e.kind = EventKind::Command;
    e.id = c.id;
    queue(w, e);
}

void choose_menu(HostWindow& w, int id) {
    WindowEvent e;
    e.kind = EventKind::Command;
    e.id = id;
    queue(w, e);
}

void type_text(HostWindow& w, Control& c, const std::string& text) {
    if (!takes_text(c) || !enabled(c)) return;
    w.focus = c.handle;
    c.text = text;
}

void set_selection(Control& c, int index) {
    if (c.kind != ControlKind::ListBox && c.kind != ControlKind::ComboBox) return;
    // An index of -1 is valid and clears the selection; for a combo box it also empties the text.
    if (index < -1 || index >= int(c.items.size())) return;
    c.selection = index;
    if (c.kind == ControlKind::ComboBox) c.text = index >= 0 ? c.items[index] : std::string();
}

void select_item(HostWindow& w, Control& c, int index) {
    if (!enabled(c) || index < -1 || index >= int(c.items.size())) return;
    // Remembered before set_selection overwrites it, so choosing the entry already selected queues
    // no change event.
    int before = c.selection;
    set_selection(c, index);
    bool notifies = c.kind == ControlKind::ComboBox || (c.kind == ControlKind::ListBox && (c.style & kListNotify));
    if (!notifies || before == c.selection) return;
    WindowEvent e;
    e.kind = EventKind::Command;
    e.id = c.id;
    e.code = kCommandSelectionChanged;
    queue(w, e);
}

void activate_item(HostWindow& w, Control& c, int index) {
    if (c.kind != ControlKind::ListBox || index < 0 || index >= int(c.items.size())) return;
    // Queues any selection change first, so the double-click event always follows it.
    select_item(w, c, index);
    if (!(c.style & kListNotify)) return;
    WindowEvent e;
    e.kind = EventKind::Command;
    e.id = c.id;
    e.code = kCommandDoubleClicked;
    queue(w, e);
}

void scroll(HostWindow& w, Control& c, ScrollCode code, int pos) {
    if (c.kind != ControlKind::ScrollBar) return;
    // Needs scroll_min <= scroll_max, as std::clamp is undefined otherwise. The event reports the
    // clamped position, not the requested one.
    c.scroll_pos = std::clamp(pos, c.scroll_min, c.scroll_max);
    WindowEvent e;
    e.kind = EventKind::Scroll;
    e.id = c.id;
    e.code = code;
    e.pos = c.scroll_pos;
    queue(w, e);
}

void send_key(HostWindow& w, const KeyPress& key) {
    Control* c = focused_control(w);
    if (!c) {
        WindowEvent e;
        e.kind = EventKind::Key;
        e.key = key;
        queue(w, e);
        return;
    }
    int handle = c->handle;
    if (c->key_hook) {
        // A copy: the hook may destroy the control, and with it the stored function.
        auto hook = c->key_hook;
        if (hook(key) == KeyHandling::Consumed) return;
        // The pointer may dangle after the hook, so the control is looked up again by its saved
        // handle; if it is gone, the key ends here.
        c = control_by_handle(w, handle);
        if (!c) return;
    }
    default_key(w, *c, key);
}

void send_char(HostWindow& w, uint32_t ch) {
    if (Control* c = focused_control(w)) {
        // Codes below 0x20 are left out, keeping control characters out of the text. A focused
        // control that refuses the character still swallows it, so no Char event follows.
        if (takes_text(*c) && enabled(*c) && ch >= 0x20) append_utf8(&c->text, ch);
        return;
    }
    WindowEvent e;
    e.kind = EventKind::Char;
    e.ch = ch;
    queue(w, e);
}

}  // namespace platform
