// Every settings key and value format shared by the utility (writer) and the runner (reader).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace core {

using platform::Window;

// Key kinds of the key builder.
enum KeyKind {
    kKeyVideoMode = 0,       // per video mode tuning, needs the driver name and the mode
    kKeyVideoDriver = 1,
    kKeySoundDriver = 2,
    kKeyOnset = 3,           // needs the sound driver description
    kKeyMonitorAddress = 4,
    kKeyPioAddress = 5,
    kKeyLastVideoMode = 6,
    kKeyPriorities = 7,
    kKeyCumudiags = 8,
    kKeyRefreshCycles = 9,
};

// Width, scan lines shown, mode height, bits per pixel, refresh rate in Hz (0 = default).
struct VideoMode {
    int width = 0;
    int scan_lines = 0;
    int height = 0;
    int bpp = 0;
    int refresh_hz = 0;
};

// Longest key or value text (the store's 260-byte buffers less the terminator).
inline constexpr size_t kMaxSettingText = 259;

// Builds the key of a kind. driver is the video driver name ("%d %s") for kind 0 and the sound
// driver description for kind 3; mode is used by kind 0. Any other kind gives the
// "Invalid_Key_Name" key. The result is cut to kMaxSettingText characters.
std::string key_name(int kind, const std::string& driver = {}, const VideoMode& mode = {});

// The video driver name of an enumerated driver: "%d %s".
std::string video_driver_name(int index, const std::string& description);

// Reads the default value of key. An absent key returns false without a report; a failed read
// reports "Could not Query Registry Key <%s> Error Code %d" (title "Failure").
bool registry_read(Window owner, const std::string& key, std::string* value);
// Sets the default value of key, creating the key. Reports its failures (title "Failure").
bool registry_write(Window owner, const std::string& key, const std::string& text);
// The same for a named value of a key.
bool registry_read_named(Window owner, const std::string& key, const std::string& name, std::string* value);
bool registry_write_named(Window owner, const std::string& key, const std::string& name, const std::string& text);

// Kinds of digital I/O address.
enum class PioKind { None, DirectPort, InstaCalBoard };

// Reads PIO_Address in its three forms and reports what is wrong (title "Failure").
// *kind is set to None before anything else. *address is the port or the board number.
bool pio_address(Window owner, int* address, PioKind* kind);
// A digital I/O device choice as PIO_Address and the utility's PIO test write it: "Registry
// <description> <path>" (the four-port base found for the path), "Joystick..." (the game port,
// the utility's test only), "InstaCal Board <n> ..." (board n), else a hexadecimal port. False
// when the text gives no device.
struct PioChoice {
    enum Kind { DirectPort, InstaCalBoard, GamePort };
    Kind kind = DirectPort;
    int address = 0;  // port base, board number, or 0x201
};
bool parse_pio_choice(const std::string& text, PioChoice* out);
// Port base of a "Registry ..." value text, or -1: a PCI slot name ("0000:03:00.0") as the path
// is looked up by the digital I/O service (sysfs on Linux), any other path by the LogConfig walk
// of the settings (bounds-checked).
int pci_io_base(const std::string& value);
// The LogConfig walk over a binary value: the first 4-port I/O range's base, or -1.
int logconfig_io_base(const std::vector<uint8_t>& blob);

// The Priorities setting, with the defaults that hold when it is absent or invalid.
struct Priorities {
    bool always_flush = false;
    bool time_critical_retrace = false;
    int process_priority = -1;  // -1: leave the process class unchanged; else 0..2
    int sound_priority = 1;     // 0..3 (normal, above normal, highest, time critical)
};
// Reads Priorities; an invalid text is reported ("Invalid default value ...") and the defaults kept.
Priorities read_priorities(Window owner);

// Sound onset latency in ms (0 when absent or invalid).
double read_onset(Window owner, const std::string& sound_driver);

// Remote monitor address; enabled is false when the key is absent, has fewer than six numbers
// ("Invalid value <%s> for Registry Key <%s>") or is disabled. The numbers are as they stand:
// monitor_address_valid checks them.
struct MonitorAddress {
    bool enabled = false;
    int octets[4] = {0, 0, 0, 0};
    int port = 0;
    bool disabled_flag = false;
};
MonitorAddress read_monitor_address(Window owner);
// The setting's text: six numbers "%d %d %d %d %d %d" (octets first octet first, port, disable
// flag). False when fewer than six parse; the numbers are not checked.
bool parse_monitor_address(const std::string& text, MonitorAddress* out);
std::string monitor_address_text(const MonitorAddress& m);
// Lowest port a monitor may use (those below are reserved).
inline constexpr int kMonitorPortMin = 1024;
// The address as dotted text must be an IPv4 address ("Invalid Internet address <%s>") and the
// port 1024..65535 ("Invalid port %d, < %d is reserved, > 65535 is invalid"), each reported
// with the title "Failure". True with the address (host byte order).
bool monitor_address_valid(Window owner, const MonitorAddress& m, uint32_t* ipv4);

// Cumulative diagnostics flag (false when absent).
bool read_cumudiags(Window owner);

// The runner's own keys.
inline constexpr const char* kRunnerRoot = "SOFTWARE\\Stimora\\2\\";
std::string runner_key(const std::string& leaf);  // kRunnerRoot + leaf

// Text of a number for a tuning dialog item (format default "%1.3f").
std::string dialog_number_text(double value, const char* format = "%1.3f");
// Number of a tuning dialog item's text (at most 150 characters read); *valid is false when
// the text is empty (result 0) or does not parse.
double dialog_number_value(const std::string& text, bool* valid);

}  // namespace core
