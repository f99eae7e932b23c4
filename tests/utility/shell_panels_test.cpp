// The utility's menu window and panels on the simulated machine, with a scripted operator:
// menu commands, control presses, typed fields and keys, and what the panels show and store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_instance.h"
#include "platform/sim/sim_panels.h"
#include "tests/support/sim_fixture.h"
#include "utility/batch.h"
#include "utility/shell.h"

namespace {

using Key = platform::PanelKey;

// The simulated machine is described by config before it starts, so a test changes config first
// and then calls run. A test that needs stored values beforehand does the work of run by hand:
// start, put, queue the steps, then tickwise_shell.
class TickwiseShellTest : public SimTest {
protected:
    // The base machine has a 60 Hz display, from which the refresh tests get their 16.67 ms.
    void SetUp() override { config = utility::simulated_machine(60.0); }

    // Runs the program with the operator's steps, then Exit from the menu.
    int run(std::vector<std::function<void()>> steps, const std::string& command_line = "") {
        start(config);
        for (auto& s : steps) sim::panel_script(s);
        // The menu handle is looked up when the step runs, not when it is queued, since the window
        // does not exist yet at this point. The same holds for the steps the tests write.
        sim::panel_script([] { sim::panel_menu(11846, menu()); });
        const int status = utility::tickwise_shell(command_line);
        // A step left over means the program ended early, so a test whose last steps never ran
        // fails here even if its other checks pass.
        EXPECT_EQ(sim::panel_script_left(), 0u) << "the program ended before the operator was done";
        return status;
    }
    // Panels and driver dialogs are reached through this same handle. It is 0 while there is no
    // window.
    static int menu() { return utility::shell_state().menu; }
    // A missing value comes back as "<absent>", so a test can compare it like any other text and
    // tell it from a stored empty string. The driver and mode matter for the keys kept per driver
    // or per mode.
    static std::string stored(int kind, const std::string& driver = {}, const core::VideoMode& m = {}) {
        std::string v;
        if (!core::registry_read(nullptr, core::key_name(kind, driver, m), &v)) return "<absent>";
        return v;
    }
    // The text may stand anywhere in the body, but a caption given must match whole. An empty
    // caption accepts any box.
    static bool box_says(const std::string& text, const std::string& caption = "") {
        for (const sim::MessageBox& b : sim::message_boxes())
            if (b.text.find(text) != std::string::npos && (caption.empty() || b.caption == caption)) return true;
        return false;
    }
    // A failed ASSERT here leaves only this helper, and the calling test runs on. The machine must
    // have been started before a value is put.
    static void put(int kind, const std::string& value) {
        ASSERT_TRUE(core::registry_write(nullptr, core::key_name(kind), value));
    }
    sim::Config config;
};

// The title and menu bar are copied in the first step, while the window exists, and compared after
// the program has ended. The first step asks for the About box and the second for help.
TEST_F(TickwiseShellTest, MenuWindowItsMenuAboutHelpAndTheLastModeAtExit) {
    std::string title;
    std::vector<platform::MenuPopup> bar;
    int status = run({[&] {
                          platform::HostWindow* w = sim::panel_window(menu());
                          title = w->title;
                          bar = w->menu;
                          sim::panel_menu(11844, menu());
                      },
                      [] { sim::panel_menu(11845, menu()); }});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(title, "Tickwise Menu 2.2.00");
    ASSERT_EQ(bar.size(), 4u);
    EXPECT_EQ(bar[0].text, "&File");
    std::vector<int> ids;
    // Entries with id 0 are left out, so the list below holds just the commands, in order across
    // the four popups. 11849 and 11843 occur twice because two menu entries lead to the same
    // command.
    for (const auto& p : bar)
        for (const auto& i : p.items)
            if (i.id) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<int>{11849, 11843, 11848, 11847, 11853, 11846, 11849, 11850, 11855, 11856, 11857,
                                     11851, 11842, 11843, 11852, 11858, 11859, 11860, 11854, 11845, 11844}));
    bool about = false;
    for (const sim::MessageBox& b : sim::message_boxes()) about = about || b.caption == "About Tickwise VERS 2.2.00";
    EXPECT_TRUE(about);
    ASSERT_EQ(sim::panel_help_requests().size(), 1u);
    // Only the page and its anchor are compared, not what stands in front of them.
    EXPECT_NE(sim::panel_help_requests()[0].find("tickwiseh.html#ctx1"), std::string::npos);
    // One simulated display: chosen without asking and stored.
    EXPECT_EQ(stored(core::kKeyVideoDriver), "0 Primary Display");
    // The numbers are width, height, scan lines, bits per pixel and refresh rate, as the "800 600
    // 600 32 60" of the video modes test shows.
    EXPECT_EQ(stored(core::kKeyLastVideoMode), "640 480 480 8 0");
}

// One instance of the two programs: with the runner holding the claim, tickwise asks it to come
// to the front and ends at once, making no window; once released, tickwise claims it itself.
TEST_F(TickwiseShellTest, ASecondInstanceEndsAndRaisesTheFirst) {
    start(config);
    sim::SimSingleInstance runner_instance, utility_instance;
    std::string error;
    ASSERT_EQ(runner_instance.claim("TickwiseorStimora", &error), platform::InstanceClaim::First);
    // Only the instance service is replaced in a copy of the current services. install hands back
    // the former set, which has to be restored before the end because utility_instance is a local
    // of this test.
    platform::Services s = platform::g_services;
    s.instance = &utility_instance;
    const platform::Services saved = platform::install(s);
    // No steps are queued for this call: a program that opened its menu here would have no
    // operator to close it.
    EXPECT_EQ(utility::tickwise_shell(""), 0);
    EXPECT_EQ(runner_instance.raise_requests(), 1);
    EXPECT_EQ(utility::shell_state().menu, 0) << "no window is made";
    runner_instance.release();
    // With the claim released the program gets as far as its menu, so this run needs the Exit
    // step.
    sim::panel_script([] { sim::panel_menu(11846, menu()); });
    EXPECT_EQ(utility::tickwise_shell(""), 0);
    EXPECT_EQ(runner_instance.claim("TickwiseorStimora", &error), platform::InstanceClaim::First)
        << "tickwise gives the claim back at its end";
    runner_instance.release();
    platform::install(saved);
}

// The failed help request is not fatal: run still expects the Exit step after it to be used up.
TEST_F(TickwiseShellTest, HelpThatCannotOpenSaysSo) {
    config.panels.help_opens = false;
    run({[] { sim::panel_menu(11845, menu()); }});
    EXPECT_TRUE(box_says("Help Broke, Sorry", "Failure"));
}

// With more than one display and nothing stored, the program asks at its start. The first step
// therefore answers the dialog (list 101, OK 1) and not the menu. Row 2 is not the primary
// display, which sets the secondary flag.
TEST_F(TickwiseShellTest, VideoDriverDialogChoiceStoredAndSecondaryFlag) {
    config.display.drivers = {{0, "Primary Display", ""}, {1, "Monitor A", "a"}, {2, "Monitor B", "b"}};
    std::vector<std::string> items;
    run({[&] {
        items = sim::panel_items(101, menu());
        sim::panel_select(101, 2, menu());
        sim::panel_press(1, menu());
    }});
    // An item is the driver's number, a space and its name. The stored text has the same form,
    // which lets a later start find the driver again.
    EXPECT_EQ(items, (std::vector<std::string>{"0 Primary Display", "1 Monitor A", "2 Monitor B"}));
    EXPECT_EQ(stored(core::kKeyVideoDriver), "2 Monitor B");
    EXPECT_TRUE(utility::shell_state().secondary);
}

// "5 Gone" matches neither driver, so the program reports it and then asks. Cancel (2) in that
// dialog ends the program with status 1, before any last mode is stored. No Exit step is queued
// since the menu never takes a command.
TEST_F(TickwiseShellTest, StaleStoredDriverIsReportedAndCancelEndsTheProgram) {
    config.display.drivers = {{0, "Primary Display", ""}, {1, "Monitor A", "a"}};
    start(config);
    put(core::kKeyVideoDriver, "5 Gone");
    sim::panel_script([] { sim::panel_press(2, menu()); });
    EXPECT_EQ(utility::tickwise_shell(""), 1);
    EXPECT_TRUE(box_says("Invalid Video Driver Name <5 Gone> from Registry Key <", "Failure"));
    EXPECT_EQ(stored(core::kKeyLastVideoMode), "<absent>");
}

TEST_F(TickwiseShellTest, StoredDriverIsUsedWithoutAskingUnlessDeviceOverride) {
    config.display.drivers = {{0, "Primary Display", ""}, {1, "Monitor A", "a"}};
    // The first pass queues no answer for a dialog, so the stored driver must be taken silently.
    // The second pass selects row 0, and the stored value has to change from "1 Monitor A" to "0
    // Primary Display".
    for (const bool override_flag : {false, true}) {
        SCOPED_TRACE(override_flag);
        start(config);
        put(core::kKeyVideoDriver, "1 Monitor A");
        std::vector<std::function<void()>> steps;
        if (override_flag)
            steps.push_back([] {
                sim::panel_select(101, 0, menu());
                sim::panel_press(1, menu());
            });
        for (auto& s : steps) sim::panel_script(s);
        sim::panel_script([] { sim::panel_menu(11846, menu()); });
        // The option counts although other letters touch it on both sides, so it is looked for
        // inside the command line and not as a separate word.
        EXPECT_EQ(utility::tickwise_shell(override_flag ? "x-deviceoverridey" : ""), 0);
        EXPECT_EQ(stored(core::kKeyVideoDriver), override_flag ? "0 Primary Display" : "1 Monitor A");
        // Ends this pass's machine before the next pass starts its own.
        sim::end();
    }
}

// An empty step list still exits through the menu, so the missing device costs the user an error
// box but not the program.
TEST_F(TickwiseShellTest, NoSoundDeviceTheUtilityRunsWithoutSound) {
    config.sound.present = false;
    run({});
    EXPECT_TRUE(box_says("No DirectX Sound Drivers!", "Error"));
    EXPECT_FALSE(utility::shell_state().sound_open);
}

// The counterpart of the test before: with a device present a driver other than "None" must have
// been picked.
TEST_F(TickwiseShellTest, SoundDeviceIsOpenedFromTheSoundService) {
    run({});
    EXPECT_TRUE(utility::shell_state().sound_open);
    EXPECT_NE(utility::shell_state().sound_driver, "None");
}

TEST_F(TickwiseShellTest, TaskPrioritiesDefaultsAndOkStoresAndApplies) {
    bool normal = false, above = false;
    run({[] { sim::panel_menu(11854, menu()); },
         [&] {
             // Both states are read before the presses below change them. With nothing stored the
             // panel opens with 103 and 107 checked.
             normal = sim::panel_checked(103, menu());
             above = sim::panel_checked(107, menu());
             sim::panel_press(104, menu());
             sim::panel_press(109, menu());
             sim::panel_press(102, menu());
             sim::panel_press(110, menu());
             sim::panel_press(1, menu());
         }});
    EXPECT_TRUE(normal);
    EXPECT_TRUE(above);
    // OK writes the four priority numbers as one text, while the diagnostics choice goes under a
    // key of its own. The two checks after these show that the values are also applied, not just
    // stored.
    EXPECT_EQ(stored(core::kKeyPriorities), "0 1 1 3");
    EXPECT_EQ(stored(core::kKeyCumudiags), "1");
    EXPECT_EQ(sim::process_priority(), platform::ProcessPriority::High);
    EXPECT_TRUE(utility::shell_state().time_critical_retrace);
}

TEST_F(TickwiseShellTest, StoredValuesOutsideTheirRangeAreRefused) {
    start(config);
    // The third number, 7, is out of range, and one bad number is enough to refuse the whole text.
    put(core::kKeyPriorities, "0 1 7 0");
    // This mode has four numbers where a stored one has five.
    put(core::kKeyLastVideoMode, "800 600 600 16");
    bool first_process = false, first_sound = false;
    sim::panel_script([] { sim::panel_menu(11854, menu()); });
    // A refused value does not bring back the defaults of an empty registry: the panel shows the
    // first choice of a group, so 106 is checked here where 107 is checked when nothing is stored.
    // Cancel then leaves the process priority at Normal.
    sim::panel_script([&] {
        first_process = sim::panel_checked(103, menu());
        first_sound = sim::panel_checked(106, menu());
        sim::panel_press(2, menu());
    });
    sim::panel_script([] { sim::panel_menu(11846, menu()); });
    EXPECT_EQ(utility::tickwise_shell(""), 0);
    EXPECT_TRUE(box_says("Invalid default value <0 1 7 0> for Registry Key <"));
    EXPECT_TRUE(box_says("Invalid default value <800 600 600 16> for Registry Key <"));
    EXPECT_TRUE(first_process);
    EXPECT_TRUE(first_sound);
    EXPECT_EQ(sim::process_priority(), platform::ProcessPriority::Normal);
    // The refused mode is overwritten at exit by the mode the program really used.
    EXPECT_EQ(stored(core::kKeyLastVideoMode), "640 480 480 8 0");
}

// Commands 11854 and 11851 follow each other without the first panel being closed by the operator.
// The window title gains the name of the open panel, which tells the test that the first one was
// up.
TEST_F(TickwiseShellTest, MenuCommandWhilePanelOpenClosesItFirst) {
    std::string title_with_panel;
    bool priorities_shown = false;
    run({[] { sim::panel_menu(11854, menu()); },
         [&] {
             title_with_panel = sim::panel_window(menu())->title;
             sim::panel_menu(11851, menu());
         },
         [&] {
             // Control numbers are reused between panels, so the text of 103 is compared and not
             // its mere presence. The old text here would mean that the priorities panel is still
             // open.
             priorities_shown = sim::panel_text(103, menu()) == "Normal Process Priority";
             sim::panel_key(Key::Escape, false, menu());
         }});
    EXPECT_EQ(title_with_panel, "Tickwise Menu 2.2.00 : Task Priorities");
    EXPECT_FALSE(priorities_shown);
}

// A driver dialog from the File menu closed by Escape leaves the menu as it was: the next
// command opens its panel.
TEST_F(TickwiseShellTest, DriverDialogClosedByEscapeLetsTheNextCommandOpenItsPanel) {
    config.display.drivers = {{0, "Primary Display", ""}, {1, "Monitor A", "a"}};
    std::string dialog_title, next_title;
    start(config);
    // The stored driver keeps the program from asking at its start. Otherwise the two displays
    // would bring up a dialog that takes the first step.
    put(core::kKeyVideoDriver, "0 Primary Display");
    sim::panel_script([] { sim::panel_menu(11848, menu()); });
    sim::panel_script([&] {
        dialog_title = sim::panel_window(menu())->title;
        sim::panel_key(Key::Escape, false, menu());
    });
    sim::panel_script([] { sim::panel_menu(11854, menu()); });
    sim::panel_script([&] {
        next_title = sim::panel_window(menu())->title;
        sim::panel_key(Key::Escape, false, menu());
    });
    sim::panel_script([] { sim::panel_menu(11846, menu()); });
    EXPECT_EQ(utility::tickwise_shell(""), 0);
    EXPECT_EQ(sim::panel_script_left(), 0u);
    EXPECT_EQ(dialog_title, "Tickwise Menu 2.2.00 : Direct Draw Driver Selection");
    std::string said;
    // The boxes are gathered for the failure message alone: if the next panel did not open, they
    // may tell why.
    for (const sim::MessageBox& b : sim::message_boxes()) said += b.caption + ": " + b.text + "\n";
    EXPECT_EQ(next_title, "Tickwise Menu 2.2.00 : Task Priorities") << said;
    EXPECT_EQ(stored(core::kKeyVideoDriver), "0 Primary Display");
}

// The first OK is refused because of the line count and the panel stays open, so the next step can
// go on in the same panel. The limit in the message, 481, is one more than the 480 lines of the
// mode chosen at that moment.
TEST_F(TickwiseShellTest, VideoModesSelectAndScanLineRefusal) {
    std::vector<std::string> modes;
    std::string label;
    run({[] { sim::panel_menu(11849, menu()); },
         [&] {
             modes = sim::panel_items(100, menu());
             label = sim::panel_text(108, menu());
             sim::panel_type(103, "1", menu());
             sim::panel_press(106, menu());
         },
         [] {
             auto items = sim::panel_items(100, menu());
             // The row is looked up by the start of its text, so the test depends neither on the
             // order of the modes nor on what follows in the row. If none matched, nothing would
             // be selected and the check of the stored mode would fail.
             for (size_t i = 0; i < items.size(); ++i)
                 if (items[i].rfind("800x600 (60Hz) 32 bit", 0) == 0) sim::panel_select(100, int(i), menu());
             sim::panel_type(103, "600", menu());
             sim::panel_press(106, menu());
         }});
    EXPECT_EQ(label, "Video Mode on \"0 Primary Display\" to Test:");
    EXPECT_FALSE(modes.empty());
    EXPECT_TRUE(box_says("Invalid number of lines 1, must be 1 < y < 481", "Failure"));
    EXPECT_EQ(stored(core::kKeyLastVideoMode), "800 600 600 32 60");
}

// The results are read in a step of their own after the key, because the test is over only once
// the full-screen window has been answered. That key goes to the full-screen handle, not to the
// menu.
TEST_F(TickwiseShellTest, VideoModesDoTestShowsTimesAndTheDisplaySource) {
    std::string results;
    run({[] { sim::panel_menu(11849, menu()); },
         [] { sim::panel_press(1, menu()); },
         // The picture stays until the operator continues on the full-screen window.
         [] { sim::panel_key(Key::Enter, false, utility::shell_state().fullscreen); },
         [&] { results = sim::panel_text(utility::kVideoModesResults, menu()); }});
    EXPECT_NE(results.find("paint "), std::string::npos) << results;
    EXPECT_NE(results.find("display: "), std::string::npos) << results;
    EXPECT_NE(results.find("display: simulated vertical blank"), std::string::npos) << results;
}

TEST_F(TickwiseShellTest, RefreshRateMeasuresRefusesBadCountsAndSavesPlots) {
    const std::string dir = ::testing::TempDir() + "/tickwise_refresh_plots";
    // Plots left by an earlier run would satisfy the check for the file at the end.
    std::filesystem::remove_all(dir);
    std::string before, result, source;
    run({[&] {
             // Set from inside a step, when the program is already running, so that its start
             // cannot replace the directory.
             utility::shell_state().plots_dir = dir;
             sim::panel_menu(11851, menu());
         },
         [&] {
             before = sim::panel_text(101, menu());
             // A count of 0 is refused and the panel stays open for the valid count in the next
             // step. The result text is read one step after the measurement was started.
             sim::panel_type(102, "0", menu());
             sim::panel_press(1, menu());
         },
         [&] {
             sim::panel_type(102, "100", menu());
             sim::panel_press(1, menu());
         },
         [&] {
             result = sim::panel_text(101, menu());
             source = sim::panel_text(utility::kRefreshSource, menu());
             sim::panel_press(utility::kRefreshSavePlots, menu());
         }});
    EXPECT_EQ(before, "Currently Undetermined");
    EXPECT_TRUE(box_says("Invalid Cycle count, must be 1 < k < 20000", "Failure"));
    // 1000 / 60 is 16.667, shown with two decimals.
    EXPECT_EQ(result, "16.67ms");
    EXPECT_NE(source.find("display: "), std::string::npos) << source;
    // The count of 100 just used comes first. The refused 0 must leave no trace.
    EXPECT_EQ(stored(core::kKeyRefreshCycles), "100 5 0 0");
    EXPECT_TRUE(std::filesystem::exists(dir + "/refresh_intervals.png"));
}

// The measurement runs with the panel's default count. The test asks for the alert alone and says
// nothing of the time shown.
TEST_F(TickwiseShellTest, RefreshRateCatchesACheatingDriver) {
    config.display.cheating_flip = true;
    run({[] { sim::panel_menu(11851, menu()); }, [] { sim::panel_press(1, menu()); }});
    bool alert = false;
    for (const sim::MessageBox& b : sim::message_boxes()) alert = alert || b.caption == "Suspicious Behavior Alert";
    EXPECT_TRUE(alert);
}

TEST_F(TickwiseShellTest, RetraceSyncTuneTestListAndSave) {
    std::string automatic_sleep, key, listing_pct, source;
    std::vector<std::string> listing;
    // Values are stored per driver and mode, so this must be the mode the second step selects.
    // With another one the key comparison and the lookup at the end would miss.
    const core::VideoMode mode{640, 480, 480, 32, 60};
    run({[] {
             utility::shell_state();
             sim::panel_menu(11849, menu());
         },
         [] {
             // The 32 bit, 60 Hz mode is chosen before the retrace panel is opened, since that
             // panel works on the mode current at the time.
             auto items = sim::panel_items(100, menu());
             for (size_t i = 0; i < items.size(); ++i)
                 if (items[i].rfind("640x480 (60Hz) 32 bit", 0) == 0) sim::panel_select(100, int(i), menu());
             sim::panel_type(103, "480", menu());
             sim::panel_press(106, menu());
         },
         [] { sim::panel_menu(11843, menu()); },
         [&] {
             // The automatic sleep and the key are read before any field is changed.
             automatic_sleep = sim::panel_text(100, menu());
             key = sim::panel_text(122, menu());
             sim::panel_press(114, menu());
             sim::panel_type(106, "10", menu());
             sim::panel_press(1, menu());
         },
         [&] {
             // The listing, the percentage and the source text exist once the test has run, so
             // they are read a step later. Button 105 then saves the values.
             listing = sim::panel_items(104, menu());
             listing_pct = sim::panel_text(110, menu());
             source = sim::panel_text(utility::kRetraceSource, menu());
             sim::panel_press(105, menu());
         },
         [] { sim::panel_press(116, menu()); }});
    EXPECT_EQ(automatic_sleep, "13");
    // The panel must show the very key that core::key_name builds, as the value is looked up under
    // it below.
    EXPECT_EQ(key, core::key_name(core::kKeyVideoMode, "0 Primary Display", mode));
    EXPECT_FALSE(listing.empty());
    EXPECT_NE(listing_pct, "");
    EXPECT_NE(source.find("display: "), std::string::npos) << source;
    EXPECT_NE(source.find("msecs/retrace"), std::string::npos) << source;
    // The sound device is open, but this version plays no sounds at retraces, and says so.
    EXPECT_NE(source.find("the test sounds are not played"), std::string::npos) << source;
    // The leading 13 is the sleep shown in control 100, and the closing 16.667 is 1000 / 60.
    const std::string value = stored(core::kKeyVideoMode, "0 Primary Display", mode);
    // The automatic values of a 16.667 ms refresh and a 1 ms blit.
    EXPECT_EQ(value, "13 16.967 480 16.667");
    EXPECT_TRUE(box_says("Video Driver capabilities indicate that this test will not function.", "Error"));
}

TEST_F(TickwiseShellTest, RetraceSyncRefusesABadSleepAndSkipsSoundWithoutADevice) {
    config.sound.present = false;
    std::string source;
    run({[] { sim::panel_menu(11843, menu()); },
         [] { sim::panel_press(114, menu()); },
         [] {
             // The bounds are exclusive, so 2 itself is refused. The next step corrects it to 13
             // and the test runs.
             sim::panel_type(102, "2", menu());
             sim::panel_press(1, menu());
         },
         [] {
             sim::panel_type(102, "13", menu());
             sim::panel_type(108, "5", menu());
             sim::panel_press(1, menu());
         },
         [&] { source = sim::panel_text(utility::kRetraceSource, menu()); }});
    EXPECT_TRUE(box_says("Invalid Sleep Time, must be 2 < k < 20", "Failure"));
    // The wording differs from the test above: without a device the sounds are skipped, with one
    // they are not played. The panel has to keep the two cases apart.
    EXPECT_NE(source.find("no sound device selected: the test sounds are skipped"), std::string::npos) << source;
}

TEST_F(TickwiseShellTest, MillisecondTimerStartStopBenchmarkAndPlot) {
    const std::string dir = ::testing::TempDir() + "/tickwise_timer_plots";
    std::filesystem::remove_all(dir);
    std::string period, stats, bench;
    std::vector<std::string> bins;
    run({[&] {
             utility::shell_state().plots_dir = dir;
             sim::panel_menu(11850, menu());
         },
         [&] {
             period = sim::panel_text(106, menu());
             // Start is pressed twice on purpose: the second press must not upset the measurement
             // already running.
             sim::panel_press(101, menu());
             sim::panel_press(101, menu());
         },
         [] {
             // Timer callbacks come only as simulated time passes, so the clock is moved on by 500
             // ms before the timer is stopped.
             sim::run_for_ms(500);
             sim::panel_press(102, menu());
         },
         [&] {
             bins = sim::panel_items(104, menu());
             stats = sim::panel_text(105, menu());
             sim::panel_press(110, menu());
         },
         [&] {
             bench = sim::panel_text(111, menu());
             sim::panel_press(utility::kTimerSavePlots, menu());
         }});
    EXPECT_EQ(period, "1 ms");
    EXPECT_FALSE(bins.empty());
    // The mean has to begin with "1.", in keeping with the period of 1 ms shown above. Its
    // decimals are left open.
    EXPECT_EQ(stats.rfind("Mean: 1.", 0), 0u) << stats;
    EXPECT_NE(bench.find("timer reads in one millisecond"), std::string::npos) << bench;
    EXPECT_TRUE(std::filesystem::exists(dir + "/timer_histogram.png"));
}

// The timer panel is open but was never started, so there is no data for a plot and the button
// must answer with a box.
TEST_F(TickwiseShellTest, SavePlotsBeforeAnyMeasurementSaysSo) {
    run({[] { sim::panel_menu(11850, menu()); }, [] { sim::panel_press(utility::kTimerSavePlots, menu()); }});
    EXPECT_TRUE(box_says("Nothing measured yet", "Failure"));
}

// Without a working mode there is no refresh time to derive values from. The panel still opens,
// shows "None" and refuses to save, and the key of the start mode stays empty.
TEST_F(TickwiseShellTest, RetraceSyncWithoutADeterminationShowsNoneAndRefusesToSave) {
    config.display.set_mode_fail_code = 0x88760091;
    std::string automatic;
    run({[] { sim::panel_menu(11843, menu()); },
         [&] {
             automatic = sim::panel_text(100, menu());
             sim::panel_press(105, menu());
         }});
    EXPECT_EQ(automatic, "None");
    EXPECT_TRUE(box_says("The current values cannot be saved", "Failure"));
    EXPECT_EQ(stored(core::kKeyVideoMode, "0 Primary Display", {640, 480, 480, 8, 0}), "<absent>");
}

// The title without a panel name shows that no panel was opened. The menu must still take the Exit
// command that run adds.
TEST_F(TickwiseShellTest, TimerPanelRefusesToOpenWithoutTimerCapabilities) {
    config.timer.fail_caps = true;
    std::string title;
    run({[] { sim::panel_menu(11850, menu()); }, [&] { title = sim::panel_window(menu())->title; }});
    EXPECT_TRUE(box_says("Cannot get multimedia timer capabilities", "Error"));
    EXPECT_EQ(title, "Tickwise Menu 2.2.00");
}

// No step moves the clock here, unlike in the plain timer test: button 1 runs the whole test, and
// its results are ready for the next step.
TEST_F(TickwiseShellTest, AdvancedMillisecondTestListsTheCallbackIntervalsWhileFramesAreDrawn) {
    std::vector<std::string> bins;
    std::string stats, source;
    run({[] { sim::panel_menu(11852, menu()); },
         [] { sim::panel_press(1, menu()); },
         [&] {
             bins = sim::panel_items(104, menu());
             stats = sim::panel_text(105, menu());
             source = sim::panel_text(120, menu());
         }});
    EXPECT_FALSE(bins.empty());
    EXPECT_EQ(stats.rfind("Mean: 1.", 0), 0u) << stats;
    EXPECT_NE(source.find("display: simulated vertical blank"), std::string::npos) << source;
}

TEST_F(TickwiseShellTest, MillisecondTimerUpdatesItsResultsOnEveryTwentiethUpdateWhenAsked) {
    std::vector<size_t> shown;
    // Update events are posted by hand so that their number is exact. They carry the menu handle
    // because the panel belongs to that window.
    auto updates = [](int n) {
        for (int i = 0; i < n; ++i) {
            platform::WindowEvent e;
            e.kind = platform::EventKind::Timer;
            e.window = menu();
            e.id = utility::kTimerUpdateTimer;
            platform::panels().post(e);
        }
    };
    run({[] { sim::panel_menu(11850, menu()); },
         [] {
             sim::panel_press(108, menu());
             sim::panel_press(101, menu());
         },
         [&] {
             // The clock runs first so that there are intervals to show. An empty list after 19
             // updates then means that the results are held back, not that nothing was measured.
             sim::run_for_ms(300);
             updates(19);
         },
         [&] {
             // The list is read in the step after the posting, which gives the program its chance
             // to handle the events. This step's one further update is the twentieth, after which
             // the list must be filled.
             shown.push_back(sim::panel_items(104, menu()).size());
             updates(1);
         },
         [&] {
             shown.push_back(sim::panel_items(104, menu()).size());
             sim::panel_press(102, menu());
         }});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], 0u);
    EXPECT_GT(shown[1], 0u);
}

}  // namespace
