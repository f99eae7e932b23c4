// The remote monitor link against the simulated network peer, in virtual time: the setting and
// the connect, the framing of every message, the answers read during the naming check only,
// unknown input, and a link that fails once and for good while the job goes on.
#include "runner/shell/monitor.h"

#include "core/report.h"
#include "core/settings.h"
#include "runner/base/shell_hooks.h"
#include "runner/input/devices.h"
#include "runner/present/dispatch.h"
#include "runner/input/responses.h"
#include "runner/shell/subject_script.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using shell_test::count_line;
using shell_test::write_file;

const char* const kMonitorKey = "SOFTWARE\\Tickwise\\2\\Monitor_Address";
const std::string kAff = "\033<ntnaff>";
const std::string kNeg = "\033<ntnneg>";

// Three items of a naming task; the simulated subject answers each correctly after 600 ms.
const char* const kNamingJob =
    "<ep> <azk> <ntn> <fd 30> <t 2000> <eop>\n"
    "+1 \"+\" / * \"A\" ;\n"
    "+2 \"+\" / * \"B\" ;\n"
    "+3 \"+\" / * \"C\" <l> ;\n";

bool has_prefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : runner::diag_lines())
        if (has_prefix(l, prefix)) out.push_back(l);
    return out;
}

std::vector<std::string> box_lines() {
    std::vector<std::string> out;
    for (const sim::MessageBox& b : sim::message_boxes()) out.push_back(b.caption + ": " + b.text);
    return out;
}

class Monitor : public ShellTest {
protected:
    sim::Config peer() {
        sim::Config c;
        c.net.listening = true;
        c.answers["Save?"] = platform::kYes;
        return c;
    }
    // The machine, its monitor setting and the link.
    void begin(sim::Config c, const char* setting = "127 0 0 1 27100 0") {
        start_machine(c);
        core::host_cache_free();  // names of an earlier world
        if (setting) sim::settings_keys()[kMonitorKey][""] = setting;
        runner::monitor_connect();
    }
    // A run of the item text from the command line, answered by the simulated subject.
    runner::RunOutcome run(const std::string& text) {
        write_file("t.itm", text);
        runner::install_input_services();
        runner::install_response_handlers();
        runner::SubjectScript script;
        std::string error;
        EXPECT_TRUE(runner::subject_start(script, runner::kSubjectRequestDelayMs, &error)) << error;
        subject_ = true;
        runner::RunRequest r;
        r.file = "t.itm";
        r.from_command_line = true;
        runner::RunOutcome out;
        EXPECT_TRUE(runner::run_item_file(r, &out));
        return out;
    }
    void TearDown() override {
        if (subject_) runner::subject_stop();
        runner::monitor_disconnect();
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        ShellTest::TearDown();
    }
    // The <op> lines the peer got, without their tag.
    static Lines op_lines() {
        Lines out;
        for (const std::string& m : sim::net_messages())
            if (has_prefix(m, "\033<op>")) out.push_back(m.substr(5));
        return out;
    }
    static int count_calls(const std::string& prefix) {
        int n = 0;
        for (const std::string& c : sim::net_calls()) n += has_prefix(c, prefix);
        return n;
    }
    bool subject_ = false;
};

TEST(MonitorMessages, LinesAreFramedAndCannotCarryAMessageOfTheirOwn) {
    EXPECT_EQ(runner::monitor_line_message("Multiple PIO devices not allowed.\n"),
              "\033<op>Multiple PIO devices not allowed.\n");
    EXPECT_EQ(runner::monitor_line_message(""), "\033<op>");
    EXPECT_EQ(runner::monitor_line_message("item \033<clear> text"), "\033<op>item \\x1B<clear> text");
    EXPECT_EQ(runner::monitor_line_message("\xe4\xf6 code page"), "\033<op>\xe4\xf6 code page");
}

TEST(MonitorMessages, InputIsCutIntoAnswersUnknownPiecesAndACutOffTag) {
    struct Case {
        const char* name;
        std::string bytes;
        int answer;
        Lines packets, escapes;
        std::string left;  // kept for the next read
    };
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"affirm", kAff, 1, {}, {}, ""},
        {"negate", kNeg, -1, {}, {}, ""},
        {"the last answer wins", kNeg + kAff, 1, {}, {}, ""},
        {"prefix match", "\033<ntnaff>XYZ", 1, {}, {}, ""},
        {"unknown escape code", "\033<foo>", 0, {}, {"<foo>"}, ""},
        {"unknown between answers", kAff + "\033<foo>" + kNeg, -1, {}, {"<foo>"}, ""},
        {"no leading escape", "hello", 0, {"hello"}, {}, ""},
        {"text then an answer", "hello" + kNeg, -1, {"hello"}, {}, ""},
        {"a tag cut off", "\033<ntna", 0, {}, {}, "\033<ntna"},
        {"an answer and a cut-off tag", kAff + "\033<nt", 1, {}, {}, "\033<nt"},
        {"a lone escape waits", "\033", 0, {}, {}, "\033"},
        {"control bytes shown as hex", "\033<x\r\n\x7f>", 0, {}, {"<x\\x0D\\x0A\\x7F>"}, ""},
        {"an embedded NUL", nul, 0, {"a\\x00b"}, {}, ""},
        {"long text cut to 64", std::string(300, 'z'), 0, {std::string(64, 'z')}, {}, ""},
        {"empty", "", 0, {}, {}, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        runner::MonitorInput in = runner::monitor_parse_input(&bytes);
        EXPECT_EQ(in.answer, c.answer) << c.name;
        EXPECT_EQ(in.unknown_packets, c.packets) << c.name;
        EXPECT_EQ(in.unknown_escapes, c.escapes) << c.name;
        EXPECT_EQ(bytes, c.left) << c.name;
    }
    // A tag split over two reads is whole once its rest comes.
    std::string bytes = "\033<ntn";
    EXPECT_EQ(runner::monitor_parse_input(&bytes).answer, 0);
    bytes += "neg>";
    EXPECT_EQ(runner::monitor_parse_input(&bytes).answer, -1);
    EXPECT_EQ(bytes, "");
}

TEST_F(Monitor, TheSettingDecidesWhetherAndWhereToConnect) {
    struct Case {
        const char* setting;  // null: no key
        Lines boxes;
        Lines calls;
        bool connected;
    };
    const std::string key = kMonitorKey;
    const Case cases[] = {
        {nullptr, {}, {}, false},
        {"127 0 0 1 27100 1", {}, {}, false},
        {"127 0 0 1 27100", {"Failure: Invalid value <127 0 0 1 27100> for Registry Key <" + key + ">"}, {}, false},
        {"127 0 0 1 1023 0", {"Failure: Invalid port 1023, < 1024 is reserved, > 65535 is invalid"}, {}, false},
        {"127 0 0 1 65536 0", {"Failure: Invalid port 65536, < 1024 is reserved, > 65535 is invalid"}, {}, false},
        {"300 0 0 1 27100 0", {"Failure: Invalid Internet address <300.0.0.1>"}, {}, false},
        {"127 0 0 1 1024 0", {}, {"connect 127.0.0.1:1024 -> ok"}, true},
        {"127 0 0 1 27100 0", {}, {"connect 127.0.0.1:27100 -> ok"}, true},
    };
    for (const Case& c : cases) {
        const std::string label = c.setting ? c.setting : "(no key)";
        sim::Config config = peer();
        if (c.setting && std::string(c.setting).find(" 1024 ") != std::string::npos) config.net.port = 1024;
        begin(config, c.setting);
        EXPECT_EQ(box_lines(), c.boxes) << label;
        EXPECT_EQ(sim::net_calls(), c.calls) << label;
        EXPECT_EQ(runner::monitor_is_connected(), c.connected) << label;
        EXPECT_EQ(runner::shell_hooks().monitor_connected(), c.connected) << label;
        runner::monitor_disconnect();
        sim::end();
    }
}

TEST_F(Monitor, ARefusedConnectIsRetriedOrGivenUp) {
    struct Case {
        int answer;
        int connects;
        bool connected;
    };
    for (const Case& c : {Case{platform::kRetry, 2, true}, Case{platform::kCancel, 1, false}}) {
        sim::Config config = peer();
        config.net.refuse_first = 1;
        config.answers["Failure"] = c.answer;
        config.host_names[0x7F000001] = "localhost";
        begin(config);
        ASSERT_EQ(sim::message_boxes().size(), 1u);
        EXPECT_EQ(sim::message_boxes()[0].text,
                  "Connect to localhost:27100 failed \nWSAECONNREFUSED (274d)\n[10061] Connection refused");
        EXPECT_EQ(sim::message_boxes()[0].buttons, platform::Buttons::RetryCancel);
        EXPECT_EQ(sim::net_connects(), c.connects);
        EXPECT_EQ(runner::monitor_is_connected(), c.connected);
        runner::monitor_announce();
        EXPECT_EQ(count_line("Using remote Monitor localhost:27100"), c.connected ? 1 : 0);
        runner::monitor_disconnect();
        runner::diag_clear();
        sim::end();
    }
}

TEST_F(Monitor, EveryCommandIsFramedAsTheMonitorReadsIt) {
    begin(peer());
    struct Case {
        const char* command;
        std::string bytes;
        size_t size;
    };
    const Case cases[] = {
        {"\033<clear>", "\033<op>\033<clear>", 13},
        {"\033<flash>", "\033<flash>", 8},
        {"\033<endflash>", "\033<endflash>", 11},
        {"\033<bell>", "\033<bell>", 7},
        {"\033<ntn>ITEM 12, RT 523.75, CORRECT OR INCORRECT (Y/N)?",
         "\033<ntn>ITEM 12, RT 523.75, CORRECT OR INCORRECT (Y/N)?", 53},
    };
    for (const Case& c : cases) {
        const size_t before = sim::net_received().size();
        EXPECT_TRUE(runner::shell_hooks().monitor_send(c.command)) << c.command + 1;
        std::vector<sim::NetChunk> got = sim::net_received();
        ASSERT_EQ(got.size(), before + 1) << c.command + 1;
        EXPECT_EQ(got.back().bytes, c.bytes);
        EXPECT_EQ(got.back().bytes.size(), c.size);
    }
    EXPECT_EQ(runner::naming_prompt(12, 2, 523.75), cases[4].command);
    runner::diag_print("Item %4ld RT %8.*f -- Error Rate %d%%", 12L, 2, 523.75, 0);
    EXPECT_EQ(sim::net_received().back().bytes, "\033<op>Item   12 RT   523.75 -- Error Rate 0%");
}

// A whole run: every diagnostic line reaches the monitor in order, each question is answered by
// the peer (the last of several answers wins, unknown pieces are reported), an answer sent
// before its question is thrown away, and the results file holds the corrected RTs.
TEST_F(Monitor, ANamingTaskIsAnsweredByThePeer) {
    sim::Config c = peer();
    c.net.replies = {
        {0, 0, kAff},                              // before any question: stale
        {1, 3000000, kNeg},                        // item 1: wrong
        {2, 3000000, kNeg + kAff},                 // item 2: both in one send, the last wins
        {3, 1000000, "\033<foo>"},                 // item 3: an unknown code, then the answer
        {3, 4000000, "garbage"},
        {3, 9000000, kNeg.substr(0, 4)},           // the answer split over two reads
        {3, 12000000, kNeg.substr(4)},
    };
    begin(c);
    runner::monitor_announce();
    runner::RunOutcome out = run(kNamingJob);
    EXPECT_EQ(out.fatal_errors, 0);
    EXPECT_EQ(lines_starting("Item    "),
              (Lines{"Item    1 RT   600.00 -- Error Rate 0%", "Item    1 RT corrected to  -600.00",
                     "Item    2 RT   600.00 -- Error Rate 0%", "Item    2 RT corrected to   600.00",
                     "Item    3 RT   600.00 -- Error Rate 0%", "Item    3 RT corrected to  -600.00"}));
    EXPECT_EQ(lines_starting("###"),
              (Lines{"### Discarded 9 bytes that 127.0.0.1:27100 sent before the question",
                     "### Unknown escape code from 127.0.0.1:27100 \"<foo>\"",
                     "### Unknown packet from 127.0.0.1:27100, \"garbage\""}));
    // The list as the monitor saw it: every line since the clear, in order.
    Lines ops = op_lines();
    auto clear = std::find(ops.begin(), ops.end(), "");
    ASSERT_NE(clear, ops.end());
    EXPECT_EQ(Lines(clear + 1, ops.end()), runner::diag_lines());
    int questions = 0;
    for (const std::string& m : sim::net_messages()) questions += has_prefix(m, "\033<ntn>ITEM ");
    EXPECT_EQ(questions, 3);
    const std::string results = shell_test::read_file("t.azk");
    EXPECT_NE(results.find("     1   -600.00"), std::string::npos) << results;
    EXPECT_NE(results.find("     2    600.00"), std::string::npos) << results;
    EXPECT_NE(results.find("     3   -600.00"), std::string::npos) << results;
    EXPECT_EQ(sim::net_connects(), 1);
}

// A flood of bytes is read a bounded piece per pass: the unknown input is shown ten times and
// then only counted, and the answer behind it still counts.
TEST_F(Monitor, AFloodOfGarbageIsShownBoundedAndTheAnswerBehindItCounts) {
    sim::Config c = peer();
    c.net.replies = {{1, 1000000, std::string(100000, 'g') + kNeg}};
    begin(c);
    run("<ep> <azk> <ntn> <fd 30> <t 2000> <eop>\n+1 \"+\" / * \"A\" <l> ;\n");
    const Lines link = lines_starting("###");
    ASSERT_EQ(link.size(), 11u) << ::testing::PrintToString(link);
    EXPECT_EQ(link[0], "### Unknown packet from 127.0.0.1:27100, \"" + std::string(64, 'g') + "\"");
    EXPECT_EQ(link[10], "### Further unknown input from 127.0.0.1:27100 is not shown");
    EXPECT_EQ(count_line("Item    1 RT corrected to  -600.00"), 1);
    for (const std::string& call : sim::net_calls())
        if (has_prefix(call, "recv ")) {
            EXPECT_LE(std::stoul(call.substr(5)), runner::kMonitorPollBytes) << call;
        }
}

// Outside a naming check nothing is read, whatever the peer sends.
TEST_F(Monitor, NothingIsReadOutsideTheNamingCheck) {
    sim::Config c = peer();
    c.net.replies = {{0, 0, kNeg}, {0, 2000000000, "\033<foo>"}};
    begin(c);
    run("<azk> <fd 30> <t 2000>\n+1 \"+\" / * \"A\" ;\n+2 \"+\" / * \"B\" <l> ;\n");
    EXPECT_EQ(count_line("JOB STOPPED"), 1);
    EXPECT_EQ(count_calls("readable"), 0);
    EXPECT_EQ(count_calls("recv"), 0);
    EXPECT_TRUE(lines_starting("###").empty());
}

// The link under faults: the first failure drops it with one line, nothing is sent after it,
// there is no reconnect, and the job goes on to its end with the questions asked locally.
TEST_F(Monitor, AFailedLinkIsDroppedOnceAndTheJobGoesOn) {
    struct Case {
        const char* name;
        void (*set)(sim::NetConfig&);
        Lines lines;  // the ### lines
    };
    const Case cases[] = {
        {"the peer closes before the job",
         [](sim::NetConfig& n) { n.close_at_ns = 1001000000; },  // just after the connect
         {"### Send to 127.0.0.1:27100 failed \nWSAECONNRESET (2746)\n[10054] Connection reset by peer"}},
        {"the peer stops reading",
         [](sim::NetConfig& n) {
             n.stop_reading_at_ns = 1;
             n.window_bytes = 200;
         },
         {"### Send to 127.0.0.1:27100 failed \nWSAEWOULDBLOCK (2733)\n[10035] Operation would block"}},
        {"the question's send fails",
         [](sim::NetConfig& n) { n.fail_questions = true; },
         {"### Error sending remote naming task negation request",
          "### Send to 127.0.0.1:27100 failed \nWSAECONNRESET (2746)\n[10054] Connection reset by peer",
          "### Falling back to regular keyboard naming task negation"}},
        {"the peer closes while a question is open",
         [](sim::NetConfig& n) { n.close_at_ns = -2; },
         {"### Monitor 127.0.0.1:27100 closed the connection",
          "### Falling back to regular keyboard naming task negation"}},
        {"readability checks fail before the question",
         [](sim::NetConfig& n) { n.readable_fail_code = 10038; },
         {"### Error sending remote naming task negation request",
          "### Send to 127.0.0.1:27100 failed \nWSAENOTSOCK (2736)\n[10038] Socket operation on non-socket",
          "### Falling back to regular keyboard naming task negation"}},
        {"readability checks fail once a question is open",
         [](sim::NetConfig& n) {
             n.readable_fail_code = 10038;
             n.readable_fail_after = 1;
         },
         {"### Socket select error", "### Falling back to regular keyboard naming task negation"}},
        {"reads fail during the question",
         [](sim::NetConfig& n) { n.replies = {{1, 1000000, kAff}}; n.recv_fail_code = 10054; },
         {"### recv() on socket connected to 127.0.0.1:27100 failed \nWSAECONNRESET (2746)\n[10054] Connection "
          "reset by peer",
          "### Falling back to regular keyboard naming task negation"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config config = peer();
        c.set(config.net);
        const bool close_at_question = config.net.close_at_ns == -2;
        if (close_at_question) config.net.close_at_ns = -1;
        begin(config);
        ASSERT_TRUE(runner::monitor_is_connected());
        if (close_at_question) {
            // Close as the question arrives: a reply script cannot close, so the test watches
            // for the question from a participant of its own.
            platform::threads().start("closer", [] {
                for (;;) {
                    bool asked = false;
                    for (const std::string& m : sim::net_messages()) asked = asked || has_prefix(m, "\033<ntn>");
                    if (asked) {
                        sim::config().net.close_at_ns = sim::now_ns();
                        return;
                    }
                    platform::sleep_ms(1);
                }
            });
        }
        runner::RunOutcome out = run(kNamingJob);
        EXPECT_EQ(count_line("JOB STOPPED"), 1);
        EXPECT_EQ(out.fatal_errors, 0);
        EXPECT_EQ(lines_starting("###"), c.lines);
        // Nothing went out after the failure, and the questions were still settled.
        const Lines calls = sim::net_calls();
        auto failed = std::find_if(calls.begin(), calls.end(), [](const std::string& s) {
            return (s.find(" -> ") != std::string::npos && !has_prefix(s, "connect")) || s == "recv 0";
        });
        ASSERT_NE(failed, calls.end());
        EXPECT_EQ(std::count_if(failed + 1, calls.end(), [](const std::string& s) { return has_prefix(s, "send"); }),
                  0);
        EXPECT_EQ(count_calls("connect"), 1);
        EXPECT_FALSE(runner::monitor_is_connected());
        EXPECT_EQ(lines_starting("Item    ").size(), 6u);
        runner::subject_stop();
        subject_ = false;
        runner::monitor_disconnect();
        runner::set_job_services(nullptr);
        runner::set_input_event_handler(nullptr);
        runner::set_clock_on_store(nullptr);
        runner::diag_clear();
        sim::end();
    }
}

}  // namespace

namespace {

// The experimenter signals of a job as the monitor gets them: while the next item waits for its
// request, a flash and a bell every 100 ms; one end of the flash when that item is built.
TEST_F(Monitor, TheExperimenterSignalsReachTheMonitor) {
    begin(peer());
    run("<azk> <fd 30> <t 2000>\n+1 \"+\" / * \"A\" <vse 100> <ase 100> ;\n+2 \"+\" / * \"B\" <l> ;\n");
    std::vector<std::string> signals;
    for (const std::string& m : sim::net_messages())
        if (!has_prefix(m, "\033<op>") && m != "\033<clear>") signals.push_back(m);
    ASSERT_GE(signals.size(), 5u) << ::testing::PrintToString(signals);
    EXPECT_EQ(signals.back(), "\033<endflash>");
    for (size_t i = 0; i + 1 < signals.size(); ++i)
        EXPECT_EQ(signals[i], i % 2 == 0 ? "\033<flash>" : "\033<bell>") << i;
    EXPECT_EQ(std::count(signals.begin(), signals.end(), "\033<endflash>"), 1);
}

}  // namespace
