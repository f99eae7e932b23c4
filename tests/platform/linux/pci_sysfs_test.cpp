// PCI devices with four I/O ports from a sysfs tree: the resource file's lines, pci.ids names,
// slot names that could leave the devices folder, on a fake tree made by the test.
#include "platform/linux/pci_sysfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace platform::linux_backend;

// Checks the sysfs reader in two layers. The first tests feed text straight to the parsers for
// resource files, pci.ids and slot names; FakeTree then writes device folders to disk and runs the
// folder scan and the single-slot lookup, which depend on all three. A base of -1 stands for no
// usable region throughout. No real PCI hardware is touched, since the functions take the root
// folder and the pci.ids path or text as arguments.
TEST(PciSysfs, TheFirstFourPortIoRegionOfAResourceFile) {
    const std::string zero = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    // A line holds start, inclusive end and flags, so 0xd800 to 0xd803 is four ports. In the
    // flags, bit 0x100 marks port I/O and 0x200 memory: 0x40101 qualifies, 0x40200 does not.
    struct Case {
        const char* name;
        std::string text;
        int base;
    } cases[] = {
        {"io4", "0x000000000000d800 0x000000000000d803 0x0000000000040101\n", 0xD800},
        {"memory then io4",
         "0x00000000fe000000 0x00000000fe000003 0x0000000000040200\n" + zero +
             "0x000000000000e000 0x000000000000e003 0x0000000000040101\n",
         0xE000},
        {"io of 8 then io4",
         "0x000000000000e000 0x000000000000e007 0x0000000000040101\n0x000000000000d000 0x000000000000d003 "
         "0x0000000000040101\n",
         0xD000},
        {"memory of 4 only", "0x00000000fe000000 0x00000000fe000003 0x0000000000040200\n", -1},
        {"only zeros", zero + zero, -1},
        {"end before start", "0x000000000000d803 0x000000000000d800 0x0000000000000101\n", -1},
        {"beyond the port space", "0x0000000000010000 0x0000000000010003 0x0000000000000101\n", -1},
        {"two fields", "0x000000000000d800 0x000000000000d803\n", -1},
        {"not numbers", "abc\n\n  \nzz zz zz\n", -1},
        {"too wide", "0x00000000000000000d800 0x00000000000000000d803 0x101\n", -1},
        {"empty", "", -1},
        {"no newline at the end", "0xd800 0xd803 0x101", 0xD800},
        {"past 32 lines", [&] {
             std::string t;
             for (int i = 0; i < 32; ++i) t += zero;
             return t + "0xd800 0xd803 0x101\n";
         }(), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(sysfs_io4_base(c.text), c.base) << c.name;
}

TEST(PciSysfs, NamesFromPciIds) {
    // Vendors start at the margin, devices after one tab, subsystems after two. Device 0028 stands
    // under both vendors, so a search must stay within its own vendor's block: 8086 gives
    // "Something else", not "PCI-DIO24".
    const std::string ids =
        "# comment\n"
        "1307  Measurement Computing\n"
        "\t000b  PCI-DIO48H\n"
        "\t0028  PCI-DIO24\n"
        "\t\t1307 0028  PCI-DIO24 subsystem\n"
        "8086  Intel Corporation\n"
        "\t0028  Something else\n"
        "C 00  Unclassified device\n";
    EXPECT_EQ(pci_ids_name(ids, 0x1307, 0x0028), "Measurement Computing PCI-DIO24");
    // An unknown device still gets its vendor's name; an unknown vendor gets an empty string, even
    // though 0028 exists under others.
    EXPECT_EQ(pci_ids_name(ids, 0x1307, 0x1234), "Measurement Computing");
    EXPECT_EQ(pci_ids_name(ids, 0x8086, 0x0028), "Intel Corporation Something else");
    EXPECT_EQ(pci_ids_name(ids, 0x1234, 0x0028), "");
    EXPECT_EQ(pci_ids_name("", 0x1307, 0x0028), "");
}

TEST(PciSysfs, SlotNames) {
    for (const char* ok : {"0000:03:00.0", "0000:00:1f.3"}) EXPECT_TRUE(is_pci_slot_name(ok)) << ok;
    // "0000:03:00.0/../.." begins with a valid slot, so matching only the start of the name would
    // let it through.
    for (const char* bad : {"", "..", "0000:03:00.0/../..", "../0000:03:00.0", "0000 03", "VEN_1307&DEV_000B",
                            "030000"})
        EXPECT_FALSE(is_pci_slot_name(bad)) << bad;
}

class FakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::path(::testing::TempDir()) / "pci_sysfs_tree";
        // Clears what an interrupted run may have left, which would otherwise add devices to the
        // scan.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    // A null vendor or device leaves that file out. Each temporary stream closes at the end of its
    // statement, so the contents are on disk before the test reads them.
    void device(const std::string& slot, const std::string& resource, const char* vendor, const char* device) {
        const auto dir = root / slot;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "resource") << resource;
        if (vendor) std::ofstream(dir / "vendor") << vendor;
        if (device) std::ofstream(dir / "device") << device;
    }
    std::filesystem::path root;
};

TEST_F(FakeTree, DevicesWithFourPortsInSlotOrderNamedFromPciIdsOrTheirIds) {
    // Slot 05 is created before 03, so the expected order has to come from sorting and not from
    // creation.
    device("0000:05:00.0", "0xe000 0xe003 0x40101\n", "0x1307\n", "0x0028\n");
    device("0000:03:00.0", "0xd800 0xd803 0x40101\n", "0x9999\n", "0x0001\n");
    // Has only a memory region, so it is missing from the three devices found.
    device("0000:04:00.0", "0xfe000000 0xfe000fff 0x40200\n", "0x8086\n", "0x1234\n");
    // A missing vendor file and an unreadable device id both count as 0, giving "PCI device
    // 0000:0000"; the device is still listed because its ports are valid.
    device("0000:06:00.0", "0xc000 0xc003 0x101\n", nullptr, "garbage");
    std::filesystem::create_directories(root / "not-a-slot");
    // The region itself is valid, so only the folder's name can keep this entry out.
    std::ofstream(root / "not-a-slot" / "resource") << "0xb000 0xb003 0x101\n";
    // The names file lies among the device folders, so the scan also has to pass over a plain
    // file.
    const std::string ids = (root / "pci.ids").string();
    std::ofstream(ids) << "1307  Measurement Computing\n\t0028  PCI-DIO24\n";

    const std::vector<platform::PciIoDevice> found = pci_io4_devices_in(root.string(), ids);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].slot, "0000:03:00.0");
    EXPECT_EQ(found[0].description, "PCI device 9999:0001");
    EXPECT_EQ(found[0].base, 0xD800);
    EXPECT_EQ(found[1].slot, "0000:05:00.0");
    EXPECT_EQ(found[1].description, "Measurement Computing PCI-DIO24");
    EXPECT_EQ(found[2].slot, "0000:06:00.0");
    EXPECT_EQ(found[2].description, "PCI device 0000:0000");
    EXPECT_EQ(pci_io4_devices_in(root.string(), "").size(), 3u) << "pci.ids is optional";

    EXPECT_EQ(pci_io_base_in(root.string(), "0000:05:00.0"), 0xE000);
    // Three different reasons share the answer -1: a device without a four-port region, a slot
    // that doesn't exist, and a name that isn't a slot.
    EXPECT_EQ(pci_io_base_in(root.string(), "0000:04:00.0"), -1);
    EXPECT_EQ(pci_io_base_in(root.string(), "0000:09:00.0"), -1);
    EXPECT_EQ(pci_io_base_in(root.string(), "not-a-slot"), -1);
    // A devices folder that doesn't exist gives an empty list, not an exception.
    EXPECT_TRUE(pci_io4_devices_in((root / "absent").string(), "").empty());
}

}  // namespace
