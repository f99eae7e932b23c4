// Instance names of a device listing are unique whatever the devices call themselves: a later
// device of a taken name gets its node, regardless of case, and a name that a suffix would
// repeat is numbered on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/input.h"

namespace {

using Strings = std::vector<std::string>;

TEST(InstanceNames, LaterDevicesOfATakenNameGetTheirNode) {
    struct Case {
        Strings names, nodes, want;
    } cases[] = {
        {{"Keyboard", "Mouse", "Pad"}, {"k", "m", "event4"}, {"Keyboard", "Mouse", "Pad"}},
        {{"Pad", "Pad", "Pad"}, {"event3", "event4", "event5"}, {"Pad", "Pad (event4)", "Pad (event5)"}},
        {{"Pad", "PAD"}, {"event3", "event4"}, {"Pad", "PAD (event4)"}},
        // A device that already bears the name the suffix would give.
        {{"Pad", "Pad (event4)", "Pad"}, {"event3", "event9", "event4"}, {"Pad", "Pad (event4)", "Pad (event4) 2"}},
        // Fewer nodes than names: the place in the listing stands in.
        {{"Pad", "Pad"}, {}, {"Pad", "Pad (2)"}},
    };
    for (Case& c : cases) {
        Strings names = c.names;
        platform::make_instance_names_unique(&names, c.nodes);
        EXPECT_EQ(names, c.want);
    }
}

}  // namespace
