// printf-style formatting into a std::string, never cut.
#pragma once
#include <string>

namespace core {

std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace core
