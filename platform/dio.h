// Digital I/O: an 8255-style board (ports A, B, C with C split in two halves) reached either
// by direct port access at a base address or through a board library by board number, and the
// game port at 0x201.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Board-library port numbers and directions.
inline constexpr int kDioPortA = 10;
inline constexpr int kDioPortB = 11;
inline constexpr int kDioPortCLow = 12;
inline constexpr int kDioPortCHigh = 13;
inline constexpr int kDioOut = 1;
inline constexpr int kDioIn = 2;

inline constexpr int kGamePort = 0x201;

// A trigger box on a device node: a parallel port through ppdev ("/dev/parport0"), or a
// USB-serial box ("/dev/ttyUSB0", "/dev/ttyACM0") that takes one byte per output code.
enum class DioNodeKind { ParallelPort, SerialBox };

struct DioNodeEntry {
    DioNodeKind kind = DioNodeKind::SerialBox;
    std::string node;  // "/dev/parport0", "/dev/ttyUSB0"
};

// A PCI device with a block of four I/O ports (an 8255 board).
struct PciIoDevice {
    std::string description;  // vendor and device
    std::string slot;         // "0000:03:00.0"
    int base = 0;             // the first of the four ports
};

class DioNode {
public:
    virtual ~DioNode() = default;
    // Sets the output lines to `code` (the parallel port's data lines, or one byte sent to the
    // box). *when_ns (when given) is the clock's counter just before the write. 0 or an errno.
    virtual int write(uint8_t code, int64_t* when_ns) = 0;
    // The input lines (the parallel port's status lines), or the next byte the box sent.
    // 0, EAGAIN when a serial box sent nothing, or an errno.
    virtual int read(uint8_t* value) = 0;
    virtual std::string error_text(int code) = 0;
};

class Dio {
public:
    virtual ~Dio() = default;

    // --- Trigger boxes on device nodes ---
    // Opens the node as that kind of box. nullptr with *error (naming the group to join when
    // permission is refused) when it cannot be used; every backend without such boxes refuses.
    virtual std::unique_ptr<DioNode> open_node(DioNodeKind kind, const std::string& node, std::string* error) {
        (void)kind;
        (void)node;
        *error = "trigger boxes on device nodes are not available here";
        return nullptr;
    }
    // Notes about the last open_node (a latency timer that could not be set, ...); taken once.
    virtual std::vector<std::string> take_notes() { return {}; }
    // The trigger-box nodes present on this machine, in name order.
    virtual std::vector<DioNodeEntry> list_nodes() { return {}; }

    // --- What the machine offers ---
    // Whether this process may use direct port access at all (probed; nothing stays open).
    virtual bool direct_io_available() = 0;
    // The PCI devices with a four-port I/O range, in slot order.
    virtual std::vector<PciIoDevice> pci_io4_devices() = 0;
    // The four-port I/O base of the PCI device in that slot, or -1.
    virtual int pci_io_base(const std::string& slot) = 0;
    // The name of board n of the board library; false when there is no such board.
    virtual bool board_name(int board, std::string* name) = 0;

    // --- Direct port access ---
    // Makes the four ports base+0..3 (A, B, C, control) usable. 0, or an errno-style code
    // when this machine or process may not use them.
    virtual int ports_open(int base) = 0;
    virtual void ports_close() = 0;
    // Absolute port numbers within the open range.
    virtual void port_out(int port, uint8_t value) = 0;
    virtual uint8_t port_in(int port) = 0;
    virtual std::string port_error_text(int code) = 0;

    // --- The game port ---
    // False when it cannot be read here.
    virtual bool gameport_open() = 0;
    virtual void gameport_close() = 0;
    virtual uint8_t gameport_read() = 0;

    // --- Board library (result 0: success, else a code for board_error_text) ---
    virtual int board_config(int board, int port, int direction) = 0;
    virtual int board_out(int board, int port, unsigned value) = 0;
    virtual int board_in(int board, int port, unsigned* value) = 0;
    virtual std::string board_error_text(int code) = 0;
    // Releases the board (the next call opens it again).
    virtual void board_close(int board) = 0;
};

}  // namespace platform
