// Input devices on Linux through evdev (/dev/input/event*, libevdev).
//
// The keyboards are offered together as one device "Keyboard" and the mice as "Mouse", each
// with the button names item files use; every joystick or gamepad is offered by its own name
// and as "Joystick N" (N from 1, in device order). All of them are event-driven: a device is
// read without grabbing it, autorepeats are dropped, and its wait can be ended by wake().
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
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

#include "platform/platform.h"

namespace platform {

namespace {

enum class Class { Other, Keyboard, Mouse, Joystick };

// One opened event node.
struct Node {
    int fd = -1;
    libevdev* dev = nullptr;
    std::string name;
    Class cls = Class::Other;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() {
        if (dev) libevdev_free(dev);
        if (fd >= 0) close(fd);
    }
};

bool has_key(libevdev* d, unsigned code) { return libevdev_has_event_code(d, EV_KEY, code) == 1; }

bool joystick_button(unsigned code) {
    return (code >= BTN_JOYSTICK && code < BTN_DIGI) || (code >= BTN_TRIGGER_HAPPY && code <= BTN_TRIGGER_HAPPY40);
}

Class classify(libevdev* d) {
    if (has_key(d, KEY_A) && has_key(d, KEY_SPACE) && has_key(d, KEY_ENTER)) return Class::Keyboard;
    if (has_key(d, BTN_LEFT) && libevdev_has_event_type(d, EV_REL)) return Class::Mouse;
    for (unsigned c = BTN_JOYSTICK; c < BTN_DIGI; ++c)
        if (has_key(d, c)) return Class::Joystick;
    return Class::Other;
}

// Every event node that can be opened, in node-number order. False with *error when the
// folder cannot be read.
// The nodes the last scan could not open, with the reason.
std::mutex g_skipped_mutex;
std::vector<std::string> g_skipped;

bool scan(std::vector<std::unique_ptr<Node>>* out, std::string* error) {
    out->clear();
    std::vector<std::string> skipped;
    DIR* dir = opendir("/dev/input");
    if (!dir) {
        *error = std::string("/dev/input: ") + std::strerror(errno);
        return false;
    }
    std::vector<int> numbers;
    while (dirent* e = readdir(dir)) {
        int n = -1;
        if (std::sscanf(e->d_name, "event%d", &n) == 1 && n >= 0) numbers.push_back(n);
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    for (int n : numbers) {
        const std::string path = "/dev/input/event" + std::to_string(n);
        auto node = std::make_unique<Node>();
        node->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (node->fd < 0) {  // not permitted to read it: not offered
            const int e = errno;
            std::string line = path + ": " + std::strerror(e);
            if (e == EACCES || e == EPERM) line += " (join the group input)";
            skipped.push_back(line);
            continue;
        }
        if (libevdev_new_from_fd(node->fd, &node->dev) != 0) {
            node->dev = nullptr;
            continue;
        }
        libevdev_set_clock_id(node->dev, CLOCK_MONOTONIC);
        node->cls = classify(node->dev);
        const char* name = libevdev_get_name(node->dev);
        node->name = name ? name : "";
        if (node->cls != Class::Other) out->push_back(std::move(node));
    }
    std::lock_guard<std::mutex> g(g_skipped_mutex);
    g_skipped = std::move(skipped);
    return true;
}

std::string joystick_alias(int n) { return "Joystick " + std::to_string(n); }

class EvdevDevice : public InputDevice {
public:
    EvdevDevice() { wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~EvdevDevice() override {
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    bool ok() const { return wake_fd_ >= 0 && !nodes_.empty(); }

    // The buttons of a device class: the keyboard's fixed table, the mouse buttons that some
    // mouse has, or a joystick's own buttons in code order.
    void set_up(Class cls) {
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
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped by the kernel: the sync events bring the states up to date.
                sync_ = true;
            } else if (rc < 0) {
                *error = -rc;
                return InputRead::Error;
            }
            if (ev.type != EV_KEY || ev.value == 2) continue;
            auto it = index_.find(int(ev.code));
            if (it == index_.end()) continue;
            out->button = it->second;
            out->pressed = ev.value != 0;
            out->time_ns = int64_t(ev.input_event_sec) * 1000000000 + int64_t(ev.input_event_usec) * 1000;
            return InputRead::Event;
        }
        current_ = 0;
        return InputRead::None;
    }

    InputWait wait(int* error) override {
        std::vector<pollfd> fds;
        fds.push_back({wake_fd_, POLLIN, 0});
        for (auto& n : nodes_) fds.push_back({n->fd, POLLIN, 0});
        for (;;) {
            const int rc = poll(fds.data(), fds.size(), -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                *error = errno;
                return InputWait::Error;
            }
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v = 0;
            ssize_t r = ::read(wake_fd_, &v, sizeof v);
            (void)r;
            return InputWait::Woken;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                *error = ENODEV;
                return InputWait::Error;
            }
        }
        current_ = 0;
        return InputWait::Ready;
    }

    void wake() override {
        const uint64_t one = 1;
        ssize_t r = ::write(wake_fd_, &one, sizeof one);
        (void)r;
    }

    std::string error_text(int code) override { return std::strerror(code); }
    const char* time_source() override { return "kernel"; }

private:
    void add(int code, const std::string& name) {
        index_[code] = int(names_.size());
        names_.push_back(name);
    }

    int wake_fd_ = -1;
    std::vector<std::string> names_;
    std::map<int, int> index_;  // event code -> button
    size_t current_ = 0;        // the node being read
    bool sync_ = false;
};

class EvdevInput : public Input {
public:
    std::vector<std::string> skipped_devices() override {
        std::lock_guard<std::mutex> g(g_skipped_mutex);
        return g_skipped;
    }

    bool enumerate(std::vector<InputDeviceInfo>* out, std::string* error) override {
        std::vector<std::unique_ptr<Node>> nodes;
        out->clear();
        if (!scan(&nodes, error)) return false;
        bool keyboard = false, mouse = false;
        for (auto& n : nodes) {
            keyboard = keyboard || n->cls == Class::Keyboard;
            mouse = mouse || n->cls == Class::Mouse;
        }
        if (keyboard) out->push_back({"Keyboard", false});
        if (mouse) out->push_back({"Mouse", false});
        int j = 0;
        for (auto& n : nodes) {
            if (n->cls != Class::Joystick) continue;
            out->push_back({n->name, false});
            out->push_back({joystick_alias(++j), false});
        }
        return true;
    }

    std::unique_ptr<InputDevice> open(const std::string& name, std::string* error) override {
        std::vector<std::unique_ptr<Node>> nodes;
        if (!scan(&nodes, error)) return nullptr;
        auto d = std::make_unique<EvdevDevice>();
        Class cls = Class::Joystick;
        if (name == "Keyboard" || name == "Mouse") {
            cls = name == "Keyboard" ? Class::Keyboard : Class::Mouse;
            for (auto& n : nodes)
                if (n->cls == cls) d->nodes_.push_back(std::move(n));
        } else {
            int j = 0;
            for (auto& n : nodes) {
                if (n->cls != Class::Joystick) continue;
                if (n->name == name || joystick_alias(++j) == name) {
                    d->nodes_.push_back(std::move(n));
                    break;
                }
            }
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
};

}  // namespace

Input* linux_input() {
    static EvdevInput input;
    return &input;
}

}  // namespace platform
