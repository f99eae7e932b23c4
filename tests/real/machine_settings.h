// The settings file of a machine as the timing utility leaves it for the whole-program runs:
// the display chosen and the virtual screen's 640 x 480 mode tuned.
#pragma once

namespace real_test {

constexpr const char* kSettings =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\Video_Driver]\n"
    "@=\"0 Primary Display\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tickwise\\2\\0 Primary Display\\640x480(480)_32bpp_0Hz]\n"
    "@=\"11 20.833 240 16.667\"\n";

}  // namespace real_test
