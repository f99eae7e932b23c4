// Panels drawn for real: the runner's main dialog in an SDL2 window under a virtual X server
// that the test starts itself (and stops by its process id), driven with xdotool, checked
// through the widget tree, the callback's calls and a screenshot.
//
// Set PANELS_SCREENSHOT to a .png path to keep the screenshot (docs/main-dialog.png is made so).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_select.h"
#include "core/panel.h"
#include "platform/linux/backend.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "resources/builtin.h"
#include "tests/support/xvfb.h"

namespace {

using test_support::Pixel;
using test_support::Screenshot;

class XvfbPanels : public ::testing::Test {
protected:
    void SetUp() override {
        // One server for the test program: SDL keeps its connection for the process's life.
        test_support::Xvfb& server = test_support::shared_xvfb();
        ASSERT_TRUE(server.ok()) << "Xvfb could not be started (scripts/setup installs it)";
        watchdog = std::make_unique<test_support::Watchdog>(std::vector<pid_t>{server.pid()}, std::chrono::seconds(60));
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(platform::use_linux());
        previous = platform::install_resources(resources::builtin_resources());
    }
    void TearDown() override {
        core::dialog_close();
        if (host) platform::panels().destroy_window(host);
        platform::install_resources(previous);
        // SDL stays up: its X libraries stay loaded, so a leak report can name them.
    }
    // The host's loop: forwards the panel's commands, until pred holds or 10 s pass.
    bool pump_until(const std::function<bool()>& pred) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            platform::WindowEvent e;
            if (platform::panels().next_event(&e, 20) && e.kind == platform::EventKind::Command) {
                if (e.id >= core::kPanelCommandLimit)
                    menu_commands.push_back(e.id);
                else if (open)
                    core::dialog_command(e.id, e.code);
            }
            if (pred()) return true;
        }
        return false;
    }
    // ImGui 1.86 keeps no input queue: let one more frame be drawn after each injected event.
    void one_frame() {
        uint64_t f = platform::linux_backend::panel_frames(host);
        pump_until([&] { return platform::linux_backend::panel_frames(host) > f; });
    }
    void xdotool(std::vector<std::string> args) {
        ASSERT_EQ(test_support::xdotool(std::move(args)), "");
        one_frame();
    }
    // Clicks the middle of a panel control.
    void click(int id) {
        platform::Control* c = core::dialog_control(id);
        ASSERT_NE(c, nullptr);
        int ox = 0, oy = 0;
        ASSERT_TRUE(platform::linux_backend::panel_client_origin(host, &ox, &oy));
        xdotool({"mousemove", std::to_string(ox + c->rect.x + c->rect.w / 2), std::to_string(oy + c->rect.y + c->rect.h / 2)});
        xdotool({"mousedown", "1"});
        xdotool({"mouseup", "1"});
    }

    std::unique_ptr<test_support::Watchdog> watchdog;
    platform::ResourceTable previous;
    int host = 0;
    bool open = false;
    std::vector<int> calls;
    std::vector<int> menu_commands;
};

TEST_F(XvfbPanels, MainDialogTakesKeysAndClicks) {
    std::string error;
    host = platform::panels().create_window(platform::WindowKind::Main, "Stimora Menu 2.9.06", 0, 0, &error);
    ASSERT_NE(host, 0) << error;
    ASSERT_TRUE(core::menu_load(host, "Stimora_Menu"));
    ASSERT_TRUE(core::dialog_show(
        host, 1,
        [&](int e, int64_t, int64_t) {
            calls.push_back(e);
            if (e == core::kPanelInit) {
                core::PanelList combo(101);
                combo.add("/home/lab/experiments/lexical_decision.rtf");
                combo.add("/home/lab/experiments/priming.itm");
                combo.select(0);
                core::PanelList diag(103);
                diag.add("Stimora Vers. 2.9.06");
                diag.add("input: window system");
                diag.add("display: modelled vertical blank");
            }
            return 1;
        },
        &open));
    ASSERT_TRUE(pump_until([&] { return platform::linux_backend::panel_frames(host) >= 3; }));
    EXPECT_EQ(platform::panels().window(host)->title, "Stimora Menu 2.9.06 : Stimora");
    EXPECT_EQ(test_support::xdotool({"search", "--name", "Stimora Menu 2.9.06 : Stimora"}), "");  // the window is on the X server

    int ox = 0, oy = 0;
    ASSERT_TRUE(platform::linux_backend::panel_client_origin(host, &ox, &oy));
    // The pointer over the window gives it the keyboard (there is no window manager).
    xdotool({"mousemove", std::to_string(ox + 5), std::to_string(oy + 5)});
    EXPECT_EQ(core::dialog_focused_id(), 101);

    xdotool({"key", "Tab"});
    EXPECT_TRUE(pump_until([] { return core::dialog_focused_id() == 102; }));
    xdotool({"key", "Tab"});
    EXPECT_TRUE(pump_until([] { return core::dialog_focused_id() == 105; }));
    xdotool({"type", "--delay", "60", "S01"});
    EXPECT_TRUE(pump_until([] { return core::dialog_text(105) == "S01"; })) << core::dialog_text(105);

    click(107);  // the check box toggles and commands
    EXPECT_TRUE(pump_until([&] { return !calls.empty() && calls.back() == 107; }));
    EXPECT_TRUE(core::dialog_checked(107));
    click(106);
    EXPECT_TRUE(pump_until([&] { return calls.back() == 106; }));
    // The menu bar: "File" opens its popup, whose first entry is Run Item File.
    xdotool({"mousemove", std::to_string(ox + 18), std::to_string(oy - 8)});
    xdotool({"click", "1"});
    xdotool({"mousemove", std::to_string(ox + 40), std::to_string(oy + 10)});
    xdotool({"click", "1"});
    EXPECT_TRUE(pump_until([&] { return !menu_commands.empty(); }));
    EXPECT_EQ(menu_commands, (std::vector<int>{11842}));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return calls.back() == core::kPanelCancel; }));
    EXPECT_EQ(calls, (std::vector<int>{core::kPanelInit, 107, 106, core::kPanelCancel}));

    // The picture: the host's dark blue round the panel, the panel's light face inside it, and
    // the focus frame's blue somewhere on the screen.
    xdotool({"mousemove", std::to_string(ox + 2), std::to_string(oy + 2)});  // the pointer out of the picture
    std::string ppm = ::testing::TempDir() + "panels_main_dialog.ppm";
    Screenshot shot;
    ASSERT_TRUE(shot.take(ppm));
    platform::Control* list = core::dialog_control(103);
    const platform::Control* bg = nullptr;
    for (auto& c : platform::panels().window(host)->controls)
        if (c->kind == platform::ControlKind::Background) bg = c.get();
    ASSERT_NE(bg, nullptr);
    Pixel outside = shot.at(ox + bg->rect.x / 2, oy + bg->rect.y + bg->rect.h / 2);
    EXPECT_EQ(outside.r, 0);
    EXPECT_EQ(outside.g, 0);
    EXPECT_EQ(outside.b, 0x40);
    Pixel face = shot.at(ox + bg->rect.x + 3, oy + list->rect.y + list->rect.h + 2);
    EXPECT_GT(face.r, 200);
    EXPECT_EQ(face.r, face.b);
    if (const char* keep = std::getenv("PANELS_SCREENSHOT")) {
        EXPECT_EQ(test_support::run_program({"convert", ppm, std::string(keep)}), 0);
    }
    std::remove(ppm.c_str());
}

TEST_F(XvfbPanels, FileSelectionTakesATypedName) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(::testing::TempDir()) / ("xvfb_file_select_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "z.itm") << "x";
    fs::path saved = fs::current_path();
    fs::current_path(root);

    core::FileSelectRequest r;
    r.title = "Select Item File";
    r.filters = {{"RTF Item Files", "*.rtf"}, {"Item Files", "*.itm"}, {"All Files", "*.*"}};
    r.default_ext = "itm";
    r.start = "<No Item File Selected>";
    // The operator waits for the panel's window, puts the pointer on it (which gives it the
    // keyboard without a window manager) and types a name without its extension.
    test_support::Xdotool op({"search", "--sync", "--name", "^Select Item File$", "mousemove", "--window", "%1", "40",
                              "40", "sleep", "0.3", "key", "--delay", "80", "s", "u", "b", "slash", "z", "Return"});
    std::string path;
    core::FileSelectResult result = core::file_select(r, &path);
    // Only a time-out is its failure: the panel closes on the Return, and what xdotool then says
    // of its window does not count.
    const std::string op_failed = op.finish();
    EXPECT_NE(op.status(), test_support::kProgramTimedOut) << op_failed;
    std::string cwd = fs::current_path().string();
    fs::current_path(saved);
    fs::remove_all(root);
    EXPECT_EQ(result, core::FileSelectResult::Chosen);
    EXPECT_EQ(path, (root / "sub" / "z.itm").string());
    EXPECT_EQ(cwd, (root / "sub").string());
}

}  // namespace
