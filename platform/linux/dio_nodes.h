// Trigger boxes on device nodes: parallel ports through ppdev and USB-serial boxes through
// termios (raw mode, one byte per code, the FTDI latency timer at 1 ms where the kernel offers
// it).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/dio.h"

namespace platform::linux_backend {

// Opens a box; nullptr with *error. *notes gets lines about settings that could not be made.
std::unique_ptr<DioNode> open_dio_node(DioNodeKind kind, const std::string& node, std::string* error,
                                       std::vector<std::string>* notes);

// The sysfs file of a USB-serial node's latency timer ("/dev/ttyUSB0" ->
// "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"); empty for other nodes.
std::string latency_timer_path(const std::string& node);

}  // namespace platform::linux_backend
