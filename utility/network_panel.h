// The Network Monitor panel (template 13): the remote monitor's address and port are typed,
// tried with a short-lived connection and a test packet, and stored in Monitor_Address, where
// the runner reads them at its start.
#pragma once
#include <cstdint>

namespace utility {

// The panel's controls.
inline constexpr int kNetAddress = 100, kNetPort = 101, kNetConnect = 102, kNetSend = 103, kNetPacket = 104,
                     kNetDisable = 105;
// Longest a test connection may take to come up.
inline constexpr int kNetConnectTimeoutMs = 5000;

// The handler of template 13 (the test-handler protocol of the utility's panels).
int network_panel_handler(int event, int64_t a, int64_t b);

// Whether the panel holds a test connection now.
bool network_panel_connected();

}  // namespace utility
