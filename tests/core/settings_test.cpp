// Settings keys, value formats and their reports, on the simulated settings store.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/sim_fixture.h"

using core::PioKind;

namespace {

// The paths are spelled out here instead of being built with key_name, so a change in the key
// builder makes the tests below fail rather than follow it silently.
const std::string kPioKey = "SOFTWARE\\Tickwise\\2\\PIO_Address";
const std::string kPrioritiesKey = "SOFTWARE\\Tickwise\\2\\Priorities";
const std::string kMonitorKey = "SOFTWARE\\Tickwise\\2\\Monitor_Address";

// Texts of the message boxes shown so far; every one must carry the caption "Failure".
std::vector<std::string> reports() {
    // The checks in this loop must stay EXPECT: the ASSERT macros return without a value, which
    // does not compile in a function that returns a vector. The boxes pile up over a test, so a
    // second look at the reports needs sim::clear_message_boxes first.
    std::vector<std::string> out;
    for (const auto& box : sim::message_boxes()) {
        EXPECT_EQ(box.caption, "Failure") << box.text;
        out.push_back(box.text);
    }
    return out;
}

// These two give EXPECT_EQ a typed vector to compare with. A braced list cannot be passed to the
// macro directly, and both arms of the conditional expressions below need the same type.
std::vector<std::string> none() { return {}; }
std::vector<std::string> one(const std::string& text) { return {text}; }

// This wording is shared by the PIO, Priorities, Onset and Cumudiags values. The monitor address
// says "Invalid value" instead and builds its own expected text.
std::string invalid_default(const std::string& value, const std::string& key) {
    return "Invalid default value <" + value + "> for Registry Key <" + key + ">";
}

// ---- Key builder ----

TEST(KeyName, EveryKind) {
    // Kinds 0 to 9 each have a name, and a number on either side of that range, here 10 and -1,
    // yields Invalid_Key_Name instead of failing. Only kinds 0 and 3 put the driver into the path,
    // and only kind 0 uses the mode, so the other rows leave the mode zeroed.
    struct Case {
        int kind;
        std::string driver;
        core::VideoMode mode;
        std::string key;
    };
    // The driver part of a mode key is the display's index, a space and its name, so the index is
    // part of what identifies a stored mode.
    const std::string driver = core::video_driver_name(0, "Primary Display");
    ASSERT_EQ(driver, "0 Primary Display");
    const std::vector<Case> cases = {
        {0, driver, {640, 480, 480, 8, 60}, "SOFTWARE\\Tickwise\\2\\0 Primary Display\\640x480(480)_8bpp_60Hz"},
        {0, driver, {640, 400, 480, 8, 60}, "SOFTWARE\\Tickwise\\2\\0 Primary Display\\640x400(480)_8bpp_60Hz"},
        {0, "2 Second", {1024, 768, 768, 32, 0}, "SOFTWARE\\Tickwise\\2\\2 Second\\1024x768(768)_32bpp_0Hz"},
        {1, "", {}, "SOFTWARE\\Tickwise\\2\\Video_Driver"},
        {2, "", {}, "SOFTWARE\\Tickwise\\2\\Sound_Driver"},
        {3, "Primary Sound Driver", {}, "SOFTWARE\\Tickwise\\2\\Primary Sound Driver\\Onset"},
        {4, "", {}, "SOFTWARE\\Tickwise\\2\\Monitor_Address"},
        {5, "", {}, "SOFTWARE\\Tickwise\\2\\PIO_Address"},
        {6, "", {}, "SOFTWARE\\Tickwise\\2\\Last_Tickwise_Videomode"},
        {7, "", {}, "SOFTWARE\\Tickwise\\2\\Priorities"},
        {8, "", {}, "SOFTWARE\\Tickwise\\2\\Cumudiags"},
        {9, "", {}, "SOFTWARE\\Tickwise\\2\\RefreshCycles"},
        {10, "ignored", {}, "SOFTWARE\\Tickwise\\2\\Invalid_Key_Name"},
        {-1, "", {}, "SOFTWARE\\Tickwise\\2\\Invalid_Key_Name"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::key_name(c.kind, c.driver, c.mode), c.key) << c.kind;
}

TEST(KeyName, LongDriverNameIsCut) {
    // The fixed prefix takes 20 characters and the driver name would take 400, so the cut falls
    // inside the name and the whole mode part is lost. Two modes of such a driver would therefore
    // get the same key.
    const std::string key = core::key_name(0, std::string(400, 'd'), {640, 480, 480, 8, 60});
    EXPECT_EQ(key.size(), core::kMaxSettingText);
    EXPECT_EQ(key, "SOFTWARE\\Tickwise\\2\\" + std::string(core::kMaxSettingText - 20, 'd'));
    // Runner keys live under a different product branch from the keys that key_name builds.
    EXPECT_EQ(core::runner_key("LastUsedItemFile"), "SOFTWARE\\Stimora\\2\\LastUsedItemFile");
}

// ---- registry_read / registry_write ----

class RegistryTest : public SimTest {};

TEST_F(RegistryTest, WriteThenReadAndAbsentKeysAreQuiet) {
    start();
    const std::string key = core::runner_key("DigitalVOX_Threshold");
    // A failed read must leave the caller's string alone, so a caller can load its default first
    // and ignore the result.
    std::string value = "unchanged";
    EXPECT_FALSE(core::registry_read(nullptr, key, &value));
    EXPECT_EQ(value, "unchanged");
    ASSERT_TRUE(core::registry_write(nullptr, key, "12000"));
    // The store is inspected directly because registry_read drops a trailing zero and would hide
    // one written by mistake.
    EXPECT_EQ(sim::settings_keys()[key][""], "12000");  // stored without a terminating zero
    EXPECT_TRUE(core::registry_read(nullptr, key, &value));
    EXPECT_EQ(value, "12000");

    // Named values, and a named value that does not exist.
    const std::string recent = core::runner_key("LastUsedItemFile");
    // This creates the key with the value "01" only. The two failing reads after it cover a
    // missing name and a missing default value in a key that does exist.
    ASSERT_TRUE(core::registry_write_named(nullptr, recent, "01", "/lab/a.rtf"));
    EXPECT_TRUE(core::registry_read_named(nullptr, recent, "01", &value));
    EXPECT_EQ(value, "/lab/a.rtf");
    EXPECT_FALSE(core::registry_read_named(nullptr, recent, "02", &value));
    EXPECT_FALSE(core::registry_read(nullptr, recent, &value));  // the key has no default value

    // Keys compare case-blind, as in the registry.
    sim::settings_keys()["software\\tickwise\\2\\PRIORITIES"][""] = "0 1 2 3";
    EXPECT_TRUE(core::registry_read(nullptr, kPrioritiesKey, &value));
    EXPECT_EQ(value, "0 1 2 3");
    // One check at the end covers the whole test: none of the three failed reads above may have
    // shown a box, since an absent key or value is a normal state.
    EXPECT_EQ(reports(), none());
}

TEST_F(RegistryTest, FailuresAreReportedWithTheirCodes) {
    start();
    const std::string key = "SOFTWARE\\Tickwise\\2\\Sound_Driver";
    // The key has to exist here. Without it the read would count as absent and stay quiet, and the
    // injected error would prove nothing.
    sim::settings_keys()[key][""] = "Primary Sound Driver";
    sim::settings_fail_reads(key, 5);
    std::string value;
    EXPECT_FALSE(core::registry_read(nullptr, key, &value));
    EXPECT_EQ(reports(), one("Could not Query Registry Key <" + key + "> Error Code 5"));

    sim::clear_message_boxes();
    // The last argument picks the step that fails: 1 makes creating or opening the key fail, 2
    // makes setting the value fail. Each step has its own report text, and the code given is
    // passed through to it.
    sim::settings_fail_writes(key, 5, 1);
    EXPECT_FALSE(core::registry_write(nullptr, key, "x"));
    EXPECT_EQ(reports(), one("Could not Create/Open Registry Key <" + key + "> Error Code 5"));

    sim::clear_message_boxes();
    sim::settings_fail_writes(key, 1016, 2);
    EXPECT_FALSE(core::registry_write_named(nullptr, key, "01", "x"));
    EXPECT_EQ(reports(), one("Could not set Registry Key <" + key + "> Error Code 1016"));
}

TEST_F(RegistryTest, ValueLengthLimitWithAndWithoutTerminator) {
    struct Case {
        std::string stored;
        bool ok;
        std::string read;
    };
    // The limit is on the text without its terminator, not on the stored bytes. 259 characters
    // plus a zero make 260 bytes and are read, while 260 characters without a zero are also 260
    // bytes and are refused.
    const std::string v259(259, 'v'), v260(260, 'v');
    // The strings holding a zero are built with an explicit length or by appending a char, because
    // construction from a plain literal would stop at the zero. A value that is only a terminator
    // reads as an empty string and counts as present.
    const std::vector<Case> cases = {
        {v259, true, v259},
        {v259 + '\0', true, v259},
        {v260, false, ""},
        {v260 + '\0', false, ""},
        {std::string("1\0", 2), true, "1"},
        {std::string(1, '\0'), true, ""},
    };
    start();
    const std::string key = core::runner_key("DigitalVOX_Zoom");
    for (const auto& c : cases) {
        sim::clear_message_boxes();
        // Writing into the map bypasses registry_write, so the stored bytes, terminator included,
        // are exactly those of the case.
        sim::settings_keys()[key][""] = c.stored;
        std::string value = "before";
        EXPECT_EQ(core::registry_read(nullptr, key, &value), c.ok) << c.stored.size();
        if (c.ok) {
            EXPECT_EQ(value, c.read);
            EXPECT_EQ(reports(), none());
        } else {
            EXPECT_EQ(value, "before");
            EXPECT_EQ(reports(), one("Could not Query Registry Key <" + key + "> Error Code 234"));
        }
    }
}

// ---- PIO_Address ----

// A LogConfig value: 8 bytes of header, then the records.
struct Blob {
    // The first record therefore starts at offset 8. Only the first 150 bytes of the value count:
    // a 126-byte record puts the next one at 134 to 150, which is still found, while a 136-byte
    // record pushes it to 144 to 160, which is not.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
    Blob& u32(uint32_t v) {
        // Low byte first, whatever the host's byte order: 16 becomes 10 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Blob& u16(uint16_t v) {
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
        return *this;
    }
    // A record of the given length (at least 16) with an I/O range when type is 2.
    Blob& record(uint32_t length, uint32_t type, uint16_t base = 0, uint16_t end = 0) {
        // These five fields make up 16 bytes: length, type, four zero bytes, then the first and
        // last port. The resize fills up the rest, so a length of 24 adds 8 zero bytes.
        u32(length).u32(type).u32(0).u16(base).u16(end);
        bytes.resize(bytes.size() + length - 16, 0);
        return *this;
    }
    Blob& pad(size_t n) {
        bytes.resize(bytes.size() + n, 0);
        return *this;
    }
    Blob& cut(size_t size) {
        // Cutting a single 16-byte record to 20 bytes leaves the 8-byte header and 12 bytes of the
        // record, which ends just before its port range.
        bytes.resize(size);
        return *this;
    }
};

const std::string kDevicePath = "VEN_1307&DEV_000B&SUBSYS_000B1307\\3&61AAA01&0&58";
// The board description contains spaces itself, so the path can only be found from the last space,
// and a device path must not contain one.
const std::string kRegistryForm = "Registry PCI-DIO24 Digital I/O Board " + kDevicePath;

struct PioCase {
    // It becomes the suffix of the test's name, so it must be unique in the list and made of
    // letters and digits.
    const char* name;
    std::string text;
    std::vector<uint8_t> logconfig;  // empty: no LogConfig value
    bool ok;
    int address;
    PioKind kind;
};

// GoogleTest finds this overload through the type's namespace. Without it, a case would be printed
// as a dump of its raw bytes.
void PrintTo(const PioCase& c, std::ostream* os) { *os << c.name; }

// SimTest already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class PioTest : public SimTest, public ::testing::WithParamInterface<PioCase> {};

TEST_P(PioTest, Forms) {
    const PioCase& c = GetParam();
    start();
    sim::settings_keys()[kPioKey][""] = c.text;
    // The device path from the text leads to a second key, whose binary value "0000" holds the
    // records. Rows with an empty vector skip this, so the lookup finds no such value.
    if (!c.logconfig.empty()) sim::settings_set_binary("Enum\\PCI\\" + kDevicePath + "\\LogConfig", "0000", c.logconfig);
    // Both start with values that a failure must treat differently: the address has to remain -7,
    // while the kind has to be reset from DirectPort to None.
    int address = -7;
    PioKind kind = PioKind::DirectPort;
    EXPECT_EQ(core::pio_address(nullptr, &address, &kind), c.ok);
    if (c.ok) {
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(reports(), none());
    } else {
        EXPECT_EQ(address, -7);
        EXPECT_EQ(kind, PioKind::None);
        EXPECT_EQ(reports(), one(invalid_default(c.text, kPioKey)));
    }
}

const auto D = PioKind::DirectPort;
const auto I = PioKind::InstaCalBoard;
const auto N = PioKind::None;

// A record gives the address only if its type is 2 and its range spans exactly four ports: D800 to
// D803 is taken, E000 to E00F is passed over, and a type 3 record with four ports is ignored. A
// length of 0 or 4 cannot hold a record's own header and ends the search, even with a good record
// behind it. A length of 12 holds the header but no range, so that record is skipped and the next
// one supplies 0x300. Among the plain forms, hex 10000 is 65536, one past the last 16-bit port.
INSTANTIATE_TEST_SUITE_P(
    Settings, PioTest,
    ::testing::Values(
        PioCase{"Hex", "310", {}, true, 0x310, D},
        PioCase{"HexWithPrefix", " 0x2A0", {}, true, 0x2A0, D},
        PioCase{"NotHex", "zz", {}, false, 0, N},
        PioCase{"Empty", "", {}, false, 0, N},
        PioCase{"HexBeyondPorts", "10000", {}, false, 0, N},
        PioCase{"InstaCal", "InstaCal Board 1 PCI-DIO24", {}, true, 1, I},
        PioCase{"InstaCalBlanks", "InstaCal Board    12 PCI-DIO96", {}, true, 12, I},
        PioCase{"InstaCalNoNumber", "InstaCal Board", {}, false, 0, N},
        PioCase{"InstaCalNotANumber", "InstaCal Board x", {}, false, 0, N},
        PioCase{"InstaCalNegative", "InstaCal Board -1 X", {}, false, 0, N},
        // Only the text after the last space is the device path.
        PioCase{"RegistryFourPorts", kRegistryForm,
                Blob().record(24, 1).record(16, 2, 0xE000, 0xE00F).record(16, 2, 0xD800, 0xD803).bytes, true,
                0xD800, D},
        PioCase{"RegistryOtherSizes", kRegistryForm,
                Blob().record(16, 2, 0xE000, 0xE00F).record(16, 2, 0x378, 0x378).record(16, 3, 0x10, 0x13).bytes,
                false, 0, N},
        PioCase{"RegistryNoLogConfig", kRegistryForm, {}, false, 0, N},
        PioCase{"RegistryLengthZero", kRegistryForm, Blob().u32(0).u32(2).pad(4).u16(0x300).u16(0x303).bytes, false,
                0, N},
        PioCase{"RegistryLengthFour", kRegistryForm,
                Blob().u32(4).u32(2).pad(4).u16(0x300).u16(0x303).record(16, 2, 0x300, 0x303).bytes, false, 0, N},
        PioCase{"RegistryLengthHuge", kRegistryForm,
                Blob().u32(0xFFFFFFF0u).u32(2).pad(4).u16(0x300).u16(0x303).bytes, false, 0, N},
        PioCase{"RegistryShortTypeTwo", kRegistryForm,
                Blob().u32(12).u32(2).pad(4).record(16, 2, 0x300, 0x303).bytes, true, 0x300, D},
        PioCase{"RegistryRecordCutOff", kRegistryForm, Blob().record(16, 2, 0x300, 0x303).cut(20).bytes, false, 0, N},
        PioCase{"RegistryRangeBeyond150Bytes", kRegistryForm,
                Blob().record(136, 1).record(16, 2, 0x300, 0x303).bytes, false, 0, N},
        PioCase{"RegistryRangeEndingAt150Bytes", kRegistryForm,
                Blob().record(126, 1).record(16, 2, 0x300, 0x303).pad(40).bytes, true, 0x300, D},
        PioCase{"RegistryWithoutPath", "Registry", {}, false, 0, N}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, PioAddressAbsentOrUnreadable) {
    start();
    int address = 0;
    PioKind kind = PioKind::DirectPort;
    // Unlike the other settings here, an absent PIO address is reported, with advice on how to set
    // it, because there is no default to fall back on.
    EXPECT_FALSE(core::pio_address(nullptr, &address, &kind));
    EXPECT_EQ(kind, PioKind::None);
    EXPECT_EQ(reports(), one("Could not Open Registry Key <" + kPioKey +
                             "> Error Code 2\nYou need to run Tickwise and setup the PIO address"));

    sim::clear_message_boxes();
    sim::settings_keys()[kPioKey][""] = "310";
    sim::settings_fail_reads(kPioKey, 5);
    // The first call left None here, so the kind is set again; otherwise the check below would
    // pass even if the second call never wrote it.
    kind = PioKind::DirectPort;
    EXPECT_FALSE(core::pio_address(nullptr, &address, &kind));
    EXPECT_EQ(kind, PioKind::None);
    EXPECT_EQ(reports(), one("Could not Query Registry Key <" + kPioKey + "> Error Code 5"));
}

// ---- Priorities, Onset, Monitor_Address, Cumudiags ----

struct PrioritiesCase {
    // Four numbers in the order flush, retrace, process, sound.
    const char* text;  // nullptr: the key is absent
    bool always_flush, time_critical_retrace;
    int process, sound;
    bool invalid;
};

TEST_F(RegistryTest, Priorities) {
    // A bad field discards the whole text. "0 1 7 9" has a valid retrace flag of 1, yet
    // time_critical_retrace comes back false along with the other defaults. The process default of
    // -1 cannot be given in the text: "0 0 -1 0" is invalid, as are a process value of 3, a sound
    // value of 4 and a flag of 2.
    const std::vector<PrioritiesCase> cases = {
        {nullptr, false, false, -1, 1, false},
        {"0 1 2 3", false, true, 2, 3, false},
        {"1 0 0 0", true, false, 0, 0, false},
        {"0 1 2", false, false, -1, 1, true},
        {"0 1 7 9", false, false, -1, 1, true},
        {"0 1 3 0", false, false, -1, 1, true},
        {"0 1 0 4", false, false, -1, 1, true},
        {"0 0 -1 0", false, false, -1, 1, true},
        {"2 0 0 0", false, false, -1, 1, true},
        {"high", false, false, -1, 1, true},
    };
    start();
    for (const auto& c : cases) {
        const std::string label = c.text ? c.text : "(absent)";
        sim::clear_message_boxes();
        // The store outlives each round of the loop, so without this the previous text would still
        // be there for a case that needs the key absent.
        sim::settings_keys().clear();
        if (c.text) sim::settings_keys()[kPrioritiesKey][""] = c.text;
        core::Priorities p = core::read_priorities(nullptr);
        EXPECT_EQ(p.always_flush, c.always_flush) << label;
        EXPECT_EQ(p.time_critical_retrace, c.time_critical_retrace) << label;
        EXPECT_EQ(p.process_priority, c.process) << label;
        EXPECT_EQ(p.sound_priority, c.sound) << label;
        // Only the chosen arm is evaluated, which keeps a null text from being turned into a
        // string. A row must therefore not combine nullptr with invalid.
        EXPECT_EQ(reports(), c.invalid ? one(invalid_default(c.text, kPrioritiesKey)) : none()) << label;
    }
}

TEST_F(RegistryTest, Onset) {
    struct Case {
        const char* text;
        double ms;
        bool invalid;
    };
    // Both ends of the range 0 to 10000 are accepted. "nan" needs its own row because comparisons
    // with it are false, so a test for below 0 or above 10000 would let it through.
    const std::vector<Case> cases = {
        {nullptr, 0.0, false}, {"12.345", 12.345, false}, {"0", 0.0, false},       {"10000", 10000.0, false},
        {"10000.5", 0.0, true}, {"-0.5", 0.0, true},      {"nan", 0.0, true},     {"fast", 0.0, true},
    };
    start();
    const std::string key = "SOFTWARE\\Tickwise\\2\\Primary Sound Driver\\Onset";
    for (const auto& c : cases) {
        const std::string label = c.text ? c.text : "(absent)";
        sim::clear_message_boxes();
        sim::settings_keys().clear();
        if (c.text) sim::settings_keys()[key][""] = c.text;
        EXPECT_EQ(core::read_onset(nullptr, "Primary Sound Driver"), c.ms) << label;
        EXPECT_EQ(reports(), c.invalid ? one(invalid_default(c.text, key)) : none()) << label;
    }
}

TEST_F(RegistryTest, MonitorAddress) {
    struct Case {
        const char* text;
        bool enabled, disabled_flag;
        int octets[4];
        int port;
        bool invalid;
    };
    const std::vector<Case> cases = {
        {nullptr, false, false, {0, 0, 0, 0}, 0, false},
        {"127 0 0 1 27100 1", false, true, {127, 0, 0, 1}, 27100, false},
        {"192 168 1 20 27100 0", true, false, {192, 168, 1, 20}, 27100, false},
        {"127 0 0 1 27100", false, false, {0, 0, 0, 0}, 0, true},
        {"127 0 0 x 27100 0", false, false, {0, 0, 0, 0}, 0, true},
        // Six numbers are read as they stand; monitor_address_valid checks them.
        {"256 0 0 1 27100 0", true, false, {256, 0, 0, 1}, 27100, false},
        {"10 0 0 1 0 0", true, false, {10, 0, 0, 1}, 0, false},
    };
    start();
    for (const auto& c : cases) {
        const std::string label = c.text ? c.text : "(absent)";
        sim::clear_message_boxes();
        sim::settings_keys().clear();
        if (c.text) sim::settings_keys()[kMonitorKey][""] = c.text;
        core::MonitorAddress m = core::read_monitor_address(nullptr);
        EXPECT_EQ(m.enabled, c.enabled) << label;
        EXPECT_EQ(m.disabled_flag, c.disabled_flag) << label;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(m.octets[i], c.octets[i]) << label;
        EXPECT_EQ(m.port, c.port) << label;
        const std::string expected = c.invalid ? std::string("Invalid value <") + c.text + "> for Registry Key <" +
                                                     kMonitorKey + ">"
                                               : "";
        EXPECT_EQ(reports(), c.invalid ? one(expected) : none()) << label;
    }
}

TEST_F(RegistryTest, MonitorAddressChecks) {
    struct Case {
        int octets[4];
        int port;
        const char* report;  // null: valid
        uint32_t ipv4;
    };
    const Case cases[] = {
        {{127, 0, 0, 1}, 27100, nullptr, 0x7F000001},
        {{192, 168, 1, 20}, 1024, nullptr, 0xC0A80114},
        {{10, 0, 0, 1}, 65535, nullptr, 0x0A000001},
        {{10, 0, 0, 1}, 1023, "Invalid port 1023, < 1024 is reserved, > 65535 is invalid", 0},
        {{10, 0, 0, 1}, 65536, "Invalid port 65536, < 1024 is reserved, > 65535 is invalid", 0},
        {{300, 0, 0, 1}, 27100, "Invalid Internet address <300.0.0.1>", 0},
        {{10, 0, 0, -1}, 27100, "Invalid Internet address <10.0.0.-1>", 0},
    };
    start();
    for (const auto& c : cases) {
        sim::clear_message_boxes();
        core::MonitorAddress m;
        for (int i = 0; i < 4; ++i) m.octets[i] = c.octets[i];
        m.port = c.port;
        uint32_t ipv4 = 0;
        EXPECT_EQ(core::monitor_address_valid(nullptr, m, &ipv4), c.report == nullptr) << c.port;
        if (!c.report) {
            EXPECT_EQ(ipv4, c.ipv4);
        }
        EXPECT_EQ(reports(), c.report ? one(c.report) : none()) << c.port;
    }
}

TEST_F(RegistryTest, Cumudiags) {
    start();
    const std::string key = "SOFTWARE\\Tickwise\\2\\Cumudiags";
    EXPECT_FALSE(core::read_cumudiags(nullptr));
    // The text changes between calls without a restart, so each call has to read the store afresh.
    sim::settings_keys()[key][""] = "1";
    EXPECT_TRUE(core::read_cumudiags(nullptr));
    sim::settings_keys()[key][""] = "0";
    EXPECT_FALSE(core::read_cumudiags(nullptr));
    EXPECT_EQ(reports(), none());
    // Text that is not a number gives the same false as "0" or an absent key; only the report
    // tells them apart.
    sim::settings_keys()[key][""] = "yes";
    EXPECT_FALSE(core::read_cumudiags(nullptr));
    EXPECT_EQ(reports(), one(invalid_default("yes", key)));
}

// ---- The file store under the core ----

TEST_F(RegistryTest, FileStoreCarriesTheFormats) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side out of each other's directory.
    const fs::path dir = fs::path(::testing::TempDir()) / ("core_settings_" + std::to_string(::getpid()));
    // A failed ASSERT returns before the cleanup at the end of the test, so leftovers are possible
    // and are cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "settings.reg").string();
    {
        // The inner scope closes the stream, so the text is flushed to disk before start opens the
        // store on it.
        std::ofstream out(file);
        // Backslashes are doubled in the file inside a quoted value but not in a section name,
        // which is why the C++ literal has four in the first path and two in the second. After the
        // 8 header bytes, the hex reads as length 16, type 2, four zero bytes and the ports 0x300
        // to 0x303.
        out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\PIO_Address]\n"
               "@=\"Registry PCI-DIO24 Board "
            << "VEN_1307\\\\3&1\"\n"
               "[HKEY_LOCAL_MACHINE\\Enum\\PCI\\VEN_1307\\3&1\\LogConfig]\n"
               "\"0000\"=hex:00,00,00,00,00,00,00,00,10,00,00,00,02,00,00,00,00,00,00,00,00,03,03,03\n";
    }
    sim::Config cfg;
    cfg.settings_path = file;
    start(cfg);
    int address = 0;
    PioKind kind = PioKind::None;
    EXPECT_TRUE(core::pio_address(nullptr, &address, &kind));
    EXPECT_EQ(address, 0x300);
    EXPECT_EQ(kind, PioKind::DirectPort);

    // Writing and reading back goes through the same file-backed store that supplied the PIO
    // address.
    ASSERT_TRUE(core::registry_write(nullptr, kPrioritiesKey, "0 1 2 3"));
    core::Priorities p = core::read_priorities(nullptr);
    EXPECT_EQ(p.process_priority, 2);
    EXPECT_EQ(reports(), none());
    fs::remove_all(dir);
}

// ---- Tuning dialog numbers ----

TEST(DialogNumber, TextAndValue) {
    // Without a format the number is rounded to three decimals, so 16.66666 becomes 16.667.
    EXPECT_EQ(core::dialog_number_text(16.66666), "16.667");
    EXPECT_EQ(core::dialog_number_text(3.0, "%1.0f"), "3");
    struct Case {
        std::string text;
        bool valid;
        double value;
    };
    // Leading blanks and text after the number are accepted, but the blanks count towards the
    // length limit: 149 of them and a digit make 150 characters and are valid, one more is not.
    // "inf" parses as a number and is still refused, as only finite values count.
    const std::vector<Case> cases = {
        {"", false, 0.0},   {"abc", false, 0.0},          {" 2.5 ms", true, 2.5},
        {"inf", false, 0.0}, {std::string(150, ' ') + "7", false, 0.0}, {std::string(149, ' ') + "7", true, 7.0},
    };
    for (const auto& c : cases) {
        // Starting from the opposite of the expected flag makes the check fail if the call leaves
        // it unwritten.
        bool valid = !c.valid;
        EXPECT_EQ(core::dialog_number_value(c.text, &valid), c.value) << c.text;
        EXPECT_EQ(valid, c.valid) << c.text;
    }
}

}  // namespace
