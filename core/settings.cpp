// Every settings key and value format shared by the utility and the runner.
#include "core/settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/format.h"
#include "core/report.h"
#include "core/text_chars.h"
#include "platform/platform.h"

namespace core {

namespace {

// Builds store keys from a kind, moves their text through platform::settings(), and parses that
// text into typed values. A typed reader makes its key with key_name, fetches the text, checks it
// and falls back to a default, so callers get usable values from an empty store. An absent key is
// mostly quiet and malformed text is reported; pio_address reports absence too. A digital I/O
// choice can lead on from its text to a slot lookup or to a binary value walked record by record.
// Nothing is remembered between calls.
constexpr const char* kTickwiseRoot = "SOFTWARE\\Tickwise\\2\\";
constexpr size_t kLogConfigMax = 150;

using core::format_text;

// Cuts silently, so two names that agree in their first 259 characters end up as the same key.
std::string cut(std::string s) {
    if (s.size() > kMaxSettingText) s.resize(kMaxSettingText);
    return s;
}

void report_invalid(Window owner, const std::string& value, const std::string& key) {
    report(owner, kFailure, "Invalid default value <%s> for Registry Key <%s>", value.c_str(), key.c_str());
}

// Reads a value without reporting: a SettingsCode. One terminating zero is dropped, so a value
// stored with it reads as one stored without; a longer text than the 260-byte buffer holds is
// "more data".
int fetch(const std::string& key, const std::string& name, std::string* value) {
    std::string text;
    int code = platform::settings().read(key, name, &text);
    if (code != platform::kSettingsOk) return code;
    // Comes before the length check so that 259 characters plus a stored zero still fit, while 260
    // characters without one do not. A second trailing zero would stay in the text.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.size() > kMaxSettingText) return platform::kSettingsMoreData;
    *value = std::move(text);
    return platform::kSettingsOk;
}

void report_query(Window owner, const std::string& key, int code) {
    report(owner, kFailure, "Could not Query Registry Key <%s> Error Code %d", key.c_str(), code);
}

// Reads a value of key. An absent key or value returns false quietly; a store that cannot be
// read and a failed read are reported.
bool read_value(Window owner, const std::string& key, const std::string& name, std::string* value) {
    int code = platform::kSettingsOk;
    if (!platform::settings().key_exists(key, &code)) {
        // An absent key may come back with either of these two codes, and both stay quiet; any
        // other code means the store itself failed.
        if (code != platform::kSettingsNotFound && code != platform::kSettingsOk) report_query(owner, key, code);
        return false;
    }
    std::string text;
    code = fetch(key, name, &text);
    if (code == platform::kSettingsNotFound) return false;
    if (code != platform::kSettingsOk) {
        report_query(owner, key, code);
        return false;
    }
    // A null value pointer turns the call into a plain test for presence. On every false return
    // the caller's string is left as it was.
    if (value) *value = std::move(text);
    return true;
}

bool write_value(Window owner, const std::string& key, const std::string& name, const std::string& text) {
    // The store reports through stage how far the write got, which picks the message below.
    // Starting at 1 means a write that fails without setting it is reported as a create/open
    // failure.
    int stage = 1;
    int code = platform::settings().write(key, name, text, &stage);
    if (code == platform::kSettingsOk) return true;
    if (stage <= 1)
        report(owner, kFailure, "Could not Create/Open Registry Key <%s> Error Code %d", key.c_str(), code);
    else
        report(owner, kFailure, "Could not set Registry Key <%s> Error Code %d", key.c_str(), code);
    return false;
}

// A decimal board number from text[from] on, leading blanks skipped; -1 when there is none.
int board_number(const std::string& text, size_t from) {
    size_t i = from;
    while (i < text.size() && is_blank_or_tab(text[i])) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // Tested after each digit, so n never passes 10000009 and neither the multiplication nor
        // the cast to int can overflow. 1000000 itself is accepted, 1000001 is not. Text after the
        // digits is ignored.
        if (n > 1000000) return -1;
    }
    return int(n);
}

// A hexadecimal port number ("%x": blanks, an optional 0x); -1 when there is none or it is not
// a 16-bit port.
int hex_port(const std::string& text) {
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') ++s;
    // strtoul accepts a sign and negates the number in unsigned arithmetic, so a large negative
    // text could wrap round into the port range.
    if (*s == '-' || *s == '+') return -1;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it; a value left by an earlier call would
    // make a good port fail.
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 16);
    if (end == s || errno != 0 || v > 0xFFFF) return -1;
    return int(v);
}

// Each byte is widened to unsigned before the shift, since a promoted int shifted by 24 could
// reach the sign bit. The caller must ensure that four bytes exist from at on.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

int le16(const std::vector<uint8_t>& b, size_t at) { return int(b[at]) | int(b[at + 1]) << 8; }

}  // namespace

std::string key_name(int kind, const std::string& driver, const VideoMode& mode) {
    std::string leaf;
    switch (kind) {
    case kKeyVideoMode:
        // The spelling is part of the stored format: changing it loses the tuning already saved.
        // Driver "0 Card" with width 640, 400 lines, height 480, 8 bits and 60 Hz gives "0
        // Card\640x400(480)_8bpp_60Hz".
        leaf = format_text("%s\\%dx%d(%d)_%dbpp_%dHz", driver.c_str(), mode.width, mode.scan_lines, mode.height, mode.bpp,
                      mode.refresh_hz);
        break;
    case kKeyVideoDriver: leaf = "Video_Driver"; break;
    case kKeySoundDriver: leaf = "Sound_Driver"; break;
    case kKeyOnset: leaf = driver + "\\Onset"; break;
    case kKeyMonitorAddress: leaf = "Monitor_Address"; break;
    case kKeyPioAddress: leaf = "PIO_Address"; break;
    case kKeyLastVideoMode: leaf = "Last_Tickwise_Videomode"; break;
    case kKeyPriorities: leaf = "Priorities"; break;
    case kKeyCumudiags: leaf = "Cumudiags"; break;
    case kKeyRefreshCycles: leaf = "RefreshCycles"; break;
    default: leaf = "Invalid_Key_Name"; break;
    }
    return cut(kTickwiseRoot + leaf);
}

std::string video_driver_name(int index, const std::string& description) {
    return cut(format_text("%d %s", index, description.c_str()));
}

bool registry_read(Window owner, const std::string& key, std::string* value) {
    return read_value(owner, key, "", value);
}

bool registry_write(Window owner, const std::string& key, const std::string& text) {
    return write_value(owner, key, "", text);
}

bool registry_read_named(Window owner, const std::string& key, const std::string& name, std::string* value) {
    return read_value(owner, key, name, value);
}

bool registry_write_named(Window owner, const std::string& key, const std::string& name, const std::string& text) {
    return write_value(owner, key, name, text);
}

int logconfig_io_base(const std::vector<uint8_t>& blob) {
    // Records start at byte 8: length of the whole record (0 ends the list), type, and for an
    // I/O port range (type 2) its base at byte 12 and its end at byte 14. A record must hold
    // its own header and lie inside the value, else the walk stops.
    const size_t size = blob.size();
    size_t at = 8;
    while (at + 8 <= size) {
        uint32_t length = le32(blob, at);
        uint32_t type = le32(blob, at + 4);
        // The room left is found by subtraction, which cannot wrap because the loop condition
        // keeps at below size; adding a huge length to at could. The minimum of 8 also guarantees
        // that the walk moves forward and ends.
        if (length == 0 || length < 8 || length > size - at) break;
        if (type == 2 && length >= 16) {
            int base = le16(blob, at + 12);
            int end = le16(blob, at + 14);
            // The end port is inclusive, so four ports differ by 3: base 0x300 with end 0x303
            // matches. Ranges of other sizes are passed over and the walk goes on.
            if (end - base == 3) return base;
        }
        at += length;
    }
    return -1;
}

namespace {
// A PCI slot name ("0000:03:00.0"), which the digital I/O service looks up on this machine.
bool is_slot_name(const std::string& path) {
    // The colon is required so that a path of hexadecimal digits alone still goes to the settings
    // lookup.
    if (path.empty() || path.size() > 32 || path.find(':') == std::string::npos) return false;
    for (char c : path)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
}
}  // namespace

int pci_io_base(const std::string& value) {
    // The path is what follows the last blank, so the description may contain blanks but the path
    // may not. A text without a blank, or ending in one, gives -1.
    size_t space = value.find_last_of(' ');
    if (space == std::string::npos || space + 1 >= value.size()) return -1;
    if (is_slot_name(value.substr(space + 1))) {
        if (!platform::g_services.dio) return -1;
        const int base = platform::dio().pci_io_base(value.substr(space + 1));
        // The highest base is 0xFFFC because its four ports then end exactly at 0xFFFF.
        return base >= 0 && base <= 0xFFFC ? base : -1;
    }
    std::string key = "Enum\\PCI\\" + value.substr(space + 1) + "\\LogConfig";
    std::vector<uint8_t> blob;
    int code = platform::settings().read_binary(key, "0000", kLogConfigMax, &blob);
    // At most 150 bytes are read; a longer value is walked as far as that.
    if (code != platform::kSettingsOk && code != platform::kSettingsMoreData) return -1;
    // Holds the limit whatever size the store hands back. A record cut off here fails the walk's
    // length test, which ends the search with -1.
    if (blob.size() > kLogConfigMax) blob.resize(kLogConfigMax);
    return logconfig_io_base(blob);
}

bool pio_address(Window owner, int* address, PioKind* kind) {
    *kind = PioKind::None;
    const std::string key = key_name(kKeyPioAddress);
    int code = platform::kSettingsOk;
    if (!platform::settings().key_exists(key, &code)) {
        report(owner, kFailure,
               "Could not Open Registry Key <%s> Error Code %d\nYou need to run Tickwise and setup the PIO address",
               key.c_str(), code);
        return false;
    }
    std::string text;
    // Uses fetch rather than registry_read because a key without its default value must be
    // reported here, not passed over quietly.
    code = fetch(key, "", &text);
    if (code != platform::kSettingsOk) {
        report_query(owner, key, code);
        return false;
    }
    // The game port is the utility's test only: the runner cannot use it as a board.
    PioChoice choice;
    if (!parse_pio_choice(text, &choice) || choice.kind == PioChoice::GamePort) {
        report_invalid(owner, text, key);
        return false;
    }
    *address = choice.address;
    *kind = choice.kind == PioChoice::InstaCalBoard ? PioKind::InstaCalBoard : PioKind::DirectPort;
    return true;
}

bool parse_pio_choice(const std::string& text, PioChoice* out) {
    PioChoice c;
    // compare with a length accepts a text shorter than the prefix and finds it unequal, so short
    // or empty texts fall through to the hexadecimal branch. The prefixes are case-sensitive.
    if (text.compare(0, 8, "Registry") == 0) {
        c.address = pci_io_base(text);
    } else if (text.compare(0, 8, "Joystick") == 0) {
        c.kind = PioChoice::GamePort;
        c.address = 0x201;
    } else if (text.compare(0, 14, "InstaCal Board") == 0) {
        c.kind = PioChoice::InstaCalBoard;
        c.address = board_number(text, 14);
    } else {
        c.address = hex_port(text);
    }
    // Each helper signals failure with -1, so this one test covers all the forms; 0 is a legal
    // board or port. *out changes only on success.
    if (c.address < 0) return false;
    *out = c;
    return true;
}

Priorities read_priorities(Window owner) {
    Priorities p;
    const std::string key = key_name(kKeyPriorities);
    std::string text;
    if (!registry_read(owner, key, &text)) return p;
    int flush = 0, retrace = 0, process = 0, sound = 0;
    // The count is tested first, and one bad field rejects the whole text: "1 1 2 3" is taken in
    // full, while "1 1 3 3" returns the defaults, with process_priority -1 and sound_priority 1.
    if (std::sscanf(text.c_str(), "%d %d %d %d", &flush, &retrace, &process, &sound) != 4 || flush < 0 ||
        flush > 1 || retrace < 0 || retrace > 1 || process < 0 || process > 2 || sound < 0 || sound > 3) {
        report_invalid(owner, text, key);
        return p;
    }
    p.always_flush = flush != 0;
    p.time_critical_retrace = retrace != 0;
    p.process_priority = process;
    p.sound_priority = sound;
    return p;
}

double read_onset(Window owner, const std::string& sound_driver) {
    const std::string key = key_name(kKeyOnset, sound_driver);
    std::string text;
    if (!registry_read(owner, key, &text)) return 0.0;
    double ms = 0.0;
    // The range is written as a negated "inside" test so that NaN, which %lf accepts, fails as
    // well. Both 0 and 10000 pass.
    if (std::sscanf(text.c_str(), "%lf", &ms) != 1 || !(ms >= 0.0 && ms <= 10000.0)) {
        report_invalid(owner, text, key);
        return 0.0;
    }
    return ms;
}

bool parse_monitor_address(const std::string& text, MonitorAddress* out) {
    int o[4] = {0, 0, 0, 0};
    int port = 0, disabled = 0;
    // Parsing goes into locals, so *out keeps its old contents when fewer than six numbers are
    // found.
    if (std::sscanf(text.c_str(), "%d %d %d %d %d %d", &o[0], &o[1], &o[2], &o[3], &port, &disabled) != 6) return false;
    MonitorAddress m;
    for (int i = 0; i < 4; ++i) m.octets[i] = o[i];
    m.port = port;
    m.disabled_flag = disabled != 0;
    m.enabled = !m.disabled_flag;
    *out = m;
    return true;
}

std::string monitor_address_text(const MonitorAddress& m) {
    // The order must match parse_monitor_address. The flag is normalised: a stored 7 reads as
    // disabled and is written back as 1.
    return format_text("%d %d %d %d %d %d", m.octets[0], m.octets[1], m.octets[2], m.octets[3], m.port,
                       m.disabled_flag ? 1 : 0);
}

MonitorAddress read_monitor_address(Window owner) {
    MonitorAddress m;
    const std::string key = key_name(kKeyMonitorAddress);
    std::string text;
    if (!registry_read(owner, key, &text)) return m;
    if (!parse_monitor_address(text, &m)) {
        report(owner, kFailure, "Invalid value <%s> for Registry Key <%s>", text.c_str(), key.c_str());
        return MonitorAddress{};
    }
    return m;
}

bool monitor_address_valid(Window owner, const MonitorAddress& m, uint32_t* ipv4) {
    char dotted[64];
    // Four ints of up to 11 characters, three dots and the terminator need 48 bytes at most, so
    // even unchecked octets fit.
    snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", m.octets[0], m.octets[1], m.octets[2], m.octets[3]);
    if (!platform::parse_ipv4(dotted, ipv4)) {
        report(owner, kFailure, "Invalid Internet address <%s>", dotted);
        return false;
    }
    // The address has been parsed by now, so *ipv4 may already be set when the port fails; use it
    // only after a true result.
    if (m.port < kMonitorPortMin || m.port > 65535) {
        report(owner, kFailure, "Invalid port %d, < %d is reserved, > 65535 is invalid", m.port, kMonitorPortMin);
        return false;
    }
    return true;
}

bool read_cumudiags(Window owner) {
    const std::string key = key_name(kKeyCumudiags);
    std::string text;
    if (!registry_read(owner, key, &text)) return false;
    int flag = 0;
    if (std::sscanf(text.c_str(), "%d", &flag) != 1) {
        report_invalid(owner, text, key);
        return false;
    }
    return flag != 0;
}

std::string runner_key(const std::string& leaf) { return cut(kRunnerRoot + leaf); }

std::string dialog_number_text(double value, const char* fmt) {
    // The format must take exactly one double; with the warning switched off below, the compiler
    // does not check that.
    if (!fmt) fmt = "%1.3f";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first call only measures. For 1.5 and the default format n is 5 ("1.500"); the buffer
    // gets 6 bytes for the terminator, which the last resize drops. A failed or empty result gives
    // an empty string.
    int n = std::snprintf(nullptr, 0, fmt, value);
    std::string out;
    if (n > 0) {
        out.resize(size_t(n) + 1);
        std::snprintf(out.data(), out.size(), fmt, value);
        out.resize(size_t(n));
    }
#pragma GCC diagnostic pop
    return out;
}

double dialog_number_value(const std::string& text, bool* valid) {
    std::string t = text.substr(0, 150);
    double v = 0.0;
    // %lf also accepts "inf" and "nan", which isfinite turns away. Text after the number is
    // ignored, so "16.7 ms" gives 16.7.
    bool ok = !t.empty() && std::sscanf(t.c_str(), "%lf", &v) == 1 && std::isfinite(v);
    if (valid) *valid = ok;
    return ok ? v : 0.0;
}

}  // namespace core
