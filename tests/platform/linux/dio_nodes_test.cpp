// Trigger boxes on device nodes. The serial box is tested over a pseudo-terminal pair (a real
// tty with termios); a parallel port cannot be had on a build machine, so only its refusals are.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/backend.h"
#include "platform/linux/dio_nodes.h"
#include "platform/platform.h"

namespace {

using namespace platform;

class PtyPair {
public:
    PtyPair() {
        char name[128] = {};
        termios t;
        cfmakeraw(&t);  // the test's end passes bytes through as they are
        if (openpty(&master_, &slave_, name, &t, nullptr) == 0) name_ = name;
    }
    ~PtyPair() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    const std::string& name() const { return name_; }
    int master() const { return master_; }

private:
    int master_ = -1, slave_ = -1;
    std::string name_;
};

// Reads what arrives at the master end until `want` bytes came (the kernel hands pty bytes
// over on a work queue, so they may take a moment) or a second passed.
std::vector<uint8_t> drain(int fd, size_t want) {
    std::vector<uint8_t> got;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    uint8_t buf[64];
    for (int i = 0; i < 1000 && got.size() < want; ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else
            platform::sleep_ms(1);
    }
    return got;
}

// The box's next byte, waiting up to a second for it to arrive.
int read_within_a_second(DioNode& box, uint8_t* v) {
    int rc = EAGAIN;
    for (int i = 0; i < 1000 && (rc = box.read(v)) == EAGAIN; ++i) platform::sleep_ms(1);
    return rc;
}

TEST(SerialBox, EveryCodeIsOneRawByteAndBytesFromTheBoxAreRead) {
    PtyPair pty;
    ASSERT_FALSE(pty.name().empty());
    std::string error;
    ASSERT_TRUE(platform::use_linux());
    std::unique_ptr<DioNode> box = linux_dio()->open_node(DioNodeKind::SerialBox, pty.name(), &error);
    ASSERT_NE(box, nullptr) << error;
    // Bytes a cooked tty would change or act on: newline, carriage return, ^C, ^D, ^S, DEL, 0xFF.
    const std::vector<uint8_t> codes = {0x00, 0x0A, 0x0D, 0x03, 0x04, 0x13, 0x7F, 0xFF, 0x5A};
    int64_t prev = 0;
    for (uint8_t c : codes) {
        int64_t when = 0;
        ASSERT_EQ(box->write(c, &when), 0);
        EXPECT_GE(when, prev);  // stamped on the clock, in order
        prev = when;
    }
    EXPECT_EQ(drain(pty.master(), codes.size()), codes);
    uint8_t v = 0;
    EXPECT_EQ(box->read(&v), EAGAIN);  // nothing sent yet
    const uint8_t from_box[] = {0x11, 0x0D};
    ASSERT_EQ(write(pty.master(), from_box, 2), 2);
    ASSERT_EQ(read_within_a_second(*box, &v), 0);
    EXPECT_EQ(v, 0x11);  // ^Q is data, not flow control
    ASSERT_EQ(read_within_a_second(*box, &v), 0);
    EXPECT_EQ(v, 0x0D);  // and CR stays CR
}

// A box that goes away (unplugged; here the far end of the pseudo-terminal closed) hangs the
// tty up, after which a raw read gives 0 as when nothing came: the read must say it failed.
TEST(SerialBox, ABoxThatGoesAwayFailsItsReads) {
    int master = -1, slave = -1;
    char name[128] = {};
    termios t;
    cfmakeraw(&t);
    ASSERT_EQ(openpty(&master, &slave, name, &t, nullptr), 0);
    ASSERT_TRUE(platform::use_linux());
    std::string error;
    std::unique_ptr<DioNode> box = linux_dio()->open_node(DioNodeKind::SerialBox, name, &error);
    ASSERT_NE(box, nullptr) << error;
    uint8_t v = 0;
    EXPECT_EQ(box->read(&v), EAGAIN);
    close(master);
    EXPECT_EQ(box->read(&v), EIO);
    EXPECT_NE(box->write(0x55, nullptr), 0);
    close(slave);
}

TEST(SerialBox, NodesThatCannotBeBoxesAreRefusedWithAReason) {
    struct Case {
        DioNodeKind kind;
        std::string node;
        std::string error;
    };
    const Case cases[] = {
        {DioNodeKind::SerialBox, "/dev/ttyUSB97", "/dev/ttyUSB97: No such file or directory"},
        {DioNodeKind::SerialBox, "/dev/null", "/dev/null: not a serial port: Inappropriate ioctl for device"},
        {DioNodeKind::ParallelPort, "/dev/parport9", "/dev/parport9: No such file or directory"},
        {DioNodeKind::ParallelPort, "/dev/null", "/dev/null: the port cannot be claimed: Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(linux_dio()->open_node(c.kind, c.node, &error), nullptr) << c.node;
        EXPECT_EQ(error, c.error);
    }
}

TEST(SerialBox, OnlyUsbSerialNodesHaveALatencyTimer) {
    EXPECT_EQ(linux_backend::latency_timer_path("/dev/ttyUSB0"), "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer");
    EXPECT_EQ(linux_backend::latency_timer_path("/dev/ttyUSB12"), "/sys/bus/usb-serial/devices/ttyUSB12/latency_timer");
    EXPECT_EQ(linux_backend::latency_timer_path("/dev/ttyACM0"), "");
    EXPECT_EQ(linux_backend::latency_timer_path("/dev/ttyUSB"), "");
    EXPECT_EQ(linux_backend::latency_timer_path("/dev/ttyUSB0/../x"), "");
}

}  // namespace
