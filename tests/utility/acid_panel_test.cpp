// The Tachistoscopic Acid Test panel on the simulated machine, with the scripted operator: runs
// from the panel at 60 and 144 Hz, injected causes of lateness, the operator's keys, the fields'
// checks, a failed flip answered Cancel, and a mode never tuned (the ports back to input).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/test_sounds.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "tests/runner/present/media_fixtures.h"
#include "tests/support/files.h"
#include "tests/utility/acid_fixture.h"
#include "tests/utility/tickwise_run.h"
#include "utility/acid_panel.h"
#include "utility/shell.h"
#include "utility/video_modes.h"

namespace {

using Key = platform::PanelKey;

class AcidPanelTest : public AcidSimTest {
protected:
    // One step of the operator: act once `when` holds (null: at once).
    struct Step {
        std::function<bool()> when;
        std::function<void()> act;
    };

    // The machine at hz with the mode tuned and chosen as the last video mode.
    void tuned_at(double hz, sim::Config c = {}) {
        begin_at(hz, c);
        last_mode(hz);
    }
    static void last_mode(double hz) {
        ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyLastVideoMode),
                                         "640 480 480 32 " + std::to_string(int(hz))));
    }

    // Runs the utility with the operator's steps, then Exit from the menu.
    int run(std::vector<Step> steps) {
        steps.push_back({nullptr, [] { sim::panel_menu(11846, menu()); }});
        steps_ = std::move(steps);
        index_ = 0;
        sim::panel_script([this] { take_step(); });
        const int status = utility::tickwise_shell("");
        EXPECT_EQ(index_, steps_.size()) << "the program ended before the operator was done";
        return status;
    }
    // The steps run one at a time from the program's reads of its messages; while the test holds
    // the screen that is once a flip. A step that must wait posts an event that changes nothing,
    // so that the read returns and the step is asked again at the next one.
    void take_step() {
        if (index_ >= steps_.size()) return;
        Step& s = steps_[index_];
        if (s.when && !s.when()) {
            if (!utility::display_test_state().running) sim::run_for_ms(5);  // no flips to wait for
            platform::WindowEvent e;
            e.kind = platform::EventKind::FocusLost;
            e.window = utility::shell_state().fullscreen;
            platform::panels().post(e);
            sim::panel_script([this] { take_step(); });
            return;
        }
        ++index_;
        s.act();
        if (index_ < steps_.size()) sim::panel_script([this] { take_step(); });
    }

    static int menu() { return utility::shell_state().menu; }
    static int fullscreen() { return utility::shell_state().fullscreen; }

    // The common steps: open the panel, press "Do Test", act at ms after it, act once it ended.
    static Step open() {
        return {nullptr, [] { sim::panel_menu(11859, menu()); }};
    }
    Step do_test(std::function<void()> also = nullptr) {
        return {nullptr, [this, also] {
                    pressed_ns_ = sim::now_ns();
                    pages_before_ = sim::visible_pages().size();
                    if (also) also();
                    sim::panel_press(1, menu());
                }};
    }
    Step at_ms(double ms, std::function<void()> act) {
        return {[this, ms] { return sim::now_ns() - pressed_ns_ >= int64_t(ms * 1e6); }, std::move(act)};
    }
    Step escape_at_ms(double ms) {
        return at_ms(ms, [] { sim::panel_key(Key::Escape, false, fullscreen()); });
    }
    static Step after_run(std::function<void()> act) {
        return {[] { return !utility::display_test_state().running; }, std::move(act)};
    }
    // Reads what the panel shows once the test has ended.
    Step read_panel() {
        return after_run([this] {
            results_ = sim::panel_items(utility::kAcidResults, menu());
            source_ = sim::panel_text(utility::kAcidSource, menu());
            check_ = sim::panel_text(utility::kAcidCheck, menu());
        });
    }

    // The first number after a results line's beginning; -1 when no line begins so.
    int number(const std::string& begins, int which = 0) const {
        for (const std::string& l : results_) {
            if (l.rfind(begins, 0) != 0) continue;
            int v[2] = {-1, -1};
            std::sscanf(l.c_str() + begins.size(), "%d%*[^0-9]%d", &v[0], &v[1]);
            return v[which];
        }
        return -1;
    }
    static bool box_says(const std::string& text, const std::string& caption) {
        for (const sim::MessageBox& b : sim::message_boxes())
            if (b.text.find(text) != std::string::npos && b.caption == caption) return true;
        return false;
    }
    static int boxes(const std::string& caption) {
        int n = 0;
        for (const sim::MessageBox& b : sim::message_boxes()) n += b.caption == caption;
        return n;
    }

    std::vector<Step> steps_;
    size_t index_ = 0;
    int64_t pressed_ns_ = 0;
    size_t pages_before_ = 0;
    std::vector<std::string> results_;
    std::string source_, check_;
};

// From the panel at 60 and 144 Hz: no flip late, the colour changes every N blanks, the results,
// the display's time source and the flips against its blanks in the panel, and both plots.
TEST_F(AcidPanelTest, RunsFromThePanelWithEveryFlipOnTime) {
    for (double hz : {60.0, 144.0}) {
        SCOPED_TRACE(hz);
        const std::string dir = ::testing::TempDir() + "/tickwise_acid_plots_" + std::to_string(int(hz));
        std::filesystem::remove_all(dir);
        tuned_at(hz);
        std::string mode_line;
        bool drawn_during = true;
        EXPECT_EQ(run({open(), do_test([&] {
                           utility::shell_state().plots_dir = dir;
                           mode_line = sim::panel_text(utility::kAcidMode, menu());
                       }),
                       at_ms(3000,
                             [&] {
                                 drawn_during = sim::panel_drawing();
                                 sim::panel_key(Key::Escape, false, fullscreen());
                             }),
                       read_panel(),
                       {nullptr, [] { sim::panel_press(utility::kAcidSavePlots, menu()); }}}),
                  0);
        EXPECT_EQ(mode_line, "640x480 (480 lines) 32 bpp at " + std::to_string(int(hz)) + " Hz on \"0 Primary Display\"");
        EXPECT_EQ(number("Total Late Flips for any reason "), 0);
        EXPECT_EQ(number("WaitforSingleObject Timedout "), 0);
        EXPECT_EQ(number("Refused Flips "), 0);
        EXPECT_EQ(number("Timedout retraces "), 0);
        const int flips = number("Number of Flips ");
        EXPECT_GE(flips, int(3.0 * hz / 5) - 12);
        EXPECT_LE(flips, int(3.0 * hz / 5) + 1);
        const std::vector<int64_t> g = gaps(pages_before_);
        ASSERT_GE(g.size(), size_t(flips - 1));
        for (int64_t v : g) EXPECT_EQ(v, 5);
        // Black and white in turn.
        const std::vector<sim::VisiblePage> pages = sim::visible_pages();
        for (size_t i = pages_before_ + 1; i < pages.size(); ++i) EXPECT_NE(pages[i].hash, pages[i - 1].hash) << i;
        EXPECT_NE(source_.find("display: simulated vertical blank"), std::string::npos) << source_;
        EXPECT_EQ(check_, "Against the simulated display's blanks: " + std::to_string(g.size()) + " of " +
                              std::to_string(g.size()) + " flips shown 5 blanks after the one before");
        EXPECT_EQ(boxes("Failure") + boxes("Error"), 0);
        EXPECT_FALSE(drawn_during) << "the menu window is not drawn while the test holds the screen";
        EXPECT_TRUE(sim::panel_drawing());
        EXPECT_TRUE(box_says(dir + "/acid_flips.png", "Save plots"));
        EXPECT_EQ(tickwise_test::slurp(dir + "/acid_flips.png").substr(1, 3), "PNG");
        EXPECT_EQ(tickwise_test::slurp(dir + "/acid_status.png").substr(1, 3), "PNG");
        sim::end();
    }
}

// Each injected cause through the panel counts on its own counter, the other causes at 0.
TEST_F(AcidPanelTest, InjectedLatenessCountsOnItsOwnCounter) {
    struct Case {
        const char* cause;
        std::function<void(sim::Config&)> inject;  // before the world begins
        std::function<void()> during;              // 1 s into the test (null: nothing)
        const char* counter;                       // the results line of its counter
        int at_least;
    } cases[] = {
        // A message that takes 100 ms to dispatch: the next flip's target tick has passed.
        {"a long message dispatch", nullptr, [] { sim::run_for_ms(100); }, "Late Flips ", 1},
        // Flips refused for 1 ms after every blank of a second: retried, never late.
        {"refused flips",
         [](sim::Config& c) {
             for (int k = 60; k < 120; ++k) {
                 const int64_t at = int64_t(1e9 + k * (1e9 / 60.0));
                 c.display.flip_busy.push_back({at, at + 1000000});
             }
         },
         nullptr, "Refused Flips ", 1},
        // The retrace thread wakes 120 ms late once: its own time-out.
        {"a late retrace thread", [](sim::Config& c) { c.late_sleeps["retrace"][80] = 120000000; }, nullptr,
         "Timedout retraces ", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cause);
        sim::Config c;
        if (k.inject) k.inject(c);
        tuned_at(60, c);
        std::vector<Step> steps = {open(), do_test()};
        if (k.during) steps.push_back(at_ms(1000, k.during));
        steps.push_back(escape_at_ms(3000));
        steps.push_back(read_panel());
        run(steps);
        EXPECT_GE(number(k.counter), k.at_least) << k.counter;
        const std::string counter = k.counter;
        if (counter == "Late Flips ") {
            EXPECT_EQ(number("Total Late Flips for any reason "), number("Late Flips "));
            EXPECT_GE(number("Late Flips ", 1), 1);  // ticks late
            EXPECT_EQ(number("Refused Flips "), 0);
            // The message is the long one; the flips are timed by the millisecond callback, so
            // none of them looks longer than the refresh interval it waited for.
            double message = 0, flip = 0;
            for (const std::string& l : results_) {
                std::sscanf(l.c_str(), "Longest Message %lfms", &message);
                std::sscanf(l.c_str(), "Longest Flip %lfms", &flip);
            }
            EXPECT_GE(message, 100.0);
            EXPECT_GT(flip, 0.0);
            EXPECT_LT(flip, 1000.0 / 60 + 1.0);
        } else {
            EXPECT_EQ(number("Late Flips "), 0);
        }
        if (counter == "Refused Flips ") {
            EXPECT_GE(number("Refused Flips ", 1), 1);  // the last retries
            EXPECT_EQ(number("Total Late Flips for any reason "), 0);
            for (int64_t g : gaps(pages_before_)) EXPECT_EQ(g, 5);
        } else {
            EXPECT_EQ(number("Refused Flips "), 0);
        }
        if (counter != "Timedout retraces ") {
            EXPECT_EQ(number("Timedout retraces "), 0);
        }
        sim::end();
    }
}

// The operator's keys on the full-screen window: the step value an earlier test left is
// cleared, a digit chooses the status line, "-" gives "oops", "R" resets without asking.
TEST_F(AcidPanelTest, KeysChooseTheStatusLineAndResetWithoutAsking) {
    tuned_at(60);
    run({open(), do_test([] { utility::shell_state().keys.step = 7; }),
         at_ms(1000, [] { sim::panel_chars("3", fullscreen()); }),
         at_ms(1500, [] { sim::panel_chars("-", fullscreen()); }),
         at_ms(2000, [] { sim::panel_chars("R", fullscreen()); }), escape_at_ms(2500), read_panel()});
    const utility::AcidRun* last = utility::acid_panel_last_run();
    ASSERT_NE(last, nullptr);
    ASSERT_FALSE(last->status_lines.empty());
    EXPECT_EQ(last->status_lines.front(), "         Timedout 0, Mult 0, Certain Errs 0         ");
    bool total = false, oops = false;
    for (const std::string& l : last->status_lines) {
        total |= l == "         Total Late Flips for any reason 0         ";
        oops |= l == "oops";
    }
    EXPECT_TRUE(total);
    EXPECT_TRUE(oops);
    EXPECT_EQ(last->status_lines.back(), "oops");
    // Counted again from the reset at 2 s: half a second of flips.
    EXPECT_GE(number("Number of Flips "), 1);
    EXPECT_LE(number("Number of Flips "), 6);
    EXPECT_TRUE(sim::message_boxes().empty());
}

// A test sound at a tick: buffer 1 plays once, 30 ticks after the test's start, and the buffers
// are released when the test ends.
TEST_F(AcidPanelTest, TestSoundPlaysAtItsTick) {
    test_support::ScratchFolder folder;
    using namespace media_test;
    test_support::write_file("t.wav", riff(chunk("fmt ", fmt_body(1, 2, 22050, 16)) + chunk("data", pcm16(100, 2))));
    tuned_at(60);
    core::test_sounds() = core::TestSounds{};
    for (core::TestSoundSlot& slot : core::test_sounds().slots) slot.file = "t.wav";
    run({open(), do_test([] { sim::panel_type(106, "30", menu()); }), escape_at_ms(1500), read_panel()});
    const std::vector<sim::SoundStart> starts = sim::sound_starts();
    ASSERT_EQ(starts.size(), 1u);
    const double after_ms = double(starts[0].called_ns - pressed_ns_) / 1e6;
    EXPECT_GE(after_ms, 30 * 1000.0 / 60);
    EXPECT_LE(after_ms, 32 * 1000.0 / 60 + 100.0);  // the mode switch and the retrace thread's start first
    EXPECT_EQ(core::test_sounds().slots[0].buffer, 0) << "released at the end";
    EXPECT_GE(number("Number of Flips "), 10);
    EXPECT_EQ(boxes("Error"), 0);
    core::test_sounds() = core::TestSounds{};
}

// The fields are checked in order with their messages (caption "Failure") and nothing runs; the
// mode's width and its scan lines are accepted. Without a sound device the sound fields are off.
TEST_F(AcidPanelTest, FieldsAreCheckedAgainstTheMode) {
    struct Case {
        int id;
        const char* text;
        const char* message;
    } cases[] = {
        {101, "0", "Period must be 0 < k < 600"},
        {101, "600", "Period must be 0 < k < 600"},
        {102, "0", "Width must be 0 < k < 640"},
        {102, "641", "Width must be 0 < k < 640"},
        {103, "0", "Height must be 0 < k < 480"},
        {103, "481", "Height must be 0 < k < 480"},
        {108, "20000", "Invalid Sound Buffer 2 Start Time, must be 0 < k < 20000"},
        {104, "-1", "Invalid Recycle Time, must be 0 < k < 20000"},
    };
    tuned_at(60);
    std::vector<Step> steps = {open()};
    for (const Case& c : cases)
        steps.push_back({nullptr, [c] {
                             const std::pair<int, const char*> defaults[] = {
                                 {101, "5"}, {102, "300"}, {103, "50"}, {106, "0"}, {108, "0"}, {109, "0"}, {104, "0"}};
                             for (const auto& [id, text] : defaults) sim::panel_type(id, text, menu());
                             sim::panel_type(c.id, c.text, menu());
                             sim::panel_press(1, menu());
                         }});
    size_t pages_after_refusals = 0;
    steps.push_back(do_test([&] {
        pages_after_refusals = sim::visible_pages().size();
        sim::panel_type(102, "640", menu());
        sim::panel_type(103, "480", menu());
        sim::panel_type(108, "0", menu());
        sim::panel_type(104, "0", menu());
    }));
    steps.push_back(escape_at_ms(500));
    steps.push_back(read_panel());
    run(steps);
    EXPECT_EQ(pages_after_refusals, 0u) << "a refused field started the test";
    for (const Case& c : cases) EXPECT_TRUE(box_says(c.message, "Failure")) << c.message;
    EXPECT_EQ(boxes("Failure"), int(std::size(cases)));
    EXPECT_GE(number("Number of Flips "), 3);  // the whole width and height ran
    sim::end();

    sim::Config quiet;
    quiet.sound.present = false;
    tuned_at(60, quiet);
    std::vector<bool> disabled;
    run({open(), {nullptr, [&] {
                      for (int id : {106, 108, 109, 104, 101}) {
                          const platform::Control* c = platform::find_control(*sim::panel_window(menu()), id);
                          disabled.push_back(c && (c->style & platform::kStyleDisabled) != 0);
                      }
                  }}});
    EXPECT_EQ(disabled, (std::vector<bool>{true, true, true, true, false}));
}

// A flip that fails asks "Continue the Test?" (warning, OK and Cancel); Cancel ends the test and
// the panel shows the results of the flips before.
TEST_F(AcidPanelTest, FailedFlipAnsweredCancelEndsAndShowsTheResults) {
    sim::Config c;
    c.answers["Failure"] = platform::kCancel;
    tuned_at(60, c);
    run({open(), do_test([] { sim::config().display.flip_fail_from_ns = sim::now_ns() + 1000000000; }), read_panel()});
    bool asked = false;
    for (const sim::MessageBox& b : sim::message_boxes())
        asked |= b.text == "Continue the Test?" && b.caption == "Failure" && b.icon == platform::Icon::Exclamation &&
                 b.buttons == platform::Buttons::OkCancel;
    EXPECT_TRUE(asked);
    EXPECT_GE(number("Number of Flips "), 8);
    ASSERT_FALSE(results_.empty());
    EXPECT_EQ(results_.back(), "Ended by Cancel at \"Continue the Test?\"");
    EXPECT_NE(source_.find("display: "), std::string::npos);
}

// The display's clock falls back to a model a second into the test: the panel's line names both
// sources, in order, and says the source changed.
TEST_F(AcidPanelTest, ASourceChangeDuringTheRunIsNamed) {
    tuned_at(60);
    run({open(), do_test([] { sim::config().display.source_change_at_ns = sim::now_ns() + 1000000000; }),
         escape_at_ms(2000), read_panel()});
    EXPECT_EQ(source_, "display: simulated vertical blank (virtual time), measured, then modelled vertical blank, "
                       "not measured (the source changed during the run)");
}

// A mode never tuned: the retrace thread's missing-key report, the test ends at once, and the
// pulse train's ports are inputs again (control word 0x9B) and closed.
TEST_F(AcidPanelTest, NoTunedValuesEndsTheTestWithThePortsBackToInput) {
    start(utility::simulated_machine(60));
    last_mode(60);
    ASSERT_TRUE(core::registry_write(nullptr, core::key_name(core::kKeyPioAddress), "300"));
    std::string check;
    run({open(), {nullptr, [] { sim::panel_press(105, menu()); }}, do_test(),
         after_run([&] {
             source_ = sim::panel_text(utility::kAcidSource, menu());
             check = sim::panel_text(utility::kAcidCheck, menu());
             sim::panel_press(utility::kAcidSavePlots, menu());
         })});
    EXPECT_TRUE(box_says("Could not find Registry Key <", "Error"));
    EXPECT_EQ(source_.rfind("The acid test did not run; display: ", 0), 0u) << source_;
    EXPECT_EQ(check, "");
    EXPECT_TRUE(box_says("Nothing measured yet", "Failure"));
    const std::vector<std::string> calls = sim::dio_call_texts();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "ports_open 0x300");
    EXPECT_EQ(calls[1], "out 0x303 128");
    EXPECT_EQ(calls[2], "out 0x303 155");
    EXPECT_FALSE(sim::dio_open());
    EXPECT_TRUE(sim::visible_pages().empty());
}

}  // namespace
