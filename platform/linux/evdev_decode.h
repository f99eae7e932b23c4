// Pure parts of the evdev input: classifying a device from its udev properties (or, where udev
// has none, from its event codes), and turning kernel events into button events. No device is
// touched here, so these are tested with tables of properties and events.
#pragma once
#include <linux/input.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/input.h"

namespace platform::linux_backend {

// What a node is; one node can be more than one (a keyboard with a touchpad's buttons).
enum DeviceClassBits : unsigned {
    kClassNone = 0,
    kClassKeyboard = 1,
    kClassMouse = 2,
    kClassJoystick = 4,
};

// From udev's ID_INPUT_KEYBOARD, ID_INPUT_MOUSE and ID_INPUT_JOYSTICK ("1" when set). A node
// udev calls a keyboard and a mouse is both; ID_INPUT_KEY alone (power buttons, lid switches)
// is neither.
unsigned classify_udev(const std::map<std::string, std::string>& properties);

// Whether udev classified the node at all (ID_INPUT is set).
bool udev_knows(const std::map<std::string, std::string>& properties);

// The stamp of a kernel event in nanoseconds on the clock the device was set to.
int64_t event_time_ns(const input_event& ev);

enum class Decoded { Button, Ignored, Dropped };

// One kernel event: a press or release of a button in `index` (event code -> button), an event
// to ignore (autorepeat, axes, sync reports, other codes), or SYN_DROPPED (the kernel lost
// events: the caller resynchronises the device's state).
Decoded decode_event(const input_event& ev, const std::map<int, int>& index, InputEvent* out);

// Text for a node that could not be used: the group to join for a permission refusal.
std::string node_refusal_text(const std::string& node, int error);

}  // namespace platform::linux_backend
