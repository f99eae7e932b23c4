// The Network Monitor panel on the simulated machine with a scripted operator and the simulated
// monitor peer; then on the loopback interface against a listening socket of the test's own and
// against stimora-monitor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/panel.h"
#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_net.h"
#include "platform/sim/sim_panels.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/network_panel.h"
#include "utility/shell.h"

// POSIX leaves this declaration to the program; spawn_monitor() passes it on so that the child
// gets the test's own environment.
extern char** environ;

namespace {

constexpr int kMenuNetwork = 11855;
// Host byte order with the first octet on top: 0x7F000001 is 127.0.0.1.
constexpr uint32_t kLocalhost = 0x7F000001;
constexpr uint32_t kLabPc = 0x0A000005;  // 10.0.0.5, the simulated machine itself

// A test first shapes config and stored_before, then calls run(), which starts the machine and
// plays the whole script before it returns. Steps put what they see into the test's locals, and
// the checks after run() compare them. The helpers that look at a window go through menu(), so
// they belong inside steps, while the shell has its menu up.
class NetworkPanelTest : public SimTest {
protected:
    void SetUp() override {
        config = utility::simulated_machine(60.0);
        config.files.host_name = "labpc";
        // The name and the address stand for each other: "labpc" typed in the panel is stored as
        // 10 0 0 5, and a stored 10 0 0 5 is shown as "labpc".
        config.host_names[kLabPc] = "labpc";
        config.net.listening = true;  // the peer at 127.0.0.1:27100
    }

    // Runs the program: the menu opens the panel, then the operator's steps, then Exit. A press
    // is handled once its step has returned, so a step looks at what the previous one did.
    void run(std::vector<std::function<void()>> steps, bool open_panel = true) {
        start(config);
        // Written between the start of the machine and the shell, so the program finds the value
        // when it opens the panel. An empty stored_before writes nothing, which leaves the setting
        // absent.
        if (!stored_before.empty()) {
            ASSERT_TRUE(core::registry_write(nullptr, key(), stored_before));
        }
        // menu() is evaluated when the step runs, not when it is queued: the shell that sets the
        // menu's handle is entered only further down.
        if (open_panel) sim::panel_script([] { sim::panel_menu(kMenuNetwork, menu()); });
        for (auto& s : steps) sim::panel_script(s);
        sim::panel_script([] { sim::panel_menu(11846, menu()); });
        // The queued steps run inside this call, so locals they capture by reference are filled in
        // once it returns.
        EXPECT_EQ(utility::tickwise_shell(""), 0);
        EXPECT_EQ(sim::panel_script_left(), 0u) << "the program ended before the operator was done";
    }
    static int menu() { return utility::shell_state().menu; }
    static std::string key() { return core::key_name(core::kKeyMonitorAddress); }
    // The marker keeps a missing setting apart from one that holds an empty string.
    static std::string stored() {
        std::string v;
        if (!core::registry_read(nullptr, key(), &v)) return "<absent>";
        return v;
    }
    static std::string text(int id) { return sim::panel_text(id, menu()); }
    static std::string title() { return sim::panel_window(menu())->title; }
    static void type(int id, const std::string& t) { sim::panel_type(id, t, menu()); }
    // Several presses in one step are handled in the order they were made. In the panel 1 is
    // Select, 2 is Cancel and 9 is Help.
    static void press(int id) { sim::panel_press(id, menu()); }
    // The boxes shown, "caption: text", from the nth on.
    static std::vector<std::string> boxes(size_t from = 0) {
        std::vector<std::string> out;
        const auto& all = sim::message_boxes();
        for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].caption + ": " + all[i].text);
        return out;
    }
    // One entry for each chunk, so a comparison also shows where one send ended and the next
    // began.
    static std::vector<std::string> received() {
        std::vector<std::string> out;
        for (const sim::NetChunk& c : sim::net_received()) out.push_back(c.bytes);
        return out;
    }

    sim::Config config;
    std::string stored_before;  // Monitor_Address before the program starts ("" absent)
};

// The panel is opened twice in one run: the first visit reads the defaults and stores new values,
// the second must show those values and store them again with the box unticked.
TEST_F(NetworkPanelTest, DefaultsWithoutTheSettingAndTheStoredValueRoundTrip) {
    std::string address, port, packet;
    // Starts as the opposite of what is expected, so the check below passes only if the step
    // really read the box.
    bool disabled = true;
    run({[&] {
             address = text(utility::kNetAddress);
             port = text(utility::kNetPort);
             packet = text(utility::kNetPacket);
             disabled = sim::panel_checked(utility::kNetDisable, menu());
             type(utility::kNetAddress, "10.0.0.5");
             type(utility::kNetPort, "27200");
             press(utility::kNetDisable);
             press(1);
         },
         [&] {
             EXPECT_FALSE(core::dialog_shown()) << "Select closes the panel";
             // The stored form is the four octets, the port and the disable flag, separated by
             // spaces; the final 1 is the box just ticked.
             EXPECT_EQ(stored(), "10 0 0 5 27200 1");
             sim::panel_menu(kMenuNetwork, menu());
         },
         [&] {
             // Shown by its host name; Select stores the address the name stands for.
             EXPECT_EQ(text(utility::kNetAddress), "labpc");
             EXPECT_EQ(text(utility::kNetPort), "27200");
             EXPECT_TRUE(sim::panel_checked(utility::kNetDisable, menu()));
             // The press toggles: ticked by the first visit, the box is now cleared, and the last
             // stored field goes from 1 to 0.
             press(utility::kNetDisable);
             press(1);
         }});
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, "27100");
    EXPECT_EQ(packet, "Most recent Packet Sent [None]");
    EXPECT_FALSE(disabled);
    EXPECT_EQ(stored(), "10 0 0 5 27200 0");
    EXPECT_TRUE(boxes().empty()) << ::testing::PrintToString(boxes());
    // What the panel stores is what the runner reads.
    const core::MonitorAddress m = core::read_monitor_address(nullptr);
    // The setting holds "disabled" and the runner's structure holds "enabled", so the stored 0
    // must read back as true.
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.octets[0], 10);
    EXPECT_EQ(m.octets[3], 5);
    EXPECT_EQ(m.port, 27200);
    EXPECT_EQ(sim::net_connects(), 0) << "opening and storing make no connection";
}

TEST_F(NetworkPanelTest, AnUnparsableStoredValueIsReportedAndTheDefaultsStay) {
    // Five fields where the panel itself writes six: the disable flag at the end is missing.
    stored_before = "127 0 0 1 27100";
    std::string address, port;
    run({[&] {
        address = text(utility::kNetAddress);
        port = text(utility::kNetPort);
        press(2);
    }});
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: Invalid default value <127 0 0 1 27100> for Registry Key <" +
                                                 key() + ">"}));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, "27100");
    EXPECT_EQ(stored(), "127 0 0 1 27100") << "Cancel stores nothing";
}

// A resolver that does not answer: the address is shown dotted once the lookup runs out.
TEST_F(NetworkPanelTest, AReverseLookupThatDoesNotAnswerIsGivenUpInTime) {
    stored_before = "10 0 0 5 27100 0";
    // A minute of simulated time, far beyond what the panel may spend on opening.
    config.net.lookup_ns = int64_t(60) * 1000000000;
    std::string address;
    int64_t opened_in = 0;
    run({[&] {
             // The step opens the panel itself, hence the false passed to run(), so that the
             // simulated clock can be read on both sides of the menu command.
             const int64_t t0 = sim::now_ns();
             sim::panel_menu(kMenuNetwork, menu());
             opened_in = sim::now_ns() - t0;
         },
         [&] {
             address = text(utility::kNetAddress);
             press(2);
         }},
        false);
    EXPECT_EQ(address, "10.0.0.5");
    // The timeout is in milliseconds and the clock in nanoseconds, hence the factor of a million;
    // 100 ms are allowed on top for the rest of the opening.
    EXPECT_LE(opened_in, int64_t(platform::kLookupTimeoutMs + 100) * 1000000);
}

// An empty box text selects the accepted branch of the test; stored is looked at only there.
struct FieldCase {
    const char* address;
    const char* port;
    const char* box;     // "" when accepted
    const char* stored;  // what Select stores when accepted
};

TEST_F(NetworkPanelTest, SelectChecksTheAddressAndPortAndAnErrorKeepsThePanelOpen) {
    // The ports sit on both sides of each limit: 1023 and 65536 are refused, 1024 and 65535 pass.
    // "27x" is reported as port 0, so a leading number does not count. The addresses cover an
    // octet above 255, too few octets, a number too large for 32 bits, an empty field, and names
    // with and without an entry in config.host_names.
    const FieldCase cases[] = {
        {"127.0.0.1", "1023", "Invalid port 1023, < 1024 is reserved, > 65535 is invalid", ""},
        {"127.0.0.1", "1024", "", "127 0 0 1 1024 0"},
        {"127.0.0.1", "65535", "", "127 0 0 1 65535 0"},
        {"127.0.0.1", "65536", "Invalid port 65536, < 1024 is reserved, > 65535 is invalid", ""},
        {"127.0.0.1", "27x", "Invalid port 0, < 1024 is reserved, > 65535 is invalid", ""},
        {"300.0.0.1", "27100", "Invalid Internet address <300.0.0.1>", ""},
        {"1.2.3", "27100", "Invalid Internet address <1.2.3>", ""},
        {"99999999999.0.0.1", "27100", "Invalid Internet address <99999999999.0.0.1>", ""},
        {"", "27100", "Invalid Internet address <>", ""},
        {"no-such-host", "27100", "Invalid Internet address <no-such-host>", ""},
        {"labpc", "27100", "", "10 0 0 5 27100 0"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.port);
        // Set to a value that none of the accepted cases produces, so a refused Select that stored
        // something would show.
        stored_before = "1 2 3 4 5000 0";
        bool open_after = false;
        run({[&] {
                 type(utility::kNetAddress, c.address);
                 type(utility::kNetPort, c.port);
                 press(1);
             },
             [&] {
                 open_after = core::dialog_shown();
                 // An accepted Select has closed the panel already, and then there is nothing left
                 // to cancel.
                 if (open_after) press(2);
             }});
        if (*c.box) {
            EXPECT_EQ(boxes(), (std::vector<std::string>{std::string("Failure: ") + c.box}));
            EXPECT_TRUE(open_after);
            EXPECT_EQ(stored(), "1 2 3 4 5000 0");
        } else {
            EXPECT_TRUE(boxes().empty()) << ::testing::PrintToString(boxes());
            EXPECT_FALSE(open_after);
            EXPECT_EQ(stored(), c.stored);
        }
        // Each case gets a machine of its own; the boxes are compared as a whole list, so those of
        // one case must not carry over into the next.
        sim::end();
    }
}

TEST_F(NetworkPanelTest, ConnectChecksTheFieldsFirstAndSaysWhereItIsConnected) {
    std::vector<std::string> refused_boxes;
    std::string connected_title, unconnected_title, menu_title;
    bool connected = false;
    run({[&] {
             type(utility::kNetPort, "1023");
             press(utility::kNetConnect);
         },
         [&] {
             refused_boxes = boxes();
             unconnected_title = title();
             type(utility::kNetPort, "27100");
             press(utility::kNetConnect);
         },
         [&] {
             connected_title = title();
             connected = utility::network_panel_connected();
             // Cancel takes effect after this step, so the title without the panel can be read
             // only in the next one.
             press(2);
         },
         [&] { menu_title = title(); }});
    EXPECT_EQ(refused_boxes,
              (std::vector<std::string>{"Failure: Invalid port 1023, < 1024 is reserved, > 65535 is invalid"}));
    EXPECT_EQ(unconnected_title, "Tickwise Menu 2.2.00 : Unconnected");
    EXPECT_TRUE(connected);
    EXPECT_EQ(connected_title, "Tickwise Menu 2.2.00 : Connected to 127.0.0.1:27100");
    // Counted from 1 to pass over the refusal, which was checked above.
    EXPECT_EQ(boxes(1), (std::vector<std::string>{"Network Monitor: Connected to 127.0.0.1:27100"}));
    // One connect (the refused port tried none); Cancel closes it.
    EXPECT_EQ(sim::net_calls(), (std::vector<std::string>{"connect 127.0.0.1:27100 -> ok", "close"}));
    EXPECT_FALSE(utility::network_panel_connected());
    EXPECT_EQ(menu_title, "Tickwise Menu 2.2.00") << "the menu's title is back once the panel is gone";
    // Connecting uses the fields as typed but does not save them; of the panel's buttons it is
    // Select that stores.
    EXPECT_EQ(stored(), "<absent>");
}

TEST_F(NetworkPanelTest, AConnectThatFailsIsReportedWithTheSystemsReason) {
    config.net.listening = false;
    std::string after;
    run({[] { press(utility::kNetConnect); },
         [&] {
             after = title();
             // A Send after the failed Connect shows that the panel does not take itself to be
             // connected.
             press(utility::kNetSend);
             press(2);
         }});
    // Fatal on purpose: the lines below index into the list. The reason is built with the
    // program's own function, so its wording is not repeated here.
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[0], "Failure: Connect to 127.0.0.1:27100 failed " + core::network_error_text(10061));
    EXPECT_EQ(boxes()[1], "Failure: Must be Connected first.");
    EXPECT_EQ(after, "Tickwise Menu 2.2.00 : Unconnected");
}

// Each packet's text is read one step after its Send, since the press is handled only when the
// step is over. The last round connects again without closing the panel, and the numbering starts
// over.
TEST_F(NetworkPanelTest, PacketsGoOutUnframedWithSequenceNumbersThatCountAndRestartAtConnect) {
    std::vector<std::string> shown;
    run({[] {
             press(utility::kNetSend);  // before Connect
             press(utility::kNetConnect);
         },
         [] { press(utility::kNetSend); },
         [&] { shown.push_back(text(utility::kNetPacket)); press(utility::kNetSend); },
         [&] { shown.push_back(text(utility::kNetPacket)); press(utility::kNetSend); },
         [&] { shown.push_back(text(utility::kNetPacket)); press(utility::kNetConnect); press(utility::kNetSend); },
         [&] {
             shown.push_back(text(utility::kNetPacket));
             press(2);
         }});
    const std::string p = "Packet from labpc to 127.0.0.1:27100, sequence number ";
    // The Send refused before Connect uses up no number: the first packet is 0. After 0, 1 and 2
    // the second Connect brings the count back to 0.
    const std::vector<std::string> expected = {p + "0", p + "1", p + "2", p + "0"};
    EXPECT_EQ(shown, expected);
    // Each packet whole, as one send, with no escape byte and no terminator.
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(sim::net_stream().find('\033'), std::string::npos);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: Must be Connected first.",
                                                 "Network Monitor: Connected to 127.0.0.1:27100",
                                                 "Network Monitor: Connected to 127.0.0.1:27100"}));
}

TEST_F(NetworkPanelTest, AFailedSendClosesTheConnection) {
    // The first send goes through and the second fails.
    config.net.fail_send = 2;
    std::string after_title, shown;
    bool connected_after = true;
    run({[] {
             press(utility::kNetConnect);
             press(utility::kNetSend);
             press(utility::kNetSend);
         },
         [&] {
             after_title = title();
             shown = text(utility::kNetPacket);
             connected_after = utility::network_panel_connected();
             // This third Send finds the connection gone, so it ends in a box and leaves no entry
             // among the network calls.
             press(utility::kNetSend);
             press(2);
         }});
    EXPECT_FALSE(connected_after);
    EXPECT_EQ(after_title, "Tickwise Menu 2.2.00 : Unconnected");
    EXPECT_EQ(shown, "Packet from labpc to 127.0.0.1:27100, sequence number 1") << "shown before it is sent";
    const std::vector<std::string> b = boxes();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1], "Failure: Send to 127.0.0.1:27100 failed " + core::network_error_text(10054));
    EXPECT_EQ(b[2], "Failure: Must be Connected first.");
    // Both packets are 55 bytes: 12 for "Packet from ", 5 for "labpc", 4 for " to ", 15 for the
    // address and port, 18 for ", sequence number " and 1 for the digit. There is a single close,
    // made for the failed send; Cancel adds none.
    EXPECT_EQ(sim::net_calls(),
              (std::vector<std::string>{"connect 127.0.0.1:27100 -> ok", "send 55", "send 55 -> 10054", "close"}));
}

TEST_F(NetworkPanelTest, TheLocalHostThatCannotBeNamedOrFoundIsReported) {
    // The two stages a Send needs for its text: reading the local host's name, then finding the
    // address for that name. A name_error of 0 lets the first stage succeed.
    struct Case {
        int name_error;
        bool name_resolves;
        std::string box;
    } cases[] = {{EIO, true, std::string("Failure: Cannot get local host name ") + std::strerror(EIO)},
                 {0, false, "Failure: Cannot get local host IP " + core::network_error_text(11001)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        config.files.host_name_error = c.name_error;
        // config is kept from round to round and the entry is not put back, so a case that needs
        // the name to resolve has to come before this one.
        if (!c.name_resolves) config.host_names.erase(kLabPc);
        run({[&] {
            press(utility::kNetConnect);
            press(utility::kNetSend);
            press(2);
        }});
        ASSERT_EQ(boxes().size(), 2u);
        // The first box is the successful Connect; the failure comes from the Send after it.
        EXPECT_EQ(boxes()[1], c.box);
        EXPECT_TRUE(received().empty());
        sim::end();
    }
}

TEST_F(NetworkPanelTest, WithoutANetworkThePanelDoesNotOpen) {
    config.net.unavailable_code = 10091;
    bool shown = true;
    // The step runs after the menu command that should have opened the panel. The starting value
    // true makes sure that the false was really seen.
    run({[&] { shown = core::dialog_shown(); }});
    EXPECT_FALSE(shown);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Failure: Network not available."}));
}

TEST_F(NetworkPanelTest, HelpOpensItsContext) {
    run({[] {
        // Help leaves the panel open, so Cancel is still needed before the script can go on to
        // Exit.
        press(9);
        press(2);
    }});
    ASSERT_EQ(sim::panel_help_requests().size(), 1u);
    EXPECT_NE(sim::panel_help_requests()[0].find("tickwiseh.html#ctx9"), std::string::npos);
}

// ---- The real network on the loopback interface ----

// Reads what the peer sends until it closes (at most 5 s).
std::string read_until_closed(platform::Net& net, platform::Socket s) {
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        long code = 0;
        // Waits in slices of 100 ms, so the deadline is looked at again even when nothing arrives.
        if (net.readable(s, 100, &code) != 1) continue;
        long n = net.recv(s, buf, sizeof buf, &code);
        // Zero means that the peer has closed, a negative value an error; both end the reading.
        // Whatever came before is returned, so a shortfall shows up in the caller's comparison.
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// The machine, its settings and the operator remain simulated; only the network calls go to the
// real system, through config.real_net.
class NetworkPanelLoopback : public NetworkPanelTest {
protected:
    void SetUp() override {
        NetworkPanelTest::SetUp();
        config.real_net = platform::linux_net();
        // The name "labpc" is known only to the simulated table, and a Send has to find an address
        // for the local name.
        config.files.host_name = "localhost";
    }
    // Connect, two packets (in the same real moment), Cancel. The packets as the panel showed them.
    std::vector<std::string> connect_and_send(int port) {
        // The port is known only at run time, so it comes in through the setting: port 40000 gives
        // "127 0 0 1 40000 0". Something must be listening there before this function is called.
        stored_before = "127 0 0 1 " + std::to_string(port) + " 0";
        std::vector<std::string> shown;
        bool connected = false;
        run({[] { press(utility::kNetConnect); },
             [&] {
                 connected = utility::network_panel_connected();
                 press(utility::kNetSend);
             },
             [&] {
                 shown.push_back(text(utility::kNetPacket));
                 press(utility::kNetSend);
             },
             [&] {
                 shown.push_back(text(utility::kNetPacket));
                 press(2);
             }});
        EXPECT_TRUE(connected) << ::testing::PrintToString(boxes());
        return shown;
    }
};

TEST_F(NetworkPanelLoopback, ConnectAndSendPacketArriveAsTheExactBytes) {
    platform::Net& net = *platform::linux_net();
    platform::Socket listener;
    uint16_t port = 0;
    long code = 0;
    // Port 0 lets the system pick a free one, which comes back in port, so the test cannot collide
    // with a service in use.
    ASSERT_TRUE(net.tcp_listen(kLocalhost, 0, &listener, &port, &code)) << code;
    const std::vector<std::string> shown = connect_and_send(port);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].rfind("Packet from ", 0), 0u) << shown[1];
    EXPECT_NE(shown[1].find(":" + std::to_string(port) + ", sequence number 1"), std::string::npos) << shown[1];
    platform::Socket peer;
    // Accepting after the panel has come and gone is fine: the system completes the connection for
    // a listening socket and keeps the bytes until they are read.
    ASSERT_TRUE(net.accept(listener, 2000, &peer, nullptr, &code)) << code;
    // TCP keeps no boundaries between sends, so the two packets are compared as one run of bytes.
    EXPECT_EQ(read_until_closed(net, peer), shown[0] + shown[1]);
    net.close(&peer, &code);
    net.close(&listener, &code);
}

// stimora-monitor, started here and stopped by its process id, shows each packet as unframed text.
pid_t spawn_monitor(const std::string& out_path) {
    // The child's standard streams are redirected: input from /dev/null, output to out_path, where
    // the test looks for the port, and errors to a file beside it for failure messages.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {STIMORA_MONITOR_BIN, "--port", "0", "--once"};
    std::vector<char*> argv;
    // Taken by reference, because argv must point into the strings of args, which live until the
    // spawn is done; a copy would be gone after each turn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number instead of setting errno. Callers must check for -1
    // before they pass the value on, since waitpid and kill take -1 to mean more than one process.
    // A started child has to be collected with wait_for().
    return rc == 0 ? pid : -1;
}

// Its exit status after at most limit_s (killed then, -1).
int wait_for(pid_t pid, int limit_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs. A child ended by a signal has
        // no exit status and also gives -1.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is collected, so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(NetworkPanelLoopback, StimoraMonitorShowsEachTestPacketOnALineOfItsOwn) {
    test_support::ScratchFolder folder;
    const std::string out = folder.file("monitor.out");
    const pid_t mon = spawn_monitor(out);
    ASSERT_GT(mon, 0);
    int port = 0;
    const std::string prefix = "stimora-monitor: listening on 127.0.0.1:";
    for (int i = 0; i < 500 && port == 0; ++i) {
        for (const std::string& l : test_support::read_lines(out))
            if (l.rfind(prefix, 0) == 0) port = std::stoi(l.substr(prefix.size()));
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) {
        // FAIL leaves the test at once, so the child is stopped and collected first; a limit of 0
        // gives it next to no time to finish by itself.
        wait_for(mon, 0);
        FAIL() << "stimora-monitor did not listen: " << test_support::read_file(out + ".err");
    }
    const std::vector<std::string> shown = connect_and_send(port);
    // Cancel has closed the connection by now, and a monitor started with --once is expected to
    // end by itself with status 0. Waiting for that also means its output is complete when it is
    // read below.
    EXPECT_EQ(wait_for(mon, 10), 0) << test_support::read_file(out + ".err");
    ASSERT_EQ(shown.size(), 2u);
    const std::vector<std::string> lines = test_support::read_lines(out);
    // Other lines, such as the one that names the port, are left out; the full output is printed
    // if the comparison fails.
    std::vector<std::string> packets;
    for (const std::string& l : lines)
        if (l.find("Packet from ") != std::string::npos) packets.push_back(l);
    EXPECT_EQ(packets, (std::vector<std::string>{"(unframed) " + shown[0], "(unframed) " + shown[1]}))
        << ::testing::PrintToString(lines);
}

}  // namespace
