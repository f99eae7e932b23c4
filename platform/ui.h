// Message boxes and debugger output.
#pragma once
#include <string>

namespace platform {

// Owner window of a message box or report; opaque to the core.
using Window = const void*;

enum class Icon { None, Stop, Exclamation, Information, Question };
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };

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
};

}  // namespace platform
