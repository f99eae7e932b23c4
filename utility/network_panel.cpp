// The Network Monitor panel. The address checks are the runner's own (core settings), so that
// what the panel stores is exactly what the runner accepts.
#include "utility/network_panel.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/format.h"
#include "core/panel.h"
#include "core/report.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "utility/shell.h"
#include "utility/test_panels.h"

namespace utility {

namespace {

using core::format_text;

constexpr int kHelpContext = 9;
constexpr const char* kPanelTitle = "Network Monitor";

// The panel's test connection; it lives only while the panel is open.
struct NetPanel {
    platform::Socket socket;
    uint32_t ipv4 = 0;
    int port = 0;
    std::string host;         // the monitor as the texts name it
    int sequence = 0;         // of the next packet
    std::string title_base;   // the host window's title before the panel's own part
};

NetPanel g_net;

platform::Window owner() { return reinterpret_cast<platform::Window>(intptr_t(shell_state().menu)); }

void set_title(const std::string& text) {
    if (platform::HostWindow* w = core::dialog_host()) w->title = g_net.title_base + " : " + text;
}

// Closes the test connection, if any ("Close socket failed %s"), and says so in the title.
void close_connection() {
    if (g_net.socket.is_open()) {
        long code = 0;
        if (!platform::net().close(&g_net.socket, &code))
            core::report(owner(), core::kFailure, "Close socket failed %s", core::network_error_text(code).c_str());
    }
    g_net.socket = platform::Socket{};
    set_title("Unconnected");
}

// Whether text is written as dotted numbers (digits and dots only, or nothing): such a text is
// an address or invalid, never a name to look up.
bool numeric_text(const std::string& text) {
    for (char c : text)
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The port field as a number: 0 when it is not one (refused by the check like any port below
// 1024), and kept within int.
int port_number(const std::string& text) {
    const char* s = text.c_str();
    while (*s == ' ') ++s;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s) return 0;
    while (*end == ' ') ++end;
    if (*end != '\0') return 0;
    if (errno == ERANGE || v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// The address and port fields as a checked monitor address: dotted numbers, else a host name
// looked up. Each failure is reported with the runner's texts.
bool fields_address(core::MonitorAddress* m, uint32_t* ipv4) {
    const std::string text = core::dialog_text(kNetAddress);
    core::MonitorAddress a;
    uint32_t found = 0;
    long code = 0;
    const bool ok =
        numeric_text(text) ? platform::parse_ipv4(text, &found) : platform::net().resolve(text, &found, &code);
    if (!ok) {
        core::report(owner(), core::kFailure, "Invalid Internet address <%s>", text.c_str());
        return false;
    }
    for (int i = 0; i < 4; ++i) a.octets[i] = int((found >> (24 - 8 * i)) & 0xFF);
    a.port = port_number(core::dialog_text(kNetPort));
    a.disabled_flag = core::dialog_checked(kNetDisable);
    a.enabled = !a.disabled_flag;
    if (!core::monitor_address_valid(owner(), a, ipv4)) return false;
    *m = a;
    return true;
}

void panel_open() {
    g_net = NetPanel{};
    if (platform::HostWindow* w = core::dialog_host()) {
        // The panel's part of the title is replaced by the connection state.
        const std::string suffix = std::string(" : ") + kPanelTitle;
        g_net.title_base = w->title;
        if (g_net.title_base.size() >= suffix.size() &&
            g_net.title_base.compare(g_net.title_base.size() - suffix.size(), suffix.size(), suffix) == 0)
            g_net.title_base.resize(g_net.title_base.size() - suffix.size());
    }
    const std::string key = core::key_name(core::kKeyMonitorAddress);
    std::string text;
    if (!core::registry_read(owner(), key, &text)) return;  // absent: the template's defaults
    core::MonitorAddress m;
    if (!core::parse_monitor_address(text, &m)) {
        core::report(owner(), core::kFailure, "Invalid default value <%s> for Registry Key <%s>", text.c_str(),
                     key.c_str());
        return;
    }
    const std::string dotted = format_text("%d.%d.%d.%d", m.octets[0], m.octets[1], m.octets[2], m.octets[3]);
    uint32_t ipv4 = 0;
    // A stored address that is no address is shown as it stands, for the operator to mend.
    core::dialog_set_text(kNetAddress, platform::parse_ipv4(dotted, &ipv4) ? core::host_name(ipv4) : dotted);
    core::dialog_set_text(kNetPort, format_text("%d", m.port));
    core::dialog_set_checked(kNetDisable, m.disabled_flag);
}

void connect() {
    g_net.sequence = 0;
    close_connection();
    core::MonitorAddress m;
    uint32_t ipv4 = 0;
    if (!fields_address(&m, &ipv4)) return;
    const std::string host = core::host_name(ipv4);
    platform::Socket s;
    long code = 0;
    if (!platform::net().tcp_connect(ipv4, uint16_t(m.port), kNetConnectTimeoutMs, &s, &code)) {
        core::report(owner(), core::kFailure, "Connect to %s:%d failed %s", host.c_str(), m.port,
                     core::network_error_text(code).c_str());
        return;
    }
    g_net.socket = s;
    g_net.ipv4 = ipv4;
    g_net.port = m.port;
    g_net.host = host;
    const std::string connected = format_text("Connected to %s:%d", host.c_str(), m.port);
    set_title(connected);
    platform::ui().message_box(owner(), connected, kPanelTitle, platform::Icon::Information, platform::Buttons::Ok);
}

void send_packet() {
    if (!g_net.socket.is_open()) {
        core::report(owner(), core::kFailure, "Must be Connected first.");
        return;
    }
    std::string local;
    if (int rc = platform::files().host_name(&local); rc != 0) {
        core::report(owner(), core::kFailure, "Cannot get local host name %s", std::strerror(rc));
        return;
    }
    uint32_t local_ip = 0;
    long code = 0;
    if (!platform::net().resolve(local, &local_ip, &code)) {
        core::report(owner(), core::kFailure, "Cannot get local host IP %s", core::network_error_text(code).c_str());
        return;
    }
    const std::string packet = format_text("Packet from %s to %s:%d, sequence number %d",
                                           core::host_name(local_ip).c_str(), g_net.host.c_str(), g_net.port,
                                           g_net.sequence++);
    core::dialog_set_text(kNetPacket, packet);
    // A test packet goes out as it stands, with no escape tag: a monitor shows it as unframed text.
    if (!platform::net().send(g_net.socket, packet.data(), packet.size(), &code)) {
        core::report(owner(), core::kFailure, "Send to %s:%d failed %s", g_net.host.c_str(), g_net.port,
                     core::network_error_text(code).c_str());
        close_connection();
    }
}

void select() {
    close_connection();
    core::MonitorAddress m;
    uint32_t ipv4 = 0;
    if (!fields_address(&m, &ipv4)) return;
    if (!core::registry_write(owner(), core::key_name(core::kKeyMonitorAddress), core::monitor_address_text(m)))
        return;  // reported; the panel stays for another try
    core::dialog_close();
}

}  // namespace

bool network_panel_connected() { return g_net.socket.is_open(); }

int network_panel_handler(int event, int64_t, int64_t) {
    switch (event) {
    case core::kPanelInit: {
        long code = 0;
        if (!platform::net().available(&code)) {
            core::report(owner(), core::kFailure, "Network not available.");
            return 0;
        }
        panel_open();
        return 1;
    }
    case kNetConnect: connect(); return 1;
    case kNetSend: send_packet(); return 1;
    case 1: select(); return 1;
    case core::kPanelCancel:
        close_connection();
        core::host_cache_free();
        core::dialog_close();
        return 1;
    case core::kPanelHelp: open_help(kHelpContext); return 1;
    }
    return 1;
}

}  // namespace utility
