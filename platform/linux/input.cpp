// Input devices on Linux through evdev (/dev/input/event*, libevdev), found and followed with
// libudev.
//
// The keyboards are offered together as one device "Keyboard" and the mice as "Mouse", each
// with the button names item files use; every joystick or gamepad is offered by its own name
// and as "Joystick N" (N from 1, in device order); a second device of the same name has its
// event node appended ("Gamepad (event7)"). Nodes are classified by udev's ID_INPUT_*
// properties (by their event codes where udev has none). All of them are event-driven: a
// device is read without grabbing it, autorepeats are dropped, and its wait can be ended by
// wake(). Every node's time stamps are set to CLOCK_MONOTONIC, the clock's own; a node that
// cannot be set is refused, never read on another clock. A keyboard or mouse plugged in while
// the device is open joins it; a node pulled out is dropped with a note, and the device fails
// only when its last node is gone.
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/evdev_decode.h"
#include "platform/platform.h"

namespace platform {

using linux_backend::decode_event;
using linux_backend::Decoded;
using linux_backend::kClassJoystick;
using linux_backend::kClassKeyboard;
using linux_backend::kClassMouse;
using linux_backend::kClassNone;

namespace {

// Finds the readable evdev nodes, sorts them into keyboards, mice and joysticks, and turns their
// key events into numbered button presses and releases. Listing and opening each scan the folder
// afresh; opening moves the matching nodes into one device, builds its button table, then discards
// what is already queued. A reader is expected to call read_event until it returns None and only
// then wait, because libevdev may hold events it has already taken from the descriptor, which poll
// cannot see. The eventfd polled beside the nodes lets wake end a blocked wait.
enum class Class { Other, Keyboard, Mouse, Joystick };

unsigned class_bit(Class c) {
    switch (c) {
        case Class::Keyboard: return kClassKeyboard;
        case Class::Mouse: return kClassMouse;
        case Class::Joystick: return kClassJoystick;
        case Class::Other: break;
    }
    return kClassNone;
}

// Lines about nodes that were refused, unplugged or plugged in, for the diagnostic list.
std::mutex g_notes_mutex;
std::vector<std::string> g_notes;

void note(const std::string& line) {
    std::lock_guard<std::mutex> g(g_notes_mutex);
    // The same refusal is told once, not at every scan.
    for (const std::string& n : g_notes)
        if (n == line) return;
    g_notes.push_back(line);
}

// One opened event node.
struct Node {
    int fd = -1;
    libevdev* dev = nullptr;
    std::string name;
    std::string path;
    unsigned cls = 0;  // DeviceClassBits

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // libevdev_free leaves the descriptor open, so both are released here. Either may be unset
    // when scan gives up on a node halfway.
    ~Node() {
        if (dev) libevdev_free(dev);
        if (fd >= 0) close(fd);
    }
};

bool has_key(libevdev* d, unsigned code) { return libevdev_has_event_code(d, EV_KEY, code) == 1; }

bool joystick_button(unsigned code) {
    return (code >= BTN_JOYSTICK && code < BTN_DIGI) || (code >= BTN_TRIGGER_HAPPY && code <= BTN_TRIGGER_HAPPY40);
}

// By event codes, for nodes udev has not classified (no udev database, as in a container).
unsigned classify_codes(libevdev* d) {
    if (has_key(d, KEY_A) && has_key(d, KEY_SPACE) && has_key(d, KEY_ENTER)) return kClassKeyboard;
    if (has_key(d, BTN_LEFT) && libevdev_has_event_type(d, EV_REL)) return kClassMouse;
    for (unsigned c = BTN_JOYSTICK; c < BTN_DIGI; ++c)
        if (has_key(d, c)) return kClassJoystick;
    return kClassNone;
}

// The properties udev keeps for a device.
std::map<std::string, std::string> properties_of(udev_device* dev) {
    std::map<std::string, std::string> out;
    for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e; e = udev_list_entry_get_next(e)) {
        const char* v = udev_list_entry_get_value(e);
        out[udev_list_entry_get_name(e)] = v ? v : "";
    }
    return out;
}

// Opens one event node for reading on CLOCK_MONOTONIC; nullptr (with a note) when it cannot be.
std::unique_ptr<Node> open_node(const std::string& path, const std::map<std::string, std::string>* props) {
    auto node = std::make_unique<Node>();
    node->path = path;
    node->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (node->fd < 0) {
        note(linux_backend::node_refusal_text(path, errno));
        return nullptr;
    }
    if (libevdev_new_from_fd(node->fd, &node->dev) != 0) {
        node->dev = nullptr;
        return nullptr;
    }
    const char* name = libevdev_get_name(node->dev);
    node->name = name ? name : "";
    node->cls = props && linux_backend::udev_knows(*props) ? linux_backend::classify_udev(*props)
                                                           : classify_codes(node->dev);
    if (node->cls == kClassNone) return nullptr;
    if (int rc = libevdev_set_clock_id(node->dev, CLOCK_MONOTONIC); rc != 0) {
        note("input: " + path + " (" + node->name + "): time stamps cannot be set to CLOCK_MONOTONIC (" +
             std::strerror(-rc) + "); not used");
        return nullptr;
    }
    return node;
}

// Every input node that can be opened and is a keyboard, mouse or joystick, in node-number
// order: listed by udev, or from /dev/input where udev lists nothing. False with *error when
// neither can be read.
bool scan(std::vector<std::unique_ptr<Node>>* out, std::string* error) {
    out->clear();
    std::map<int, std::pair<std::string, std::map<std::string, std::string>>> found;
    if (udev* u = udev_new()) {
        udev_enumerate* en = udev_enumerate_new(u);
        udev_enumerate_add_match_subsystem(en, "input");
        udev_enumerate_scan_devices(en);
        for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
            udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
            if (!dev) continue;
            const char* node = udev_device_get_devnode(dev);
            int n = -1;
            if (node && std::sscanf(node, "/dev/input/event%d", &n) == 1 && n >= 0)
                found[n] = {node, properties_of(dev)};
            udev_device_unref(dev);
        }
        udev_enumerate_unref(en);
        udev_unref(u);
    }
    if (found.empty()) {
        DIR* dir = opendir("/dev/input");
        if (!dir) {
            *error = std::string("/dev/input: ") + std::strerror(errno);
            return false;
        }
        while (dirent* e = readdir(dir)) {
            int n = -1;
            if (std::sscanf(e->d_name, "event%d", &n) == 1 && n >= 0) found[n] = {"/dev/input/event" + std::to_string(n), {}};
        }
        closedir(dir);
    }
    for (auto& [n, entry] : found) {
        std::unique_ptr<Node> node = open_node(entry.first, entry.second.empty() ? nullptr : &entry.second);
        if (node) out->push_back(std::move(node));
    }
    return true;
}

std::string joystick_alias(int n) { return "Joystick " + std::to_string(n); }

class EvdevDevice : public InputDevice {
public:
    EvdevDevice() { wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~EvdevDevice() override {
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    bool ok() const { return wake_fd_ >= 0 && !nodes_.empty(); }

    // The buttons of a device class: the keyboard's fixed table, the mouse buttons that some
    // mouse has, or a joystick's own buttons in code order. Starts following hot-plug.
    void set_up(Class cls) {
        cls_ = cls;
        watch_hotplug();
        if (cls == Class::Keyboard) {
            for (const KeyName& k : keyboard_key_names()) add(k.code, k.name);
            return;
        }
        if (cls == Class::Mouse) {
            static const unsigned codes[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
            int last = 1;  // a mouse has at least its two buttons
            for (int i = 0; i < 5; ++i)
                for (auto& n : nodes_)
                    if (has_key(n->dev, codes[i])) last = std::max(last, i);
            for (int i = 0; i <= last; ++i) add(int(codes[i]), mouse_button_name(i));
            return;
        }
        int b = 0;
        for (unsigned c = 0; c <= KEY_MAX; ++c) {
            if (!joystick_button(c)) continue;
            for (auto& n : nodes_) {
                if (has_key(n->dev, c)) {
                    add(int(c), "Button " + std::to_string(b++));
                    break;
                }
            }
        }
    }

    std::vector<std::unique_ptr<Node>> nodes_;

    const std::vector<std::string>& buttons() override { return names_; }
    bool polled() override { return false; }
    int read_state(uint8_t*, int) override { return ENOTSUP; }

    InputRead read_event(InputEvent* out, int* error) override {
        while (current_ < nodes_.size()) {
            Node& n = *nodes_[current_];
            input_event ev;
            int rc = libevdev_next_event(n.dev, sync_ ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL, &ev);
            if (rc == -EAGAIN) {
                if (sync_) {
                    sync_ = false;
                    continue;
                }
                ++current_;
                continue;
            }
            if (rc == -ENODEV) {
                drop_node(current_, "unplugged");
                if (nodes_.empty()) {
                    *error = ENODEV;
                    return InputRead::Error;
                }
                continue;
            }
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped by the kernel: the sync events bring the states up to date.
                sync_ = true;
            } else if (rc < 0) {
                *error = -rc;
                return InputRead::Error;
            }
            if (decode_event(ev, index_, out) == Decoded::Button) return InputRead::Event;
        }
        current_ = 0;
        return InputRead::None;
    }

    InputWait wait(int* error) override {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wake_fd_, POLLIN, 0});
            const size_t monitor_at = fds.size();
            if (monitor_) fds.push_back({udev_monitor_get_fd(monitor_), POLLIN, 0});
            const size_t nodes_at = fds.size();
            for (auto& n : nodes_) fds.push_back({n->fd, POLLIN, 0});
            int rc;
            do {
                rc = poll(fds.data(), fds.size(), -1);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0) {
                *error = errno;
                return InputWait::Error;
            }
            if (fds[0].revents & POLLIN) {
                uint64_t v = 0;
                ssize_t r = ::read(wake_fd_, &v, sizeof v);
                (void)r;
                return InputWait::Woken;
            }
            bool readable = false;
            // Nodes gone from under us (from the back, so the indices stay right).
            for (size_t i = fds.size(); i-- > nodes_at;) {
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                    drop_node(i - nodes_at, "unplugged");
                else if (fds[i].revents & POLLIN)
                    readable = true;
            }
            if (monitor_ && (fds[monitor_at].revents & POLLIN)) follow_hotplug();
            if (nodes_.empty()) {
                *error = ENODEV;
                return InputWait::Error;
            }
            if (readable) {
                current_ = 0;
                return InputWait::Ready;
            }
        }
    }

    // The counter keeps its value until read, so a wake sent before wait begins still ends it.
    void wake() override {
        const uint64_t one = 1;
        ssize_t r = ::write(wake_fd_, &one, sizeof one);
        (void)r;
    }

    std::string error_text(int code) override {
        if (code == ENODEV) return "the device was unplugged";
        return std::strerror(code);
    }
    const char* time_source() override { return "kernel"; }

private:
    void add(int code, const std::string& name) {
        // The button number is the name's position in names_, which keeps read_event and buttons()
        // in agreement.
        index_[code] = int(names_.size());
        names_.push_back(name);
    }

    void drop_node(size_t i, const char* why) {
        if (i >= nodes_.size()) return;
        note("input: " + nodes_[i]->path + " (" + nodes_[i]->name + ") " + why);
        nodes_.erase(nodes_.begin() + long(i));
        current_ = 0;
    }

    void watch_hotplug() {
        udev_ = udev_new();
        if (!udev_) return;
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (!monitor_) return;
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
        if (udev_monitor_enable_receiving(monitor_) != 0) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }

    // A node added or removed: removed ones of this device are dropped; a new keyboard or
    // mouse joins the Keyboard or Mouse device (a joystick is its own device, offered by the
    // next enumeration).
    void follow_hotplug() {
        while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
            const char* action = udev_device_get_action(dev);
            const char* node = udev_device_get_devnode(dev);
            if (action && node && std::strncmp(node, "/dev/input/event", 16) == 0) {
                if (std::strcmp(action, "remove") == 0) {
                    for (size_t i = 0; i < nodes_.size(); ++i)
                        if (nodes_[i]->path == node) drop_node(i, "unplugged");
                } else if (std::strcmp(action, "add") == 0 && cls_ != Class::Joystick) {
                    std::map<std::string, std::string> props = properties_of(dev);
                    std::unique_ptr<Node> n = open_node(node, &props);
                    if (n && (n->cls & class_bit(cls_))) {
                        note("input: " + n->path + " (" + n->name + ") plugged in");
                        nodes_.push_back(std::move(n));
                    }
                }
            }
            udev_device_unref(dev);
        }
    }

    int wake_fd_ = -1;
    Class cls_ = Class::Other;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::vector<std::string> names_;
    std::map<int, int> index_;  // event code -> button
    size_t current_ = 0;        // the node being read
    // Applies to the node at current_; read_event moves to the next node only once this is false.
    bool sync_ = false;
};

// One device of a listing: the keyboards together, the mice together, or one joystick node
// (by its own name or its alias).
struct Entry {
    std::string name;
    Class cls = Class::Other;
    size_t node = 0;  // a joystick's node
};

std::string node_tag(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The devices the nodes make, with unique names: two identical gamepads are "Gamepad" and
// "Gamepad (event7)".
std::vector<Entry> listing(const std::vector<std::unique_ptr<Node>>& nodes) {
    std::vector<Entry> out;
    std::vector<std::string> tags;
    bool keyboard = false, mouse = false;
    for (auto& n : nodes) {
        keyboard = keyboard || (n->cls & kClassKeyboard);
        mouse = mouse || (n->cls & kClassMouse);
    }
    if (keyboard) {
        out.push_back({"Keyboard", Class::Keyboard, 0});
        tags.push_back("keyboards");
    }
    if (mouse) {
        out.push_back({"Mouse", Class::Mouse, 0});
        tags.push_back("mice");
    }
    int j = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!(nodes[i]->cls & kClassJoystick)) continue;
        out.push_back({nodes[i]->name, Class::Joystick, i});
        out.push_back({joystick_alias(++j), Class::Joystick, i});
        tags.push_back(node_tag(nodes[i]->path));
        tags.push_back(node_tag(nodes[i]->path));
    }
    std::vector<std::string> names;
    for (const Entry& e : out) names.push_back(e.name);
    make_instance_names_unique(&names, tags);
    for (size_t i = 0; i < out.size(); ++i) out[i].name = names[i];
    return out;
}

class EvdevInput : public Input {
public:
    bool enumerate(std::vector<InputDeviceInfo>* out, std::string* error) override {
        std::vector<std::unique_ptr<Node>> nodes;
        out->clear();
        if (!scan(&nodes, error)) return false;
        for (const Entry& e : listing(nodes)) out->push_back({e.name, false});
        return true;
    }

    std::unique_ptr<InputDevice> open(const std::string& name, std::string* error) override {
        std::vector<std::unique_ptr<Node>> nodes;
        if (!scan(&nodes, error)) return nullptr;
        auto d = std::make_unique<EvdevDevice>();
        Class cls = Class::Joystick;
        for (const Entry& e : listing(nodes)) {
            if (e.name != name) continue;
            cls = e.cls;
            if (cls == Class::Joystick) {
                d->nodes_.push_back(std::move(nodes[e.node]));
            } else {
                for (auto& n : nodes)
                    if (n->cls & class_bit(cls)) d->nodes_.push_back(std::move(n));
            }
            break;
        }
        if (!d->ok()) {
            *error = d->nodes_.empty() ? "no such device" : std::strerror(errno);
            return nullptr;
        }
        d->set_up(cls);
        // Events queued before the device was opened are not reported.
        int dummy = 0;
        InputEvent e;
        while (d->read_event(&e, &dummy) == InputRead::Event) {
        }
        return d;
    }

    std::string time_source() override { return "kernel (evdev)"; }

    std::vector<std::string> take_notes() override {
        std::lock_guard<std::mutex> g(g_notes_mutex);
        std::vector<std::string> out;
        out.swap(g_notes);
        return out;
    }
};

}  // namespace

Input* linux_input() {
    // Built on the first call and shared by all callers, who must not delete it.
    static EvdevInput input;
    return &input;
}

}  // namespace platform
