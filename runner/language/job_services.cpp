// The built-in job services: a KEYBOARD and a MOUSE device whose buttons carry the usual
// key and button names, the mapping lists, the looking-time table and the zillion table.
// The input and response code replaces it with the real devices.
#include "runner/language/job_services.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/report.h"
#include "core/text_chars.h"
#include "platform/platform.h"
#include "runner/language/test_stats.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

using core::equal_nocase;
using core::hex_digit_value;
using core::is_ascii_letter;

// Key names of the system keyboard, in scan-code order.
const char* const kKeyboardKeys[] = {
    "Esc", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "=", "Backspace", "Tab",
    "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", "[", "]", "Enter", "Left Ctrl",
    "A", "S", "D", "F", "G", "H", "J", "K", "L", ";", "'", "`", "Left Shift", "\\",
    "Z", "X", "C", "V", "B", "N", "M", ",", ".", "/", "Right Shift", "Numpad *", "Left Alt",
    "Space", "Caps Lock", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",
    "Num Lock", "Scroll Lock", "Numpad 7", "Numpad 8", "Numpad 9", "Numpad -", "Numpad 4",
    "Numpad 5", "Numpad 6", "Numpad +", "Numpad 1", "Numpad 2", "Numpad 3", "Numpad 0",
    "Numpad .", "F11", "F12", "Numpad Enter", "Right Ctrl", "Numpad /", "Right Alt", "Pause",
    "Home", "Up Arrow", "Page Up", "Left Arrow", "Right Arrow", "End", "Down Arrow",
    "Page Down", "Insert", "Delete",
};

const char* const kMouseButtons[] = {"Button 0", "Button 1", "Button 2"};

struct Button {
    std::string press;    // "+name"; its address is the press identity
    std::string release;  // "-name"
};

struct Device {
    std::string name;
    // Button ids are pointers into these strings. Held by pointer, a Button keeps its address when
    // the button vector or devices_ grows, so ids already given out stay valid.
    std::vector<std::unique_ptr<Button>> buttons;  // records never move
};

struct LookingTime {
    ButtonId button;
    int counter;  // -1: none
};

struct ZillionResponse {
    ButtonId button;
    double time_ms;
};

// input_lock_ guards all the members below it. It is not recursive, so a method that needs
// find_button, which locks for itself, calls it before taking the lock.
class DefaultJobServices : public JobServices {
public:
    bool setup_input_device(const std::string& text) override {
        size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string name;
        if (i < text.size() && text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string::npos) {
                diag_print("Missing quote in input device name <%s>", text.c_str());
                return false;
            }
            // The quoted form may hold blanks and RTF formatting, which is cleaned out here; the
            // unquoted form below ends at the first blank or tab and is taken as written.
            name = clean_button_name(text.substr(i + 1, close - i - 1));
        } else {
            size_t stop = i;
            while (stop < text.size() && text[stop] != ' ' && text[stop] != '\t') ++stop;
            name = text.substr(i, stop - i);
        }
        // The periods that may follow matter only to timer-paced devices; these two are not.
        Device dev;
        dev.name = name;
        if (equal_nocase(name, "KEYBOARD")) {
            for (const char* key : kKeyboardKeys) add_button(&dev, key);
        } else if (equal_nocase(name, "MOUSE")) {
            for (const char* b : kMouseButtons) add_button(&dev, b);
        } else {
            diag_print("Input Device <%s> selection failed", name.c_str());
            return false;
        }
        {
            // The lock covers only the insertion. map_button takes it again, and it can find the
            // default buttons only once the device is in devices_.
            std::lock_guard<std::mutex> g(input_lock_);
            devices_.push_back(std::move(dev));
        }
        // Default mappings, all on press. Setting up the same device twice finds the first one's
        // buttons again, so map_into_list reports them as already mapped and the lists stay as
        // they were.
        if (equal_nocase(name, "KEYBOARD")) {
            map_button(kListRequest, "+Space");
            map_button(kListNegative, "+Left Shift");
            map_button(kListPositive, "+Right Shift");
        } else {
            map_button(kListRequest, "+Button 2");
            map_button(kListNegative, "+Button 1");
            map_button(kListPositive, "+Button 0");
        }
        return true;
    }

    int input_device_count() override {
        std::lock_guard<std::mutex> g(input_lock_);
        return static_cast<int>(devices_.size());
    }

    // The name must carry its sign: "+space" finds the press of Space, "-space" its release, and
    // "space" alone finds nothing. The result is an identity to be compared by address; nullptr
    // means no device has the button.
    ButtonId find_button(const std::string& name) override {
        const std::string clean = clean_button_name(name);
        std::lock_guard<std::mutex> g(input_lock_);
        for (const Device& d : devices_) {
            for (const auto& b : d.buttons) {
                if (equal_nocase(b->press, clean)) return b->press.c_str();
                if (equal_nocase(b->release, clean)) return b->release.c_str();
            }
        }
        return nullptr;
    }

    bool has_digital_output() override { return false; }
    void write_output(uint32_t) override {}

    void release_input() override {
        // The lists and looking-time entries point into the devices' strings, so they are dropped
        // under the same lock as the devices. Ids kept by callers are dangling after this.
        std::lock_guard<std::mutex> g(input_lock_);
        for (auto& l : lists_) l.clear();
        looking_time_.clear();
        zillion_.reset();
        zillion_capacity_ = 0;
        devices_.clear();
    }

    bool map_button(ButtonList list, const std::string& name) override {
        ButtonId id = find_button(name);
        if (!id) {
            diag_print("Button name <%s> not found on input devices", clean_button_name(name).c_str());
            return false;
        }
        std::lock_guard<std::mutex> g(input_lock_);
        map_into_list(lists_[list], id);
        // A button that was already in the list also counts as success; false means only that the
        // name was not found.
        return true;
    }

    void unmap_list(ButtonList list) override {
        std::lock_guard<std::mutex> g(input_lock_);
        // This removes the slots themselves, whereas unmap_button leaves an empty slot behind.
        lists_[list].clear();
    }

    void unmap_button(ButtonList list, const std::string& name) override {
        ButtonId id = find_button(name);
        // An unknown name is passed over without a message, unlike in map_button.
        if (!id) return;
        std::lock_guard<std::mutex> g(input_lock_);
        unmap_from_list(lists_[list], id);
    }

    std::vector<ButtonId> list_buttons(ButtonList list) override {
        std::lock_guard<std::mutex> g(input_lock_);
        std::vector<ButtonId> out;
        // Empty slots left by unmap_button are skipped. The caller gets a copy, which it can walk
        // without the lock.
        for (ButtonId id : lists_[list])
            if (id) out.push_back(id);
        return out;
    }

    bool add_looking_time(int counter, const std::string& name) override {
        ButtonId id = find_button(name);
        if (!id) {
            diag_print("Button name <%s> not found on input devices", clean_button_name(name).c_str());
            return false;
        }
        std::lock_guard<std::mutex> g(input_lock_);
        // No check for duplicates: a button added twice has two entries, each with its own
        // counter.
        looking_time_.push_back({id, counter});
        return true;
    }

    bool allocate_zillion_table(int count) override {
        if (count < 1) return false;
        // Left uninitialised: the pages of a large table are only used as responses come.
        std::unique_ptr<ZillionResponse[]> table(new (std::nothrow) ZillionResponse[static_cast<size_t>(count)]);
        // The new table is obtained before the old one is touched, so a failed allocation leaves
        // the previous table and its capacity in place.
        if (!table) return false;
        std::lock_guard<std::mutex> g(input_lock_);
        zillion_ = std::move(table);
        zillion_capacity_ = count;
        return true;
    }


private:
    static void add_button(Device* dev, const char* name) {
        auto b = std::make_unique<Button>();
        b->press = std::string("+") + name;
        b->release = std::string("-") + name;
        dev->buttons.push_back(std::move(b));
    }

    std::mutex input_lock_;
    std::vector<Device> devices_;
    std::vector<ButtonId> lists_[kListCount];
    std::vector<LookingTime> looking_time_;
    std::unique_ptr<ZillionResponse[]> zillion_;
    int zillion_capacity_ = 0;
};

// Not owned; nullptr selects the built-in services.
JobServices* g_installed = nullptr;

}  // namespace

bool JobServices::voice_key_timeout_changed(int) { return true; }
// The runner:: qualifier reaches the free function; without it the method would call itself
// without end.
void JobServices::print_test_mode_results() { runner::print_test_mode_results(); }
void JobServices::clear_test_mode_stats() { runner::clear_test_mode_stats(); }

void JobServices::sleep_ms(int ms) {
    // Without a clock service this returns at once instead of waiting.
    if (platform::g_services.clock) platform::sleep_ms(ms);
}

int JobServices::message_box(const std::string& text, const std::string& caption) {
    // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
    // format.
    return core::report_buttons(nullptr, caption.c_str(), platform::Buttons::Ok, "%s", text.c_str());
}

JobServices& default_job_services() {
    static DefaultJobServices services;
    return services;
}

JobServices& job_services() { return g_installed ? *g_installed : default_job_services(); }

// Returns the services installed before, so that a caller can put them back; nullptr brings back
// the built-in ones.
JobServices* set_job_services(JobServices* s) {
    JobServices* before = g_installed;
    g_installed = s;
    return before;
}

// The id must not be null, since null marks an empty slot. The whole list is searched for the id
// before a slot is filled; otherwise a duplicate standing after a gap would be stored twice. With
// slots A, empty, C, adding D gives A, D, C.
void map_into_list(std::vector<ButtonId>& slots, ButtonId id) {
    for (ButtonId s : slots) {
        if (s == id) {
            diag_print("Button name <%s> already mapped", id);
            return;
        }
    }
    for (ButtonId& s : slots) {
        if (!s) {
            s = id;
            return;
        }
    }
    slots.push_back(id);
}

void unmap_from_list(std::vector<ButtonId>& slots, ButtonId id) {
    for (ButtonId& s : slots)
        if (s == id) s = nullptr;
}

// Strips the surrounding quotes, the leading blanks and the RTF formatting. For example "\b
// +Space" in quotes loses both quotes, then \b with the blank that ends it, and leaves +Space.
std::string clean_button_name(const std::string& name) {
    std::string s = name;
    if (!s.empty() && s.back() == '"') s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == '"') ++i;
    std::string out;
    out.reserve(s.size() - i);
    while (i < s.size()) {
        char c = s[i];
        if (c == '{' || c == '}') {
            ++i;
        } else if (c != '\\') {
            out += c;
            ++i;
        } else if (i + 1 >= s.size()) {
            // A backslash at the very end has nothing to introduce and is dropped.
            ++i;
        } else if (is_ascii_letter(s[i + 1])) {
            // A control word: letters, an optional signed number, and one blank that ends it.
            ++i;
            while (i < s.size() && is_ascii_letter(s[i])) ++i;
            if (i < s.size() && s[i] == '-') ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            if (i < s.size() && s[i] == ' ') ++i;
        } else if (s[i + 1] == '\'') {
            // \'hh: one character by its code.
            int hi = i + 2 < s.size() ? hex_digit_value(s[i + 2]) : -1;
            int lo = i + 3 < s.size() ? hex_digit_value(s[i + 3]) : -1;
            if (hi >= 0 && lo >= 0) {
                // Both digits are needed: \'41 gives 4 * 16 + 1 = 65, the letter A.
                out += static_cast<char>(hi * 16 + lo);
                i += 4;
            } else {
                // Only the backslash and the apostrophe are dropped; what follows is read on as
                // ordinary text.
                i += 2;
            }
        } else {
            char sym = s[i + 1];
            // An escaped backslash or brace is kept as a literal character and \~ becomes a plain
            // blank; other control symbols vanish.
            if (sym == '\\' || sym == '{' || sym == '}') out += sym;
            else if (sym == '~') out += ' ';
            i += 2;
        }
    }
    return out;
}

}  // namespace runner
