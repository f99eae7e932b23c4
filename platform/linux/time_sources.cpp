// The names of the real backend's time sources in the diagnostic list.
#include "platform/linux/backend.h"

namespace platform::linux_backend {

// The display's vertical blank and flip times come from the refresh model of display.cpp
// (blanks at the mode's rate, re-anchored on each present), not from a measurement.
std::string display_time_source() { return "modelled vertical blank"; }

}  // namespace platform::linux_backend
