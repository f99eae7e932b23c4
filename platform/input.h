// Attached input devices (keyboards, mice, joysticks) by instance name, their push buttons by
// name, and their state or their buffered events.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct InputDeviceInfo {
    std::string instance_name;  // "Keyboard", "Mouse", a joystick's own name, "Joystick 1", ...;
                                // unique within one listing
    bool polled = false;        // read by read_state on a timer; else event-driven
};

// One buffered event of an event-driven device.
struct InputEvent {
    int button = 0;        // index into buttons()
    bool pressed = false;
    int64_t time_ns = 0;   // the device's own time stamp, on the clock's counter
};

enum class InputRead { Event, None, Error };
enum class InputWait { Ready, Woken, Error };

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The push buttons' names in button order, without sign ("Space", "Left Shift", "Button 0").
    virtual const std::vector<std::string>& buttons() = 0;
    virtual bool polled() = 0;
    // Polled devices: one byte per button into state[0..n), bit 7 set while pressed.
    // 0, or an error code for error_text.
    virtual int read_state(uint8_t* state, int n) = 0;
    // Event-driven devices: the next buffered event. Autorepeats are never reported.
    virtual InputRead read_event(InputEvent* out, int* error) = 0;
    // Event-driven devices: waits until an event may be read, or wake() is called.
    virtual InputWait wait(int* error) = 0;
    // Ends a wait in progress (or the next one) with Woken. Any thread.
    virtual void wake() = 0;
    virtual std::string error_text(int code) = 0;
    // Where the device's time stamps come from, as the diagnostic list names it: "kernel"
    // (stamped by the kernel when the event happened), "window system" (stamped when the
    // program read the event), "simulated".
    virtual const char* time_source() { return "unnamed"; }
};

class Input {
public:
    virtual ~Input() = default;
    // The attached devices in a fixed order. False with *error when they cannot be listed.
    virtual bool enumerate(std::vector<InputDeviceInfo>* out, std::string* error) = 0;
    // Opens (and acquires) the device of that instance name (exactly as enumerated).
    // nullptr with *error when it cannot be had.
    virtual std::unique_ptr<InputDevice> open(const std::string& instance_name, std::string* error) = 0;
    // Where the devices' time stamps come from ("kernel (evdev)", ...); empty when unknown.
    virtual std::string time_source() { return ""; }
    // Lines for the diagnostic list about devices refused (with the group to join), unplugged or
    // plugged in since the last call; each is given once.
    virtual std::vector<std::string> take_notes() { return {}; }
};

// The key names of the system keyboard in button order, with the code each key has as a
// Linux input event code. The names are the ones item files use ("Space", "Numpad .").
struct KeyName {
    int code;
    const char* name;
};
const std::vector<KeyName>& keyboard_key_names();
// Mouse button names: "Button 0" (left), "Button 1" (right), "Button 2" (middle), ...
std::string mouse_button_name(int n);

// Instance names of a listing made unique (regardless of case, as item files name devices):
// the second and later devices of a name get their node appended, "Gamepad (event7)"; the
// first keeps its name. nodes[i] is device i's own tag (its event node).
void make_instance_names_unique(std::vector<std::string>* names, const std::vector<std::string>& nodes);

}  // namespace platform
