/*
 * Holds the settings record shared by the whole process and turns number texts and colour numbers
 * into the values it stores. A reset assigns over the record in place, so references from
 * job_settings() stay valid across jobs. The two converters do not touch the record themselves.
 */
#include "runner/base/job_settings.h"

#include <cfloat>
#include <charconv>

#include "core/text_chars.h"

namespace runner {

JobSettings& job_settings() {
    static JobSettings settings;
    return settings;
}

void reset_job_settings_to(int default_font, int default_size) {
    JobSettings& s = job_settings();
    s = JobSettings{};
    s.default_font = default_font;
    s.default_font_size = default_size;
}

// For example 255128000 splits into 255, 128 and 0 and gives 0x0080FF.
uint32_t decode_color(uint32_t v) {
    const uint32_t red = (v / 1000000) % 1000;
    const uint32_t green = (v / 1000) % 1000;
    const uint32_t blue = v % 1000;
    return (red + green * 256 + blue * 65536) & 0xFFFFFF;
}

namespace {

using core::is_ascii_digit;

// A decimal number with an optional fraction at s[*i] ("12", "1.5", "5.", ".5"), with at
// least one digit. *i is moved past it.
bool read_decimal(const std::string& s, size_t* i, float* out) {
    size_t j = *i;
    bool digits = false;
    while (j < s.size() && is_ascii_digit(s[j])) {
        ++j;
        digits = true;
    }
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && is_ascii_digit(s[j])) {
            ++j;
            digits = true;
        }
    }
    if (!digits) return false;
    double v = 0.0;
    auto r = std::from_chars(s.data() + *i, s.data() + j, v);
    // On a range error from_chars leaves v at 0, so the error code has to be tested as well as the
    // size.
    if (r.ec != std::errc() || v > FLT_MAX) v = FLT_MAX;  // far too many digits: as large as a float goes
    *out = static_cast<float>(v);
    *i = j;
    return true;
}

}  // namespace

// Only blanks may precede the first number, so "x2" returns 0. "2,3" sets 2 and 3, and "1.5.2"
// reads as 1.5 and 0.2.
int read_multiplier_pair(const std::string& value, MultiplierPair* pair) {
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    float a = 0.0f;
    if (!read_decimal(value, &i, &a)) return 0;
    while (i < value.size() && !is_ascii_digit(value[i]) && value[i] != '.') ++i;
    float b = 0.0f;
    if (!read_decimal(value, &i, &b)) {
        pair->second = a;
        return 1;
    }
    pair->first = a;
    pair->second = b;
    return 2;
}

}  // namespace runner
