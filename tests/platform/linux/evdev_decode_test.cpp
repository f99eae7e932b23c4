// The pure parts of the evdev input over tables: udev classification and kernel events turned
// into button events (there are no input devices and no uinput on a build machine).
#include <linux/input.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/evdev_decode.h"

namespace {

using namespace platform::linux_backend;

TEST(EvdevDecode, UdevPropertiesClassifyNodes) {
    using Props = std::map<std::string, std::string>;
    struct Case {
        Props props;
        unsigned want;
        bool known;
    };
    const Case cases[] = {
        {{{"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"}, {"ID_INPUT_KEYBOARD", "1"}}, kClassKeyboard, true},
        {{{"ID_INPUT", "1"}, {"ID_INPUT_MOUSE", "1"}}, kClassMouse, true},
        {{{"ID_INPUT", "1"}, {"ID_INPUT_JOYSTICK", "1"}}, kClassJoystick, true},
        // A wireless receiver's combined node is a keyboard and a mouse.
        {{{"ID_INPUT", "1"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_INPUT_MOUSE", "1"}}, kClassKeyboard | kClassMouse, true},
        // Power button, lid switch: keys but no keyboard.
        {{{"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"}}, kClassNone, true},
        {{{"ID_INPUT", "1"}, {"ID_INPUT_TOUCHPAD", "1"}}, kClassNone, true},
        {{{"ID_INPUT_KEYBOARD", "0"}}, kClassNone, false},
        {{}, kClassNone, false},  // no udev database: the caller looks at the event codes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_udev(c.props), c.want);
        EXPECT_EQ(udev_knows(c.props), c.known);
    }
}

input_event ev(uint16_t type, uint16_t code, int32_t value, long sec = 100, long usec = 250) {
    input_event e{};
    e.input_event_sec = sec;
    e.input_event_usec = usec;
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

TEST(EvdevDecode, KernelEventsBecomeButtonEventsWithTheirStamps) {
    const std::map<int, int> index = {{KEY_SPACE, 0}, {KEY_LEFTSHIFT, 1}, {BTN_LEFT, 2}};
    struct Case {
        input_event e;
        Decoded want;
        int button;
        bool pressed;
    };
    const Case cases[] = {
        {ev(EV_KEY, KEY_SPACE, 1), Decoded::Button, 0, true},
        {ev(EV_KEY, KEY_SPACE, 2), Decoded::Ignored, 0, false},  // autorepeat
        {ev(EV_KEY, KEY_SPACE, 0), Decoded::Button, 0, false},
        {ev(EV_KEY, KEY_LEFTSHIFT, 1), Decoded::Button, 1, true},
        {ev(EV_KEY, KEY_A, 1), Decoded::Ignored, 0, false},       // not a button of the device
        {ev(EV_KEY, BTN_LEFT, 1), Decoded::Button, 2, true},
        {ev(EV_MSC, MSC_SCAN, 0x70039), Decoded::Ignored, 0, false},
        {ev(EV_REL, REL_X, 5), Decoded::Ignored, 0, false},       // motion: no button
        {ev(EV_ABS, ABS_X, 512), Decoded::Ignored, 0, false},
        {ev(EV_SYN, SYN_REPORT, 0), Decoded::Ignored, 0, false},
        {ev(EV_SYN, SYN_DROPPED, 0), Decoded::Dropped, 0, false},
    };
    for (const Case& c : cases) {
        platform::InputEvent out;
        ASSERT_EQ(decode_event(c.e, index, &out), c.want) << c.e.type << " " << c.e.code << " " << c.e.value;
        if (c.want != Decoded::Button) continue;
        EXPECT_EQ(out.button, c.button);
        EXPECT_EQ(out.pressed, c.pressed);
        EXPECT_EQ(out.time_ns, 100000250000);
    }
}

TEST(EvdevDecode, RefusedNodesNameTheGroupToJoin) {
    EXPECT_EQ(node_refusal_text("/dev/input/event3", EACCES),
              "input: /dev/input/event3: permission denied (join group input)");
    EXPECT_EQ(node_refusal_text("/dev/input/event3", ENOENT), "input: /dev/input/event3: No such file or directory");
}

}  // namespace
