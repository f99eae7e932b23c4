/*
 * Builds panels of controls from dialog templates inside a host window, moves the keyboard focus
 * among them, and loads menu bars. The panel_ functions work on a PanelInstance that the caller
 * owns, in the order template, units, build, initial focus, destroy. The dialog_ functions and
 * PanelList work on the single shared panel in g_panel, which dialog_show fills and tear_down
 * empties. Commands, timers, scrolling and Escape reach its owner through one callback, which may
 * close the panel while it runs; that is why the callback is copied before each call.
 */
#include "core/panel.h"

#include <algorithm>
#include <memory>

#include "platform/platform.h"
#include "platform/resources.h"

namespace core {

namespace {

// The shown panel (one per program).
struct PanelState {
    bool shown = false;
    PanelInstance panel;
    // The host's whole title, put back by tear_down.
    std::string saved_title;
    PanelCallback callback;
    // The caller's flag, or null. It is written again when the panel closes, so it must live at
    // least that long.
    bool* active = nullptr;
};

PanelState g_panel;

// Looks the window up by handle at each use; a host of 0 means none and gives nullptr.
platform::HostWindow* window_of(int host) {
    auto* p = platform::g_services.panels;
    return p && host ? p->window(host) : nullptr;
}

platform::HostWindow* host_window() { return window_of(g_panel.panel.host); }

// Cuts a UTF-8 text to at most max bytes, at a character boundary.
std::string cut_utf8(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    // s[n] is the first byte cut off. While it is a continuation byte the cut would split a
    // character, so n moves back: a 1-byte and a 2-byte character with max 2 leave only the first.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Ordinals outside the table also give Named; panel_build refuses them before it gets here.
platform::ControlKind kind_of(int ordinal) {
    switch (ordinal) {
        case 0x80: return platform::ControlKind::Button;
        case 0x81: return platform::ControlKind::Edit;
        case 0x82: return platform::ControlKind::Static;
        case 0x83: return platform::ControlKind::ListBox;
        case 0x84: return platform::ControlKind::ScrollBar;
        case 0x85: return platform::ControlKind::ComboBox;
        default: return platform::ControlKind::Named;
    }
}

// Index of the record of a control handle, -1 when it is not in the list.
int record_of(const PanelInstance& p, int handle) {
    for (size_t i = 0; i < p.records.size(); ++i)
        if (p.records[i].handle == handle) return int(i);
    return -1;
}

// The next focusable record from `from` in direction step (+1 or -1), at most one turn round
// the circle; -1 when none is focusable.
int next_focusable(const PanelInstance& p, int from, int step) {
    // The search begins beside `from` and comes to `from` itself last, so a lone focusable control
    // finds itself again.
    int n = int(p.records.size());
    if (n == 0) return -1;
    int i = from;
    for (int k = 0; k < n; ++k) {
        // The added n keeps the index from going negative: with 5 records, stepping -1 from 0
        // gives (-1 + 5) % 5 = 4.
        i = ((i + step) % n + n) % n;
        if (p.records[i].focusable) return i;
    }
    return -1;
}

// The key hook of every control that comes from a template item. Escape goes to the panel's
// handler, if it has one; Tab and the arrows move the focus along the records, in template order.
platform::KeyHandling navigate(PanelInstance* p, int handle, const platform::KeyPress& key) {
    using Key = platform::PanelKey;
    if (key.key == Key::Escape) {
        if (!p->escape) return platform::KeyHandling::Default;
        // Run from a copy, because taking the panel down destroys p->escape, and p may not be used
        // afterwards.
        auto escape = p->escape;  // it may take the panel down
        escape();
        return platform::KeyHandling::Consumed;
    }
    int step = 0;
    if (key.key == Key::Tab) step = key.shift ? -1 : 1;
    if (key.key == Key::Right || key.key == Key::Down) step = 1;
    if (key.key == Key::Left || key.key == Key::Up) step = -1;
    if (step != 0) {
        int at = record_of(*p, handle);
        // An unknown handle counts as record 0, the background, so a forward step reaches the
        // first focusable control.
        int to = next_focusable(*p, at < 0 ? 0 : at, step);
        if (auto* w = window_of(p->host); w && to >= 0) platform::set_focus(*w, p->records[to].handle);
    }
    // The control that had the key still handles it as it would (a list box moves its
    // selection); the keys that move the focus mean nothing to the others.
    return platform::KeyHandling::Default;
}

// Takes down whatever of the panel exists and restores the host.
void tear_down() {
    // Must come before panel_destroy, which clears the host handle that this lookup needs.
    if (platform::HostWindow* w = host_window()) w->title = g_panel.saved_title;
    panel_destroy(g_panel.panel);
    // Saved before the state is reset. It is still null when dialog_show fails, so the caller's
    // flag is left alone then.
    bool* active = g_panel.active;
    // Also drops the callback and marks the panel as not shown, which lets dialog_show be called
    // again.
    g_panel = PanelState{};
    if (active) *active = false;
}

}  // namespace

int font_height_px(int point_size, int dpi) {
    // MulDiv: rounded to the nearest integer.
    int64_t p = int64_t(point_size) * dpi;
    // Adding half of 72 rounds to nearest: 8 points at 96 dpi give (768 + 36) / 72 = 11. The
    // product is 64-bit so that it cannot overflow.
    return int((p + (p >= 0 ? 36 : -36)) / 72);
}

bool item_focusable(const DialogItem& item) {
    using platform::ControlKind;
    ControlKind k = item.class_ordinal ? kind_of(item.class_ordinal) : ControlKind::Named;
    bool tab = item.style & platform::kStyleTabStop;
    switch (k) {
        case ControlKind::Button: {
            uint32_t t = item.style & platform::kButtonTypeMask;
            // Push buttons can always take the focus; the other button types only with the
            // tab-stop style.
            return t == platform::kButtonPush || t == platform::kButtonDefPush || tab;
        }
        case ControlKind::ListBox:
        case ControlKind::Named: return tab;
        case ControlKind::Static: return false;
        default: return true;  // edit, scroll bar, combo box
    }
}

// Each failure is reported here, so callers only pass the false on.
bool panel_template(int resource, DialogTemplate* out) {
    const platform::Resource* res = platform::find_resource(platform::kResourceDialog, resource);
    if (!res) {
        report(nullptr, kFailure, "Failed to find Dialog resource %d", resource);
        return false;
    }
    std::string message;
    if (!parse_dialog_template(res->bytes, res->size, resource, out, &message)) {
        report(nullptr, kFailure, "%s", message.c_str());
        return false;
    }
    return true;
}

// Gives the pixel sizes behind dialog units, from the template's font or, without one, from the
// platform's base units. A font made here belongs to p and is freed by panel_destroy.
bool panel_units(const DialogTemplate& t, int resource, PanelInstance& p, int* hunit, int* vunit) {
    auto* panels = platform::g_services.panels;
    if (!panels) return false;
    if (!t.has_font) {
        panels->dialog_base_units(hunit, vunit);
        return true;
    }
    // The cut name is also the one that the failure message shows.
    std::string face = cut_utf8(t.face, kFaceNameMax);
    platform::FontMetrics m;
    p.font = panels->create_font(face, font_height_px(t.point_size, panels->screen_dpi_y()), &m);
    if (!p.font) {
        report(nullptr, kFailure, "CreateFontIndirect %s of resource %d failed", face.c_str(), resource);
        return false;
    }
    *hunit = m.alphabet_width / 62;
    *vunit = m.height;
    return true;
}

// Adds the background and one control per template item to the host. On failure the controls made
// so far stay listed in p.records, and the caller must call panel_destroy. The hooks keep the
// address of p, so p must not move or be copied elsewhere while the controls exist.
bool panel_build(PanelInstance& p, const DialogTemplate& t, int resource, int hunit, int vunit, int left, int top) {
    platform::HostWindow* w = window_of(p.host);
    if (!w) {
        report(nullptr, kFailure, "Failed to make background of resource %d\n%s", resource, "no such window");
        return false;
    }
    auto bg = std::make_unique<platform::Control>();
    bg->kind = platform::ControlKind::Background;
    bg->id = -1;
    bg->style = platform::kStyleVisible | platform::kStaticCentre;
    bg->rect = {left, top, t.w * hunit / 4, t.h * vunit / 8};
    bg->framed = true;
    bg->font = p.font;
    platform::Control* made = platform::add_control(*w, std::move(bg));
    // Always record 0 and never focusable, so moving the focus passes over it.
    p.records.push_back({made->handle, false});

    for (size_t i = 0; i < t.items.size(); ++i) {
        const DialogItem& item = t.items[i];
        auto c = std::make_unique<platform::Control>();
        if (item.class_ordinal) {
            // Checked before kind_of, which would quietly turn an unknown ordinal into a named
            // control.
            if (item.class_ordinal < 0x80 || item.class_ordinal > 0x85) {
                report(nullptr, kFailure, "Item %d Resource %d unknown ordinal value %x", int(i), resource,
                       unsigned(item.class_ordinal));
                return false;
            }
            c->kind = kind_of(item.class_ordinal);
        } else {
            c->kind = platform::ControlKind::Named;
            c->class_name = item.class_name;
        }
        c->id = item.id;
        c->style = item.style;
        c->text = item.text;
        c->rect = dialog_units_to_pixels(item.x, item.y, item.w, item.h, hunit, vunit, left, top);
        c->sunken = c->kind == platform::ControlKind::Edit || c->kind == platform::ControlKind::ListBox;
        c->font = p.font;
        bool is_button = c->kind == platform::ControlKind::Button;
        if (is_button && (item.style & platform::kButtonTypeMask) == platform::kButtonDefPush) c->default_button = true;
        if (is_button && item.id == kPanelCancel) {
            // Only the type bits are replaced; the rest of the style stays.
            c->style = (c->style & ~platform::kButtonTypeMask) | platform::kButtonDefPush;
            c->default_button = true;
        }
        // Judged by the template's own style, not by the one changed above for Cancel.
        bool focusable = item_focusable(item);
        made = platform::add_control(*w, std::move(c));
        int handle = made->handle;
        PanelInstance* instance = &p;
        made->key_hook = [instance, handle](const platform::KeyPress& k) { return navigate(instance, handle, k); };
        p.records.push_back({handle, focusable});
        // With several Cancel buttons the first one counts.
        if (is_button && item.id == kPanelCancel && !p.cancel) p.cancel = handle;
        if (focusable && !p.first_focusable) p.first_focusable = handle;
    }
    // Enter presses the template's own default button; the Cancel button only looks like one
    // when the template has another.
    bool template_default = false;
    // First searches the whole template, since the other default button may come before or after
    // Cancel.
    for (const DialogItem& item : t.items)
        if (item.class_ordinal == 0x80 && item.id != kPanelCancel &&
            (item.style & platform::kButtonTypeMask) == platform::kButtonDefPush)
            template_default = true;
    // Clears only the flag. The style set above stays, which keeps the look of a default button.
    if (template_default && p.cancel)
        if (platform::Control* c = platform::control_by_handle(*w, p.cancel)) c->default_button = false;
    return true;
}

// Works on a half-built panel, and does nothing on one already destroyed, as its handles are 0.
// The controls go before the font they use. The host window is left for its owner to destroy.
void panel_destroy(PanelInstance& p) {
    auto* panels = platform::g_services.panels;
    if (platform::HostWindow* w = window_of(p.host))
        for (const PanelRecord& r : p.records) platform::remove_control(*w, r.handle);
    if (p.font && panels) panels->delete_font(p.font);
    p = PanelInstance{};
}

void panel_initial_focus(PanelInstance& p) {
    platform::HostWindow* w = window_of(p.host);
    if (!w) return;
    // The Cancel button takes the focus; without one, the first control that can (unless the
    // panel's initialisation gave it to one).
    if (p.cancel)
        platform::set_focus(*w, p.cancel);
    else if (!platform::focused_control(*w))
        platform::set_focus(*w, p.first_focusable);
}

// Shows a panel in an existing window; only one can be shown at a time. On success *active becomes
// true and stays so until the panel closes. On failure the host's title and controls are put back
// and *active is not touched.
bool dialog_show(int host, int resource, PanelCallback callback, bool* active) {
    if (g_panel.shown) return false;
    DialogTemplate t;
    // The template and the window are checked before g_panel changes, so these failures have
    // nothing to undo.
    if (!panel_template(resource, &t)) return false;
    platform::HostWindow* w = window_of(host);
    if (!w) {
        report(nullptr, kFailure, "Failed to make background of resource %d\n%s", resource, "no such window");
        return false;
    }

    // The host and the title are stored first, because tear_down relies on them if a later step
    // fails.
    g_panel.shown = true;
    g_panel.panel.host = host;
    g_panel.saved_title = w->title;  // kept whole, so closing puts back exactly what was there
    w->title = cut_utf8(g_panel.saved_title + " : " + t.title, kTitleMax);

    int hunit = 0, vunit = 0;
    if (!panel_units(t, resource, g_panel.panel, &hunit, &vunit)) {
        tear_down();
        return false;
    }
    w = window_of(host);
    int pw = t.w * hunit / 4, ph = t.h * vunit / 8;
    // Centred; a host smaller than the panel keeps its top-left corner in view.
    int left = std::max(0, (w->client_w - pw) / 2);
    // A host 480 high with a panel of 300 gives 90; with a panel of 500 the -10 becomes 0.
    int top = std::max(0, (w->client_h - ph) / 2);
    // Escape gives the callback kPanelCancel; a panel without a callback leaves Escape to
    // the controls.
    if (callback)
        g_panel.panel.escape = [] {
            // Still empty while the panel is being built, since the callback is stored only
            // afterwards.
            if (!g_panel.callback) return;
            auto cb = g_panel.callback;  // the callback may close the panel
            cb(kPanelCancel, 0, 0);
        };
    if (!panel_build(g_panel.panel, t, resource, hunit, vunit, left, top)) {
        tear_down();
        return false;
    }

    // From here on commands, timers and scrolling reach the callback, even while it handles
    // kPanelInit. The controls all exist by then, so it can fill them in.
    g_panel.callback = std::move(callback);
    if (g_panel.callback) {
        auto cb = g_panel.callback;
        // A callback that returns 0 to kPanelInit refuses the panel.
        if (cb(kPanelInit, 0, 0) == 0) {
            tear_down();
            return false;
        }
    }
    if (!g_panel.shown) return false;  // the callback closed it itself
    // Registered only once the panel is sure to stay, so no earlier failure writes to the caller's
    // flag.
    g_panel.active = active;
    if (active) *active = true;
    // Runs after kPanelInit, whose choice of focus is respected when there is no Cancel button.
    panel_initial_focus(g_panel.panel);
    return true;
}

// May be called from inside the callback. False means that no panel was shown.
bool dialog_close() {
    if (!g_panel.shown) return false;
    tear_down();
    return true;
}

bool dialog_shown() { return g_panel.shown; }

// The result tells whether there was a callback to call; what the callback returned is dropped.
bool dialog_command(int id, int code) {
    if (!g_panel.shown || !g_panel.callback) return false;
    auto cb = g_panel.callback;
    cb(id, code, 0);
    return true;
}

// The callback cannot tell a timer from a command with the same id and code 0, so the two must not
// share ids.
bool dialog_timer(int id) { return dialog_command(id, 0); }

bool dialog_scroll(int code, int pos) {
    if (!g_panel.shown || !g_panel.callback) return false;
    auto cb = g_panel.callback;
    cb(kPanelScroll, code, pos);
    return true;
}

platform::HostWindow* dialog_host() { return g_panel.shown ? host_window() : nullptr; }

// Searches the panel's own records, so a control of the host with the same id is not found. The
// first match wins. The background is passed over because its id, -1, is also what template items
// with 0xFFFF get.
platform::Control* dialog_control(int id) {
    platform::HostWindow* w = dialog_host();
    if (!w) return nullptr;
    for (const PanelRecord& r : g_panel.panel.records) {
        platform::Control* c = platform::control_by_handle(*w, r.handle);
        if (c && c->id == id && c->kind != platform::ControlKind::Background) return c;
    }
    return nullptr;
}

// A missing control and an empty text give the same result.
std::string dialog_text(int id) {
    platform::Control* c = dialog_control(id);
    return c ? c->text : std::string();
}

void dialog_set_text(int id, const std::string& text) {
    if (platform::Control* c = dialog_control(id)) c->text = text;
}

bool dialog_checked(int id) {
    platform::Control* c = dialog_control(id);
    return c && c->checked;
}

void dialog_set_checked(int id, bool on) {
    if (platform::Control* c = dialog_control(id)) c->checked = on;
}

void dialog_focus(int id) {
    platform::HostWindow* w = dialog_host();
    platform::Control* c = dialog_control(id);
    if (w && c) platform::set_focus(*w, c->handle);
}

// Asks the whole host window, so the id may belong to a control outside the panel. 0 when nothing
// has the focus.
int dialog_focused_id() {
    platform::HostWindow* w = dialog_host();
    platform::Control* c = w ? platform::focused_control(*w) : nullptr;
    return c ? c->id : 0;
}

// A reference to the live list, which is emptied when the panel closes.
const std::vector<PanelRecord>& dialog_records() { return g_panel.panel.records; }

bool PanelList::add(const std::string& line) {
    platform::Control* c = dialog_control(id_);
    // A full list refuses the line; a caller that wants the newest lines must call delete_first
    // before adding.
    if (!c || c->items.size() >= capacity_) return false;
    c->items.push_back(line);
    return true;
}

void PanelList::delete_first() {
    platform::Control* c = dialog_control(id_);
    if (!c || c->items.empty()) return;
    c->items.erase(c->items.begin());
    // Keeps the same line selected after the shift: 3 becomes 2, and 0, the deleted line, becomes
    // -1.
    if (c->selection >= 0) --c->selection;
}

void PanelList::select_last() {
    platform::Control* c = dialog_control(id_);
    if (!c || c->items.empty()) return;
    select(int(c->items.size()) - 1);
}

int PanelList::count() const {
    platform::Control* c = dialog_control(id_);
    return c ? int(c->items.size()) : 0;
}

void PanelList::clear() {
    platform::Control* c = dialog_control(id_);
    if (!c) return;
    c->items.clear();
    c->selection = -1;
}

void PanelList::select(int i) {
    if (platform::Control* c = dialog_control(id_)) platform::set_selection(*c, i);
}

bool menu_load(int host, const char* name) {
    auto* panels = platform::g_services.panels;
    platform::HostWindow* w = panels ? panels->window(host) : nullptr;
    const platform::Resource* res = platform::find_resource(platform::kResourceMenu, name);
    std::vector<platform::MenuPopup> bar;
    // A missing window is reported with the same message as a missing resource.
    if (!res || !w) {
        report(nullptr, kFailure, "Failed to find Menu resource %s", name);
        return false;
    }
    if (!parse_menu_template(res->bytes, res->size, &bar)) {
        report(nullptr, kFailure, "Menu resource %s is cut short", name);
        return false;
    }
    // Reached only after a complete parse into the local bar, so a failed load leaves the window's
    // menu as it was.
    w->menu = std::move(bar);
    return true;
}

}  // namespace core
