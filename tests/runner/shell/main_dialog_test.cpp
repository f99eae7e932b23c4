// The main window and the main dialog on the simulated machine, headless: the test is the
// operator (it presses, types and sends keys through the widget tree) and the program runs its
// own message loop.
#include <sys/stat.h>

#include <functional>

#include "core/file_select.h"
#include "core/panel.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/sim/sim_panels.h"
#include "resources/builtin.h"
#include "runner/base/job_state.h"
#include "runner/input/devices.h"
#include "runner/input/responses.h"
#include "runner/output/spool.h"
#include "runner/prep/rtf.h"
#include "runner/shell/main_dialog.h"
#include "runner/shell/main_window.h"
#include "runner/shell/vox_threshold_panel.h"
#include "runner/shell/real_run.h"
#include "tests/runner/shell/shell_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using platform::PanelKey;
using runner::kControlItemFile;
using shell_test::count_line;
using shell_test::read_file;
using shell_test::run_stimora;
using shell_test::write_file;

const std::string kRecentKey = core::runner_key("LastUsedItemFile");

// Input sent through the sim::panel calls is handled when settle() runs the program's message
// loop, so a test opens the windows, queues its input, settles and then checks. Input that depends
// on an earlier command having been handled goes into a panel_script step or after another
// settle().
class MainDialog : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The table in force before is kept, so that TearDown can put it back.
        previous_ = platform::install_resources(resources::builtin_resources());
    }
    void TearDown() override {
        // The windows go first, while the resources and the machine they were opened with are
        // still there. This also runs after tests that have already closed them.
        runner::main_window_close_all();
        platform::install_resources(previous_);
        ShellTest::TearDown();
    }
    void open_windows(const runner::MainWindowOptions& o = {}) {
        sim::Config c;
        // Lets a run that ends with the question save its results without each test having to set
        // an answer.
        c.answers["Save?"] = platform::kYes;
        start_machine(c);
        // Both are installed before the windows open, as a run needs them and can begin once the
        // loop is turning.
        runner::install_input_services();
        runner::install_response_handlers();
        // A failed ASSERT leaves only this helper, not the test that called it, so the failure is
        // recorded while the test goes on.
        ASSERT_TRUE(runner::main_window_open(o));
        main_ = runner::main_window_handle();
        full_ = runner::full_screen_window_handle();
        // Works off what opening the windows queued. The result is dropped, so a test in which the
        // program ends right after opening has to run its own loop.
        settle();
    }
    // The message loop until nothing is left to do: no event queued and no operator step
    // left. False once the program has ended.
    bool settle() {
        // The limit turns a loop that never becomes idle into a test failure instead of a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            bool got = false;
            if (!runner::main_window_step(0, &got)) return false;
            // An idle step alone is not enough: a script step that is still waiting can queue
            // further events.
            if (!got && sim::panel_script_left() == 0) return true;
        }
        ADD_FAILURE() << "the message loop did not settle";
        // The same value as for an ended program; only the failure recorded above tells the two
        // apart.
        return false;
    }
    std::string newest() {
        std::string v;
        // Keeps a setting that cannot be read apart from one that holds an empty string.
        if (platform::settings().read(kRecentKey, "", &v) != platform::kSettingsOk) return "<absent>";
        return v;
    }
    // The window must still be open, since the result of the lookup is used unchecked.
    std::string title(int window) { return platform::panels().window(window)->title; }

    platform::ResourceTable previous_;
    int main_ = 0, full_ = 0;
};

// ---- the item file box ----

TEST_F(MainDialog, TheItemFileBoxShowsTheRecentlyUsedFiles) {
    open_windows();
    // No list yet: the box says so.
    EXPECT_EQ(sim::panel_items(kControlItemFile, main_), (Lines{"<No Item File Selected>"}));
    EXPECT_EQ(sim::panel_text(kControlItemFile, main_), "<No Item File Selected>");
    // Seventeen different names are recorded and f3 then a second time. The second record moves f3
    // to the front instead of adding an entry, and the list stops at 16, so one name has dropped
    // out.
    for (int i = 1; i <= 17; ++i) ASSERT_TRUE(runner::record_recent_file("f" + std::to_string(i) + ".rtf"));
    ASSERT_TRUE(runner::record_recent_file("f3.rtf"));
    // The names were recorded directly and not through the dialog, so the open box is filled again
    // by hand.
    runner::fill_item_file_box();
    Lines items = sim::panel_items(kControlItemFile, main_);
    EXPECT_EQ(items, runner::fill_recent_files());
    ASSERT_EQ(items.size(), 16u);
    EXPECT_EQ(items.front(), "f3.rtf");
    EXPECT_EQ(sim::panel_text(kControlItemFile, main_), "f3.rtf");
}

// ---- the windows ----

TEST_F(MainDialog, OpensBothWindowsWithTheMenuAndTheMainDialog) {
    open_windows();
    EXPECT_EQ(title(full_), "Stimora Vers. 2.9.06");
    EXPECT_EQ(title(main_), "Stimora Menu 2.9.06 : Stimora");
    EXPECT_EQ(platform::panels().window(full_)->kind, platform::WindowKind::FullScreen);
    EXPECT_EQ(platform::panels().window(full_)->background, 0x400000u);
    const auto& menu = platform::panels().window(main_)->menu;
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].text, "&File");
    EXPECT_TRUE(runner::main_panel_open());
    // rfind with position 0 can match only at the start, so this asks for the prefix; what follows
    // the blank is left open.
    EXPECT_EQ(read_file("diagnostics.txt").rfind("Stimora Vers. 2.9.06 ", 0), 0u);
}

TEST_F(MainDialog, EscapeClosesTheDialogThenEndsTheProgram) {
    open_windows();
    // The key has two meanings, depending on whether a panel is open. The settle() between the two
    // presses is needed so that the second one finds the dialog closed.
    sim::panel_key(PanelKey::Escape, false, main_);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(runner::main_panel_open());
    EXPECT_EQ(title(main_), "Stimora Menu 2.9.06");
    sim::panel_key(PanelKey::Escape, false, main_);
    EXPECT_FALSE(settle());  // the program ends
}

TEST_F(MainDialog, MenuCommandsAndTheEndsOfTheProgram) {
    struct Case {
        const char* name;
        std::function<void(int main, int full)> act;
        // When true, settle() must return false, and panel_open and main_title are not compared,
        // as the windows may be gone.
        bool ends;
        bool panel_open;
        std::string main_title;
    };
    const Case cases[] = {
        {"Exit", [](int m, int) { sim::panel_press(22, m); }, true, false, "Stimora Menu 2.9.06"},
        {"Exit Dialog closes the panel", [](int m, int) { sim::panel_menu(runner::kCommandExitDialog, m); }, false,
         false, "Stimora Menu 2.9.06"},
        {"Exit Stimora", [](int m, int) { sim::panel_menu(runner::kCommandExitStimora, m); }, true, false, ""},
        {"F12 on the full-screen window", [](int, int f) { sim::panel_key(PanelKey::F12, false, f); }, true, true, ""},
        {"About replaces the main dialog",
         [](int m, int) { sim::panel_menu(runner::kCommandAbout, m); }, false, true,
         "Stimora Menu 2.9.06 : About Stimora"},
        {"About, then its OK",
         [](int m, int) {
             sim::panel_menu(runner::kCommandAbout, m);
             // Control 1 belongs to the About panel, so the press is put off to a script step,
             // which runs once the loop has turned, and not sent while the main dialog is still
             // up.
             sim::panel_script([m] { sim::panel_press(1, m); });
         },
         false, false, "Stimora Menu 2.9.06"},
        {"Run Item File opens the dialog again after Exit Dialog",
         [](int m, int) {
             sim::panel_menu(runner::kCommandExitDialog, m);
             sim::panel_script([m] { sim::panel_menu(runner::kCommandRunItemFile, m); });
         },
         false, true, "Stimora Menu 2.9.06 : Stimora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new machine and new windows, because the one before may have ended the
        // program.
        open_windows();
        c.act(main_, full_);
        bool running = settle();
        EXPECT_EQ(running, !c.ends);
        if (!c.ends) {
            EXPECT_EQ(runner::main_panel_open(), c.panel_open);
            EXPECT_EQ(title(main_), c.main_title);
        }
        // Undoes open_windows in reverse: windows first, then the machine, then the runner's
        // settings, so that nothing carries over to the next case.
        runner::main_window_close_all();
        sim::end();
        runner::restore_defaults();
    }
}

// Test Vox replaces the main dialog with the voice key's panel, capturing on its own; its
// Cancel closes it, and Escape then ends the program as with no panel open.
TEST_F(MainDialog, TestVoxOpensTheVoiceKeyPanelAndCancelClosesIt) {
    open_windows();
    sim::panel_menu(runner::kCommandTestVox, main_);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(runner::vox_threshold_panel_open());
    EXPECT_EQ(title(main_), "Stimora Menu 2.9.06 : Set DigitalVOX Threshold");
    sim::panel_press(2, main_);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(runner::vox_threshold_panel_open());
    sim::panel_key(PanelKey::Escape, false, main_);
    EXPECT_FALSE(settle()) << "Escape with no panel open ends the program";
}

TEST_F(MainDialog, HelpOpensTheHelpTextOrSaysItBroke) {
    for (bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "a viewer" : "no viewer");
        sim::Config c;
        c.panels.help_opens = opens;
        // Done here and not through open_windows, which takes no configuration and so could not
        // switch the viewer off.
        start_machine(c);
        ASSERT_TRUE(runner::main_window_open({}));
        int m = runner::main_window_handle();
        settle();
        // Drops whatever opening the windows raised, so the comparison below sees only the boxes
        // of the Help button.
        sim::clear_message_boxes();
        sim::panel_press(runner::kControlHelp, m);
        settle();
        ASSERT_FALSE(runner::help_document().empty());  // the build's help text
        // The request is made in both cases; the failure box depends on the answer to it, not on a
        // check beforehand.
        EXPECT_EQ(sim::panel_help_requests(), Lines{runner::help_document()});
        EXPECT_EQ(box_texts(), opens ? Lines{} : Lines{"Failure: Help Broke, Sorry"});
        EXPECT_TRUE(runner::main_panel_open());  // Help leaves the dialog where it was
        runner::main_window_close_all();
        sim::end();
        runner::restore_defaults();
    }
}

// ---- the dialog's controls ----

TEST_F(MainDialog, IgnoreUnknownRtfIsStoredInTheSettings) {
    open_windows();
    EXPECT_FALSE(sim::panel_checked(runner::kControlIgnoreRtf, main_));
    sim::panel_press(runner::kControlIgnoreRtf, main_);
    settle();
    std::string v;
    ASSERT_TRUE(core::registry_read(nullptr, core::runner_key("IgnoreRTFcheckbox"), &v));
    EXPECT_EQ(v, "1");
    // The stored value and the flag in use change together with the press, with no need to close
    // the dialog first.
    EXPECT_TRUE(runner::rtf_ignore_unknown());
    // The dialog opened again shows the stored state; unticked, it stores 0.
    sim::panel_menu(runner::kCommandExitDialog, main_);
    // Reopening waits for a script step, so that Exit Dialog has been handled and the tick box is
    // built anew from the stored value.
    sim::panel_script([this] { sim::panel_menu(runner::kCommandRunItemFile, main_); });
    settle();
    EXPECT_TRUE(sim::panel_checked(runner::kControlIgnoreRtf, main_));
    sim::panel_press(runner::kControlIgnoreRtf, main_);
    settle();
    ASSERT_TRUE(core::registry_read(nullptr, core::runner_key("IgnoreRTFcheckbox"), &v));
    // Unticking writes "0" and does not remove the key.
    EXPECT_EQ(v, "0");
    EXPECT_FALSE(runner::rtf_ignore_unknown());
}

TEST_F(MainDialog, SyntaxCheckGivesWhatTheCommandLineCheckGives) {
    const std::string file = shell_test::source_path("examples/lexical_decision.rtf");
    Lines expected;
    {
        // The variable is unset only inside these braces, so the command-line run goes without it
        // and the dialog opened afterwards has it again.
        test_support::ScopedUnsetEnv settings("TICKWISE_SETTINGS");
        shell_test::Result r = run_stimora({"--check", file});
        ASSERT_EQ(r.status, 0) << r.err;
        expected = r.out;
    }
    // Makes sure there is real output to compare; two nearly empty lists could agree without
    // showing anything.
    ASSERT_GT(expected.size(), 5u);
    open_windows();
    sim::panel_type(kControlItemFile, file, main_);
    sim::panel_press(runner::kControlSyntaxCheck, main_);
    ASSERT_TRUE(settle());
    EXPECT_EQ(sim::panel_items(runner::kControlDiagList, main_), expected);
    EXPECT_TRUE(sim::message_boxes().empty());
    EXPECT_TRUE(sim::panel_drawing());
    // A syntax check counts as using the file: it becomes the newest entry and, the list having
    // been empty, the only one.
    EXPECT_EQ(newest(), file);
    EXPECT_EQ(sim::panel_items(kControlItemFile, main_), Lines{file});
    EXPECT_TRUE(runner::main_panel_open());
}

TEST_F(MainDialog, RunFromTheDialogSavesItsResultsWithNothingDrawnMeanwhile) {
    open_windows();
    write_file("exp.itm", "<azk> <cr> <fd 5>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n");
    sim::panel_type(kControlItemFile, "exp.itm", main_);
    sim::panel_type(runner::kControlSubjectId, "S07", main_);
    sim::panel_press(runner::kControlRun, main_);
    // The experimenter's Escape on the display's window once the items are done ("Save the
    // Data?" is answered Yes); the windows are not drawn meanwhile.
    std::vector<bool> drawing_seen;
    // Stands in for the events of the display's window. While the job runs, each poll notes
    // whether the panels are being drawn; once the job is in JOB_TERMINATE the poll returns an
    // Escape, which brings up the save question.
    sim::config().window_events = [&](platform::ScreenEvent* e) {
        if (runner::dialog_job_running()) drawing_seen.push_back(sim::panel_drawing());
        if (runner::job_state.load() != runner::JOB_TERMINATE) return false;
        *e = {platform::ScreenEvent::Kind::Key, platform::kWindowKeyEscape, 0};
        return true;
    };
    ASSERT_TRUE(settle());
    EXPECT_EQ(count_line("JOB STOPPED"), 1) << ::testing::PrintToString(runner::diag_lines());
    ASSERT_TRUE(fs::exists("exp.azk"));
    EXPECT_NE(read_file("exp.azk").find("S07"), std::string::npos);
    // Without a single observation the zero count below would pass without having tested anything.
    ASSERT_FALSE(drawing_seen.empty());
    EXPECT_EQ(std::count(drawing_seen.begin(), drawing_seen.end(), true), 0);  // nothing drawn during the run
    EXPECT_TRUE(sim::panel_drawing());
    // The subject ID is emptied after the run, so the next run does not take over the last
    // subject's, whereas the file stays the newest entry.
    EXPECT_EQ(sim::panel_text(runner::kControlSubjectId, main_), "");
    EXPECT_EQ(sim::panel_items(runner::kControlDiagList, main_), runner::diag_lines());
    EXPECT_EQ(newest(), "exp.itm");
}

TEST_F(MainDialog, BrowseChoosesAFileAndItsFolderBecomesTheCurrentFolder) {
    open_windows();
    fs::create_directory("items");
    write_file("items/b.itm", "<azk>\n+1 \"A\" / * \"B\" ;\n");
    // Worked out before the dialog is used, because choosing the file changes the current folder.
    const fs::path folder = fs::current_path() / "items";
    sim::panel_press(runner::kControlBrowse, main_);
    // The press only queues the command. The step runs when the selection window is up, which its
    // title check confirms before anything is typed.
    sim::panel_script([] {
        EXPECT_EQ(sim::panel_window()->title, "Select Item File");
        sim::panel_type(core::kFileSelectName, "items/b.itm");
        sim::panel_press(1);
    });
    ASSERT_TRUE(settle());
    // The relative name typed above comes back as a full path, so it stays valid after the change
    // of folder.
    EXPECT_EQ(sim::panel_text(kControlItemFile, main_), (folder / "b.itm").string());
    EXPECT_EQ(fs::current_path(), folder);
    // Cancelled: the box keeps its text.
    sim::panel_press(runner::kControlBrowse, main_);
    sim::panel_script([] { sim::panel_key(PanelKey::Escape); });
    ASSERT_TRUE(settle());
    EXPECT_EQ(sim::panel_text(kControlItemFile, main_), (folder / "b.itm").string());
    EXPECT_TRUE(runner::main_panel_open());
}

TEST_F(MainDialog, FilesThatCannotBeRunGiveTheirMessageAndTheDialogStaysUsable) {
    struct Case {
        const char* name;
        std::string typed;
        std::string line;  // expected in the list; "" none
        bool runs;         // the check goes through
    };
    // The files that cannot be run come before those that can, so the checks for leftover files
    // cannot meet files written by a successful check.
    const Case cases[] = {
        {"does not exist", "nothing.itm", "Cannot open file <nothing.itm>", false},
        {"a folder", "folder.itm", "Cannot open file <folder.itm>", false},
        {"unreadable", "locked.itm", "Cannot open file <locked.itm>", false},
        {"no file named", "", "", false},
        {"blanks in the name", "with blanks.itm", "Item File <with blanks.itm> Syntax Check", true},
        {"a leading dash", "-dash.itm", "Item File <-dash.itm> Syntax Check", true},
    };
    const char* const good = "<azk>\n+1 \"A\" / * \"B\" ;\n";
    open_windows();
    fs::create_directory("folder.itm");
    write_file("locked.itm", good);
    write_file("with blanks.itm", good);
    write_file("-dash.itm", good);
    // The refusal comes from the simulated fault, so it does not depend on file permissions or on
    // the user running the tests. The content is valid, which leaves the open as the sole cause.
    sim::fail_files({sim::FileOp::Open, "locked.itm", EACCES});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_message_boxes();
        sim::panel_type(kControlItemFile, c.typed, main_);
        sim::panel_press(runner::kControlSyntaxCheck, main_);
        ASSERT_TRUE(settle());
        Lines list = sim::panel_items(runner::kControlDiagList, main_);
        if (!c.line.empty()) {
            EXPECT_NE(std::find(list.begin(), list.end(), c.line), list.end()) << ::testing::PrintToString(list);
        }
        // A check that goes through ends in this line. The count is 1 for the second good file as
        // well, so the list starts afresh with each check.
        EXPECT_EQ(std::count(list.begin(), list.end(), "JOB ABORTED"), c.runs ? 1 : 0);
        if (!c.runs) {
            EXPECT_FALSE(fs::exists("rtfparsed.itm"));
            EXPECT_FALSE(fs::exists(runner::kSpoolFileName));
        }
        if (c.typed.empty()) {
            EXPECT_EQ(box_texts(), Lines{"Failure: You must select an item file first"});
        }
        EXPECT_TRUE(runner::main_panel_open());
        EXPECT_TRUE(sim::panel_drawing());
    }
    // Only the files that are there went into the list.
    EXPECT_EQ(sim::panel_items(kControlItemFile, main_), (Lines{"-dash.itm", "with blanks.itm", "locked.itm"}));
}

}  // namespace

namespace {

// Files prepared to run (each job prepares its file once).
int g_prepared = 0;
std::string (*g_scramble)(const std::string&) = nullptr;
// Counts the call and passes it on to the saved function, so g_scramble has to be set before this
// one is installed.
std::string counting_scramble(const std::string& converted) {
    ++g_prepared;
    return g_scramble(converted);
}

TEST_F(MainDialog, CommandsWhileAJobRunsStartNoSecondJob) {
    open_windows();
    g_prepared = 0;
    g_scramble = runner::job_preparation().scramble;
    runner::job_preparation().scramble = counting_scramble;
    write_file("a.itm", "<azk>\n+1 \"A\" / * \"B\" ;\n+2 \"C\" / * \"D\" ;\n");
    sim::panel_type(kControlItemFile, "a.itm", main_);
    sim::panel_press(runner::kControlSyntaxCheck, main_);
    // Pressed while the check runs (the job loop hands out the window messages between its
    // steps): Run, Syntax Check, Browse and Exit start nothing and end nothing.
    int pressed_during_job = 0;
    sim::panel_script([&] {
        // The step is used up even if no job is running. The counter then stays 0 and the test
        // fails, so it cannot pass without having pressed during a job.
        if (!runner::dialog_job_running()) return;
        ++pressed_during_job;
        for (int id : {runner::kControlRun, runner::kControlSyntaxCheck, runner::kControlBrowse})
            sim::panel_press(id, main_);
    });
    ASSERT_TRUE(settle());
    EXPECT_EQ(pressed_during_job, 1);
    EXPECT_EQ(g_prepared, 1);
    EXPECT_EQ(count_line("Item File <a.itm> Syntax Check"), 1);
    EXPECT_EQ(count_line("JOB ABORTED"), 1);
    // The two are the main and the full-screen window; a file selection would be a third.
    EXPECT_EQ(sim::panel_windows().size(), 2u);  // no file selection was opened
    EXPECT_TRUE(runner::main_panel_open());
}

TEST_F(MainDialog, AFileGivenToTheWindowsRunsAtOnceUnattendedAndTheProgramEnds) {
    runner::MainWindowOptions o;
    o.run_file = "exp.itm";
    o.subject_id = "S09 rest";
    write_file("exp.itm", "<azk> <cr> <fd 5>\n+1 \"A\" / * \"B\" ;\n");
    // No answer to the save question is prepared here, unlike in open_windows: an unattended run
    // has to save without asking.
    sim::Config c;
    start_machine(c);
    runner::install_input_services();
    runner::install_response_handlers();
    ASSERT_TRUE(runner::main_window_open(o));
    EXPECT_FALSE(settle());  // the job ran, then the program ended
    EXPECT_EQ(count_line("JOB STOPPED"), 1);
    ASSERT_TRUE(fs::exists("exp.azk"));
    const std::string results = read_file("exp.azk");
    EXPECT_NE(results.find("S09"), std::string::npos);
    EXPECT_EQ(results.find("rest"), std::string::npos);  // the subject ID up to its first blank
}

}  // namespace
