// Digital I/O on Linux: direct port access through ioperm (x86, with CAP_SYS_RAWIO), and
// boards of the board library through comedi (/dev/comediN, the first digital I/O subdevice,
// an 8255: channels 0..7 port A, 8..15 port B, 16..19 port C low, 20..23 port C high), and
// trigger boxes on device nodes (dio_nodes.h).
#include <comedilib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define HAVE_PORT_IO 1
#else
#define HAVE_PORT_IO 0
#endif

#include "platform/linux/dio_nodes.h"
#include "platform/linux/pci_sysfs.h"
#include "platform/platform.h"

namespace platform {

namespace {

// A digital port as a run of consecutive channels in the board's subdevice; the masks and shifts
// below are built from it.
struct PortRange {
    unsigned first;  // first channel
    unsigned count;
};

// Leaves *r unset for an unknown port, so callers must test the result before using the range.
bool port_range(int port, PortRange* r) {
    switch (port) {
    case kDioPortA: *r = {0, 8}; return true;
    case kDioPortB: *r = {8, 8}; return true;
    case kDioPortCLow: *r = {16, 4}; return true;
    case kDioPortCHigh: *r = {20, 4}; return true;
    default: return false;
    }
}

// A comedi error as a non-zero code.
int comedi_code() {
    const int e = comedi_errno();
    // Callers take 0 as success, so a failure that left no error number becomes EIO.
    return e != 0 ? e : EIO;
}

class LinuxDio : public Dio {
public:
    LinuxDio() { comedi_loglevel(0); }  // results only through return codes

    std::unique_ptr<DioNode> open_node(DioNodeKind kind, const std::string& node, std::string* error) override {
        // Problems that do not stop the opening gather in notes_ until take_notes collects them.
        return linux_backend::open_dio_node(kind, node, error, &notes_);
    }
    std::vector<std::string> take_notes() override {
        std::vector<std::string> out;
        // The swap empties the member, so a note is handed out once.
        out.swap(notes_);
        return out;
    }

    std::vector<DioNodeEntry> list_nodes() override {
        std::vector<DioNodeEntry> out;
        std::error_code ec;
        // With ec, a /dev that cannot be opened yields an empty loop instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 matches only at the start of the name, a plain prefix test.
            if (name.rfind("parport", 0) == 0) out.push_back({DioNodeKind::ParallelPort, entry.path().string()});
            else if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0)
                out.push_back({DioNodeKind::SerialBox, entry.path().string()});
        }
        // Directory order is unspecified. The order here is by text, so ttyUSB10 comes before
        // ttyUSB2.
        std::sort(out.begin(), out.end(), [](const DioNodeEntry& a, const DioNodeEntry& b) { return a.node < b.node; });
        return out;
    }

    bool direct_io_available() override {
#if HAVE_PORT_IO
        // Asking for the permission and giving it back touches no port.
        if (base_ >= 0) return true;
        if (ioperm(kGamePort, 1, 1) != 0) return false;
        ioperm(kGamePort, 1, 0);
        return true;
#else
        return false;
#endif
    }
    std::vector<PciIoDevice> pci_io4_devices() override {
        return linux_backend::pci_io4_devices_in(linux_backend::kPciDevicesRoot, linux_backend::pci_ids_path());
    }
    int pci_io_base(const std::string& slot) override {
        return linux_backend::pci_io_base_in(linux_backend::kPciDevicesRoot, slot);
    }
    bool board_name(int board, std::string* name) override {
        // A board opened just to learn its name is closed again below; one already in use keeps
        // its handle.
        const bool was_open = boards_.count(board) != 0;
        Board* b = nullptr;
        if (get(board, &b) != 0) return false;
        const char* n = comedi_get_board_name(b->dev);
        *name = n ? n : "";
        // Closing comes after *name holds its own copy, as the library's text need not outlive the
        // device.
        if (!was_open) board_close(board);
        return true;
    }

    int ports_open(int base) override {
#if HAVE_PORT_IO
        // Covers the four ports base to base + 3. ioperm changes the calling thread's permissions,
        // which threads created later inherit, so call this on the thread that does the port
        // access or before starting it.
        if (ioperm(unsigned(base), 4, 1) != 0) return errno;
        base_ = base;
        return 0;
#else
        (void)base;
        return ENOSYS;
#endif
    }
    void ports_close() override {
#if HAVE_PORT_IO
        // base_ is -1 when no range is open, so a repeated close changes no permission.
        if (base_ >= 0) ioperm(unsigned(base_), 4, 0);
#endif
        base_ = -1;
    }
    void port_out(int port, uint8_t value) override {
#if HAVE_PORT_IO
        // On Linux outb takes the value first and the port second. Without a granted permission
        // the instruction faults and the process gets a signal, not an error code, so ports_open
        // must have succeeded first.
        outb(value, uint16_t(port));
#else
        (void)port;
        (void)value;
#endif
    }
    uint8_t port_in(int port) override {
#if HAVE_PORT_IO
        return inb(uint16_t(port));
#else
        (void)port;
        return 0xFF;
#endif
    }
    std::string port_error_text(int code) override {
        if (code == EPERM)
            return std::string(std::strerror(code)) + " (direct port access needs root or CAP_SYS_RAWIO, and kernel lockdown refuses it)";
        if (code == ENOSYS) return std::string(std::strerror(code)) + " (this system offers no direct port access)";
        return std::strerror(code);
    }

    bool gameport_open() override {
#if HAVE_PORT_IO
        // Permission for this single port is separate from the range in base_; gameport_read needs
        // it, since it goes straight to port_in.
        return ioperm(kGamePort, 1, 1) == 0;
#else
        return false;
#endif
    }
    void gameport_close() override {
#if HAVE_PORT_IO
        ioperm(kGamePort, 1, 0);
#endif
    }
    uint8_t gameport_read() override { return port_in(kGamePort); }

    int board_config(int board, int port, int direction) override {
        Board* b = nullptr;
        PortRange r;
        // get opens the board if needed. Its non-zero result is the error code to pass on, and b
        // is then still null.
        if (int rc = get(board, &b)) return rc;
        if (!port_range(port, &r)) return EINVAL;
        // Channels are configured one by one, and the first failure ends the loop with the earlier
        // channels already switched.
        for (unsigned ch = r.first; ch < r.first + r.count; ++ch) {
            if (comedi_dio_config(b->dev, b->subdevice, ch, direction == kDioOut ? COMEDI_OUTPUT : COMEDI_INPUT) < 0)
                return comedi_code();
        }
        return 0;
    }
    int board_out(int board, int port, unsigned value) override {
        Board* b = nullptr;
        PortRange r;
        if (int rc = get(board, &b)) return rc;
        if (!port_range(port, &r)) return EINVAL;
        // For port C low, first is 16 and count is 4: (1 << 4) - 1 = 0xF, shifted by 16 gives
        // 0xF0000.
        const unsigned mask = ((1u << r.count) - 1) << r.first;
        // Bits of value beyond the port's width are cut off: 0x1A on port C low becomes 0x1A0000,
        // masked to 0xA0000, so port C high is not disturbed.
        unsigned bits = (value << r.first) & mask;
        // Only channels set in mask are written. The call also stores the channel states it read
        // back into bits.
        if (comedi_dio_bitfield2(b->dev, b->subdevice, mask, &bits, 0) < 0) return comedi_code();
        return 0;
    }
    int board_in(int board, int port, unsigned* value) override {
        Board* b = nullptr;
        PortRange r;
        if (int rc = get(board, &b)) return rc;
        if (!port_range(port, &r)) return EINVAL;
        unsigned bits = 0;
        // An empty mask writes nothing and just reads the channels from 0 up. If bits comes back
        // as 0x5A0000, port C high is (0x5A0000 >> 20) & 0xF = 5.
        if (comedi_dio_bitfield2(b->dev, b->subdevice, 0, &bits, 0) < 0) return comedi_code();
        *value = (bits >> r.first) & ((1u << r.count) - 1);
        return 0;
    }
    std::string board_error_text(int code) override {
        const char* t = comedi_strerror(code);
        return t ? t : std::strerror(code);
    }
    // Does nothing for a board that is not open; a later use opens it afresh through get.
    void board_close(int board) override {
        auto it = boards_.find(board);
        if (it == boards_.end()) return;
        comedi_close(it->second.dev);
        boards_.erase(it);
    }

private:
    // Copying a Board copies the bare handle, so the entry in boards_ counts as its owner and is
    // erased together with the close.
    struct Board {
        comedi_t* dev = nullptr;
        unsigned subdevice = 0;
    };

    // The open board, opened at its first use.
    int get(int board, Board** out) {
        auto it = boards_.find(board);
        if (it == boards_.end()) {
            const std::string path = "/dev/comedi" + std::to_string(board);
            comedi_t* dev = comedi_open(path.c_str());
            if (!dev) return comedi_code();
            const int sub = comedi_find_subdevice_by_type(dev, COMEDI_SUBD_DIO, 0);
            if (sub < 0) {
                // The error is read before comedi_close, which could replace it.
                const int rc = comedi_code();
                comedi_close(dev);
                return rc;
            }
            // Stored only once the subdevice is found, so a failed opening is tried again at the
            // next call. Map entries do not move, so the pointer given out stays valid until
            // board_close erases this board.
            it = boards_.emplace(board, Board{dev, unsigned(sub)}).first;
        }
        *out = &it->second;
        return 0;
    }

    // First port of the range opened by ports_open, or -1 when none is.
    int base_ = -1;
    std::map<int, Board> boards_;
    std::vector<std::string> notes_;
};

}  // namespace

// Built at the first call and kept for the life of the process; callers must not delete the
// result.
Dio* linux_dio() {
    static LinuxDio dio;
    return &dio;
}

}  // namespace platform
