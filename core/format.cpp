/*
 * Measures the printf-style text with a first vsnprintf, then writes it using a copied va_list; an
 * empty or failed format gives an empty string.
 */
#include "core/format.h"

#include <cstdarg>
#include <cstdio>

namespace core {

std::string format_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(size_t(n));
    }
    va_end(ap2);
    return out;
}

}  // namespace core
