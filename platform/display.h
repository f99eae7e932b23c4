// Display drivers and the vertical-blank status.
#pragma once
#include <string>
#include <vector>

namespace platform {

struct DisplayDriver {
    int index;                // position in the enumeration; 0 is the primary display
    std::string description;  // as shown to the user and used in setting names
    std::string identity;     // backend identity; empty for the primary entry
};

struct VblankStatus {
    long code;      // 0 on success, else a display error code
    bool in_blank;  // whether the display is in its vertical blank
};

class Display {
public:
    virtual ~Display() = default;
    virtual std::vector<DisplayDriver> enumerate_drivers() = 0;
    // One vertical-blank status query of the display with the given driver index. It takes
    // time (a poll), so a loop of queries always makes progress.
    virtual VblankStatus vblank_status(int display) = 0;
};

}  // namespace platform
