// Address texts shared by every backend.
#include "platform/net.h"

#include <cstdio>

namespace platform {

std::string ipv4_text(uint32_t ipv4) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
             ipv4 & 0xFF);
    return text;
}

bool parse_ipv4(const std::string& text, uint32_t* ipv4) {
    uint32_t value = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        unsigned octet = 0;
        size_t digits = 0;
        // Stops after a fourth digit, so octet cannot overflow on long input and "1234" is refused
        // by the digit count below.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            octet = octet * 10 + unsigned(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || octet > 255) return false;
        value = (value << 8) | octet;
    }
    if (i != text.size()) return false;
    *ipv4 = value;
    return true;
}

}  // namespace platform
