// Reports (message boxes), error texts of the platform services' codes, list lines,
// debugger output and the host-name cache.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ui.h"

namespace core {

using platform::Window;

// The two shared report titles.
inline constexpr const char* kError = "Error";
inline constexpr const char* kFailure = "Failure";

// Formats (at most 1024 characters) and shows a modal message box owned by owner.
// "Failure" gives the exclamation icon, "Error" the stop icon, any other title none.
// Returns the box's answer. Callable from any thread.
int report(Window owner, const char* title, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with an explicit button set.
int report_buttons(Window owner, const char* title, platform::Buttons buttons, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Registers the variable that holds the window keeping the keyboard focus. While a report is
// shown it holds the report's owner; its former value is restored afterwards.
void register_focus_keeper(Window* slot);

// "\n%s (%x)\n%s" for a known code, else the table's unknown-code text.
std::string display_error_text(long code);
std::string sound_error_text(long code);
std::string input_error_text(long code);
std::string media_error_text(long code);  // falls back to the sound table
std::string network_error_text(long code);

// A list box or combo box the list operations can fill. Implemented by the panel toolkit.
class ListControl {
public:
    virtual ~ListControl() = default;
    // Adds a line; false when the control has no room.
    virtual bool add(const std::string& line) = 0;
    virtual void delete_first() = 0;
    virtual void select_last() = 0;
    virtual int count() const = 0;
};

// Formats a line (cut to 150 characters), adds it, dropping the oldest lines while the control
// refuses it, then selects the new line.
void list_add_line(ListControl& list, const char* format, ...) __attribute__((format(printf, 2, 3)));
void combo_add_line(ListControl& combo, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats at most 1024 characters and sends them to the debugger output.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Host name of an IPv4 address (host byte order): cached, else reverse lookup, else dotted.
std::string host_name(uint32_t ipv4);
void host_cache_free();

}  // namespace core
