/*
 * Turns udev properties and evdev events into the program's own terms, keeping no state between
 * calls. Devices are classified from a property map; events are decoded through the caller's
 * code-to-button index. An errno value becomes a readable message.
 */
#include "platform/linux/evdev_decode.h"

#include <cerrno>
#include <cstring>

namespace platform::linux_backend {

namespace {

// A missing key counts as unset, as does a value other than exactly "1".
bool set(const std::map<std::string, std::string>& p, const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->second == "1";
}

}  // namespace

unsigned classify_udev(const std::map<std::string, std::string>& p) {
    unsigned c = kClassNone;
    if (set(p, "ID_INPUT_KEYBOARD")) c |= kClassKeyboard;
    if (set(p, "ID_INPUT_MOUSE")) c |= kClassMouse;
    if (set(p, "ID_INPUT_JOYSTICK")) c |= kClassJoystick;
    return c;
}

bool udev_knows(const std::map<std::string, std::string>& p) { return set(p, "ID_INPUT"); }

int64_t event_time_ns(const input_event& ev) {
    // Widened before multiplying, so a 32-bit field cannot overflow: 2 s and 5 us give 2000005000.
    return int64_t(ev.input_event_sec) * 1000000000 + int64_t(ev.input_event_usec) * 1000;
}

Decoded decode_event(const input_event& ev, const std::map<int, int>& index, InputEvent* out) {
    // Must precede the EV_KEY test, which would return Ignored and hide the lost events.
    if (ev.type == EV_SYN && ev.code == SYN_DROPPED) return Decoded::Dropped;
    if (ev.type != EV_KEY) return Decoded::Ignored;
    if (ev.value == 2) return Decoded::Ignored;  // autorepeat
    auto it = index.find(int(ev.code));
    if (it == index.end()) return Decoded::Ignored;
    out->button = it->second;
    out->pressed = ev.value != 0;
    out->time_ns = event_time_ns(ev);
    return Decoded::Button;
}

std::string node_refusal_text(const std::string& node, int error) {
    if (error == EACCES || error == EPERM) return "input: " + node + ": permission denied (join group input)";
    return "input: " + node + ": " + std::strerror(error);
}

}  // namespace platform::linux_backend
