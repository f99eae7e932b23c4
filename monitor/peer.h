// stimora-monitor's logic: the runner's stream cut into messages, the answer script, and the
// text each message is shown as.
//
// The runner sends ESC "<tag>" payload messages with no length and no terminator. A message is
// complete when the next ESC arrives; the last one in the buffer is complete by its tag: the
// fixed tags at their ">", a question at its "(Y/N)?", a line (and anything else) only once the
// stream has been idle for a moment.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace monitor {

enum class Kind { Line, Clear, Flash, EndFlash, Bell, Question, Unframed, Unknown };

struct Message {
    Kind kind = Kind::Line;
    std::string text;  // the line, the question, the unframed text, or the unknown piece
};

// Takes the complete messages from the front of *buffer; idle: no bytes came for the idle gap,
// so what is left is complete too.
std::vector<Message> take_messages(std::string* buffer, bool idle);
// Bytes that stay in the buffer for the next read at most; beyond it the rest is shown as it
// stands (a runner never sends a line this long).
inline constexpr size_t kPendingMax = 64 * 1024;
// How long the stream must be quiet before a last line counts as complete.
inline constexpr int kIdleGapMs = 50;

// The text printed for a message (control characters other than line breaks and tabs as \xNN).
std::string display_text(const Message& m);

// One entry of the answer script: what to do at the next question.
struct ScriptEntry {
    enum Action { Send, Close } action = Send;
    std::string bytes;  // for Send: the bytes sent, in one send
};

// The answer script, one entry per question, in order:
//   y, n          the answer ("+" and "-" too); several (say "ny") go in one send, the last wins
//   raw TEXT      TEXT as it stands, "\e" for ESC and "\xNN" for any byte (no answer tag added)
//   close         close the connection instead of answering
// Blank lines and lines beginning with # are skipped. False with a message naming the line.
bool parse_script(const std::string& text, std::vector<ScriptEntry>* out, std::string* error);

// An answer typed at the keyboard: +1 (y, Y, +, =), -1 (n, N, -), 0 anything else.
int keyboard_answer(const std::string& line);
// The bytes of an answer.
std::string answer_bytes(int answer);

}  // namespace monitor
