/*
 * Opens a trigger box on a device node and sends or reads single bytes through it. open_dio_node
 * picks the parallel or serial opener, which prepares the descriptor completely before wrapping it
 * in a DioNode that owns and closes it. A failed step closes the descriptor, fills *error and
 * returns null, while a latency timer that cannot be set only adds a note. Reads and writes return
 * 0 or an errno value, which error_text turns into words.
 */
#include "platform/linux/dio_nodes.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/backend.h"

namespace platform::linux_backend {

namespace {

// Permission errors name the group that usually owns such nodes; other errors get the system's
// text.
std::string refusal(const std::string& node, int error, const char* group) {
    if (error == EACCES || error == EPERM) return node + ": permission denied (join group " + group + ")";
    return node + ": " + std::strerror(error);
}

class ParallelPort : public DioNode {
public:
    explicit ParallelPort(int fd) : fd_(fd) {}
    ~ParallelPort() override {
        // The claim is given back through the descriptor, so this must come before close.
        ioctl(fd_, PPRELEASE);
        close(fd_);
    }
    int write(uint8_t code, int64_t* when_ns) override {
        // Stamped just before the request, so the byte leaves at or after this time. It is set
        // even when the write fails.
        if (when_ns) *when_ns = monotonic_ns();
        unsigned char v = code;
        return ioctl(fd_, PPWDATA, &v) == 0 ? 0 : errno;
    }
    int read(uint8_t* value) override {
        unsigned char v = 0;
        // Reads the port's status lines, not the data byte that write put out.
        if (ioctl(fd_, PPRSTATUS, &v) != 0) return errno;
        *value = v;
        return 0;
    }
    std::string error_text(int code) override { return std::strerror(code); }

private:
    int fd_;
};

class SerialBox : public DioNode {
public:
    explicit SerialBox(int fd) : fd_(fd) {}
    ~SerialBox() override { close(fd_); }
    int write(uint8_t code, int64_t* when_ns) override {
        if (when_ns) *when_ns = monotonic_ns();
        for (;;) {
            // The :: is needed because the member write hides the system call. The descriptor is
            // non-blocking, so a full output queue returns EAGAIN instead of waiting.
            ssize_t n = ::write(fd_, &code, 1);
            if (n == 1) return 0;
            // A signal came before the byte was taken: try again, keeping the first time stamp.
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? errno : EIO;
        }
    }
    int read(uint8_t* value) override {
        for (;;) {
            ssize_t n = ::read(fd_, value, 1);
            if (n == 1) return 0;
            // EAGAIN tells the caller that no byte is waiting, EIO that the box is gone.
            if (n == 0) return hung_up() ? EIO : EAGAIN;
            if (errno == EINTR) continue;
            return errno;
        }
    }
    std::string error_text(int code) override { return std::strerror(code); }

private:
    // A raw read gives 0 both when nothing came and when the box went away (unplugged, the far
    // end of a pseudo-terminal closed): only the hang-up tells them apart.
    bool hung_up() {
        pollfd p{fd_, POLLIN, 0};
        // A timeout of 0 makes this a check without waiting. The three error flags are reported
        // even though only POLLIN was asked for.
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    int fd_;
};

std::unique_ptr<DioNode> open_parallel(const std::string& node, std::string* error) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = refusal(node, errno, "lp");
        return nullptr;
    }
    // ppdev refuses data and status requests until the port is claimed. On failure there is no
    // claim to release, so a plain close is enough.
    if (ioctl(fd, PPCLAIM) != 0) {
        *error = node + ": the port cannot be claimed: " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<ParallelPort>(fd);
}

std::unique_ptr<DioNode> open_serial(const std::string& node, std::string* error, std::vector<std::string>* notes) {
    // O_NOCTTY keeps the box from becoming the controlling terminal; O_NONBLOCK keeps the opening
    // from waiting for a carrier signal.
    int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = refusal(node, errno, "dialout");
        return nullptr;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        *error = node + ": not a serial port: " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    // Raw: every byte goes out and comes in as it is, at once.
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines and CREAD enables receiving.
    t.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME both 0 a read returns at once, giving 0 when nothing has come;
    // SerialBox::read relies on this.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = node + ": raw mode cannot be set: " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    // Drops bytes queued before raw mode, so the first read does not return old input.
    tcflush(fd, TCIOFLUSH);
    const std::string timer = latency_timer_path(node);
    if (!timer.empty() && access(timer.c_str(), F_OK) == 0) {
        // FTDI chips hold bytes back for up to 16 ms by default.
        FILE* f = std::fopen(timer.c_str(), "w");
        bool set = f && std::fputs("1", f) >= 0;
        // The text is buffered, so a refusal by the kernel may show only at fclose. It stands
        // first in the condition so that the file is closed even when fputs failed.
        if (f) set = std::fclose(f) == 0 && set;
        if (!set) notes->push_back("dio: " + node + ": the latency timer cannot be set to 1 ms (" + timer + ")");
    }
    return std::make_unique<SerialBox>(fd);
}

}  // namespace

std::string latency_timer_path(const std::string& node) {
    const std::string prefix = "/dev/ttyUSB";
    if (node.compare(0, prefix.size(), prefix) != 0 || node.size() == prefix.size()) return "";
    const std::string name = node.substr(5);
    // For "/dev/ttyUSB12", name is "ttyUSB12" and this checks "12". Accepting digits alone keeps
    // slashes and dots out of the sysfs path.
    for (char c : name.substr(6))
        if (c < '0' || c > '9') return "";
    return "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
}

std::unique_ptr<DioNode> open_dio_node(DioNodeKind kind, const std::string& node, std::string* error,
                                       std::vector<std::string>* notes) {
    if (kind == DioNodeKind::ParallelPort) return open_parallel(node, error);
    return open_serial(node, error, notes);
}

}  // namespace platform::linux_backend
