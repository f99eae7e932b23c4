// stimora-monitor: the other end of the runner's remote monitor link. It listens for the
// runner, prints its diagnostic lines as they come, shows flashes and bells, and answers the
// naming-task questions from the keyboard or from a script.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/report.h"
#include "monitor/peer.h"
#include "platform/platform.h"

namespace {

const char* const kUsage =
    "usage: stimora-monitor [--address A.B.C.D] [--port P] [--answers FILE] [--once]\n"
    "  Listens on A.B.C.D:P (default 127.0.0.1:27100; 0.0.0.0 for every interface; port 0 takes a\n"
    "  free one) for the runner, prints its diagnostic lines as they come, shows flashes and\n"
    "  bells, and answers each naming-task question: from FILE while it has entries (one per\n"
    "  question: y, n, a run such as ny sent at once, raw TEXT, close), else from the keyboard\n"
    "  (y or n, then Enter). --once ends the program when the first connection ends.\n";

struct Options {
    // The first part of the address is in the highest byte: this is 127.0.0.1.
    uint32_t address = 0x7F000001;
    int port = 27100;
    std::string answers;
    bool once = false;
};

bool parse_options(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of the value branches and ends
        // in the error branch below. Otherwise the next argument is taken as the value, even if it
        // starts with dashes.
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a == "--once") {
            o->once = true;
        } else if (a == "--address" && has_value) {
            if (!platform::parse_ipv4(argv[++i], &o->address)) {
                *error = std::string("not an IPv4 address: ") + argv[i];
                return false;
            }
        } else if (a == "--port" && has_value) {
            char* end = nullptr;
            long p = strtol(argv[++i], &end, 10);
            // *end is nonzero when text follows the digits, so 27100x is refused. A number too
            // large for long comes back as the largest long and fails the range test.
            if (!end || *end || !(p == 0 || (p >= 1024 && p <= 65535))) {
                *error = std::string("the port must be 0 or 1024 to 65535: ") + argv[i];
                return false;
            }
            o->port = int(p);
        } else if (a == "--answers" && has_value) {
            o->answers = argv[++i];
        } else {
            *error = "unknown option or missing value: " + a;
            return false;
        }
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string* text, std::string* error) {
    platform::File f;
    int rc = platform::files().open(path, platform::FileMode::Read, &f);
    if (rc != 0) {
        *error = "cannot open " + path + ": " + strerror(rc);
        return false;
    }
    text->clear();
    char buf[4096];
    for (;;) {
        size_t got = 0;
        rc = platform::files().read(f, buf, sizeof buf, &got);
        if (rc != 0) {
            platform::files().close(&f);
            *error = "cannot read " + path + ": " + strerror(rc);
            return false;
        }
        text->append(buf, got);
        // A block that is not full is taken as the end of the file.
        if (got < sizeof buf) break;
        // Checked after each full block: 256 blocks make exactly 1048576 bytes and pass, a 257th
        // goes over.
        if (text->size() > (1u << 20)) {
            platform::files().close(&f);
            *error = path + " is larger than 1 MB";
            return false;
        }
    }
    platform::files().close(&f);
    return true;
}

void print(const std::string& text) {
    // fputs would stop at a zero byte, but display_text has already turned those in received text
    // into visible escapes. The flush makes each line appear at once, even when the output is a
    // pipe.
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// One connection of the runner, until it ends.
struct Session {
    // The references belong to main and outlive the connection, so a second connection goes on in
    // the script where the first stopped, and a closed keyboard stays closed. The two strings are
    // separate for each connection, so half a line or half a message is not carried over.
    platform::Net& net;
    platform::Socket socket;
    std::vector<monitor::ScriptEntry>& script;
    size_t& next_entry;
    bool& console_open;
    std::string keyboard;   // typed, not yet a whole line
    std::string stream;     // received, not yet a whole message
    bool question_waiting = false;
    bool ended = false;

    // A failure is only printed; whether the connection is over is decided in run, from its waits
    // and receives.
    void send(const std::string& bytes) {
        long code = 0;
        if (!net.send(socket, bytes.data(), bytes.size(), &code))
            print("stimora-monitor: the answer could not be sent:" + core::network_error_text(code));
    }

    void question() {
        if (next_entry < script.size()) {
            // The entry is used up before it is acted on, so one whose sending fails is not tried
            // again.
            const monitor::ScriptEntry& e = script[next_entry++];
            if (e.action == monitor::ScriptEntry::Close) {
                print("  (script: the connection is closed)");
                ended = true;
                return;
            }
            print("  (script answers)");
            send(e.bytes);
            return;
        }
        if (!console_open) {
            print("  (no answer left in the script and no keyboard: the question stays open)");
            return;
        }
        fputs("  correct? y or n, then Enter: ", stdout);
        fflush(stdout);
        // Only this lets typed accept a line. The answer arrives later through run, which keeps
        // receiving messages in the meantime.
        question_waiting = true;
    }

    void handle(const std::vector<monitor::Message>& messages) {
        for (const monitor::Message& m : messages) {
            print(monitor::display_text(m));
            if (m.kind == monitor::Kind::Bell) {
                // The bell character goes to stderr, so a redirected stdout holds just the text
                // line.
                fputc('\a', stderr);
                fflush(stderr);
            }
            if (m.kind == monitor::Kind::Question) question();
            // After a scripted close, the remaining messages of this batch are neither shown nor
            // answered.
            if (ended) return;
        }
    }

    void typed(const std::string& line) {
        if (!question_waiting) return;  // nothing asked: typing is ignored
        // A wrong line leaves question_waiting set, so the next line is tried for the same
        // question.
        const int a = monitor::keyboard_answer(line);
        if (a == 0) {
            fputs("  y or n, then Enter: ", stdout);
            fflush(stdout);
            return;
        }
        // Cleared before sending, so further lines are ignored until another question comes.
        question_waiting = false;
        print(a > 0 ? "  -> correct" : "  -> incorrect");
        send(monitor::answer_bytes(a));
    }

    void run() {
        char buf[4096];
        while (!ended) {
            // The position in this array is what wait_any returns: 0 for the runner, 1 for the
            // keyboard. The keyboard must stay last, because it is left out by passing a count of
            // 1.
            platform::Socket set[2] = {socket, net.console_input()};
            long code = 0;
            // With nothing pending the wait has no limit. Part of a message sets a limit, since it
            // may be a whole one that just has no end mark; silence for that long then completes
            // it.
            const int timeout = stream.empty() ? -1 : monitor::kIdleGapMs;
            const int ready = net.wait_any(set, console_open ? 2 : 1, timeout, &code);
            if (ready == -2) {
                print("stimora-monitor: waiting failed:" + core::network_error_text(code));
                return;
            }
            if (ready == -1) {
                // The idle flag makes take_messages use up all the bytes, so stream is empty and
                // the next wait is unlimited again.
                handle(monitor::take_messages(&stream, true));
                continue;
            }
            if (ready == 1) {
                long got = net.recv(set[1], buf, sizeof buf, &code);
                if (got <= 0) {
                    // Without this, an input at its end would be reported ready on every wait and
                    // the loop would spin.
                    console_open = false;
                    continue;
                }
                keyboard.append(buf, size_t(got));
                // One read may hold several lines or a part of one: "y\nn" hands over "y" and
                // keeps "n" until its newline arrives.
                for (size_t nl; (nl = keyboard.find('\n')) != std::string::npos;) {
                    typed(keyboard.substr(0, nl));
                    keyboard.erase(0, nl + 1);
                }
                continue;
            }
            long got = net.recv(socket, buf, sizeof buf, &code);
            if (got < 0 && code == 10035) continue;  // woken with nothing to read
            if (got <= 0) {
                // Whatever was still waiting for its end is shown before the closing line, so the
                // runner's last words are not lost.
                handle(monitor::take_messages(&stream, true));
                print(got == 0 ? "---- the runner closed the connection ----"
                               : "---- the connection failed:" + core::network_error_text(code) + " ----");
                return;
            }
            stream.append(buf, size_t(got));
            handle(monitor::take_messages(&stream, false));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    // The exit code is 2 for bad options or a bad answer file, and 1 when the network fails.
    if (!parse_options(argc, argv, &o, &error)) {
        fprintf(stderr, "stimora-monitor: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    std::vector<monitor::ScriptEntry> script;
    if (!o.answers.empty()) {
        std::string text;
        // The script is parsed only if the file could be read; either step leaves its reason in
        // error.
        if (!read_whole_file(o.answers, &text, &error) || !monitor::parse_script(text, &script, &error)) {
            fprintf(stderr, "stimora-monitor: %s: %s\n", o.answers.c_str(), error.c_str());
            return 2;
        }
    }
    platform::Net& net = *platform::linux_net();
    platform::Socket listener;
    uint16_t port = 0;
    long code = 0;
    if (!net.tcp_listen(o.address, uint16_t(o.port), &listener, &port, &code)) {
        fprintf(stderr, "stimora-monitor: cannot listen on %s:%d:%s\n", platform::ipv4_text(o.address).c_str(), o.port,
                core::network_error_text(code).c_str());
        return 1;
    }
    // Prints the port that was actually bound, which differs from the option when that is 0.
    print("stimora-monitor: listening on " + platform::ipv4_text(o.address) + ":" + std::to_string(port));
    size_t next_entry = 0;
    bool console_open = true;
    // Runners are served one after another: the next accept comes only when the current session
    // has ended.
    for (;;) {
        platform::Socket s;
        uint32_t peer = 0;
        if (!net.accept(listener, 1000, &s, &peer, &code)) {
            if (code == 10060) continue;  // nobody yet
            fprintf(stderr, "stimora-monitor: accept failed:%s\n", core::network_error_text(code).c_str());
            return 1;
        }
        print("---- connected: the runner at " + platform::ipv4_text(peer) + " ----");
        // The values follow the order of Session's fields, so a field added there must be added
        // here at the same place.
        Session session{net, s, script, next_entry, console_open, {}, {}, false, false};
        session.run();
        net.close(&s, &code);
        if (o.once) break;
    }
    net.close(&listener, &code);
    return 0;
}
