// The real network service on the loopback interface: a connection both ways, readability, the
// end of a stream, a send to a peer that has gone (no SIGPIPE), a peer that stops reading (the
// send fails instead of waiting), TCP_NODELAY, and a refused connect.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/report.h"
#include "platform/net.h"

namespace {

// Runs platform::linux_net() against real sockets within one thread. The fixture builds a
// connected pair before each of its tests, and the tests then drive one end and watch the other
// through the same Net object. Failures are compared as Winsock numbers, although the sockets are
// Linux ones. The tests without the fixture cover a refused connect, IPv4 text and name lookups.
struct Pair {
    platform::Socket listener, client, server;
};

class LinuxNet : public ::testing::Test {
protected:
    platform::Net& net = *platform::linux_net();
    Pair p;
    void SetUp() override {
        long code = 0;
        uint16_t port = 0;
        // Port 0 lets the system pick a free port, handed back through port, so parallel runs
        // don't collide.
        ASSERT_TRUE(net.tcp_listen(0x7F000001, 0, &p.listener, &port, &code)) << code;
        ASSERT_GT(port, 0);
        port_ = port;
        // Connecting before accept doesn't deadlock the single thread: the kernel completes the
        // handshake while the connection waits in the listener's queue.
        ASSERT_TRUE(net.tcp_connect(0x7F000001, port, 2000, &p.client, &code)) << code;
        uint32_t peer = 0;
        ASSERT_TRUE(net.accept(p.listener, 2000, &p.server, &peer, &code)) << code;
        EXPECT_EQ(peer, 0x7F000001u);
    }
    // Runs after a failed SetUp assertion too, and after tests that closed the server themselves,
    // so close also meets sockets that are not open.
    void TearDown() override {
        long code = 0;
        net.close(&p.client, &code);
        net.close(&p.server, &code);
        net.close(&p.listener, &code);
    }
    uint16_t port_ = 0;
};

TEST_F(LinuxNet, BytesGoBothWaysAndTheEndIsSeen) {
    long code = 0;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(p.client.id, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_EQ(net.readable(p.client, 0, &code), 0);
    ASSERT_TRUE(net.send(p.server, "\033<ntnaff>", 9, &code));
    EXPECT_EQ(net.readable(p.client, 2000, &code), 1);
    char buf[16];
    EXPECT_EQ(net.recv(p.client, buf, sizeof buf, &code), 9);
    EXPECT_EQ(std::string(buf, 9), "\033<ntnaff>");
    ASSERT_TRUE(net.send(p.client, "\033<bell>", 7, &code));
    // wait_any answers 0 here where readable answers 1 for the same state, so their results can't
    // be tested alike.
    EXPECT_EQ(net.wait_any(&p.server, 1, 2000, &code), 0);
    EXPECT_EQ(net.recv(p.server, buf, sizeof buf, &code), 7);
    net.close(&p.server, &code);
    // A closed peer also makes the socket readable; only the recv of 0 bytes tells the end from
    // data.
    EXPECT_EQ(net.readable(p.client, 2000, &code), 1);
    EXPECT_EQ(net.recv(p.client, buf, sizeof buf, &code), 0);
}

TEST_F(LinuxNet, ASendToAPeerThatHasGoneFailsWithoutASignal) {
    long code = 0;
    net.close(&p.server, &code);
    bool failed = false;
    // The first send can still succeed, as the kernel just buffers it; the peer's reset makes a
    // later one fail. Stopping at once keeps that failure's code.
    for (int i = 0; i < 100 && !failed; ++i) failed = !net.send(p.client, "\033<op>line", 9, &code);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(code == 10054 || code == 10058) << core::network_error_text(code);
}

TEST_F(LinuxNet, APeerThatStopsReadingFailsTheSendInsteadOfBlockingIt) {
    const std::vector<char> chunk(64 * 1024, 'x');
    long code = 0;
    int sent = 0;
    while (sent < 4096 && net.send(p.client, chunk.data(), chunk.size(), &code)) ++sent;
    // The cap of 4096 chunks of 64 KiB is 256 MiB, far beyond ordinary socket buffers.
    EXPECT_LT(sent, 4096);
    EXPECT_EQ(code, 10035);
}

TEST(LinuxNetConnect, ARefusedConnectIsReported) {
    platform::Net& net = *platform::linux_net();
    platform::Socket listener, s;
    long code = 0;
    uint16_t port = 0;
    ASSERT_TRUE(net.tcp_listen(0x7F000001, 0, &listener, &port, &code));
    net.close(&listener, &code);  // nobody listens there now
    EXPECT_FALSE(net.tcp_connect(0x7F000001, port, 2000, &s, &code));
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(code, 10061);
    // 274d is 10061 in hexadecimal.
    EXPECT_EQ(core::network_error_text(code), "\nWSAECONNREFUSED (274d)\n[10061] Connection refused");
}

TEST(LinuxNetAddress, DottedTexts) {
    uint32_t a = 0;
    EXPECT_TRUE(platform::parse_ipv4("192.168.1.20", &a));
    EXPECT_EQ(a, 0xC0A80114u);
    EXPECT_EQ(platform::ipv4_text(a), "192.168.1.20");
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4 ", "", "0001.2.3.4"})
        EXPECT_FALSE(platform::parse_ipv4(bad, &a)) << bad;
}

// Lookups through the system's resolver (the hosts file for localhost), each within its bound.
TEST(LinuxNetLookup, NamesBothWaysAndANameThatIsNotThere) {
    platform::Net& net = *platform::linux_net();
    uint32_t a = 0;
    long code = 0;
    ASSERT_TRUE(net.resolve("localhost", &a, &code)) << code;
    EXPECT_EQ(a, 0x7F000001u);
    std::string name;
    ASSERT_TRUE(net.reverse_lookup(0x7F000001, &name));
    EXPECT_FALSE(name.empty());
    // The .invalid domain is reserved never to exist; which code comes back depends on the
    // machine's resolver.
    EXPECT_FALSE(net.resolve("no-such-host.invalid", &a, &code));
    EXPECT_TRUE(code == 11001 || code == 11002 || code == 10060) << code;
}

}  // namespace
