// The Sound Latency panel on the simulated machine, with a scripted operator: the simulated
// loopback cable measured back through the panel, the output line during the tone, Start while
// running, Done's checks, the refusals, no results without capture, and a capture that stops
// delivering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_input.h"
#include "platform/sim/sim_panels.h"
#include "platform/sim/sim_sound.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/latency_panel.h"
#include "utility/shell.h"
#include "utility/sound_latency.h"

namespace {

using Step = std::function<void()>;
constexpr int kOpen = 11858, kExit = 11846;
constexpr double kSampleMs = 1000.0 / utility::kLatencyRate;

class LatencyPanelTest : public SimTest {
protected:
    void SetUp() override {
        config = utility::simulated_machine(60.0);
        config.sound.capture_loopback = true;
        config.sound.latency_ns = 15000000;
    }
    // Runs the program with the operator's steps, then Exit from the menu.
    int run(std::vector<Step> steps) {
        start(config);
        for (auto& s : steps) sim::panel_script(s);
        sim::panel_script([] { sim::panel_menu(kExit, menu()); });
        const int status = utility::tickwise_shell("");
        EXPECT_EQ(sim::panel_script_left(), 0u) << "the program ended before the operator was done";
        return status;
    }
    static int menu() { return utility::shell_state().menu; }
    static bool open() { return utility::shell_state().panel_open; }
    static std::string text(int id) { return sim::panel_text(id, menu()); }
    static std::string onset_key() { return core::key_name(core::kKeyOnset, "Simulated sound device"); }
    static std::string stored() {
        std::string v;
        return core::registry_read(nullptr, onset_key(), &v) ? v : "<absent>";
    }
    static int boxes(const std::string& text, const std::string& caption = "") {
        int n = 0;
        for (const sim::MessageBox& b : sim::message_boxes())
            n += b.text.find(text) != std::string::npos && (caption.empty() || b.caption == caption);
        return n;
    }
    // The panel's 100 ms timer for ms of virtual time: the operator's steps leave the timer to
    // the program only once they are all done, so these steps deliver it.
    static void ticks(std::vector<Step>* steps, int ms) {
        for (int t = 0; t < ms; t += 100)
            steps->push_back([] {
                sim::run_for_ms(100);
                platform::WindowEvent e;
                e.kind = platform::EventKind::Timer;
                e.window = menu();
                e.id = utility::kLatencyTimer;
                platform::panels().post(e);
            });
    }
    sim::Config config;
};

// The simulated loopback cable with a chosen output latency comes back through the panel within
// a sample (the tone's first sample is 0, so the onset found is its second); Use DSC Results
// and Done store it.
TEST_F(LatencyPanelTest, MeasuresTheSimulatedLoopbackThroughThePanel) {
    for (double latency_ms : {15.0, 4.0, 33.0}) {
        config.sound.latency_ns = int64_t(std::llround(latency_ms * 1e6));
        std::string key, mean, sd, strengths, source, observed;
        std::vector<Step> steps = {[] { sim::panel_menu(kOpen, menu()); },
                                   [&] {
                                       key = text(110);
                                       sim::panel_press(1, menu());
                                   }};
        ticks(&steps, 2000);
        steps.push_back([&] {
            sim::panel_press(102, menu());
            mean = text(107);
            sd = text(111);
            strengths = text(113);
            source = text(utility::kLatencySource);
            sim::panel_press(112, menu());
        });
        steps.push_back([&] {
            observed = text(103);
            sim::panel_press(2, menu());
        });
        EXPECT_EQ(run(steps), 0);
        EXPECT_EQ(key, onset_key());
        ASSERT_FALSE(mean.empty()) << latency_ms;
        EXPECT_NEAR(std::atof(mean.c_str()), latency_ms + kSampleMs, kSampleMs) << latency_ms;
        EXPECT_LT(std::atof(sd.c_str()), kSampleMs) << sd;
        EXPECT_EQ(strengths.rfind("(ambient signal strength: ", 0), 0u) << strengths;
        EXPECT_NE(source.find("capture: simulated"), std::string::npos) << source;
        EXPECT_EQ(observed, mean);
        EXPECT_EQ(stored(), utility::onset_text(std::atof(mean.c_str())));
        EXPECT_FALSE(open());
        EXPECT_EQ(boxes(""), 0) << sim::message_boxes()[0].text;
        sim::end();
    }
}

// "Save plots" writes the latency plot of the last measurement, and says when there is none.
TEST_F(LatencyPanelTest, SavePlotsWritesTheLatencyPlot) {
    const std::string dir = ::testing::TempDir() + "/tickwise_latency_plots";
    std::filesystem::remove_all(dir);
    std::vector<Step> steps = {[&] {
                                   utility::shell_state().plots_dir = dir;
                                   sim::panel_menu(kOpen, menu());
                               },
                               [] {
                                   sim::panel_press(utility::kLatencySavePlots, menu());
                                   sim::panel_press(1, menu());
                               }};
    ticks(&steps, 2000);
    steps.push_back([] {
        sim::panel_press(102, menu());
        sim::panel_press(utility::kLatencySavePlots, menu());
        sim::panel_press(2, menu());
    });
    run(steps);
    EXPECT_EQ(boxes("Nothing measured yet", "Failure"), 1);
    EXPECT_EQ(boxes("Plots written:\n" + dir + "/sound_latency.png", "Save plots"), 1);
    EXPECT_TRUE(std::filesystem::exists(dir + "/sound_latency.png"));
}

// With "Use PIO12 output" the line is low exactly from each tone's start to P ms later, and
// port C is put back to input at Done.
TEST_F(LatencyPanelTest, OutputLineLowExactlyDuringTheTone) {
    config.timer.jitter_ns = 0;  // the callback on the dot, so the half periods are exact
    std::vector<Step> steps = {[] {
                                   ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyPioAddress), "300"));
                                   sim::panel_menu(kOpen, menu());
                               },
                               [] {
                                   sim::panel_press(114, menu());
                                   sim::panel_press(1, menu());
                               }};
    ticks(&steps, 1000);
    steps.push_back([] { sim::panel_press(102, menu()); });
    steps.push_back([] { sim::panel_press(2, menu()); });
    run(steps);
    std::vector<sim::OutputWrite> c;
    for (const sim::OutputWrite& w : sim::output_writes())
        if (w.port == 2) c.push_back(w);
    std::vector<int64_t> tones;
    for (const sim::SoundStart& s : sim::sound_starts()) tones.push_back(s.called_ns);
    ASSERT_GE(c.size(), 5u);
    ASSERT_GE(tones.size(), 4u);
    EXPECT_EQ(c[0].value, 255u);
    // The two plays of the signal-strength measurement come before the routine's.
    int lows = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        EXPECT_EQ(c[i].value, i % 2 == 1 ? 0u : 255u) << i;
        if (c[i].value == 0) {
            ASSERT_LT(size_t(lows) + 2, tones.size());
            EXPECT_EQ(c[i].time_ns, tones[size_t(lows) + 2]) << i;
            lows++;
        } else {
            EXPECT_EQ(c[i].time_ns - c[i - 1].time_ns, 50000000) << i;
        }
    }
    EXPECT_EQ(size_t(lows) + 2, tones.size()) << "every tone of the routine has the line low";
    const std::vector<std::string> calls = sim::dio_call_texts();
    EXPECT_EQ(calls[calls.size() - 2], "out 0x303 155");
}

// Start while the test runs stops it first: the first tone buffer is released, and the capture
// stopped, before the second Start makes its own; the second run measures as the first. The
// sound device the menu window opened stays open throughout.
TEST_F(LatencyPanelTest, StartTwiceTearsTheFirstRunDownFirst) {
    std::string mean;
    std::vector<Step> steps = {[] { sim::panel_menu(kOpen, menu()); }, [] { sim::panel_press(1, menu()); }};
    ticks(&steps, 500);
    steps.push_back([] { sim::panel_press(1, menu()); });
    ticks(&steps, 1000);
    steps.push_back([&] {
        sim::panel_press(102, menu());
        mean = text(107);
        sim::panel_press(2, menu());
    });
    run(steps);
    std::vector<std::string> order;
    for (const std::string& c : sim::sound_calls())
        if (c.rfind("create ", 0) == 0 && c.find(" 22050x1x16 2206") != std::string::npos) order.push_back("tone");
        else if (c.rfind("release ", 0) == 0) order.push_back("release");
        else if (c == "capture stop" || c == "capture start looping" || c == "close") order.push_back(c);
    EXPECT_EQ(order, (std::vector<std::string>{"capture start looping", "tone", "capture stop", "release",
                                               "capture start looping", "tone", "capture stop", "release",
                                               "close"}))
        << "the device is closed only at the program's end";
    EXPECT_NEAR(std::atof(mean.c_str()), 15.0 + kSampleMs, kSampleMs);
    EXPECT_EQ(boxes(""), 0);
}

// Done takes 0 to 10000 inclusive as a number and writes it "%.3f"; anything else is refused and
// the panel stays open.
TEST_F(LatencyPanelTest, DoneChecksTheObservedLatency) {
    struct Case {
        const char* typed;
        const char* stored;  // nullptr: refused
    } cases[] = {{"10000.5", nullptr}, {"nan", nullptr}, {"-0.1", nullptr}, {"inf", nullptr}, {"", nullptr},
                 {"0", "0.000"},       {"10000", "10000.000"}, {"12.34567", "12.346"}};
    for (const Case& c : cases) {
        bool still_open = false;
        int refused = 0;
        run({[] { sim::panel_menu(kOpen, menu()); },
             [&] {
                 sim::panel_type(103, c.typed, menu());
                 sim::panel_press(2, menu());
             },
             [&] {
                 still_open = open();
                 refused = boxes("Invalid onset time, must be 0 <= k <= 10000", "Failure");
                 if (still_open) {
                     sim::panel_type(103, "15", menu());
                     sim::panel_press(2, menu());
                 }
             }});
        if (c.stored) {
            EXPECT_FALSE(still_open) << c.typed;
            EXPECT_EQ(stored(), c.stored) << c.typed;
            EXPECT_EQ(boxes(""), 0) << c.typed;
        } else {
            EXPECT_TRUE(still_open) << c.typed;
            EXPECT_EQ(refused, 1) << c.typed;
            EXPECT_EQ(stored(), "15.000") << c.typed;
            EXPECT_FALSE(open()) << "15 is taken";
        }
        sim::end();
    }
}

// Without a capture input or a sound device the panel does not open, and says why.
TEST_F(LatencyPanelTest, RefusesToOpenWithoutCaptureOrSoundDevice) {
    struct Case {
        bool sound, capture;
        const char* message;
    } cases[] = {{true, false, "DirectSoundCaptureCreate Failed no capture device"},
                 {false, true, "No sound device: the latency of a sound device cannot be measured without one"}};
    for (const Case& c : cases) {
        config.sound.present = c.sound;
        config.sound.capture_present = c.capture;
        bool was_open = true;
        run({[] { sim::panel_menu(kOpen, menu()); }, [&] { was_open = open(); }});
        EXPECT_FALSE(was_open) << c.message;
        EXPECT_EQ(boxes(c.message, "Error"), 1) << c.message;
        EXPECT_EQ(stored(), "<absent>");
        sim::end();
    }
}

// With no cable the capture hears nothing of the tones: Stop says "Zero triggers found".
// Without capture the test only plays the tones, and neither Refresh nor
// Stop shows results or that message.
TEST_F(LatencyPanelTest, ZeroTriggersAndNoResultsWithoutCapture) {
    config.sound.capture_loopback = false;
    std::string mean;
    std::vector<Step> steps = {[] { sim::panel_menu(kOpen, menu()); }, [] { sim::panel_press(1, menu()); }};
    ticks(&steps, 1000);
    steps.push_back([&] {
        sim::panel_press(102, menu());
        mean = text(107);
    });
    steps.push_back([] {
        sim::panel_press(105, menu());  // capture off
        sim::panel_press(115, menu());  // Refresh before any start
        sim::panel_press(102, menu());  // Stop before any start
        sim::panel_press(1, menu());
    });
    ticks(&steps, 500);
    steps.push_back([] {
        sim::panel_press(115, menu());
        sim::panel_press(102, menu());
        sim::panel_press(2, menu());
    });
    run(steps);
    EXPECT_EQ(mean, "");
    EXPECT_EQ(boxes("Zero triggers found, the period probably needs to be increased", "Error"), 1);
    EXPECT_EQ(sim::message_boxes().size(), 1u) << sim::message_boxes().back().text;
    int tones = 0;
    for (const std::string& c : sim::sound_calls()) tones += c.rfind("create ", 0) == 0 && c.find(" 2206") != std::string::npos;
    EXPECT_EQ(tones, 2) << "the second start played its tone without capture";
}

// A failure in the millisecond callback (the tone's play refused) is only flagged there: the
// UI thread reports it at its next poll and tears the test down; nothing plays after it.
TEST_F(LatencyPanelTest, ACallbackFailureIsReportedAndTornDownOnTheUiThread) {
    config.sound.fail_play_after = 6;  // the two plays of the signal strengths, then four tones
    std::vector<Step> steps = {[] { sim::panel_menu(kOpen, menu()); }, [] { sim::panel_press(1, menu()); }};
    ticks(&steps, 1500);
    steps.push_back([] { sim::panel_press(2, menu()); });
    run(steps);
    ASSERT_EQ(boxes("Play of 4 kHz buffer failed", "Error"), 1);
    const sim::MessageBox* box = nullptr;
    for (const sim::MessageBox& b : sim::message_boxes())
        if (b.text.find("Play of 4 kHz buffer failed") != std::string::npos) box = &b;
    EXPECT_EQ(box->thread, "main") << "reported by the UI thread, not by the callback's";
    EXPECT_EQ(sim::sound_starts().size(), 6u);
    int made = 0, released = 0;
    for (const std::string& call : sim::sound_calls()) {
        made += call.rfind("create ", 0) == 0;
        released += call.rfind("release ", 0) == 0;
    }
    EXPECT_EQ(made, released);
    EXPECT_FALSE(open());
}

// A capture that stops delivering ("hang") ends the test with a message instead of waiting on:
// at Start when it never delivers, or while it runs once its position stands still.
TEST_F(LatencyPanelTest, ACaptureThatStopsDeliveringEndsTheTestWithAMessage) {
    struct Case {
        int64_t hang_after_ms;
        std::string message;
    } cases[] = {{0, utility::capture_silent_text(utility::kCaptureFirstSamplesMs)},
                 {1500, "The capture input stopped delivering: its position has not moved for "}};
    for (const Case& c : cases) {
        config.sound.capture_hang_after_ns = c.hang_after_ms * 1000000;
        int64_t started_ns = 0;
        std::vector<Step> steps = {[] { sim::panel_menu(kOpen, menu()); },
                                   [&] {
                                       started_ns = sim::now_ns();
                                       sim::panel_press(1, menu());
                                   }};
        ticks(&steps, 6000);
        steps.push_back([] { sim::panel_press(2, menu()); });
        run(steps);
        ASSERT_EQ(boxes(c.message, "Error"), 1) << c.message;
        int64_t said_ns = 0;
        for (const sim::MessageBox& b : sim::message_boxes())
            if (b.text.find(c.message) != std::string::npos) said_ns = b.time_ns;
        // Said once the stall limit has passed, not at the end of the operator's wait; no tone
        // plays after it.
        const int64_t limit_ns = int64_t(c.hang_after_ms ? utility::capture_stall_limit_ms(50)
                                                         : utility::kCaptureFirstSamplesMs) * 1000000;
        const int64_t stalled_ns = started_ns + c.hang_after_ms * 1000000 + limit_ns;
        EXPECT_GE(said_ns, stalled_ns) << c.message;
        EXPECT_LT(said_ns, stalled_ns + 200000000) << c.message;
        for (const sim::SoundStart& st : sim::sound_starts()) EXPECT_LT(st.called_ns, said_ns) << c.message;
        EXPECT_FALSE(open());
        EXPECT_EQ(stored(), "15.000");
        // Everything the run made is released again, and the capture stopped.
        int made = 0, released = 0;
        for (const std::string& call : sim::sound_calls()) {
            made += call.rfind("create ", 0) == 0;
            released += call.rfind("release ", 0) == 0;
        }
        EXPECT_EQ(made, released) << c.message;
        const std::vector<std::string> calls = sim::sound_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "capture stop"), calls.end()) << c.message;
        sim::end();
    }
}

}  // namespace
