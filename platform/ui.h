// Message boxes and debugger output.
#pragma once
#include <string>

namespace platform {

// Owner window of a message box or report; opaque to the core.
using Window = const void*;

enum class Icon { None, Stop, Exclamation, Information, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };

// A key or a typed character that reached the program's windows, or a request to close them.
struct ScreenEvent {
    enum class Kind { Key, Char, Close };
    Kind kind = Kind::Key;
    int key = 0;        // Key: kWindowKeyEscape, kWindowKeyF12, or another key's own code
    char32_t ch = 0;    // Char: the character typed
};
inline constexpr int kWindowKeyEscape = 27;
inline constexpr int kWindowKeyF12 = 123;

// Answers, numbered as the message-box identifiers the rest of the code compares with.
enum Answer { kAnswerFailed = 0, kOk = 1, kCancel = 2, kAbort = 3, kRetry = 4, kIgnore = 5, kYes = 6, kNo = 7 };

class Ui {
public:
    virtual ~Ui() = default;
    // Shows a modal message box and returns the answer (kAnswerFailed if it could not be shown).
    // May be called from any thread.
    virtual int message_box(Window owner, const std::string& text, const std::string& caption, Icon icon,
                            Buttons buttons) = 0;
    // A line for the debugger (standard error on Linux).
    virtual void debug_output(const std::string& text) = 0;
    // The next key, character or close request of the program's windows, without waiting.
    // False when none is pending (and on a platform without windows).
    virtual bool next_window_event(ScreenEvent*) { return false; }
    // Brings the program's window to the front (a second start of either program asks for it).
    virtual void raise_window() {}
};

}  // namespace platform
