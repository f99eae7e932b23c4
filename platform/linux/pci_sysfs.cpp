/*
 * Finds PCI devices that expose a region of exactly four I/O ports and gives each a readable name,
 * using plain text files alone. A scan collects the slot folders under a root, parses each one's
 * region list for a base port, then looks up its two ids in the names database. A base port of -1
 * drops a device, while a missing name or id only changes its description. Looking up a single
 * slot reuses the same region parser, so both routes agree on the base. Nothing is kept between
 * calls.
 */
#include "platform/linux/pci_sysfs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::linux_backend {

namespace {

constexpr unsigned long long kIoResourceIo = 0x100;  // IORESOURCE_IO
// Ample for the parser's 32 lines: three 0x-prefixed 16-digit numbers, two blanks and a newline
// make 57 bytes, so 1824 in all.
constexpr size_t kResourceFileMax = 4096;

// A file's first `limit` bytes; "" when it cannot be read.
std::string read_text(const std::filesystem::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string text(limit, '\0');
    in.read(text.data(), std::streamsize(limit));
    // A file shorter than the limit sets the stream's fail bit, which is no error here; gcount()
    // still tells how much arrived.
    text.resize(size_t(in.gcount()));
    return text;
}

// One hexadecimal number with an optional 0x at *at; false when there is none.
bool hex_field(const std::string& line, size_t* at, unsigned long long* out) {
    // Work on a copy, so that a failed parse leaves both *at and *out as they were.
    size_t i = *at;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) i += 2;
    const size_t first = i;
    unsigned long long v = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
        // Checked before the digit is added: a 17th digit fails the parse instead of overflowing
        // v.
        if (i - first >= 16) return false;  // wider than 64 bits
        const char c = char(std::tolower(static_cast<unsigned char>(line[i])));
        v = v * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i == first) return false;
    *at = i;
    *out = v;
    return true;
}

// A sysfs id file ("0x1307\n"), or -1.
long id_file(const std::filesystem::path& path) {
    const std::string text = read_text(path, 32);
    size_t at = 0;
    unsigned long long v = 0;
    if (!hex_field(text, &at, &v) || v > 0xFFFF) return -1;
    return long(v);
}

bool hex4(const std::string& s, size_t at, unsigned* out) {
    if (at + 4 > s.size()) return false;
    unsigned v = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = char(std::tolower(static_cast<unsigned char>(s[i])));
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    *out = v;
    return true;
}

// The name after an id and its blanks.
std::string name_after(const std::string& line, size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string name = line.substr(std::min(at, line.size()));
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    return name;
}

}  // namespace

int sysfs_io4_base(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    for (int n = 0; n < 32 && std::getline(in, line); ++n) {
        size_t at = 0;
        unsigned long long start = 0, end = 0, flags = 0;
        // The fields are read left to right through the shared position, and the first one that
        // fails skips the line.
        if (!hex_field(line, &at, &start) || !hex_field(line, &at, &end) || !hex_field(line, &at, &flags)) continue;
        // The order test must come before the subtraction below, which is unsigned and would wrap.
        // The limit on start also lets it fit the int returned.
        if (!(flags & kIoResourceIo) || end < start || start > 0xFFFF) continue;
        // The end is inclusive: 0xe000 to 0xe003 differ by 3 and return 57344.
        if (end - start == 3) return int(start);
    }
    return -1;
}

std::string pci_ids_name(const std::string& ids, unsigned vendor, unsigned device) {
    std::istringstream in(ids);
    std::string line, vendor_name;
    bool in_vendor = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        unsigned id = 0;
        if (line[0] != '\t') {
            // Only an unindented line gets here, so the wanted vendor's block has ended without a
            // match and the vendor name alone is returned.
            if (in_vendor) break;  // the vendor's devices are over
            // "C xx" class lines and the like come after the vendors and never match 4 hex digits.
            if (hex4(line, 0, &id) && id == vendor) {
                in_vendor = true;
                vendor_name = name_after(line, 4);
            }
            continue;
        }
        // Two tabs mark a subsystem entry below a device, whose ids must not be taken for device
        // ids.
        if (!in_vendor || line.size() < 2 || line[1] == '\t') continue;
        // The id sits after one tab, at 1 to 4, so the name is looked for from 5.
        if (hex4(line, 1, &id) && id == device) return vendor_name + " " + name_after(line, 5);
    }
    return vendor_name;
}

bool is_pci_slot_name(const std::string& text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    // Requiring a colon turns away "." and "..", which pass the character test.
    return text.find(':') != std::string::npos;
}

std::vector<PciIoDevice> pci_io4_devices_in(const std::string& root, const std::string& ids_path) {
    std::vector<std::string> slots;
    // With the error code, a root that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (is_pci_slot_name(name)) slots.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the list the same from run to run.
    std::sort(slots.begin(), slots.end());
    std::vector<PciIoDevice> out;
    std::string ids;
    bool ids_read = false;
    for (const std::string& slot : slots) {
        const std::filesystem::path dir = std::filesystem::path(root) / slot;
        const int base = sysfs_io4_base(read_text(dir / "resource", kResourceFileMax));
        if (base < 0) continue;
        const long vendor = id_file(dir / "vendor"), device = id_file(dir / "device");
        // The names file is read at most once, and only after a device with a matching region
        // turns up. The flag is set even if the read fails, so it is not tried again for each
        // slot.
        if (!ids_read && !ids_path.empty()) ids = read_text(ids_path, size_t(16) << 20);
        ids_read = true;
        std::string description;
        if (vendor >= 0 && device >= 0) description = pci_ids_name(ids, unsigned(vendor), unsigned(device));
        if (description.empty()) {
            char text[64];  // two ids of up to 16 hex digits each
            // An unreadable id is printed as 0000, since -1 would come out as a long run of f
            // digits.
            std::snprintf(text, sizeof text, "PCI device %04lx:%04lx", vendor < 0 ? 0L : vendor, device < 0 ? 0L : device);
            description = text;
        }
        out.push_back({description, slot, base});
    }
    return out;
}

int pci_io_base_in(const std::string& root, const std::string& slot) {
    // Checked before the path is built, because joining an absolute path would replace the root.
    if (!is_pci_slot_name(slot)) return -1;
    return sysfs_io4_base(read_text(std::filesystem::path(root) / slot / "resource", kResourceFileMax));
}

std::string pci_ids_path() {
    for (const char* p : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return p;
    }
    return "";
}

}  // namespace platform::linux_backend
