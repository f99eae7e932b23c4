// The display's time source each run names, on the simulated machine: the panels' lines after
// their runs say what the display took while the test held the screen (measured, modelled, a
// change during the run), not what it says once it has been given back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/sim/sim_panels.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_fixture.h"
#include "tests/utility/tickwise_run.h"
#include "utility/batch.h"
#include "utility/shell.h"

namespace {

using Key = platform::PanelKey;

constexpr const char* kPresent = "display: display server (Present), measured";
constexpr const char* kModelled = "display: modelled vertical blank, not measured";

class DisplaySourceTest : public SimTest {
protected:
    void SetUp() override { config = utility::simulated_machine(60.0); }

    void run(std::vector<std::function<void()>> steps) {
        start(config);
        for (auto& s : steps) sim::panel_script(s);
        sim::panel_script([] { sim::panel_menu(11846, menu()); });
        utility::tickwise_shell("");
        EXPECT_EQ(sim::panel_script_left(), 0u) << "the program ended before the operator was done";
    }
    static int menu() { return utility::shell_state().menu; }
    static std::function<void()> read(int id, std::string* out) {
        return [id, out] { *out = sim::panel_text(id, menu()); };
    }
    // Video Modes: 640x480 at 32 bpp chosen as the mode the other panels test.
    static std::function<void()> choose_32bpp() {
        return [] {
            auto items = sim::panel_items(100, menu());
            for (size_t i = 0; i < items.size(); ++i)
                if (items[i].rfind("640x480 (60Hz) 32 bit", 0) == 0) sim::panel_select(100, int(i), menu());
            sim::panel_type(103, "480", menu());
            sim::panel_press(106, menu());
        };
    }

    sim::Config config;
};

// Each panel's line after its run, on a display that says its blanks are measured and on one
// that models them.
TEST_F(DisplaySourceTest, EveryPanelNamesTheSourceItsRunUsed) {
    struct Panel {
        const char* name;
        std::function<std::vector<std::function<void()>>(std::string*)> steps;
    } panels[] = {
        {"Video Modes",
         [](std::string* out) {
             return std::vector<std::function<void()>>{
                 [] { sim::panel_menu(11849, menu()); }, [] { sim::panel_press(1, menu()); },
                 [] { sim::panel_key(Key::Enter, false, utility::shell_state().fullscreen); },
                 read(utility::kVideoModesResults, out)};
         }},
        {"Refresh Rate",
         [](std::string* out) {
             return std::vector<std::function<void()>>{[] { sim::panel_menu(11851, menu()); },
                                                       [] { sim::panel_press(1, menu()); },
                                                       read(utility::kRefreshSource, out)};
         }},
        {"Retrace Sync, the determination",
         [](std::string* out) {
             return std::vector<std::function<void()>>{[] { sim::panel_menu(11849, menu()); }, choose_32bpp(),
                                                       [] { sim::panel_menu(11843, menu()); },
                                                       read(utility::kRetraceSource, out)};
         }},
        {"Retrace Sync, the test",
         [](std::string* out) {
             return std::vector<std::function<void()>>{[] { sim::panel_menu(11849, menu()); }, choose_32bpp(),
                                                       [] { sim::panel_menu(11843, menu()); },
                                                       [] {
                                                           sim::panel_press(114, menu());
                                                           sim::panel_press(1, menu());
                                                       },
                                                       read(utility::kRetraceSource, out)};
         }},
        {"Advanced ms",
         [](std::string* out) {
             return std::vector<std::function<void()>>{[] { sim::panel_menu(11852, menu()); },
                                                       [] { sim::panel_press(1, menu()); }, read(120, out)};
         }},
    };
    struct Source {
        const char* source;
        bool measured;
        const char* says;
    } sources[] = {{"display server (Present)", true, kPresent}, {"modelled", false, kModelled}};
    for (const Panel& p : panels) {
        for (const Source& s : sources) {
            SCOPED_TRACE(std::string(p.name) + ", " + s.source);
            config = utility::simulated_machine(60.0);
            config.display.time_source = s.source;
            config.display.time_source_measured = s.measured;
            std::string line;
            run(p.steps(&line));
            EXPECT_NE(line.find(s.says), std::string::npos) << line;
            EXPECT_EQ(line.find(s.measured ? "not measured" : ", measured"), std::string::npos) << line;
            // What another panel is told, the screen long given back.
            EXPECT_EQ(utility::display_source_line(), s.says);
            sim::end();
        }
    }
}

// A change of source while the test holds the screen is named, with both sources in order; a
// run whose mode could not be set used no display; the timer test never takes the screen.
TEST_F(DisplaySourceTest, AChangeDuringTheRunAndRunsWithoutTheDisplaySaySo) {
    config.display.time_source = "display server (Present)";
    std::string changed, timer;
    run({[] { sim::panel_menu(11851, menu()); },
         [] {
             // The refresh determination lasts over a second of flips.
             sim::config().display.source_change_at_ns = sim::now_ns() + 300000000;
             sim::panel_press(1, menu());
         },
         read(utility::kRefreshSource, &changed), [] { sim::panel_menu(11850, menu()); },
         read(utility::kTimerSource, &timer)});
    EXPECT_NE(changed.find(std::string(kPresent) +
                           ", then modelled vertical blank, not measured (the source changed during the run)"),
              std::string::npos)
        << changed;
    EXPECT_EQ(timer, "timer: the platform's 1 ms callback, timed by the timebase; display: not used");
    sim::end();

    config = utility::simulated_machine(60.0);
    config.display.set_mode_fail_code = 0x88760078;
    std::string refused;
    run({[] { sim::panel_menu(11851, menu()); }, [] { sim::panel_press(1, menu()); },
         read(utility::kRefreshSource, &refused)});
    EXPECT_NE(refused.find("display: not used (the test did not set its mode)"), std::string::npos) << refused;
}

// The batch forms name the source once their runs are over: the line follows the run's own
// lines where the form prints some before it.
class DisplaySourceBatch : public test_support::ProgramRunTest {};

TEST_F(DisplaySourceBatch, TheTimeSourcesLineComesAfterTheRun) {
    using tickwise_test::run_tickwise;
    const std::string simulated = "Time sources: display: simulated vertical blank (virtual time), measured; timer: "
                                  "simulated clock";
    tickwise_test::TickwiseRun r = run_tickwise({"--simulate", "--tune", "640x480x32", "-settings", "ds.reg"});
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_EQ(r.out.front(), simulated);
    r = run_tickwise({"--simulate", "--acid-test", "1", "--mode", "640x480x32", "-settings", "ds.reg"});
    ASSERT_GE(r.out.size(), 3u) << r.err;
    size_t mode = r.out.size(), sources = r.out.size();
    for (size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i].rfind("Video mode: ", 0) == 0) mode = i;
        if (r.out[i].rfind("Time sources: ", 0) == 0) sources = i;
    }
    ASSERT_LT(sources, r.out.size());
    EXPECT_EQ(r.out[sources], simulated);
    EXPECT_LT(mode, sources) << "the line is printed once the run is over";
    r = run_tickwise({"--simulate", "--timer-test", "0.2"});
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_EQ(r.out.front(), "Time sources: timer: simulated 1 ms callback on the simulated clock (virtual time); "
                             "display: not used");
}

}  // namespace
