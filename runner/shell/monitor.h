// The runner's link to a remote monitor: one TCP connection, made at start-up and kept for
// every job, on which the diagnostic list, the experimenter's attention signals and the
// naming-task questions go out, and the monitor's yes/no answers come back.
//
// Messages are escape-tagged byte strings with no length and no terminator: ESC "<op>" line,
// ESC "<clear>", ESC "<flash>", ESC "<endflash>", ESC "<bell>", ESC "<ntn>" question out;
// ESC "<ntnaff>" (+1) and ESC "<ntnneg>" (-1) back. A send never waits: a peer that stops
// reading fails the send. The first failure drops the link for the rest of the program's run
// (no reconnect) and the runner goes on locally; a question still open then falls back to the
// keyboard.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"

namespace runner {

// Reads Monitor_Address and, when it names an enabled monitor, connects (a Retry/Cancel box
// while connecting fails), then installs the monitor's shell hooks. Nothing when the setting
// is absent or disabled; a message box when it is invalid. given: this address instead of the
// setting's (the command line's).
void monitor_connect(const core::MonitorAddress* given = nullptr);
// "Using remote Monitor %s:%d" in the diagnostic list when a link stands (the main dialog's
// opening).
void monitor_announce();
// Closes the link ("Close socket failed %s") and puts the default hooks back.
void monitor_disconnect();
bool monitor_is_connected();
// Real time each naming-check poll may wait for the answer (0: a pure check, the default). A
// run on the simulated machine that talks to a real monitor sets it, so that its virtual time
// does not race on while the experimenter decides.
void monitor_set_poll_wait_ms(int ms);

// Longest connect before the Retry/Cancel box, and the bytes one poll reads.
inline constexpr int kMonitorConnectTimeoutMs = 5000;
inline constexpr size_t kMonitorPollBytes = 259;
// Unknown packets and escape codes shown per question; the rest is counted, not shown.
inline constexpr int kMonitorUnknownLinesMax = 10;
// Characters of peer bytes shown in a message.
inline constexpr size_t kMonitorEchoMax = 64;

// The framing of a diagnostic line: ESC "<op>" and the line, an escape in it shown as "\x1B",
// so that no line can pass for a message of its own.
std::string monitor_line_message(const std::string& line);

// What the monitor sent, taken from the front of the bytes received: the last answer given (+1,
// -1, 0 none) and the unknown pieces, shown safely (bytes below 32 and 127 as \xNN, at most 64
// characters). A piece starting with ESC is an escape code ("<ntnaff>..." or "<ntnneg>..."
// answer, by prefix); bytes before the first ESC are an unknown packet. An answer tag cut off at
// the end is left in *bytes for the next read.
struct MonitorInput {
    int answer = 0;
    std::vector<std::string> unknown_packets;
    std::vector<std::string> unknown_escapes;
};
MonitorInput monitor_parse_input(std::string* bytes);
// Peer bytes as a message shows them.
std::string monitor_echo(const std::string& bytes);

}  // namespace runner
