// The remote monitor link of the runner.
#include "runner/shell/monitor.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/shell_hooks.h"
#include "runner/input/responses.h"

namespace runner {

namespace {

constexpr char kEsc = '\033';
const char* const kClearCommand = "\033<clear>";
const char* const kQuestionTag = "\033<ntn>";
const char* const kAffirm = "<ntnaff>";
const char* const kNegate = "<ntnneg>";
// Bytes a drain before a question reads at most (what is left is read as answers to it).
constexpr size_t kDrainMax = 64 * 1024;

// The link. Lines go out from any thread, so the socket is used under the lock; a failure takes
// the socket out under it, and it is closed only after that, so no other thread can send on a
// closed (and perhaps reused) descriptor. The lock is held only across calls that never wait.
struct Link {
    std::mutex mutex;
    bool enabled = false;      // the connection attempt was made with monitoring on
    platform::Socket socket;   // none once the link failed
    long broken_code = 0;      // a command failed: the next line takes the link down with this
    uint32_t ipv4 = 0;
    int port = 0;
    std::string host;          // the monitor as messages name it
    int poll_wait_ms = 0;

    // Main thread only (the naming check).
    std::string input;            // an answer tag cut off at the end of the last read
    bool question_open = false;   // asked remotely, no answer yet
    int unknown_lines = 0;        // unknown packets and escape codes shown for this question
};

Link g_link;

std::string error_text(long code) { return core::network_error_text(code); }

// Takes the socket out of the link (the lock is held); the caller reports and closes it.
platform::Socket take_socket_locked() {
    platform::Socket old = g_link.socket;
    g_link.socket = platform::Socket{};
    return old;
}

void close_reporting(platform::Socket* s) {
    long code = 0;
    if (s->is_open() && !platform::net().close(s, &code)) diag_print("### Close socket failed %s", error_text(code).c_str());
}

// The send of a line: on failure the link is dropped for good ("### Send to %s:%d failed %s").
void send_line_bytes(const std::string& message) {
    platform::Socket dropped;
    long code = 0;
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        if (!g_link.enabled || !g_link.socket.is_open()) return;
        if (g_link.broken_code != 0) {
            code = g_link.broken_code;
        } else if (platform::net().send(g_link.socket, message.data(), message.size(), &code)) {
            return;
        }
        dropped = take_socket_locked();
    }
    diag_print("### Send to %s:%d failed %s", g_link.host.c_str(), g_link.port, error_text(code).c_str());
    close_reporting(&dropped);
}

// Drops the link from the naming check (a read that failed or found the peer gone): the
// socket is taken out first, so that the line that says why does not go out on it.
void drop_link(const std::string& why) {
    platform::Socket dropped;
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        dropped = take_socket_locked();
    }
    diag_print("%s", why.c_str());
    close_reporting(&dropped);
}

// Reads and throws away what the monitor sent while no question was open (answers meant for an
// earlier question, a double click), so that a new question is answered only after it is asked.
// The lock is held. Returns the bytes discarded.
size_t drain_locked() {
    size_t discarded = g_link.input.size();
    g_link.input.clear();
    char buf[4096];
    while (discarded < kDrainMax) {
        long code = 0;
        const int ready = platform::net().readable(g_link.socket, 0, &code);
        if (ready < 0) g_link.broken_code = code ? code : 10038;  // the question then goes locally
        if (ready != 1) break;
        long got = platform::net().recv(g_link.socket, buf, sizeof buf, &code);
        if (got <= 0) break;  // the poll finds the end or the error again
        discarded += size_t(got);
    }
    return discarded;
}

// A command: the clear command goes as a line (a failure drops the link); the others on their
// own, and a failure leaves the link to be dropped by the line that reports it.
bool send_command(const char* text) {
    if (std::strcmp(text, kClearCommand) == 0) {
        send_line_bytes(std::string("\033<op>") + kClearCommand);
        return monitor_is_connected();
    }
    const bool question = std::strncmp(text, kQuestionTag, std::strlen(kQuestionTag)) == 0;
    if (question) {
        size_t discarded = 0;
        {
            std::lock_guard<std::mutex> g(g_link.mutex);
            if (g_link.enabled && g_link.socket.is_open() && g_link.broken_code == 0) discarded = drain_locked();
        }
        if (discarded > 0)
            diag_print("### Discarded %zu bytes that %s:%d sent before the question", discarded, g_link.host.c_str(),
                       g_link.port);
    }
    bool sent = false;
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        if (!g_link.enabled || !g_link.socket.is_open()) return false;
        if (g_link.broken_code != 0) return false;
        long code = 0;
        sent = platform::net().send(g_link.socket, text, std::strlen(text), &code);
        if (!sent) g_link.broken_code = code ? code : 10054;
    }
    if (question && sent) {
        g_link.question_open = true;
        g_link.unknown_lines = 0;
    }
    return sent;
}

bool hook_connected() { return monitor_is_connected(); }
void hook_line(const char* line) { send_line_bytes(monitor_line_message(line)); }

// An unknown packet or escape code, within the per-question limit.
void report_unknown(const char* format, const std::string& shown) {
    if (g_link.unknown_lines < kMonitorUnknownLinesMax) {
        diag_print(format, g_link.host.c_str(), g_link.port, shown.c_str());
    } else if (g_link.unknown_lines == kMonitorUnknownLinesMax) {
        diag_print("### Further unknown input from %s:%d is not shown", g_link.host.c_str(), g_link.port);
    }
    ++g_link.unknown_lines;
}

// The link went down while a question was open: it is asked here instead.
void fall_back() {
    g_link.question_open = false;
    diag_print("### Falling back to regular keyboard naming task negation");
    naming_ask_again();
}

void hook_poll() {
    if (!g_link.enabled || !g_link.question_open) return;
    if (naming_answer() != 0) {  // answered at the keyboard meanwhile
        g_link.question_open = false;
        return;
    }
    platform::Socket s;
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        s = g_link.socket;
    }
    if (!s.is_open()) {
        fall_back();
        return;
    }
    long code = 0;
    if (g_link.poll_wait_ms > 0) platform::net().readable(s, g_link.poll_wait_ms, &code);
    char buf[kMonitorPollBytes + 1];
    long got = 0;
    int ready = 0;
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        if (g_link.socket.id != s.id) return;  // dropped meanwhile: the next pass falls back
        ready = platform::net().readable(s, 0, &code);
        if (ready == 1) got = platform::net().recv(s, buf, kMonitorPollBytes, &code);
    }
    if (ready < 0) {
        drop_link("### Socket select error");
        fall_back();
        return;
    }
    if (ready == 0) return;
    if (got < 0) {
        drop_link("### recv() on socket connected to " + g_link.host + ":" + std::to_string(g_link.port) + " failed " +
                  error_text(code));
        fall_back();
        return;
    }
    if (got == 0) {
        // The monitor closed its end: nothing will answer the question there.
        drop_link("### Monitor " + g_link.host + ":" + std::to_string(g_link.port) + " closed the connection");
        fall_back();
        return;
    }
    g_link.input.append(buf, size_t(got));
    MonitorInput in = monitor_parse_input(&g_link.input);
    for (const std::string& p : in.unknown_packets) report_unknown("### Unknown packet from %s:%d, \"%s\"", p);
    for (const std::string& e : in.unknown_escapes) report_unknown("### Unknown escape code from %s:%d \"%s\"", e);
    if (in.answer != 0) {
        g_link.question_open = false;
        naming_task_answer(in.answer);
    }
}

void install_hooks() {
    ShellHooks& h = shell_hooks();
    h.monitor_connected = hook_connected;
    h.monitor_send = send_command;
    h.monitor_line = hook_line;
    h.monitor_poll = hook_poll;
}

void remove_hooks() {
    ShellHooks defaults;
    {
        ShellHooks saved = shell_hooks();
        reset_shell_hooks();
        defaults = shell_hooks();
        shell_hooks() = saved;
    }
    ShellHooks& h = shell_hooks();
    h.monitor_connected = defaults.monitor_connected;
    h.monitor_send = defaults.monitor_send;
    h.monitor_line = defaults.monitor_line;
    h.monitor_poll = defaults.monitor_poll;
}

bool starts_with(const std::string& s, size_t at, const char* prefix) {
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// Whether piece (the bytes after an ESC, to the end of what was read) may still become an
// answer tag when more bytes come.
bool cut_off_answer(const std::string& piece) {
    if (piece.size() >= std::strlen(kAffirm)) return false;
    return std::strncmp(kAffirm, piece.data(), piece.size()) == 0 ||
           std::strncmp(kNegate, piece.data(), piece.size()) == 0;
}

}  // namespace

std::string monitor_echo(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (out.size() >= kMonitorEchoMax) break;
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    if (out.size() > kMonitorEchoMax) out.resize(kMonitorEchoMax);
    return out;
}

std::string monitor_line_message(const std::string& line) {
    std::string m = "\033<op>";
    for (char c : line) {
        if (c == kEsc) m += "\\x1B";
        else m += c;
    }
    return m;
}

MonitorInput monitor_parse_input(std::string* bytes) {
    MonitorInput in;
    std::string& b = *bytes;
    size_t at = 0;
    while (at < b.size()) {
        if (b[at] != kEsc) {
            size_t next = b.find(kEsc, at);
            if (next == std::string::npos) next = b.size();
            in.unknown_packets.push_back(monitor_echo(b.substr(at, next - at)));
            at = next;
            continue;
        }
        size_t next = b.find(kEsc, at + 1);
        const bool last = next == std::string::npos;
        if (last) next = b.size();
        const std::string piece = b.substr(at + 1, next - at - 1);
        if (last && cut_off_answer(piece)) break;  // kept for the next read
        if (starts_with(piece, 0, kAffirm)) in.answer = 1;
        else if (starts_with(piece, 0, kNegate)) in.answer = -1;
        else in.unknown_escapes.push_back(monitor_echo(piece));
        at = next;
    }
    b.erase(0, at);
    return in;
}

bool monitor_is_connected() {
    std::lock_guard<std::mutex> g(g_link.mutex);
    return g_link.enabled && g_link.socket.is_open();
}

void monitor_set_poll_wait_ms(int ms) { g_link.poll_wait_ms = ms > 0 ? ms : 0; }

void monitor_connect(const core::MonitorAddress* given) {
    core::MonitorAddress m = given ? *given : core::read_monitor_address(nullptr);
    if (!m.enabled) return;
    uint32_t ipv4 = 0;
    if (!core::monitor_address_valid(nullptr, m, &ipv4)) return;
    const std::string host = core::host_name(ipv4);
    platform::Socket s;
    for (;;) {
        long code = 0;
        if (platform::net().tcp_connect(ipv4, uint16_t(m.port), kMonitorConnectTimeoutMs, &s, &code)) break;
        int answer = core::report_buttons(nullptr, core::kFailure, platform::Buttons::RetryCancel,
                                          "Connect to %s:%d failed %s", host.c_str(), m.port, error_text(code).c_str());
        if (answer != platform::kRetry) {
            s = platform::Socket{};
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        g_link.enabled = true;
        g_link.socket = s;
        g_link.broken_code = 0;
        g_link.ipv4 = ipv4;
        g_link.port = m.port;
        g_link.host = host;
    }
    g_link.input.clear();
    g_link.question_open = false;
    g_link.unknown_lines = 0;
    install_hooks();
}

void monitor_announce() {
    if (monitor_is_connected()) diag_print("Using remote Monitor %s:%d", g_link.host.c_str(), g_link.port);
}

void monitor_disconnect() {
    platform::Socket s;
    bool enabled;
    {
        std::lock_guard<std::mutex> g(g_link.mutex);
        enabled = g_link.enabled;
        s = take_socket_locked();
        g_link.enabled = false;
        g_link.broken_code = 0;
    }
    if (!enabled) return;
    remove_hooks();
    long code = 0;
    if (s.is_open() && !platform::net().close(&s, &code))
        core::report(nullptr, core::kFailure, "Close socket failed %s", error_text(code).c_str());
    g_link.input.clear();
    g_link.question_open = false;
}

}  // namespace runner
