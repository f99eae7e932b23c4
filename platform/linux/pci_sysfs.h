// PCI devices with a block of four I/O ports, from sysfs: each device's "resource" file holds
// one "start end flags" line (hexadecimal) per region, and a region flagged IORESOURCE_IO whose
// end is start + 3 is an 8255 board's ports A, B, C and control. Names come from pci.ids where
// it is installed.
#pragma once
#include <string>
#include <vector>

#include "platform/dio.h"

namespace platform::linux_backend {

inline constexpr const char* kPciDevicesRoot = "/sys/bus/pci/devices";

// The first four-port I/O region's start in a resource file's text, or -1. Lines that do not
// hold three hexadecimal numbers, regions that end before they start and starts beyond the
// 16-bit port space are passed over; at most 32 lines are read.
int sysfs_io4_base(const std::string& resource_text);
// "Vendor Device" for the ids from the text of a pci.ids file; "" when the vendor is not listed
// (the device name is left out when only it is missing).
std::string pci_ids_name(const std::string& ids_text, unsigned vendor, unsigned device);
// Whether text is a PCI slot name ("0000:03:00.0"): hexadecimal digits, ':' and '.', nothing
// that could step out of the devices folder.
bool is_pci_slot_name(const std::string& text);
// The devices under root with a four-port I/O region, in slot order; ids_path names pci.ids
// ("" or a missing file: "PCI device vvvv:dddd").
std::vector<PciIoDevice> pci_io4_devices_in(const std::string& root, const std::string& ids_path);
// The four-port base of the device with that slot name under root, or -1.
int pci_io_base_in(const std::string& root, const std::string& slot);
// The first pci.ids of the usual places, or "".
std::string pci_ids_path();

}  // namespace platform::linux_backend
