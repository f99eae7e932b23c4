// Smoke tests of the real input and digital I/O backends: they run on machines without input
// devices or boards, touch no port, and never wait.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// A false return from enumerate must come with a message, while a true return may still leave the
// list empty, so the checks on the entries hold on a machine with no devices.
TEST(LinuxInput, EnumeratesOnlyOfferedNamesAndRefusesUnknownOnes) {
    platform::Input* in = platform::linux_input();
    std::vector<platform::InputDeviceInfo> list;
    std::string error;
    if (!in->enumerate(&list, &error)) {
        EXPECT_FALSE(error.empty());  // no /dev/input here
    }
    std::set<std::string> aliases;
    // The set catches repeats: insert gives false in second when a name is already there. Only
    // names that begin with "Joystick " must differ from one another; other names may repeat.
    for (const auto& d : list) {
        EXPECT_FALSE(d.polled) << d.instance_name;
        if (d.instance_name.rfind("Joystick ", 0) == 0) {
            EXPECT_TRUE(aliases.insert(d.instance_name).second) << d.instance_name;
        }
    }
    // Cleared so that the text checked after open can come only from open, not from an enumerate
    // that failed before it.
    error.clear();
    EXPECT_EQ(in->open("No Such Device Name", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Names and codes are each held to be unique, so a lookup in either direction has one answer. The
// listed names must be present exactly as spelled, since the match is on the whole string.
TEST(LinuxInput, KeyNameTableHasTheNamesItemsUse) {
    std::set<std::string> names;
    std::set<int> codes;
    for (const auto& k : platform::keyboard_key_names()) {
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        EXPECT_TRUE(codes.insert(k.code).second) << k.name;
    }
    for (const char* n : {"Space", "Left Shift", "Right Shift", "A", "Z", "0", "9", "Enter", "Numpad .",
                          "Right Arrow", "Backspace", "Delete"})
        EXPECT_EQ(names.count(n), 1u) << n;
    EXPECT_EQ(platform::mouse_button_name(2), "Button 2");
}

TEST(LinuxDio, MissingBoardGivesACodeAndItsText) {
    platform::Dio* dio = platform::linux_dio();
    // The code is kept because board_error_text takes it as its argument and must turn it into
    // some text.
    const int rc = dio->board_config(97, platform::kDioPortA, platform::kDioIn);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(dio->board_error_text(rc).empty());
    unsigned v = 0;
    EXPECT_NE(dio->board_in(97, platform::kDioPortA, &v), 0);
    dio->board_close(97);  // nothing open: no effect
}

}  // namespace
