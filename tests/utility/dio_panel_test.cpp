// The PIO12 Test panel on the simulated machine with a scripted operator: the device list, the
// virtual 8255's control words and writes in virtual time, the live inputs from the 55 ms poll,
// the active-low outputs, Save, the benchmark, a device that goes away, and a serial box on a
// pseudo-terminal through the real backend's digital I/O.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/panel.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/dio_panel.h"
#include "utility/dio_test.h"
#include "utility/shell.h"

namespace {

using Strings = std::vector<std::string>;
using platform::DioNodeKind;

// These are the menu commands run sends to open the panel and to leave the program; kDone is the
// control pressed to close the panel.
constexpr int kMenuPio = 11842;
constexpr int kMenuExit = 11846;
constexpr int kDone = 2;

// A test scripts the operator as a list of steps, and run plays them against a fresh simulated
// machine. Steps store what they see in locals of the test, and the checks follow once run has
// returned.
class PioPanelTest : public SimTest {
protected:
    // Only the configuration is filled in here. The machine starts in run, so a test can still
    // change config first.
    void SetUp() override {
        config = utility::simulated_machine(60.0);
        config.dio.board_names = {"PCI-DIO24", "PCI-DIO96"};
        config.dio.pci = {{"Acme 8255 card", "0000:03:00.0", 0xD800}};
        config.dio.nodes = {{DioNodeKind::ParallelPort, "/dev/parport0"}, {DioNodeKind::SerialBox, "/dev/ttyUSB0"}};
    }
    // Runs the program: the panel opened, the operator's steps, then Exit.
    void run(std::vector<std::function<void()>> steps, const std::string& stored = "") {
        // Table tests call run once per row. Ending the previous machine first keeps one row's
        // device calls and message boxes out of the next row's checks.
        if (sim::active()) sim::end();
        start(config);
        // The value has to go in after start, which brings up the machine holding the registry,
        // and before the shell runs, because the panel takes its initial choice from it.
        if (!stored.empty()) {
            ASSERT_TRUE(core::registry_write(nullptr, pio_key(), stored));
        }
        // The steps are queued before the shell runs and are used up while it runs. They may
        // therefore capture a test's locals by reference, and the check below catches a step that
        // was never reached.
        sim::panel_script([] { sim::panel_menu(kMenuPio, menu()); });
        for (auto& s : steps) sim::panel_script(s);
        sim::panel_script([] { sim::panel_menu(kMenuExit, menu()); });
        utility::tickwise_shell("");
        EXPECT_EQ(sim::panel_script_left(), 0u) << "the program ended before the operator was done";
    }
    // The handle is looked up at every use because the shell sets it up while running; a value
    // taken before run would not belong to that run's menu.
    static int menu() { return utility::shell_state().menu; }
    static std::string pio_key() { return core::key_name(core::kKeyPioAddress); }
    // A missing value comes back as a visible marker, so a failed check can tell it from a value
    // stored as an empty string.
    static std::string stored() {
        std::string v;
        return core::registry_read(nullptr, pio_key(), &v) ? v : "<absent>";
    }
    // Tests look at the outcome of the Start in a later step, not in the one that presses the
    // button.
    static void type_and_start(const std::string& text) {
        sim::panel_type(utility::kPioCombo, text, menu());
        sim::panel_press(utility::kPioStart, menu());
    }
    static Strings inputs() {
        Strings out;
        for (int bit = 0; bit < 16; ++bit) out.push_back(sim::panel_text(utility::pio_input_control(bit), menu()));
        return out;
    }
    // A control that does not exist counts as not enabled, so false alone does not show that the
    // box is there.
    static bool box_enabled(int bit) {
        platform::Control* c = core::dialog_control(utility::kPioFirstOutput + bit);
        return c && (c->style & platform::kStyleDisabled) == 0;
    }
    static Strings boxes_texts() {
        Strings out;
        for (const sim::MessageBox& b : sim::message_boxes()) out.push_back(b.caption + ": " + b.text);
        return out;
    }
    // The index is clamped to the length of the log, so a start beyond its end gives an empty list
    // instead of an invalid range.
    static Strings calls_from(size_t first) {
        Strings all = sim::dio_call_texts();
        return Strings(all.begin() + long(std::min(first, all.size())), all.end());
    }
    // Whole texts are compared, so "out 0x302 24" would not count a call logged as "out 0x302
    // 247".
    static size_t count(const Strings& calls, const std::string& text) {
        return size_t(std::count(calls.begin(), calls.end(), text));
    }
    // Changes must be made before run, which passes this to start. The board, card and node names
    // here are the ones the expected lists and calls repeat.
    sim::Config config;
};

TEST_F(PioPanelTest, TheListHasTheBoardsThenTheDirectPortsThenTheBoxesAndTheStoredChoiceIsTheText) {
    Strings items;
    std::string text;
    // It starts as true so that the final check fails if the step never runs.
    bool any_box_enabled = true;
    run({[&] {
        items = sim::panel_items(utility::kPioCombo, menu());
        text = sim::panel_text(utility::kPioCombo, menu());
        any_box_enabled = false;
        for (int bit = 0; bit < 8; ++bit) any_box_enabled = any_box_enabled || box_enabled(bit);
    }},
        "Registry Acme 8255 card 0000:03:00.0");
    EXPECT_EQ(items, (Strings{"InstaCal Board 0 PCI-DIO24", "InstaCal Board 1 PCI-DIO96", "310", "300",
                              "Joystick at 201 (TEST ONLY)", "Registry Acme 8255 card 0000:03:00.0",
                              "Parallel port /dev/parport0", "Serial box /dev/ttyUSB0"}));
    EXPECT_EQ(text, "Registry Acme 8255 card 0000:03:00.0");
    EXPECT_FALSE(any_box_enabled) << "the outputs wait for Start";
    EXPECT_EQ(boxes_texts(), Strings{});
}

TEST_F(PioPanelTest, WithoutDirectPortAccessOnlyTheBoardsAndBoxesAreOfferedAndABadStoredValueIsReported) {
    // Without port access the list loses 310, 300, the joystick and the registry card, which
    // leaves four of the eight lines.
    config.dio.port_access = false;
    Strings items;
    std::string text;
    // Starts as true, so the check for a disabled box only passes once the second step has really
    // read it.
    bool box = true;
    run({[&] {
             items = sim::panel_items(utility::kPioCombo, menu());
             text = sim::panel_text(utility::kPioCombo, menu());
             // A typed base still reads as a port; this machine refuses to open it.
             type_and_start("310");
         },
         [&] { box = box_enabled(0); }},
        "zz");
    EXPECT_EQ(items, (Strings{"InstaCal Board 0 PCI-DIO24", "InstaCal Board 1 PCI-DIO96",
                              "Parallel port /dev/parport0", "Serial box /dev/ttyUSB0"}));
    EXPECT_EQ(text, "Serial box /dev/ttyUSB0") << "the last line added stays the selection";
    // The first message comes from the stored "zz" when the panel opens, the second from starting
    // the typed 310.
    EXPECT_EQ(boxes_texts(), (Strings{"Failure: Invalid default value <zz> for Registry Key <" + pio_key() + ">",
                                      "Error: Cannot use the ports at 310: simulated port error 1"}));
    EXPECT_FALSE(box);
    // The refused open is the only device call: no control word or output byte follows it.
    EXPECT_EQ(sim::dio_call_texts(), Strings{"ports_open 0x310"});
}

// Each text typed into the combo box and started: what the device sees first, or the refusal.
TEST_F(PioPanelTest, EveryFormOfTheDeviceChoiceStartsItsDevice) {
    // For a base of 0x310 the control port is base + 3 and port C is base + 2. On the board
    // library the output byte 255 goes out as two halves of 15, to ports 12 and 13. A registry
    // line is matched by its last word, the card's location: "a b c" with the right location
    // starts, while another location is refused.
    struct Case {
        std::string text;
        Strings first_calls;  // the device calls of the Start
        std::string report;   // "" none
    } cases[] = {
        {"310", {"ports_open 0x310", "out 0x313 146", "out 0x312 255"}, ""},
        {"0x310", {"ports_open 0x310", "out 0x313 146", "out 0x312 255"}, ""},
        {"Registry Acme 8255 card 0000:03:00.0", {"ports_open 0xd800", "out 0xd803 146", "out 0xd802 255"}, ""},
        {"Registry a b c 0000:03:00.0", {"ports_open 0xd800", "out 0xd803 146", "out 0xd802 255"}, ""},
        {"InstaCal Board 1 PCI-DIO96", {"config 1 10 2", "config 1 11 2", "config 1 12 1", "config 1 13 1",
                                         "bout 1 12 15", "bout 1 13 15"}, ""},
        {"Joystick at 201 (TEST ONLY)", {"gameport_open"}, ""},
        {"Serial box /dev/ttyUSB0", {"node_open /dev/ttyUSB0", "node /dev/ttyUSB0 255"}, ""},
        {"xyz", {}, "Error: Error in PIO port address"},
        {"InstaCal Board", {}, "Error: Error in PIO port address"},
        {"Registry Other card 0000:09:00.0", {}, "Error: Error in PIO port address"},
        {"Registry", {}, "Error: Error in PIO port address"},
        {"", {}, "Error: Error in PIO port address"},
        {"Serial box", {}, "Error: Error in PIO port address"},
        {"Serial box /dev/ttyUSB7", {"node_open /dev/ttyUSB7"}, "Error: /dev/ttyUSB7: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Strings calls;
        bool running_boxes = false;
        run({[&] { type_and_start(c.text); },
             [&] {
                 // The log is copied before the Exit step, because leaving the panel releases the
                 // device and would add calls to the list.
                 calls = sim::dio_call_texts();
                 running_boxes = box_enabled(0);
             }});
        // The whole list is compared, so an empty one also proves that a refused text reached no
        // device.
        EXPECT_EQ(calls, c.first_calls);
        EXPECT_EQ(boxes_texts(), c.report.empty() ? Strings{} : Strings{c.report});
        // The game port starts without an error yet has no outputs, so its boxes stay disabled
        // although a device is running.
        const bool game = c.text.rfind("Joystick", 0) == 0;
        EXPECT_EQ(running_boxes, c.report.empty() && !game);
    }
}

// 0x92 to the control port, 2 ms later 255 to port C; box 3 checked writes 247; the inputs
// follow the lines at each 55 ms poll; Stop puts all ports back to input with 0x9B.
TEST_F(PioPanelTest, TheVirtual8255IsSetUpDrivenPolledAndReleased) {
    // Reads are left out of the call log by default; counting the polls needs them in it.
    config.dio.log_reads = true;
    std::vector<sim::DioCall> start_calls;
    Strings idle, pressed, after_stop, polls;
    uint32_t lines_after_box = 0;
    bool boxes_after_stop = true;
    int64_t t0 = 0;
    run({[&] { type_and_start("300"); },
         [&] {
             start_calls = sim::dio_calls();
             t0 = sim::now_ns();
             // Ten poll periods of 55 ms.
             sim::panel_wait_ms(550);
         },
         [&] {
             idle = inputs();
             // Lines 0 (REQ) and 9 pressed: those inputs read low.
             sim::board_lines_at(sim::now_ns(), 0x0201);
             sim::panel_press(utility::kPioFirstOutput + 3, menu());
             // 60 ms is just over one poll period, so at least one poll sees the new line levels
             // before the next step reads the displays.
             sim::panel_wait_ms(60);
         },
         [&] {
             pressed = inputs();
             lines_after_box = sim::output_lines();
             sim::panel_press(utility::kPioStop, menu());
         },
         [&] {
             after_stop = inputs();
             boxes_after_stop = box_enabled(3);
             // The window leaves out its start and includes its end, so it holds exactly 550 / 55
             // = 10 polls wherever t0 falls between two of them. Only reads of the first port are
             // counted, which gives one per poll.
             for (const sim::DioCall& c : sim::dio_calls())
                 if (c.text == "in 0x300" && c.time_ns > t0 && c.time_ns <= t0 + 550000000) polls.push_back(c.text);
         }});
    ASSERT_GE(start_calls.size(), 3u);
    EXPECT_EQ(start_calls[0].text, "ports_open 0x300");
    EXPECT_EQ(start_calls[1].text, "out 0x303 146");
    EXPECT_EQ(start_calls[2].text, "out 0x302 255");
    // The times are in nanoseconds, so this is the 2 ms pause between the control word and the
    // first output byte.
    EXPECT_EQ(start_calls[2].time_ns - start_calls[1].time_ns, 2000000);
    EXPECT_EQ(polls.size(), 10u) << "a poll every 55 ms";
    EXPECT_EQ(idle, Strings(16, "high"));
    Strings want(16, "high");
    // 0x0201 has bits 0 and 9 set, and a pressed line reads low.
    want[0] = want[9] = "low";
    EXPECT_EQ(pressed, want);
    // Box 3 clears bit 3: 255 - 8 = 247. The mask keeps the eight lines the boxes drive.
    EXPECT_EQ(lines_after_box & 0xFF, 247u);
    const Strings calls = sim::dio_call_texts();
    // One write for one press: the polls that follow do not send the output byte again.
    EXPECT_EQ(count(calls, "out 0x302 247"), 1u);
    // 155 is 0x9B. The call right after it has to be the close, so no further poll touches the
    // ports once they are inputs again.
    auto stop_at = std::find(calls.begin(), calls.end(), "out 0x303 155");
    ASSERT_NE(stop_at, calls.end());
    EXPECT_EQ(*(stop_at + 1), "ports_close");
    EXPECT_EQ(after_stop, Strings(16, "?"));
    EXPECT_FALSE(boxes_after_stop);
}

// Each box drives its own line low and gives it back: the byte follows the boxes.
TEST_F(PioPanelTest, OutputBoxesAreActiveLowOnTheBoardLibrary) {
    Strings outs;
    // The second press of box 3 clears it again while box 7 stays checked. The log is copied in
    // the last step, before Exit can add the release to its end.
    run({[&] { type_and_start("InstaCal Board 0 PCI-DIO24"); },
         [] { sim::panel_press(utility::kPioFirstOutput + 3, menu()); },
         [] { sim::panel_press(utility::kPioFirstOutput + 7, menu()); },
         [] { sim::panel_press(utility::kPioFirstOutput + 3, menu()); },
         [&] { outs = calls_from(0); }});
    // 247 (C low 7, high 15), then 119 (7, 7), then 127 (15, 7).
    Strings tail(outs.end() - 6, outs.end());
    // Three presses with two half-port writes each make the last six calls. For 119, which is
    // 0x77, both halves are 7; for 127, which is 0x7F, the low half is back at 15.
    EXPECT_EQ(tail, (Strings{"bout 0 12 7", "bout 0 13 15", "bout 0 12 7", "bout 0 13 7", "bout 0 12 15",
                             "bout 0 13 7"}));
}

TEST_F(PioPanelTest, StartWhileRunningStopsTheFirstDeviceAndKeepsOnePollTimer) {
    config.dio.log_reads = true;
    int64_t t0 = 0;
    size_t polls_of_second = 0, polls_of_first_after = 0;
    run({[] { type_and_start("300"); },
         [] { sim::panel_wait_ms(100); },
         [] { type_and_start("310"); },
         [&] {
             // Taken once the second device is running, so polls of the first one from before the
             // change are not counted against it.
             t0 = sim::now_ns();
             sim::panel_wait_ms(550);
         },
         [&] {
             for (const sim::DioCall& c : sim::dio_calls()) {
                 if (c.time_ns <= t0) continue;
                 polls_of_second += c.text == "in 0x310";
                 polls_of_first_after += c.text == "in 0x300";
             }
         }});
    const Strings calls = sim::dio_call_texts();
    auto released = std::find(calls.begin(), calls.end(), "out 0x303 155");
    auto second = std::find(calls.begin(), calls.end(), "out 0x313 146");
    ASSERT_NE(released, calls.end());
    ASSERT_NE(second, calls.end());
    // The first board must be back to inputs before the second gets its control word.
    EXPECT_LT(released, second);
    // A timer left over from the first Start would poll the second device as well and push the
    // count above ten.
    EXPECT_EQ(polls_of_second, 10u);
    EXPECT_EQ(polls_of_first_after, 0u);
}

// A board whose reads start failing a second into the test: the polling stops with the
// library's message, the outputs stay driven (no direction change), and a box pressed then is
// refused as not started.
TEST_F(PioPanelTest, ABoardThatGoesAwayStopsThePollingAndKeepsItsOutputs) {
    config.dio.log_reads = true;
    config.dio.in_rc = 7;
    // 5 s of virtual time. Reads work until then and return error 7 afterwards.
    config.dio.in_rc_from_ns = 5000000000;
    int64_t t0 = 0;
    Strings shown;
    bool box = false;
    size_t reads_before = 0, reads_after_failure = 0, configs_after_start = 0;
    run({[] { type_and_start("InstaCal Board 0 PCI-DIO24"); },
         [&] {
             t0 = sim::now_ns();
             ASSERT_LT(t0, config.dio.in_rc_from_ns - 500000000) << "the test starts well before the failure";
             // The wait is worked out from the current time so that it ends 1 s after the failure
             // begins. With t0 at 1 s it is 4000 + 1000 = 5000 ms.
             sim::panel_wait_ms(double(config.dio.in_rc_from_ns - t0) / 1e6 + 1000);
         },
         [&] {
             shown = inputs();
             // The box is still enabled after the failure, and pressing it is what brings up the
             // second message.
             box = box_enabled(2);
             sim::panel_press(utility::kPioFirstOutput + 2, menu());
         }});
    for (const sim::DioCall& c : sim::dio_calls()) {
        const bool read = c.text.rfind("bin", 0) == 0;
        if (read && c.time_ns < config.dio.in_rc_from_ns) ++reads_before;
        // One poll period is allowed after the failure begins, because the poll that meets the
        // error is itself a logged read.
        if (read && c.time_ns > config.dio.in_rc_from_ns + 55000000) ++reads_after_failure;
        // The log is examined after run has returned, so this also covers leaving the panel: even
        // then no direction is changed.
        if (c.time_ns > t0 && c.text.rfind("config", 0) == 0) ++configs_after_start;
    }
    EXPECT_GT(reads_before, 10u);
    EXPECT_EQ(reads_after_failure, 0u);
    EXPECT_EQ(configs_after_start, 0u) << "port C stays an output";
    EXPECT_EQ(shown, Strings(16, "high")) << "the last lines read stay shown";
    EXPECT_TRUE(box);
    // The read error appears once, since the polling ended with it; the refusal of the pressed box
    // follows.
    EXPECT_EQ(boxes_texts(), (Strings{"Error: Error 7 Inputting data\nsimulated board error 7",
                                      "Failure: Must be Started First!"}));
}

TEST_F(PioPanelTest, SaveWritesOnlyAChoiceTheRunnerCanUse) {
    // Board 2 is not among the two configured boards and can still be saved, so Save judges the
    // form of a board line, not whether the board is present.
    struct Case {
        std::string text;
        std::string stored;  // what PIO_Address holds after Save
        std::string report;
    } cases[] = {
        {"zz", "<absent>", "Error: Error in PIO port address"},
        {"", "<absent>", "Error: Error in PIO port address"},
        {"InstaCal Board", "<absent>", "Error: Error in PIO port address"},
        {"Joystick at 201 (TEST ONLY)", "<absent>", "Error: Can't save PIO port address when Joystick is the selection"},
        {"Serial box /dev/ttyUSB0", "<absent>",
         "Error: Can't save PIO port address when a trigger box is the selection"},
        {"InstaCal Board 2 PCI-DIO24", "InstaCal Board 2 PCI-DIO24", ""},
        {"Registry Acme 8255 card 0000:03:00.0", "Registry Acme 8255 card 0000:03:00.0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int address = -1;
        core::PioKind kind = core::PioKind::None;
        bool runner_reads = false;
        // Save is pressed without a Start, so the choice is judged from the text alone.
        run({[&] {
                 sim::panel_type(utility::kPioCombo, c.text, menu());
                 sim::panel_press(utility::kPioSave, menu());
             },
             [&] {
                 // The read-back happens inside the run, through the same function the runner uses
                 // for the address.
                 if (c.report.empty()) runner_reads = core::pio_address(nullptr, &address, &kind);
             }});
        EXPECT_EQ(stored(), c.stored);
        EXPECT_EQ(boxes_texts(), c.report.empty() ? Strings{} : Strings{c.report});
        if (c.report.empty()) {
            EXPECT_TRUE(runner_reads) << "the runner reads back what was saved";
        }
    }
    // The runner finds the PCI card's ports from the saved slot.
    sim::end();
    start(config);
    ASSERT_TRUE(core::registry_write(nullptr, pio_key(), "Registry Acme 8255 card 0000:03:00.0"));
    int address = -1;
    core::PioKind kind = core::PioKind::None;
    ASSERT_TRUE(core::pio_address(nullptr, &address, &kind));
    // The saved text holds no port number. The address comes from the configured card whose
    // location matches.
    EXPECT_EQ(address, 0xD800);
    EXPECT_EQ(kind, core::PioKind::DirectPort);
}

// The benchmark only reports unless a board of the library runs; after it the poll goes on,
// and Stop then ends the poll it restarted.
TEST_F(PioPanelTest, BenchmarkReportsOrMeasuresAndStopEndsTheRestartedPoll) {
    config.dio.log_reads = true;
    int64_t stopped = 0;
    size_t reads_between = 0, reads_after_stop = 0;
    int64_t bench_end = 0;
    std::string device_line;
    // Three presses take three paths: nothing started, a direct port running, and a library board
    // running. The message boxes are checked in that order below.
    run({[] { sim::panel_press(utility::kPioBenchmark, menu()); },
         [] {
             type_and_start("300");
             sim::panel_press(utility::kPioBenchmark, menu());
         },
         [] { type_and_start("InstaCal Board 0 PCI-DIO24"); },
         [&] {
             sim::panel_press(utility::kPioBenchmark, menu());
         },
         [&] {
             bench_end = sim::now_ns();
             device_line = sim::panel_text(utility::kPioDevice, menu());
             // 200 ms holds at least three 55 ms polls, the minimum expected below.
             sim::panel_wait_ms(200);
         },
         [&] {
             sim::panel_press(utility::kPioStop, menu());
         },
         [&] {
             stopped = sim::now_ns();
             // Long enough for nine polls, so a timer that survived Stop would show up in the log.
             sim::panel_wait_ms(500);
         },
         [&] {
             for (const sim::DioCall& c : sim::dio_calls()) {
                 // One particular read stands for a poll, so the other reads of the same poll do
                 // not inflate the counts.
                 if (c.text != "bin 0 10") continue;
                 if (c.time_ns > bench_end && c.time_ns < stopped) ++reads_between;
                 if (c.time_ns > stopped) ++reads_after_stop;
             }
         }});
    const Strings boxes = boxes_texts();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "Failure: Must be Started!");
    EXPECT_EQ(boxes[1], "Failure: Benchmark only provided for InstaCal routines...");
    // Only the start is compared, because measured times follow it.
    EXPECT_EQ(boxes[2].rfind("Results: Benchmark of InstaCal drivers.\nBenchmark Overhead: ", 0), 0u) << boxes[2];
    EXPECT_EQ(device_line, "board 0 of the board library; benchmark in virtual time (the calls cost nothing)");
    EXPECT_GE(reads_between, 3u) << "the poll runs again after the benchmark";
    EXPECT_EQ(reads_after_stop, 0u);
}

TEST_F(PioPanelTest, TheGamePortShowsItsFourButtonsAndHasNoOutputs) {
    Strings shown;
    bool box = true;
    run({[] {
             sim::gameport_at(0, 0x5F);  // buttons 1 and 3 pressed: their lines low
             type_and_start("Joystick at 201 (TEST ONLY)");
             sim::panel_wait_ms(60);
         },
         [&] {
             shown = inputs();
             box = box_enabled(0);
         }});
    // The buttons are the upper four bits of the port byte. In 0x5F these are 0101, so from bit 4
    // upwards they read high, low, high, low. The other twelve inputs do not exist on this device.
    Strings want(16, "NA");
    want[0] = "high";
    want[1] = "low";
    want[2] = "high";
    want[3] = "low";
    EXPECT_EQ(shown, want);
    EXPECT_FALSE(box);
}

// A USB-serial box: each output change is one byte sent, the last byte it sent shows on inputs
// 0-7; when it is unplugged the polling stops with its error, and Done closes it.
TEST_F(PioPanelTest, ASerialBoxSendsTheOutputByteShowsItsLastByteAndItsLossStopsThePoll) {
    // The box sends 0x0F at 5 s and 0xF0 at 5.1 s, and fails from 5.5 s on. The steps below are
    // timed to fall before, between and after these moments.
    config.dio.node_input = {{5000000000, 0x0F}, {5100000000, 0xF0}};
    config.dio.node_fail_from_ns = 5500000000;
    Strings first, later;
    Strings boxes_before_loss;
    // Turns an absolute virtual time into the relative wait the panel script takes, so the steps
    // stay on schedule however long the startup took.
    auto until = [](int64_t at_ns) { sim::panel_wait_ms(double(at_ns - sim::now_ns()) / 1e6); };
    run({[&] {
             ASSERT_LT(sim::now_ns(), 4900000000) << "the test starts before the box sends";
             type_and_start("Serial box /dev/ttyUSB0");
         },
         [] { sim::panel_wait_ms(60); },
         [&] {
             first = inputs();
             // Box 0 clears bit 0, so the byte sent is 255 - 1 = 254.
             sim::panel_press(utility::kPioFirstOutput + 0, menu());
             // 5.3 s is after both bytes have arrived and before the box fails.
             until(5300000000);
         },
         [&] {
             later = inputs();
             boxes_before_loss = boxes_texts();
             until(6000000000);
         },
         [] { sim::panel_press(kDone, menu()); }});
    Strings na(8, "NA");
    Strings want_first(8, "high");
    want_first.insert(want_first.end(), na.begin(), na.end());
    EXPECT_EQ(first, want_first) << "nothing sent yet";
    // The latest byte, 0xF0, has its low four bits clear. The earlier 0x0F would give the opposite
    // pattern, so this shows that the newer byte replaces it.
    Strings want_later = {"low", "low", "low", "low", "high", "high", "high", "high"};
    want_later.insert(want_later.end(), na.begin(), na.end());
    EXPECT_EQ(later, want_later);
    EXPECT_EQ(boxes_before_loss, Strings{});
    const Strings calls = sim::dio_call_texts();
    EXPECT_EQ(count(calls, "node /dev/ttyUSB0 254"), 1u);
    // Done still has to close the device although the polling had already ended with the error.
    EXPECT_EQ(calls.back(), "node_close /dev/ttyUSB0");
    EXPECT_EQ(boxes_texts(), Strings{"Error: Error 19 Inputting data\nsimulated node error 19"});
}

TEST_F(PioPanelTest, HelpOpensItsPageAndDoneReleasesTheOutputsAndClosesThePanel) {
    std::string title;
    run({[] {
             type_and_start("300");
             // Help is pressed while the device runs; it must not end the test, whose release is
             // expected only from Done.
             sim::panel_press(core::kPanelHelp, menu());
         },
         [] { sim::panel_press(kDone, menu()); },
         [&] { title = sim::panel_window(menu())->title; }});
    // With the panel closed, the same window shows the menu's title again.
    const Strings calls = sim::dio_call_texts();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "out 0x303 155");
    EXPECT_EQ(calls.back(), "ports_close");
    EXPECT_EQ(title, "Tickwise Menu 2.2.00");
    ASSERT_EQ(sim::panel_help_requests().size(), 1u);
    EXPECT_NE(sim::panel_help_requests()[0].find("tickwiseh.html#ctx8"), std::string::npos);
}

// ---- A serial box on a pseudo-terminal, through the real backend's digital I/O ----

class PtyPair {
public:
    // The name is set only when the pair was opened, so an empty name tells the test that it
    // failed. The master does not block, which lets take wait with a time limit instead of hanging
    // in a read.
    PtyPair() {
        char name[128] = {};
        termios t;
        cfmakeraw(&t);
        if (openpty(&master_, &slave_, name, &t, nullptr) == 0) name_ = name;
        if (master_ >= 0) fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~PtyPair() {
        close_master();
        if (slave_ >= 0) close(slave_);
    }
    const std::string& name() const { return name_; }
    int master() const { return master_; }
    // Marking the master as closed lets a test close it early to play an unplugged box, and the
    // destructor can call this again without closing the descriptor twice.
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // The bytes that reach the master end within a second (the kernel hands pty bytes over on
    // a work queue).
    std::vector<uint8_t> take(size_t want) {
        // The result can be shorter than asked for when the time runs out, or longer when extra
        // bytes arrive in the same read. Comparing the whole vector catches both.
        std::vector<uint8_t> got;
        for (int i = 0; i < 1000 && got.size() < want; ++i) {
            uint8_t buf[16];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            else poll(nullptr, 0, 1);
        }
        return got;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string name_;
};

// Polls until the shown value changes or the test ends, waiting a millisecond of real time
// between polls for the pseudo-terminal to pass the bytes on; false when it never changed.
bool poll_until_changed(utility::DioTest* t) {
    for (int i = 0; i < 1000; ++i) {
        if (utility::dio_poll(t)) return true;
        // dio_poll returns false for an unchanged value and for a failed read alike; the running
        // flag tells them apart and ends the wait early on a failure.
        if (!t->running) return false;
        poll(nullptr, 0, 1);
    }
    return false;
}

TEST_F(SimTest, ASerialBoxOnAPseudoTerminalTakesTheOutputsAndShowsWhatItSends) {
    start();
    platform::Services s = platform::g_services;
    // Only the digital I/O is replaced, so message boxes are still captured by the simulation. The
    // earlier services are put back at the end.
    s.dio = platform::linux_dio();
    const platform::Services saved = platform::install(s);
    PtyPair pty;
    ASSERT_FALSE(pty.name().empty());
    {
        // The inner block ends the test object's life before the simulated services are restored.
        utility::DioTest t;
        ASSERT_TRUE(utility::dio_start(&t, "Serial box " + pty.name()));
        EXPECT_EQ(pty.take(1), std::vector<uint8_t>{255}) << "all lines high at the start";
        ASSERT_TRUE(utility::dio_output_bit(&t, 3, true));
        EXPECT_EQ(pty.take(1), std::vector<uint8_t>{247});

        // Nothing has been received yet, but the displays have not shown any levels so far, so
        // this first poll counts as a change.
        EXPECT_TRUE(utility::dio_poll(&t)) << "the first poll shows the idle lines";
        // 0x81 has bits 0 and 7 set, so those inputs read high and input 1 reads low; inputs from
        // 8 up do not exist on a serial box.
        const uint8_t sent[] = {0x81};
        ASSERT_EQ(write(pty.master(), sent, 1), 1);
        ASSERT_TRUE(poll_until_changed(&t));
        EXPECT_EQ(t.inputs[0], "high");
        EXPECT_EQ(t.inputs[1], "low");
        EXPECT_EQ(t.inputs[7], "high");
        EXPECT_EQ(t.inputs[8], "NA");

        // The far end goes away: the reads fail, the poll stops with the reason.
        pty.close_master();
        // False could also mean that the second ran out with nothing changed; the check of running
        // that follows confirms that the loss itself stopped the poll.
        EXPECT_FALSE(poll_until_changed(&t));
        EXPECT_FALSE(t.running);
        ASSERT_FALSE(sim::message_boxes().empty());
        // On Linux error 5 is EIO, an input/output error. Only the first line is compared, as the
        // text after it is the backend's own description.
        EXPECT_EQ(sim::message_boxes().back().text.rfind("Error 5 Inputting data\n", 0), 0u)
            << sim::message_boxes().back().text;
        utility::dio_stop(&t, true);
    }
    platform::install(saved);
}

}  // namespace
