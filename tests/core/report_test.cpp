// Reports, error texts, list lines, debugger output and the host-name cache.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_tables.h"
#include "core/report.h"
#include "platform/sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using core::ErrorTable;

// ---- Error texts ----

std::string known(const ErrorTable& table, const char* name, const char* hex) {
    // Looks the entry up by name, so the expected text takes its description from the table
    // itself, while the name and hex digits are spelled out by the caller. EXPECT rather than
    // ASSERT lets a missing name be reported and still yield a string, with an empty description,
    // so the null entry is not dereferenced.
    const core::ErrorEntry* e = core::error_find_name(table, name);
    EXPECT_NE(e, nullptr) << name;
    return std::string("\n") + name + " (" + hex + ")\n" + (e ? e->description : "");
}

// The text functions under test share one signature, so a plain function pointer lets a single
// loop run the cases of all five services.
struct TextCase {
    const char* what;
    std::string (*text)(long);
    long code;
    std::string expected;
};

// Pins the two layouts. A known code gives a newline, the name, the hex code in brackets, a
// newline and the description. An unknown code gives the service name, the full hex and the low 16
// bits in decimal: 0x887612ab has low word 0x12ab, which is 4779.
TEST(ErrorText, KnownAndUnknownCodes) {
    // Where long has 64 bits, the int32_t cast in the second case makes a negative value with its
    // upper 32 bits set. The text must still show eight hex digits and the lookup must still find
    // the entry, so both have to work on the low 32 bits.
    const std::vector<TextCase> cases = {
        {"out of video memory", core::display_error_text, core::DDERR_OUTOFVIDEOMEMORY,
         known(core::kDisplayErrors, "DDERR_OUTOFVIDEOMEMORY", "8876017c")},
        {"code passed as a sign-extended 32-bit value", core::display_error_text,
         long(int32_t(0x887601c2u)), known(core::kDisplayErrors, "DDERR_SURFACELOST", "887601c2")},
        {"unknown display code: full hex, low 16 bits in decimal", core::display_error_text, 0x887612abL,
         "\n Unknown DirectDraw Error (887612ab [4779])"},
        {"general out-of-memory code found in the input table", core::input_error_text, 0x8007000EL,
         known(core::kInputErrors, "DIERR_OUTOFMEMORY", "8007000e")},
        {"of several entries sharing the low bits the first wins", core::input_error_text, 0x80070005L,
         known(core::kInputErrors, "DIERR_OTHERAPPHASPRIO", "80070005")},
        {"unknown input code", core::input_error_text, 0x80040300L,
         "\n Unknown DirectInput Error (80040300 [768])"},
        {"sound code", core::sound_error_text, 0x88780096L,
         known(core::kSoundErrors, "DSERR_BUFFERLOST", "88780096")},
        {"unknown sound code", core::sound_error_text, 0x88780001L,
         "\n Unknown DirectSound Error (88780001 [1])"},
        {"media code", core::media_error_text, 0x80040209L,
         known(core::kMediaErrors, "VFW_E_NOT_CONNECTED", "80040209")},
        {"media error listed before the success code of the same value", core::media_error_text,
         0x8004022DL, known(core::kMediaErrors, "VFW_E_DUPLICATE_NAME", "8004022d")},
        {"control code has an empty description", core::media_error_text, 0x800A0006L,
         "\nCTL_E_OVERFLOW (800a0006)\n"},
        {"media codes fall back to the sound table", core::media_error_text, 0x88780096L,
         known(core::kSoundErrors, "DSERR_BUFFERLOST", "88780096")},
        {"unknown media code", core::media_error_text, 0x80041234L,
         "\n Unknown DirectShow Error (80041234 [4660])"},
        {"network code", core::network_error_text, 10061, "\nWSAECONNREFUSED (274d)\n[10061] Connection refused"},
        {"unknown network code", core::network_error_text, 0, "\n Unknown WinSock Error (0 [0])"},
    };
    // The label is streamed because the loop continues after a mismatch and the failure has to say
    // which case it belongs to.
    for (const auto& c : cases) EXPECT_EQ(c.text(c.code), c.expected) << c.what;
}

// Ties the named constants to the table: looking up the value of each must give the entry with the
// same name, so a mistyped constant or table code shows up here.
TEST(ErrorText, NamedDisplayCodesMatchTheTable) {
    struct Named {
        long code;
        const char* name;
    };
    const std::vector<Named> named = {
        {core::DDERR_GENERIC, "DDERR_GENERIC"},
        {core::DDERR_OUTOFVIDEOMEMORY, "DDERR_OUTOFVIDEOMEMORY"},
        {core::DDERR_WASSTILLDRAWING, "DDERR_WASSTILLDRAWING"},
        {core::DDERR_SURFACELOST, "DDERR_SURFACELOST"},
        {core::DDERR_INVALIDPARAMS, "DDERR_INVALIDPARAMS"},
        {core::DDERR_UNSUPPORTED, "DDERR_UNSUPPORTED"},
        {core::DDERR_NOTFOUND, "DDERR_NOTFOUND"},
    };
    for (const auto& n : named) {
        const core::ErrorEntry* e = core::error_find(core::kDisplayErrors, n.code);
        // The entry is dereferenced next, so a missing code has to end the test here.
        ASSERT_NE(e, nullptr) << n.name;
        EXPECT_STREQ(e->name, n.name);
        // Failure codes of the display facility, or the general failure codes it reuses.
        const long high = n.code & 0xFFFF0000L;
        // The mask keeps bits 16 to 31, so 0x887601c2 becomes 0x88760000. It also clears the upper
        // half of a sign-extended 64-bit long, which would otherwise match none of the three
        // values.
        EXPECT_TRUE(high == 0x88760000L || high == 0x80000000L || high == 0x80070000L) << n.name;
    }
}

// Guards the tables against lost, added or reordered entries. Adding an entry means updating the
// count here, and the end names too if it goes first or last.
TEST(ErrorTables, SizesEndsAndOneLineDescriptions) {
    struct Shape {
        const ErrorTable* table;
        size_t count;
        const char* first;
        const char* last;
    };
    // The display, input and media tables hold every code of their published lists between
    // the first and last names.
    const std::vector<Shape> shapes = {
        {&core::kDisplayErrors, 119, "DDERR_ALREADYINITIALIZED", "DDERR_NOTINITIALIZED"},
        {&core::kSoundErrors, 15, "DSERR_ALLOCATED", "DSERR_UNINITIALIZED"},
        {&core::kInputErrors, 23, "DI_NOTATTACHED", "E_PENDING"},
        {&core::kMediaErrors, 192, "CTL_E_ILLEGALFUNCTIONCALL", "VFW_E_BAD_KEY"},
        {&core::kNetworkErrors, 51, "WSABASEERR", "WSANO_DATA"},
    };
    for (const auto& s : shapes) {
        const ErrorTable& t = *s.table;
        // Stops the test on a wrong count, before the last entry and the fixed media indexes 39
        // and 40 are read.
        ASSERT_EQ(t.count, s.count) << t.service;
        EXPECT_STREQ(t.entries[0].name, s.first);
        EXPECT_STREQ(t.entries[t.count - 1].name, s.last);
        for (size_t i = 0; i < t.count; ++i) {
            const core::ErrorEntry& e = t.entries[i];
            ASSERT_NE(e.description, nullptr) << e.name;
            // The text functions put the line breaks around a description themselves, so one
            // inside it would add an extra line to the report.
            EXPECT_EQ(std::strchr(e.description, '\n'), nullptr) << e.name;
            const bool control = std::strncmp(e.name, "CTL_E_", 6) == 0;
            // Compares two conditions, so it fails both ways: for a control code with a
            // description and for any other code without one.
            EXPECT_EQ(control, e.description[0] == '\0') << e.name;
        }
    }
    // The control codes come first, forty of them.
    EXPECT_STREQ(core::kMediaErrors.entries[39].name, "CTL_E_REPLACEMENTSTOOLONG");
    // Index 39 is the fortieth entry, so index 40 is the first one after the control codes.
    EXPECT_EQ(std::strncmp(core::kMediaErrors.entries[40].name, "VFW_", 4), 0);
}

// ---- List and combo lines ----

// A list control holding at most capacity lines.
struct FakeList : core::ListControl {
    // Checked against the current number of lines at each add, so 0 makes a control that refuses
    // even its first line.
    size_t capacity = 1000;
    bool delete_frees_nothing = false;  // a broken control: deleting keeps the line
    std::vector<std::string> lines;
    // Stays -1 until a line is selected, which lets a test see that nothing was selected.
    int selected = -1;
    int deletes = 0;

    // Returning false is how the control says it is full; the add functions react by deleting the
    // oldest line and trying again.
    bool add(const std::string& line) override {
        if (lines.size() >= capacity) return false;
        lines.push_back(line);
        return true;
    }
    void delete_first() override {
        // Counts the call before looking whether a line goes, so attempts on an empty or broken
        // control are counted too.
        ++deletes;
        if (!delete_frees_nothing && !lines.empty()) lines.erase(lines.begin());
    }
    void select_last() override { selected = int(lines.size()) - 1; }
    int count() const override { return int(lines.size()); }
};

// Gives the list and combo functions one fixed signature, so each test can run the same steps on
// both.
struct AddFn {
    const char* name;
    void (*add)(FakeList&, const char*, int);
};
const AddFn kAdders[] = {
    {"list", [](FakeList& l, const char* s, int n) { core::list_add_line(l, "%s %d", s, n); }},
    {"combo", [](FakeList& l, const char* s, int n) { core::combo_add_line(l, "%s %d", s, n); }},
};

TEST(ListLines, FullControlDropsOldestLinesAndSelectsTheNewOne) {
    for (const auto& fn : kAdders) {
        FakeList list;
        list.capacity = 3;
        for (int i = 1; i <= 3; ++i) fn.add(list, "line", i);
        fn.add(list, "line", 4);
        EXPECT_EQ(list.lines, (std::vector<std::string>{"line 2", "line 3", "line 4"})) << fn.name;
        EXPECT_EQ(list.selected, 2) << fn.name;
        EXPECT_EQ(list.deletes, 1) << fn.name;
    }
}

TEST(ListLines, LongLineIsCutTo150Characters) {
    FakeList list;
    std::string longer(400, 'x');
    core::list_add_line(list, "%s", longer.c_str());
    ASSERT_EQ(list.lines.size(), 1u);
    EXPECT_EQ(list.lines[0], std::string(150, 'x'));
}

// A retry loop that waits for add to succeed would hang on these controls, so the number of
// deletes has to be bounded.
TEST(ListLines, ControlThatNeverTakesTheLineEndsTheLoop) {
    struct Case {
        const char* what;
        size_t capacity;
        bool broken_delete;
        size_t lines_before;
    };
    const std::vector<Case> cases = {
        {"empty control without room", 0, false, 0},
        {"deleting does not free room", 2, true, 2},
    };
    for (const auto& c : cases) {
        for (const auto& fn : kAdders) {
            FakeList list;
            // Fills the lines directly instead of through add, so the delete count and the
            // selection still have their starting values when the call under test begins.
            list.lines.assign(c.lines_before, "old");
            list.capacity = c.capacity;
            list.delete_frees_nothing = c.broken_delete;
            fn.add(list, "new", 1);
            EXPECT_EQ(list.selected, -1) << c.what << " / " << fn.name;
            // At most one delete for each line present at the start: none for the empty control,
            // two for the broken one.
            EXPECT_LE(list.deletes, int(c.lines_before)) << c.what << " / " << fn.name;
        }
    }
}

// ---- Reports ----

class ReportTest : public SimTest {};

TEST_F(ReportTest, IconFollowsTheTitle) {
    start();
    struct Case {
        const char* title;
        platform::Icon icon;
    };
    // The title is matched exactly, including case: "Error" gets the stop icon, "error" gets none.
    const std::vector<Case> cases = {
        {"Failure", platform::Icon::Exclamation},
        {"Error", platform::Icon::Stop},
        {"Save the Data?", platform::Icon::None},
        {"error", platform::Icon::None},
    };
    // Just its address matters; it stands in for a window handle that can be recognised in the
    // recorded box.
    int owner = 0;
    for (const auto& c : cases) {
        // The simulation keeps the boxes of earlier passes, so without clearing, the size check
        // would fail on the second title.
        sim::clear_message_boxes();
        EXPECT_EQ(core::report(&owner, c.title, "SetDisplayMode failed! %s", "\nX (1)\nY"), platform::kOk);
        ASSERT_EQ(sim::message_boxes().size(), 1u) << c.title;
        const sim::MessageBox& box = sim::message_boxes()[0];
        EXPECT_EQ(box.caption, c.title);
        EXPECT_EQ(box.icon, c.icon) << c.title;
        EXPECT_EQ(box.buttons, platform::Buttons::Ok);
        EXPECT_EQ(box.owner, &owner);
        EXPECT_EQ(box.text, "SetDisplayMode failed! \nX (1)\nY");
    }
}

TEST_F(ReportTest, ButtonsAndAnswerPassThroughAndTextIsCapped) {
    sim::Config cfg;
    // Scripted answers are looked up by caption, so this one applies because the box below is
    // titled with core::kFailure.
    cfg.answers["Failure"] = platform::kNo;
    start(cfg);
    const std::string huge(3000, 'a');
    EXPECT_EQ(core::report_buttons(nullptr, core::kFailure, platform::Buttons::YesNo, "%s", huge.c_str()),
              platform::kNo);
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].buttons, platform::Buttons::YesNo);
    EXPECT_EQ(sim::message_boxes()[0].text, std::string(1024, 'a'));
}

// Forwards to the simulated boxes and notes what the focus keeper held while a box was open.
struct FocusSpy : platform::Ui {
    platform::Ui* inner = nullptr;
    // Points at the variable registered as focus keeper, so its value can be read while a box is
    // open.
    platform::Window* slot = nullptr;
    std::vector<platform::Window> seen;
    int message_box(platform::Window owner, const std::string& text, const std::string& caption, platform::Icon icon,
                    platform::Buttons buttons) override {
        // Noted before forwarding, since the report puts the old value back once the box returns.
        seen.push_back(*slot);
        return inner->message_box(owner, text, caption, icon, buttons);
    }
    void debug_output(const std::string& text) override { inner->debug_output(text); }
};

TEST_F(ReportTest, FocusKeeperHoldsTheOwnerWhileTheBoxIsOpen) {
    start();
    int main_window = 0, panel = 0;
    platform::Window focus = &main_window;
    FocusSpy spy;
    spy.inner = platform::g_services.ui;
    spy.slot = &focus;
    // Swapped in after start(), so that the spy wraps the simulated boxes that start() installed.
    platform::g_services.ui = &spy;
    core::register_focus_keeper(&focus);

    core::report(&panel, core::kError, "first");
    // A null owner is stored in the keeper as well, so null is expected here and not the main
    // window left in place.
    core::report(nullptr, core::kError, "second");

    // The keeper and the spy are locals of this test, so both global pointers must be reset before
    // it returns or later reports would use dead objects.
    core::register_focus_keeper(nullptr);
    platform::g_services.ui = spy.inner;
    EXPECT_EQ(spy.seen, (std::vector<platform::Window>{&panel, nullptr}));
    EXPECT_EQ(focus, &main_window);
}

TEST_F(ReportTest, DebugPrintSendsTheFormattedTextCapped) {
    start();
    core::debug_print("tick %d late by %.1f ms", 12, 2.5);
    const std::string huge(1500, 'b');
    core::debug_print("%s", huge.c_str());
    // One entry for each call, with the 1500 characters of the second cut to 1024.
    EXPECT_EQ(sim::debug_lines(), (std::vector<std::string>{"tick 12 late by 2.5 ms", std::string(1024, 'b')}));
}

// ---- Host names ----

TEST_F(ReportTest, HostNameIsCachedAndFallsBackToTheDottedAddress) {
    // The first number of the dotted form is in the top byte: 0x0A 00 00 01 reads 10.0.0.1.
    const uint32_t lab = 0x0A000001;      // 10.0.0.1
    const uint32_t other = 0xC0A80102;    // 192.168.1.2
    sim::Config cfg;
    cfg.host_names[lab] = "lab-pc";
    start(cfg);
    // The cache is global and outlasts a single test, so it is emptied first to keep an earlier
    // name from answering for these addresses.
    core::host_cache_free();

    EXPECT_EQ(core::host_name(lab), "lab-pc");
    EXPECT_EQ(core::host_name(other), "192.168.1.2");

    // The found name is kept; the dotted fallback is not.
    sim::config().host_names.erase(lab);
    // The configured names are now reversed: "lab-pc" can come just from the cache, and "monitor"
    // just from a fresh lookup, which shows that the dotted address was not stored.
    sim::config().host_names[other] = "monitor";
    EXPECT_EQ(core::host_name(lab), "lab-pc");
    EXPECT_EQ(core::host_name(other), "monitor");

    // With the cache emptied, the name erased above is really gone and the first address falls
    // back to its dotted form.
    core::host_cache_free();
    EXPECT_EQ(core::host_name(lab), "10.0.0.1");
    core::host_cache_free();
}

}  // namespace
