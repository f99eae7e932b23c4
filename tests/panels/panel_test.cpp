// Panels on the simulated platform: templates and their messages, layout, focus and
// navigation, the callback protocol, and the built-in resources of the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dialog_template.h"
#include "core/panel.h"
#include "platform/platform.h"
#include "platform/resources.h"
#include "platform/sim/sim.h"
#include "resources/builtin.h"
#include "resources/compiler/resource_text.h"
#include "tests/support/sim_fixture.h"

namespace {

using Key = platform::PanelKey;

// A small panel: a static, an edit box, a list box without tab stop, a check box, a push
// button, a static, Cancel (2) and OK (1).
constexpr const char* kNavDialog = R"(DIALOG 50
TITLE "Nav"
FONT 8 "Test Sans"
SIZE 0 0 200 100
CONTROL STATIC   -1  SS_LEFT                    4   4  40  8  "Name:"
CONTROL EDIT     10  WS_BORDER                 50   4  80 12  "start"
CONTROL LISTBOX  11  WS_BORDER                  4  20 100 40  ""
CONTROL BUTTON   12  BS_AUTOCHECKBOX|WS_TABSTOP 110 20  60 10  "Check"
CONTROL BUTTON   13  BS_PUSHBUTTON             110 34  60 14  "Do"
CONTROL STATIC   -1  SS_LEFT                    4  64  40  8  "Note"
CONTROL BUTTON   2   BS_PUSHBUTTON             80  80  50 14  "Cancel"
CONTROL BUTTON   1   BS_DEFPUSHBUTTON          140 80  50 14  "OK"
)";

// Has no FONT line, so its layout uses the system's base units instead of a font's measurements.
constexpr const char* kScrollDialog = R"(DIALOG 51
TITLE "Scroll"
SIZE 0 0 100 40
CONTROL SCROLLBAR 20 SBS_HORZ 4 4 90 10 ""
CONTROL BUTTON    1  BS_DEFPUSHBUTTON 4 20 40 14 "OK"
)";

// Resources compiled from text for one test, installed in front of the built-in ones.
class Fixtures {
public:
    // The ASSERT leaves only this function: after a text that does not compile the test is marked
    // as failed but goes on without that resource. Call add before install, since a later add can
    // move compiled_ and is not in the installed table anyway.
    void add(const std::string& text) {
        resources::Compiled c;
        std::string error;
        ASSERT_TRUE(resources::compile_resource_text(text, "fixture", &c, &error)) << error;
        compiled_.push_back(std::move(c));
    }
    // Builds one table, the fixtures first and the built-in resources after them. The table holds
    // bare pointers into compiled_, names_ and entries_, so none of the three may change while it
    // is installed.
    void install() {
        entries_.clear();
        // Without the reserve, a growing names_ would move its strings, and c_str() pointers
        // already stored in entries_ could dangle; short strings keep their characters inside the
        // string object.
        names_.reserve(compiled_.size());
        for (const auto& c : compiled_) {
            names_.push_back(c.name);
            // A resource known by number has no name and gets a null pointer instead of an empty
            // string.
            entries_.push_back({c.type, c.id, c.name.empty() ? nullptr : names_.back().c_str(), c.bytes.data(),
                                c.bytes.size()});
        }
        platform::ResourceTable builtin = resources::builtin_resources();
        for (size_t i = 0; i < builtin.count; ++i) entries_.push_back(builtin.entries[i]);
        previous_ = platform::install_resources({entries_.data(), entries_.size()});
    }
    // Runs after TearDown, because the fixtures are a member of the test. The panel is closed by
    // then, and the earlier table returns before the vectors behind this one are freed.
    ~Fixtures() { platform::install_resources(previous_); }

private:
    std::vector<resources::Compiled> compiled_;
    std::vector<std::string> names_;
    std::vector<platform::Resource> entries_;
    platform::ResourceTable previous_;
};

// Every call of the panel callback.
struct Call {
    // A control's id, a timer's id or one of the kPanel... constants, all in one number space.
    int event;
    // Both are 0 for commands and timers. For kPanelScroll a is the scroll code and b the
    // position.
    int64_t a, b;
    bool operator==(const Call&) const = default;
};

// A test adds its own fixtures and changes config first, then calls begin(), which is why SetUp
// does not start the platform. After dialog_show, pump() plays the part of the host program's
// loop, and calls shows what reached the callback.
class PanelTest : public SimTest {
protected:
    void SetUp() override {
        fixtures.add(kNavDialog);
        fixtures.add(kScrollDialog);
    }
    void TearDown() override {
        // The shown panel is kept by core, not by this object. Left open, it would make the next
        // test's dialog_show refuse, and its callback would point to a destroyed test.
        core::dialog_close();
        SimTest::TearDown();
    }
    // The resources and config must be complete here: the table is installed, the platform starts
    // with config, and then the host window is made on it.
    void begin() {
        fixtures.install();
        start(config);
        std::string error;
        host = platform::panels().create_window(platform::WindowKind::Main, "Host", 0, 0, &error);
        ASSERT_NE(host, 0) << error;
    }
    // Returns a callback that notes every call in calls. init_result is its answer to kPanelInit,
    // where 0 refuses the panel. It captures this, so it must not be called after the test object
    // is gone.
    core::PanelCallback recorder(int init_result = 1) {
        return [this, init_result](int e, int64_t a, int64_t b) {
            calls.push_back({e, a, b});
            return e == core::kPanelInit ? init_result : 1;
        };
    }
    // Runs the host window's loop until nothing is queued, forwarding as a host does.
    void pump() {
        platform::WindowEvent e;
        while (platform::panels().next_event(&e, 0)) {
            // open turns false when the panel closes. Events still queued are then taken out but
            // not forwarded, so the loop ends with an empty queue.
            if (!open) continue;
            // Ids from kPanelCommandLimit upwards belong to the menu and not to the panel.
            if (e.kind == platform::EventKind::Command && e.id < core::kPanelCommandLimit) core::dialog_command(e.id);
            if (e.kind == platform::EventKind::Timer) core::dialog_timer(e.id);
            if (e.kind == platform::EventKind::Scroll) core::dialog_scroll(e.code, e.pos);
        }
    }
    // Valid only after begin() has made the host window.
    platform::HostWindow& window() { return *platform::panels().window(host); }

    Fixtures fixtures;
    sim::Config config;
    int host = 0;
    // Set through the pointer given to dialog_show, and cleared again when the panel closes.
    bool open = false;
    std::vector<Call> calls;
};

// --- Templates ---

TEST(ResourceText, BuiltInRunnerDialogsAndMenuRead) {
    // This test has no fixture class, so it installs the built-in table itself and puts the
    // earlier one back at its end.
    platform::ResourceTable previous = platform::install_resources(resources::builtin_resources());
    const platform::Resource* main = platform::find_resource(platform::kResourceDialog, 1);
    const platform::Resource* about = platform::find_resource(platform::kResourceDialog, 4);
    const platform::Resource* menu = platform::find_resource(platform::kResourceMenu, "Stimora_Menu");
    ASSERT_TRUE(main && about && menu);

    core::DialogTemplate t;
    std::string message;
    ASSERT_TRUE(core::parse_dialog_template(main->bytes, main->size, 1, &t, &message)) << message;
    EXPECT_EQ(t.title, "Stimora");
    EXPECT_TRUE(t.has_font);
    std::vector<int> ids;
    // Controls that are never addressed carry -1; the rest are compared in template order, which
    // is also the order the focus moves in.
    for (const auto& item : t.items)
        if (item.id != -1) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<int>{101, 102, 105, 104, 107, 103, 1, 106, 9, 22}));

    ASSERT_TRUE(core::parse_dialog_template(about->bytes, about->size, 4, &t, &message)) << message;
    EXPECT_EQ(t.title, "About Stimora");
    EXPECT_EQ(t.items[0].text.substr(0, 20), "Stimora Vers. 2.9.06");

    std::vector<platform::MenuPopup> bar;
    ASSERT_TRUE(core::parse_menu_template(menu->bytes, menu->size, &bar));
    std::vector<int> commands;
    // Entries with id 0 give no command and are left out. The ids are then sorted, so the check
    // does not depend on where in the popups an entry stands.
    for (const auto& p : bar)
        for (const auto& i : p.items)
            if (i.id) commands.push_back(i.id);
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<int>{11842, 11843, 11844, 11845, 11846, 11847}));
    platform::install_resources(previous);
}

TEST(ResourceText, CompileErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"DIALOG 1\nSIZE 0 0 10 10\nCONTROL BUTTON 1 BS_NOPE 0 0 1 1 \"x\"\n", "f:3: unknown style name BS_NOPE"},
        {"DIALOG 1\nTITLE \"open\n", "f:2: text without its closing quote"},
        {"DIALOG 1\nTITLE \"x\"\n", "f:1: the dialog has no SIZE"},
        {"DIALOG 1\nSIZE 0 0 10\n", "f:2: expected a number for SIZE"},
        {"MENU \"m\"\nPOPUP \"a\"\n", "f:2: POPUP without END"},
        {"PANEL 3\n", "f:1: the file must start with DIALOG <number> or MENU \"name\""},
    };
    for (const Case& c : cases) {
        resources::Compiled out;
        std::string error;
        EXPECT_FALSE(resources::compile_resource_text(c.text, "f", &out, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// The two hex numbers are the first 16-bit words of the menu and class fields. A resource number
// is marked by ffff, a name shows its first character (78 is x, 6d is m), and 0 means the field is
// empty. A panel accepts only 0 for both.
TEST(DialogTemplate, MenuClassAndShortTemplatesAreRefused) {
    struct Case {
        const char* text;
        size_t cut;  // bytes kept (0: all)
        const char* message;
    } cases[] = {
        {"DIALOG 7\nSIZE 0 0 10 10\nMENU 5\n", 0, "Menu or class of resource 7 not NULL (ffff,0 instead)"},
        {"DIALOG 7\nSIZE 0 0 10 10\nCLASS \"x\"\n", 0, "Menu or class of resource 7 not NULL (0,78 instead)"},
        {"DIALOG 7\nSIZE 0 0 10 10\nMENU \"m\"\nCLASS 3\n", 0, "Menu or class of resource 7 not NULL (6d,ffff instead)"},
        {"DIALOG 7\nSIZE 0 0 10 10\nTITLE \"abc\"\n", 20, "Dialog resource 7 is cut short"},
        {"DIALOG 7\nSIZE 0 0 10 10\nCONTROL BUTTON 1 0 0 0 5 5 \"OK\"\n", 40, "Dialog resource 7 is cut short"},
    };
    for (const Case& c : cases) {
        resources::Compiled out;
        std::string error;
        ASSERT_TRUE(resources::compile_resource_text(c.text, "f", &out, &error)) << error;
        size_t n = c.cut ? c.cut : out.bytes.size();
        // Keeps a cut from reaching past the compiled bytes, should the compiler ever write a
        // shorter template.
        ASSERT_LE(n, out.bytes.size());
        core::DialogTemplate t;
        std::string message;
        EXPECT_FALSE(core::parse_dialog_template(out.bytes.data(), n, 7, &t, &message)) << c.text;
        EXPECT_EQ(message, c.message);
    }
}

// The 6 bytes of creation data after the first control have to be skipped, and the padding before
// the next one with them; otherwise the fields of the second control would be read from the wrong
// place.
TEST(DialogTemplate, ControlsAfterPaddingAndCreationData) {
    resources::Compiled out;
    std::string error;
    ASSERT_TRUE(resources::compile_resource_text("DIALOG 3\nTITLE \"T\\u\"\nSIZE 1 2 30 40\n"
                                                 "CONTROL EDIT 7 0 1 2 3 4 \"e\" CREATE 6\n"
                                                 "CONTROL \"Custom\" 65535 WS_TABSTOP 5 6 7 8 \"ü\"\n",
                                                 "f", &out, &error))
        << error;
    core::DialogTemplate t;
    std::string message;
    ASSERT_TRUE(core::parse_dialog_template(out.bytes.data(), out.bytes.size(), 3, &t, &message)) << message;
    EXPECT_FALSE(t.has_font);
    EXPECT_EQ(t.w, 30);
    EXPECT_EQ(t.h, 40);
    ASSERT_EQ(t.items.size(), 2u);
    // EDIT is stored as the standard class number 0x81, while a class given in quotes is kept by
    // its name.
    EXPECT_EQ(t.items[0].class_ordinal, 0x81);
    EXPECT_EQ(t.items[0].id, 7);
    EXPECT_EQ(t.items[1].class_name, "Custom");
    // The id is a signed 16-bit number here, so 65535 reads as -1, the value of controls without
    // an id.
    EXPECT_EQ(t.items[1].id, -1);
    EXPECT_EQ(t.items[1].text, "ü");
    EXPECT_EQ(t.items[1].x, 5);
}

// 0x80 to 0x85 are the standard button, edit, static, list box, scroll bar and combo box. Push
// buttons, edits, scroll bars and combo boxes take the focus by themselves; check boxes, list
// boxes and named classes need the tab stop style; a static never takes it, even with that style.
TEST(DialogTemplate, FocusableRules) {
    struct Case {
        int ordinal;
        uint32_t style;
        bool focusable;
    } cases[] = {
        {0x80, platform::kButtonPush, true},
        {0x80, platform::kButtonDefPush, true},
        {0x80, platform::kButtonAutoCheck, false},
        {0x80, platform::kButtonAutoCheck | platform::kStyleTabStop, true},
        {0x83, 0, false},
        {0x83, platform::kStyleTabStop, true},
        {0, 0, false},  // a named class
        {0, platform::kStyleTabStop, true},
        {0x82, platform::kStyleTabStop, false},
        {0x81, 0, true},
        {0x84, 0, true},
        {0x85, 0, true},
    };
    for (const Case& c : cases) {
        core::DialogItem item;
        item.class_ordinal = c.ordinal;
        item.style = c.style;
        EXPECT_EQ(core::item_focusable(item), c.focusable) << std::hex << c.ordinal << " " << c.style;
    }
}

TEST(DialogTemplate, LayoutArithmetic) {
    // Points times dpi over 72, rounded to the nearest pixel: 8 * 96 / 72 = 10.67 gives 11, and 10
    // * 120 / 72 = 16.67 gives 17.
    EXPECT_EQ(core::font_height_px(8, 96), 11);  // 10.67 rounds up
    EXPECT_EQ(core::font_height_px(9, 96), 12);
    EXPECT_EQ(core::font_height_px(10, 120), 17);
    // Units 7 x 15: x and width by 7/4, y and height by 15/8, then the offset.
    EXPECT_EQ(core::dialog_units_to_pixels(10, 16, 50, 14, 7, 15, 100, 40), (platform::PixelRect{117, 70, 87, 26}));
    // Fractions are cut off, not rounded: 3 * 6 / 4 = 4.5 and 3 * 13 / 8 = 4.875 both give 4.
    EXPECT_EQ(core::dialog_units_to_pixels(3, 3, 1, 1, 6, 13, 0, 0), (platform::PixelRect{4, 4, 1, 1}));
}

// --- Showing and closing ---

TEST_F(PanelTest, ShowLaysOutCentredWithTheTemplatesFont) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    EXPECT_TRUE(open);
    EXPECT_EQ(window().title, "Host : Nav");
    ASSERT_EQ(sim::panel_fonts().size(), 1u);
    EXPECT_EQ(sim::panel_fonts()[0].face, "Test Sans");
    EXPECT_EQ(sim::panel_fonts()[0].height_px, 11);  // 8 pt at 96 dpi
    // Glyphs of 5 px: units 5 x 11. The panel is 200*5/4 = 250 by 100*11/8 = 137 pixels,
    // centred in the 1024 x 720 client area at (387, 291).
    platform::Control* bg = platform::control_by_handle(window(), core::dialog_records()[0].handle);
    ASSERT_NE(bg, nullptr);
    // 137.5 is cut to 137, and the top is (720 - 137) / 2 = 291.5, cut to 291.
    EXPECT_EQ(bg->rect, (platform::PixelRect{387, 291, 250, 137}));
    // Edit 10 lies at 50, 4 with 80 x 12 units: 50 * 5 / 4 = 62.5 gives 62, 4 * 11 / 8 = 5.5 gives
    // 5, and the size becomes 100 x 16. The panel's own corner is added after the cut.
    EXPECT_EQ(core::dialog_control(10)->rect, (platform::PixelRect{387 + 62, 291 + 5, 100, 16}));
    EXPECT_EQ(core::dialog_control(1)->rect, (platform::PixelRect{387 + 175, 291 + 110, 62, 19}));
    EXPECT_EQ(calls, (std::vector<Call>{{core::kPanelInit, 0, 0}}));
    EXPECT_EQ(core::dialog_records().size(), 9u);  // background and eight controls
}

TEST_F(PanelTest, WithoutAFontTheSystemUnitsApply) {
    // Must be set before begin(), which hands config to the platform. The scroll bar at 4, 4 with
    // 90 x 10 units then becomes 4 * 6 / 4 = 6 and 4 * 12 / 8 = 6, with a size of 135 x 15.
    config.panels.base_unit_x = 6;
    config.panels.base_unit_y = 12;
    begin();
    ASSERT_TRUE(core::dialog_show(host, 51, recorder(), &open));
    EXPECT_TRUE(sim::panel_fonts().empty());
    // 100 x 40 units at 6 x 12: 150 x 60 pixels at ((1024-150)/2, (720-60)/2).
    EXPECT_EQ(core::dialog_control(20)->rect, (platform::PixelRect{437 + 6, 330 + 6, 135, 15}));
}

TEST_F(PanelTest, SecondShowIsRefusedWithNoChange) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    size_t controls = window().controls.size();
    bool other = false;
    // Only one panel can be shown at a time. The refusal is silent: no message box, no kPanelInit
    // to the second callback, and the caller's flag stays untouched.
    EXPECT_FALSE(core::dialog_show(host, 51, recorder(), &other));
    EXPECT_FALSE(other);
    EXPECT_EQ(window().title, "Host : Nav");
    EXPECT_EQ(window().controls.size(), controls);
    EXPECT_TRUE(sim::message_boxes().empty());
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PanelTest, InitRefusalRestoresTheTitleAndLeavesNoControl) {
    begin();
    // The controls exist when kPanelInit is sent, so that the callback can fill them. A 0 from it
    // means they must all be removed again and the host's title put back. This is the program's
    // own decision, so no message box appears.
    EXPECT_FALSE(core::dialog_show(host, 50, recorder(0), &open));
    EXPECT_FALSE(open);
    EXPECT_FALSE(core::dialog_shown());
    EXPECT_EQ(window().title, "Host");
    EXPECT_TRUE(window().controls.empty());
    EXPECT_TRUE(sim::message_boxes().empty());
    // The program can show a panel again.
    EXPECT_TRUE(core::dialog_show(host, 51, recorder(), &open));
}

TEST_F(PanelTest, FailuresAreReportedAndLeaveNothing) {
    // The second control has a class number one above the last known one, 0x85. Items count from
    // 0, hence "Item 1" in the message, and the number is printed in hex without a prefix. The
    // valid button before it must not stay behind in the window.
    fixtures.add("DIALOG 52\nTITLE \"Bad\"\nSIZE 0 0 50 50\nCONTROL BUTTON 1 0 0 0 5 5 \"a\"\n"
                 "CONTROL 0x86 3 0 0 0 5 5 \"b\"\n");
    fixtures.add("DIALOG 53\nTITLE \"Menu\"\nSIZE 0 0 50 50\nMENU 9\n");
    // Makes the font of dialog 50 fail, so a template that is otherwise good can be refused too.
    config.panels.failing_faces = {"Test Sans"};
    begin();
    struct Case {
        int resource;
        const char* message;
    } cases[] = {
        {99, "Failed to find Dialog resource 99"},
        {53, "Menu or class of resource 53 not NULL (ffff,0 instead)"},
        {52, "Item 1 Resource 52 unknown ordinal value 86"},
        {50, "CreateFontIndirect Test Sans of resource 50 failed"},
    };
    for (const Case& c : cases) {
        // Each case must give exactly one box, so those of the case before are cleared first.
        sim::clear_message_boxes();
        EXPECT_FALSE(core::dialog_show(host, c.resource, recorder(), &open));
        ASSERT_EQ(sim::message_boxes().size(), 1u) << c.resource;
        EXPECT_EQ(sim::message_boxes()[0].text, c.message);
        EXPECT_EQ(sim::message_boxes()[0].caption, "Failure");
        EXPECT_EQ(window().title, "Host");
        EXPECT_TRUE(window().controls.empty());
        EXPECT_FALSE(open);
    }
    // All these failures come before kPanelInit; the callback never hears of a panel that could
    // not be built.
    EXPECT_TRUE(calls.empty());
}

TEST_F(PanelTest, CloseRestoresTheHost) {
    begin();
    // Closing with no panel shown does nothing and returns false, so TearDown can call it after
    // any test.
    EXPECT_FALSE(core::dialog_close());
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    EXPECT_TRUE(core::dialog_close());
    EXPECT_FALSE(open);
    EXPECT_EQ(window().title, "Host");
    EXPECT_TRUE(window().controls.empty());
    EXPECT_FALSE(core::dialog_close());
}

// A Windows LOGFONT holds 32 characters for the face, one of them the closing null, which leaves
// 31. The window title would be 150 + 3 + 200 = 353 characters and is cut at kTitleMax, with the
// host's part kept whole in front.
TEST_F(PanelTest, FaceNameAndTitleAreBounded) {
    std::string face(40, 'F');
    std::string title(200, 'T');
    fixtures.add("DIALOG 54\nTITLE \"" + title + "\"\nFONT 8 \"" + face + "\"\nSIZE 0 0 50 50\n");
    begin();
    std::string long_host(150, 'H');
    window().title = long_host;
    ASSERT_TRUE(core::dialog_show(host, 54, recorder(), &open));
    EXPECT_EQ(sim::panel_fonts().back().face, std::string(31, 'F'));
    EXPECT_EQ(window().title.size(), core::kTitleMax);
    EXPECT_EQ(window().title.substr(0, 153), long_host + " : ");
    core::dialog_close();
    // The restored title is the saved one, not what is left after removing the panel's part from
    // the cut text.
    EXPECT_EQ(window().title, long_host);
}

// --- Navigation and the callback ---

TEST_F(PanelTest, CancelButtonIsDefaultAndTakesTheFocus) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    // The button with id 2 is given the focus although edit 10 comes first, and its style turns
    // from the plain push button of the template into a default one.
    EXPECT_EQ(sim::panel_focus(), 2);
    EXPECT_EQ(core::dialog_control(2)->style & platform::kButtonTypeMask, platform::kButtonDefPush);
    // Enter in the edit box presses the template's own default button, OK.
    core::dialog_focus(10);
    // The key only queues the button's command; pump() has to carry it to the callback before
    // calls is checked.
    sim::panel_key(Key::Enter);
    pump();
    EXPECT_EQ(calls.back(), (Call{1, 0, 0}));
}

// OK is a plain push button in this template, so the default style given to Cancel is the only
// one, and Enter in the edit box finds it.
TEST_F(PanelTest, WithoutAnotherDefaultEnterPressesCancel) {
    fixtures.add("DIALOG 55\nTITLE \"C\"\nSIZE 0 0 50 50\nCONTROL EDIT 10 0 0 0 20 8 \"\"\n"
                 "CONTROL BUTTON 1 BS_PUSHBUTTON 0 10 20 8 \"OK\"\nCONTROL BUTTON 2 BS_PUSHBUTTON 0 20 20 8 \"Cancel\"\n");
    begin();
    ASSERT_TRUE(core::dialog_show(host, 55, recorder(), &open));
    EXPECT_TRUE(core::dialog_control(2)->default_button);
    core::dialog_focus(10);
    sim::panel_key(Key::Enter);
    pump();
    EXPECT_EQ(calls.back(), (Call{2, 0, 0}));
}

// The walk starts at Cancel, which has the focus after the show. Tab, Down and Right go forwards,
// while Shift+Tab, Up and Left go backwards, and both directions wrap at the ends.
TEST_F(PanelTest, NavigationOrder) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    // Focusable in list order: edit 10, check box 12 (tab stop), push 13, Cancel 2, OK 1.
    // The statics and the list box without a tab stop are skipped.
    struct Step {
        Key key;
        bool shift;
        int focus;
    } steps[] = {
        {Key::Tab, false, 1},  {Key::Tab, false, 10},  // wraps from the last to the first
        {Key::Tab, false, 12}, {Key::Down, false, 13}, {Key::Right, false, 2},
        {Key::Left, false, 13}, {Key::Up, false, 12},  {Key::Up, false, 10},
        {Key::Left, false, 1},  // backwards past the first
        {Key::Tab, true, 2},
    };
    for (const Step& s : steps) {
        sim::panel_key(s.key, s.shift);
        // Checked without pump(): the focus moves while the key is handled, not through the event
        // queue.
        EXPECT_EQ(sim::panel_focus(), s.focus) << int(s.key);
    }
    pump();
    EXPECT_EQ(calls.size(), 1u);  // moving the focus commands nothing
}

TEST_F(PanelTest, EscapeInAnyControlGivesCancel) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    for (int id : {10, 12, 13, 2, 1}) {
        core::dialog_focus(id);
        sim::panel_key(Key::Escape);
        // Escape calls the callback directly, with no pump() between, unlike a button's command.
        // The recorder does not close the panel, so the next control can be tried; five presses
        // and kPanelInit make the 6 calls below.
        EXPECT_EQ(calls.back(), (Call{core::kPanelCancel, 0, 0})) << id;
    }
    EXPECT_EQ(calls.size(), 6u);
}

TEST_F(PanelTest, EscapeThatClosesThePanelLeavesNothingBehind) {
    begin();
    ASSERT_TRUE(core::dialog_show(
        host, 50,
        [&](int e, int64_t, int64_t) {
            // The panel is closed from inside the handling of the key, so its controls are gone
            // when the callback returns. Nothing after that point may touch them, and the window's
            // focus must be back at 0.
            if (e == core::kPanelCancel) core::dialog_close();
            return 1;
        },
        &open));
    core::dialog_focus(10);
    sim::panel_key(Key::Escape);
    EXPECT_FALSE(open);
    EXPECT_TRUE(window().controls.empty());
    EXPECT_EQ(window().focus, 0);
}

TEST_F(PanelTest, OperatorActionsReachTheCallback) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    EXPECT_EQ(core::dialog_text(10), "start");
    // Replaces the text "start", whereas panel_chars adds to what is there.
    sim::panel_type(10, "S01");
    sim::panel_chars("x");
    EXPECT_EQ(core::dialog_text(10), "S01x");
    sim::panel_key(Key::Backspace);
    EXPECT_EQ(sim::panel_text(10), "S01");
    sim::panel_press(12);  // the automatic check box toggles, then commands
    EXPECT_TRUE(core::dialog_checked(12));
    sim::panel_press(13);
    core::dialog_focus(10);
    sim::panel_key(Key::Enter);  // Enter in the edit box presses the default button, OK
    core::dialog_focus(13);
    sim::panel_key(Key::Space);
    pump();
    // In order: the opening, the check box, the push button, Enter through the default button, and
    // Space on the focused button. Typing in the edit box gives no call.
    EXPECT_EQ(calls, (std::vector<Call>{{core::kPanelInit, 0, 0}, {12, 0, 0}, {13, 0, 0}, {1, 0, 0}, {13, 0, 0}}));

    core::PanelList list(11);
    EXPECT_TRUE(list.add("one"));
    EXPECT_TRUE(list.add("two"));
    list.select_last();
    EXPECT_EQ(core::dialog_control(11)->selection, 1);
    // Control 11 has no tab stop and is left out of keyboard navigation, yet a choice made
    // directly in it still counts.
    sim::panel_select(11, 0);
    EXPECT_EQ(core::dialog_control(11)->selection, 0);
}

TEST_F(PanelTest, AFullListDropsItsOldestLines) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 50, recorder(), &open));
    core::PanelList list(11, 3);
    for (int i = 1; i <= 5; ++i) core::list_add_line(list, "line %d", i);
    EXPECT_EQ(sim::panel_items(11), (std::vector<std::string>{"line 3", "line 4", "line 5"}));
    EXPECT_EQ(core::dialog_control(11)->selection, 2);
    core::dialog_close();
    // A list object may outlive its panel: adding then reports false and the count is 0.
    EXPECT_FALSE(list.add("after"));  // the control is gone: nothing to add to
    EXPECT_EQ(list.count(), 0);
}

TEST_F(PanelTest, TimersAndScrollBarsReachTheCallback) {
    begin();
    ASSERT_TRUE(core::dialog_show(host, 51, recorder(), &open));
    platform::panels().set_timer(host, 77, 10);
    int64_t t0 = sim::now_ns();
    platform::WindowEvent e;
    // A wait of -1 has no time limit. The simulated clock moves on to the timer's moment, so the
    // 10 ms are exactly 10000000 ns and the check needs no tolerance.
    ASSERT_TRUE(platform::panels().next_event(&e, -1));
    EXPECT_EQ(e.kind, platform::EventKind::Timer);
    EXPECT_EQ(sim::now_ns() - t0, 10000000);
    core::dialog_timer(e.id);
    platform::panels().kill_timer(host, 77);
    EXPECT_FALSE(platform::panels().next_event(&e, 5));
    sim::panel_scroll(20, platform::kScrollThumbTrack, 40);
    pump();
    // The timer arrives under its own id, 77. The scroll event comes as kPanelScroll with the code
    // of a thumb being dragged, 5, and the position 40.
    EXPECT_EQ(calls, (std::vector<Call>{{core::kPanelInit, 0, 0}, {77, 0, 0}, {core::kPanelScroll, 5, 40}}));
}

TEST_F(PanelTest, MenuLoadsIntoTheBar) {
    begin();
    EXPECT_TRUE(core::menu_load(host, "Stimora_Menu"));
    ASSERT_EQ(window().menu.size(), 2u);
    // The & that marks the underlined letter is still in the text at this point.
    EXPECT_EQ(window().menu[0].text, "&File");
    EXPECT_EQ(window().menu[0].items[0].id, 11842);
    // An unknown name returns false and is reported in a message box, as a missing dialog is.
    EXPECT_FALSE(core::menu_load(host, "No_Menu"));
    EXPECT_EQ(sim::message_boxes().back().text, "Failed to find Menu resource No_Menu");
}

TEST_F(PanelTest, RunnersMainDialogShows) {
    begin();
    // Dialog 1 is not among the fixtures, so it comes from the built-in entries behind them in the
    // table.
    ASSERT_TRUE(core::dialog_show(host, 1, recorder(), &open));
    EXPECT_EQ(window().title, "Host : Stimora");
    EXPECT_EQ(core::dialog_control(101)->kind, platform::ControlKind::ComboBox);
    EXPECT_EQ(core::dialog_control(103)->kind, platform::ControlKind::ListBox);
    EXPECT_TRUE(core::dialog_control(1)->default_button);
    // No Cancel button: the first focusable control (the item file) has the focus.
    EXPECT_EQ(sim::panel_focus(), 101);
}

}  // namespace
