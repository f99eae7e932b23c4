// The parameter-line pass and the settings keywords shared with items.
//
// The pass has two layers: keywords in angle brackets, and single letters outside them. A
// keyword that stands for a letter is handled as that letter, with the keyword's value as its
// number; a letter in the text reads its number from just after itself (blanks skipped), and
// the walk then moves on by one character, so the digits are walked over as characters that
// mean nothing.
#include "runner/language/parameter_line.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/text_chars.h"
#include "runner/language/counters.h"
#include "runner/language/job_services.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/prep/document_tables.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

namespace {

using core::ascii_upper;
using core::is_blank_or_tab;
using core::is_c_space;

// The value of c as a digit of base, or -1. A digit too large for the base counts as no digit: '8'
// gives 8, which is not below 8, so an octal scan of "178" stops after "17" and yields 15.
int digit_value(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d < base ? d : -1;
}

// Clamps to the int range instead of wrapping, so 3000000000 becomes INT_MAX and keeps its sign.
int saturate_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// An optional sign and digits of base at *p (nothing skipped before). Decimal values
// saturate to the int range, octal and hexadecimal ones to 32 bits and then take the sign
// modulo 2^32, as an unsigned scan would. False, with *p unchanged, when there are no digits.
bool scan_number(const char** p, const char* end, int base, int64_t* out) {
    const char* q = *p;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    // The 0x prefix is skipped only when a hexadecimal digit follows it. In "0xg" the scan reads
    // the lone 0 and leaves the cursor on the x.
    if (base == 16 && end - q >= 3 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && digit_value(q[2], 16) >= 0)
        q += 2;
    // The decimal cap is 2^31, one more than INT_MAX, so that -2147483648 can still be formed by
    // negation; saturate_int brings the positive case down to INT_MAX.
    const int64_t cap = base == 10 ? int64_t{1} << 31 : int64_t{0xFFFFFFFF};
    int64_t v = 0;
    bool digits = false;
    for (; q < end; ++q) {
        int d = digit_value(*q, base);
        if (d < 0) break;
        digits = true;
        v = v * base + d;
        // Capping after each digit keeps v small enough that the next multiplication cannot
        // overflow 64 bits, however long the run of digits is.
        if (v > cap) v = cap;
    }
    // A sign with no digit after it also ends here, and because only q has moved, the caller's
    // cursor still points at the sign.
    if (!digits) return false;
    if (base == 10) {
        *out = saturate_int(negative ? -v : v);
    } else {
        // The sign is applied in 32-bit unsigned arithmetic: octal "-1" becomes 4294967295, a
        // positive value in *out, with all 32 bits set.
        uint32_t u = static_cast<uint32_t>(v);
        *out = negative ? static_cast<uint32_t>(0u - u) : u;
    }
    *p = q;
    return true;
}

// The same scan with an index into a string in place of a pointer; *i moves only on success.
bool scan_number(const std::string& s, size_t* i, int base, int64_t* out) {
    const char* p = s.data() + *i;
    if (!scan_number(&p, s.data() + s.size(), base, out)) return false;
    *i = static_cast<size_t>(p - s.data());
    return true;
}

void skip_space(const std::string& s, size_t* i) {
    while (*i < s.size() && is_c_space(s[*i])) ++*i;
}

// Up to max decimal integers, separated by white space, or by commas with optional white
// space around them (" %d , %d , ..."). Returns how many were read.
int scan_ints(const std::string& s, bool commas, int* out, int max) {
    size_t i = 0;
    int count = 0;
    while (count < max) {
        skip_space(s, &i);
        // A comma is wanted only between numbers, so "1,,2" stops after one number. Without commas
        // the white space is optional, since a sign also starts a new number: "640-480" reads as
        // 640 and -480.
        if (count > 0 && commas) {
            if (i >= s.size() || s[i] != ',') break;
            ++i;
            skip_space(s, &i);
        }
        int64_t v = 0;
        // scan_number skips nothing itself, hence the skip_space calls before it. The decimal
        // result is already saturated, so the cast to int below loses nothing. Text after the last
        // number wanted is not looked at.
        if (!scan_number(s, &i, 10, &v)) break;
        out[count++] = static_cast<int>(v);
    }
    return count;
}

// " %lf": a finite decimal number with optional sign, fraction and exponent.
bool scan_double(const std::string& s, size_t* i, double* out) {
    skip_space(s, i);
    size_t j = *i;
    // The sign is taken by hand because std::from_chars accepts no leading plus.
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
        negative = s[j] == '-';
        ++j;
    }
    // Demanding a digit or a point here keeps out what from_chars would otherwise accept: "inf",
    // "nan" and a second minus sign as in "--1".
    if (j >= s.size() || !(digit_value(s[j], 10) >= 0 || s[j] == '.')) return false;
    double v = 0.0;
    auto r = std::from_chars(s.data() + j, s.data() + s.size(), v, std::chars_format::general);
    // A value out of the range of double comes back as an error code and is refused. On failure *i
    // may already have moved past the leading white space, but not past the sign.
    if (r.ec != std::errc() || !std::isfinite(v)) return false;
    *out = negative ? -v : v;
    *i = static_cast<size_t>(r.ptr - s.data());
    return true;
}

// The bit of a flag keyword, or 0.
uint32_t flag_bit(int keyword) {
    // In this range the distance from KW_NOFEEDBACK is the bit number, so the order of the keyword
    // constants fixes the flag layout. Inserting a keyword in the middle would shift the bits of
    // those after it.
    if (keyword >= KW_NOFEEDBACK && keyword <= KW_PROOFQUALITYFONTS) return 1u << (keyword - KW_NOFEEDBACK);
    switch (keyword) {
    case KW_NONTNPROMPT: return kFlagNoNtnPrompt;
    case KW_FBONLYCLEARBEHIND: return kFlagFbOnlyClearBehind;
    case KW_RECORDCLOCKONTIME: return kFlagRecordClockOnTime;
    case KW_BRANCHDIAGNOSTICS: return kFlagBranchDiagnostics;
    case KW_MINIMUMSLEEP: return kFlagMinimumSleep;
    default: return 0;
    }
}

// The keys ZILLIONENTERKEY makes valid, in this order.
std::string zillion_key_name(int n) {
    // n runs from 0 to kZillionKeyCount - 1: 0 gives "+A", 26 gives "+0", 36 gives "+Delete" and
    // 41 gives "+Enter". There is no range check, so a change to this table needs the same change
    // in the count below.
    static const char* const kTail[] = {"+Delete", "+Backspace", "+Numpad .", "+Right Arrow", "+Space", "+Enter"};
    if (n < 26) return std::string("+") + static_cast<char>('A' + n);
    if (n < 36) return std::string("+") + static_cast<char>('0' + (n - 26));
    return kTail[n - 36];
}
constexpr int kZillionKeyCount = 26 + 10 + 6;

// A number of ticks or milliseconds: refused below 0 (a negative duration would run the
// frame or feedback clock backwards and put the flips out of step).
bool duration_setting(int keyword, int ivalue, auto* field) {
    // The keyword serves only to name the setting in the message. On refusal the field keeps its
    // earlier value.
    if (ivalue < 0) {
        diag_print("Invalid value %d for <%s>, must be 0 or more", ivalue, keyword_name(keyword));
        return false;
    }
    *field = ivalue;
    return true;
}

// After a failed button lookup of the parameter line: before any <id> the default keyboard
// is not there yet, so no button can be found.
void hint_when_no_device() {
    // This only adds a hint to the diagnostics; the caller still returns its own failure.
    if (job_services().input_device_count() == 0)
        diag_print("No input device is named yet: name the device first with <id ...>, for example <id KEYBOARD>");
}

// Shared by the MAP keywords and VALIDATEZILLIONKEY, which differ only in the list they add the
// button to.
bool map_button_keyword(ButtonList list, const std::string& value) {
    if (job_services().map_button(list, value)) return true;
    hint_when_no_device();
    return false;
}

// Accepts 0 to kPrecisionMax inclusive; anything else is reported and leaves the field unchanged.
bool precision_setting(int keyword, int ivalue, int* field) {
    if (ivalue < 0 || ivalue > kPrecisionMax) {
        diag_print("Invalid value %d for <%s>, must be 0 to %d", ivalue, keyword_name(keyword), kPrecisionMax);
        return false;
    }
    *field = ivalue;
    return true;
}

void set_test_mode(int n) {
    JobSettings& s = job_settings();
    JobServices& svc = job_services();
    // The results of a mode that is still on are printed before the statistics are cleared further
    // down, otherwise they would be lost. The mode is set to 0 before the wait, and the new one is
    // stored only once the statistics are empty.
    if (s.test_mode >= 1) {
        svc.print_test_mode_results();
        s.test_mode = 0;
    }
    svc.sleep_ms(100);  // lets a running test step finish before its statistics go
    svc.clear_test_mode_stats();
    s.test_mode = n;
    if (n < 1) diag_note("TESTMODE off");
    else diag_note("Job is running in TESTMODE %d", n);
    // Modes not named here, such as 1, 4 and 11, and switching off leave the title as it was.
    if (n == 2 || n == 3 || n == 5) s.test_mode_title = "Millisecond Callback Latency";
    else if (n >= 6 && n <= 8) s.test_mode_title = "Positive Response Latency";
    else if (n == 9) s.test_mode_title = "RT Latency";
    else if (n == 10) s.test_mode_title = "Debug";
    else if (n == 12) s.test_mode_title = "Callback Duration";
}

// Looks the face up by exact, case-sensitive comparison and stores the number of the first match.
// The font table must therefore be filled before this keyword is handled. When nothing matches,
// the faces that would have worked are listed and the setting stays as it is.
bool default_font(const std::string& face) {
    const DocumentTables& doc = document_tables();
    for (const FontEntry& f : doc.fonts) {
        if (f.face == face) {
            job_settings().default_font = f.number;
            return true;
        }
    }
    diag_print("Unable to find default font \"%s\"", face.c_str());
    diag_print("Available fonts are:");
    for (const FontEntry& f : doc.fonts) diag_print("    \"%s\"", f.face.c_str());
    return false;
}

bool zillion_enter_key_keyword() {
    JobServices& svc = job_services();
    for (int n = 0; n < kZillionKeyCount; ++n) {
        const std::string key = zillion_key_name(n);
        // The first key that cannot be found or mapped ends the loop, so a missing keyboard gives
        // one message instead of 42. Keys mapped before that stay mapped, and the function still
        // returns true, so the job goes on.
        if (!svc.find_button(key) || !svc.map_button(kListZillionKeys, key)) {
            diag_print("Unable to map key <%s>, no keyboard device?", key.c_str());
            break;
        }
    }
    return true;
}

// The value has the form "counter,button": ivalue carries the counter number and the text after
// the first comma names the button. For "3,+Space" the button is "+Space" and counter 3 is set to
// 0.
bool looking_time(const std::string& value, int ivalue) {
    size_t comma = value.find(',');
    if (comma == std::string::npos) {
        diag_print("Missing comma in LOOKINGTIME keyword <%s>", value.c_str());
        return false;
    }
    if (!job_services().add_looking_time(ivalue, value.substr(comma + 1))) {
        hint_when_no_device();
        return false;
    }
    // The looking time is written into its counter, which starts at 0 (-1: no counter).
    if (ivalue == -1) return true;
    return counter_set(ivalue, 0);
}

// A parameter letter, from the text or from a keyword. has_number is false for a letter
// in the text that no number follows: the setting then stays as it is.
bool apply_letter(char letter, bool has_number, int64_t number) {
    JobSettings& s = job_settings();
    // n is the clamped number used by most letters. K and M take the unclamped one, because a
    // 32-bit mask such as octal 37777777777 is larger than INT_MAX and would lose its top bit.
    const int n = saturate_int(number);
    // These letters need no number, so they are handled before the has_number test; any number
    // given with them is ignored.
    switch (letter) {
    case '#': s.time_critical_frames = true; return true;
    case 'A': s.response_format = kFormatAzk; return true;
    case 'Z': s.response_format = kFormatZillion; return true;
    case 'L': diag_print("No L parameter in Stimora"); return false;
    default: break;
    }
    if (!has_number) return true;
    switch (letter) {
    case 'C':
        // Reaction times are divided by the clock units.
        if (n < 1) {
            diag_print("Invalid value %d for <%s>, must be 1 or more", n, keyword_name(KW_CLOCKUNITS));
            return false;
        }
        s.clock_units = n;
        return true;
    case 'D':
        // Values below 1 are turned round 2: D0 gives a delay of 2 and D-3 gives 5. The
        // subtraction is done in 64 bits because 2 - INT_MIN does not fit an int. A positive value
        // is stored as it is and also sets delay_from_request.
        if (n < 1) {
            s.delay = saturate_int(int64_t{2} - n);
        } else {
            s.delay = n;
            s.delay_from_request = true;
        }
        return true;
    case 'F': return duration_setting(KW_FRAMEDURATION, n, &s.default_frame_duration);
    case 'K': s.input_kinds = static_cast<uint32_t>(number); return true;
    case 'M': s.job_flags = static_cast<uint32_t>(number); return true;
    case 'N': s.number_of_items = n; return true;
    case 'T': return set_job_timeout(n);
    case 'W':
        s.writing_color = decode_color(static_cast<uint32_t>(n));
        s.job_flags |= kFlagRtfColorOverride;
        return true;
    // Characters with no meaning end here and are accepted, which is what lets the walk in
    // parse_parameter_line pass over digits and blanks.
    default: return true;
    }
}

// The number after a letter in the text: blanks skipped, then decimal (octal for K and M).
bool letter_number(char letter, const char* p, const char* end, int64_t* out) {
    while (p < end && is_blank_or_tab(*p)) ++p;
    // p is a copy, so the caller's position does not move. "K17" gives 15, since K is read as
    // octal, while "F17" gives 17.
    return scan_number(&p, end, (letter == 'K' || letter == 'M') ? 8 : 10, out);
}

// The letter a parameter-line keyword stands for, or 0.
char keyword_letter(int keyword) {
    // A keyword added here gets its range check and its effect from apply_letter. A and # take no
    // account of the keyword's value; for Z it is used beforehand, in parameter_keyword.
    switch (keyword) {
    case KW_AZKIIRESPONSES: return 'A';
    case KW_ZILLIONRESPONSES: return 'Z';
    case KW_WRITINGCOLOR:
    case KW_DEFAULTWRITINGCOLOR: return 'W';
    case KW_NUMBEROFITEMS: return 'N';
    case KW_METHODOFDISPLAY: return 'M';
    case KW_METHODOFINPUT: return 'K';
    case KW_DELAY: return 'D';
    case KW_FRAMEDURATION:
    case KW_DEFAULTFRAMEDURATION: return 'F';
    case KW_TIMEOUT: return 'T';
    case KW_CLOCKUNITS: return 'C';
    case KW_TIMECRITICALFRAME: return '#';
    default: return 0;
    }
}

bool video_mode(const std::string& value) {
    int v[5];
    // Both "640 480 480 32 60" and the same numbers with commas are accepted. The first attempt on
    // the comma form stops after 640, and the second then starts again from the beginning and
    // overwrites v. The settings are touched only once all five numbers are there.
    if (scan_ints(value, false, v, 5) != 5 && scan_ints(value, true, v, 5) != 5) {
        diag_print("Invalid Video Mode <%s>", value.c_str());
        return false;
    }
    VideoMode& m = job_settings().video_mode;
    m.width = v[0];
    m.shown_lines = v[1];
    m.mode_height = v[2];
    m.bits_per_pixel = v[3];
    m.refresh_hz = v[4];
    return true;
}

bool revert_output(int keyword, const std::string& value) {
    JobServices& svc = job_services();
    // The check looks at the devices set up so far, so the device keyword has to stand earlier in
    // the line than this one.
    if (!svc.has_digital_output()) {
        fatal_error("Revert Output specified with no <InputDevice PIO12> parameter");
        return false;
    }
    size_t i = 0;
    double delay = 0.0;
    int64_t out = 0;
    // The value is a delay, a comma and an output value. "12.5, 10" gives 12.5 ms and 10, or 16
    // with the hexadecimal keyword. Text after the second number is ignored.
    bool ok = scan_double(value, &i, &delay);
    if (ok) {
        skip_space(value, &i);
        ok = i < value.size() && value[i] == ',';
    }
    if (ok) {
        ++i;
        skip_space(value, &i);
        ok = scan_number(value, &i, keyword == KW_REVERTOUTPUTHEX ? 16 : 10, &out);
    }
    if (!ok) {
        diag_print("Invalid Revert Output keyword <%s>", value.c_str());
        return false;
    }
    JobSettings& s = job_settings();
    s.revert_output = true;
    s.revert_delay_ms = delay;
    // The cast keeps the low 32 bits, so a decimal -1 sets all of them.
    s.revert_value = static_cast<uint32_t>(out);
    // The output takes the revert value at once, as the line is read, and not only after the first
    // item.
    svc.write_output(s.revert_value);
    return true;
}

// A keyword of the parameter line. *ended is set by ENDOFPARAMETERS, *extended by
// EXTENDEDPARAMETERS.
bool parameter_keyword(int kw, const std::string& value, int ivalue, bool* extended, bool* ended) {
    JobSettings& s = job_settings();
    JobServices& svc = job_services();
    if (char letter = keyword_letter(kw)) {
        // Only the limit is dealt with here; apply_letter then sets the response format. A limit
        // of 0 leaves the current one in place.
        if (kw == KW_ZILLIONRESPONSES) {
            // The limit sizes the zillion response table.
            if (ivalue < 0) {
                diag_print("Invalid value %d for <%s>, must be 0 or more", ivalue, keyword_name(kw));
                return false;
            }
            if (ivalue != 0) s.zillion_limit = ivalue;
        }
        // TIMEOUT leaves before apply_letter because a missing value has to be refused, and that
        // can be seen only in the text.
        if (kw == KW_TIMEOUT) return timeout_keyword(value, ivalue);
        // K and M are masks written in octal, so they are read again from the text instead of from
        // ivalue: "17" means 15.
        int64_t number = (letter == 'K' || letter == 'M') ? int64_t{octal_value(value)} : int64_t{ivalue};
        return apply_letter(letter, true, number);
    }
    switch (kw) {
    case KW_SCRAMBLE:
    case KW_GROUPING:
    case KW_SCRAMBLESEED:
    case KW_VARIABLEGROUPING:
        return true;  // the scrambler has acted on them
    case KW_EXTENDEDPARAMETERS: *extended = true; return true;
    case KW_ENDOFPARAMETERS: *ended = true; return true;
    case KW_VIDEOMODE: return video_mode(value);
    case KW_INPUTDEVICE: return svc.setup_input_device(value);
    case KW_ZILLIONENTERKEYNAME: {
        const std::string name = clean_button_name(value);
        // The lookup relies on the input devices named earlier in the line. The id is kept for the
        // end of parse_parameter_line, which falls back to "+Enter" only when none is set, and the
        // key is also added to the zillion list.
        ButtonId id = svc.find_button(name);
        if (!id) {
            diag_print("Enter key name <%s> not found on input devices", name.c_str());
            hint_when_no_device();
            return false;
        }
        s.zillion_enter_key = id;
        if (!svc.map_button(kListZillionKeys, name)) {
            diag_print("Unable to map key <%s> for enter zillion key name", name.c_str());
            return false;
        }
        return true;
    }
    case KW_BINARYRESPONSES: s.response_format = kFormatBinary; return true;
    case KW_ABORTITEMKEYNAME: {
        const std::string name = clean_button_name(value);
        ButtonId id = svc.find_button(name);
        if (!id) {
            diag_print("Abort Item key name <%s> not found on input devices", name.c_str());
            hint_when_no_device();
            return false;
        }
        s.abort_item_key = id;
        return true;
    }
    case KW_INVERTOUTPUT:
        // As with the revert keywords, the digital output must already have been set up by an
        // earlier device keyword.
        if (!svc.has_digital_output()) {
            fatal_error("Invert Output specified with no <InputDevice PIO12> parameter");
            return false;
        }
        s.invert_output = true;
        return true;
    case KW_REVERTOUTPUT:
    case KW_REVERTOUTPUTHEX: return revert_output(kw, value);
    default: break;
    }
    // What is left is either a setting shared with items or a keyword that has no place here, and
    // the latter ends the parse.
    if (is_setting_keyword(kw)) return apply_setting_keyword(kw, value, ivalue);
    diag_print("Missplaced keyword <%s> in parameter line", keyword_name(kw));
    return false;
}

// Only white space and control characters remain.
bool nothing_left(const char* p, const char* end) {
    for (; p < end; ++p) {
        // Without the cast, characters above 127 would be negative where char is signed and would
        // count as blank.
        if (static_cast<unsigned char>(*p) > 32) return false;
    }
    return true;
}

}  // namespace

uint32_t octal_value(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    int64_t v = 0;
    // The result keeps all 32 bits: "-1" gives 4294967295. Text that starts with a digit outside
    // octal, such as "9", gives 0.
    if (!scan_number(text, &i, 8, &v)) return 0;
    return static_cast<uint32_t>(v);
}

bool set_job_flag(const std::string& value, int ivalue, uint32_t bit) {
    JobSettings& s = job_settings();
    // The text is tested as well as ivalue so that a bare keyword switches the bit on, whatever
    // integer came with it. A value of 0 clears the bit.
    const bool on = value.empty() || ivalue != 0;
    if (on) s.job_flags |= bit;
    else s.job_flags &= ~bit;
    return on;
}

// The same rule as set_job_flag, applied to the mask that letter K sets as a whole.
bool set_input_kind(const std::string& value, int ivalue, uint32_t bit) {
    JobSettings& s = job_settings();
    const bool on = value.empty() || ivalue != 0;
    if (on) s.input_kinds |= bit;
    else s.input_kinds &= ~bit;
    return on;
}

bool timeout_keyword(const std::string& value, int ivalue) {
    // Only the absence of text is caught here; the range check is left to set_job_timeout.
    if (value.find_first_not_of(" \t") == std::string::npos) {
        diag_print("Missing value for <%s>, give the time-out in milliseconds", keyword_name(KW_TIMEOUT));
        return false;
    }
    return set_job_timeout(ivalue);
}

// Writes the same field as letter F; only the keyword named in the message differs.
bool set_default_frame_duration(int ticks) {
    return duration_setting(KW_DEFAULTFRAMEDURATION, ticks, &job_settings().default_frame_duration);
}

bool set_job_timeout(int timeout_ms) {
    // A negative timeout would turn "no response" into a positive, correct reaction time.
    if (timeout_ms < 0) {
        diag_print("Invalid value %d for <%s>, must be 0 or more", timeout_ms, keyword_name(KW_TIMEOUT));
        return false;
    }
    job_settings().timeout_ms = timeout_ms;
    // The new timeout is stored before the voice key is told, and the answer of that call becomes
    // the result. A false from it therefore fails the keyword although the timeout has changed.
    return job_services().voice_key_timeout_changed(timeout_ms);
}

bool is_setting_keyword(int kw) {
    // This list has to stay in step with the switch in apply_setting_keyword. A keyword handled
    // there but absent here is reported as misplaced in the parameter line. The two range tests
    // below depend on the order of the keyword constants.
    if (flag_bit(kw) != 0) return true;
    if (kw >= KW_ZILLIONENTERKEY && kw <= KW_VOICEKEY) return true;
    if (kw >= KW_MAPREQUEST && kw <= KW_INVALIDATEZILLIONKEY) return true;
    switch (kw) {
    case KW_REM:
    case KW_BACKGROUNDCOLOR:
    case KW_FONTMULTIPLIERS:
    case KW_DEFAULTBACKGROUNDCOLOR:
    case KW_DEFAULTFONTMULTIPLIERS:
    case KW_DEFAULTFONT:
    case KW_DEFAULTFONTSIZE:
    case KW_FEEDBACKDURATION:
    case KW_FEEDBACKLINE:
    case KW_TESTMODE:
    case KW_SAFEMODE:
    case KW_BMPMULTIPLIERS:
    case KW_DEFAULTBMPMULTIPLIERS:
    case KW_CLEARFEEDBACK:
    case KW_OVERSIZE:
    case KW_DEFAULTPANNING:
    case KW_FEEDBACKPRECISION:
    case KW_OUTPUTFILEPRECISION:
    case KW_XYJUSTIFICATION:
    case KW_LOOKINGTIME:
    case KW_CHAIN:
        return true;
    default:
        return false;
    }
}

bool apply_setting_keyword(int kw, const std::string& value, int ivalue) {
    JobSettings& s = job_settings();
    JobServices& svc = job_services();
    switch (kw) {
    case KW_ZILLIONENTERKEY:
        // Clearing the flag ends the work here and needs no zillion mode. Setting it checks the
        // response format as it is at this moment, so the zillion keyword must come first in the
        // line.
        if (!set_job_flag(value, ivalue, kFlagZillionEnterKey)) return true;
        if (s.response_format != kFormatZillion) {
            diag_print("Job not in Zillion mode for <ZEK> (need <ZIL> parameter)");
            return false;
        }
        return zillion_enter_key_keyword();
    case KW_ZILLIONONERESPONSE:
        if (set_job_flag(value, ivalue, kFlagZillionOneResponse) && s.response_format != kFormatZillion) {
            diag_print("Job not in Zillion mode for <ZOR> (need <ZIL> parameter)");
            return false;
        }
        return true;
    case KW_REQUEST:
    case KW_NEGATIVERESPONSE:
    case KW_POSITIVERESPONSE:
    case KW_TAPEPULSE:
    case KW_VOICEKEY:
        // The distance from KW_REQUEST is the bit number, so these five constants must keep their
        // order.
        set_input_kind(value, ivalue, 1u << (kw - KW_REQUEST));
        return true;
    case KW_REM: return true;
    case KW_BACKGROUNDCOLOR:
    case KW_DEFAULTBACKGROUNDCOLOR:
        s.background_color = decode_color(static_cast<uint32_t>(ivalue));
        return true;
    case KW_FONTMULTIPLIERS:
    case KW_DEFAULTFONTMULTIPLIERS:
        read_multiplier_pair(value, &s.font_multipliers);
        return true;
    case KW_DEFAULTFONT: return default_font(value);
    case KW_DEFAULTFONTSIZE: s.default_font_size = ivalue; return true;
    case KW_MAPREQUEST:
    case KW_MAPNEGATIVERESPONSE:
    case KW_MAPPOSITIVERESPONSE:
    case KW_MAPTAPEPULSE:
    case KW_MAPVOICEKEY:
        // The keyword's distance from KW_MAPREQUEST is used as the list number, which ties the
        // order of the MAP keywords to that of ButtonList. The UNMAP keywords below do the same
        // from KW_UNMAPREQUEST.
        return map_button_keyword(static_cast<ButtonList>(kw - KW_MAPREQUEST), value);
    case KW_UNMAPREQUEST:
    case KW_UNMAPNEGATIVERESPONSE:
    case KW_UNMAPPOSITIVERESPONSE:
    case KW_UNMAPTAPEPULSE:
    case KW_UNMAPVOICEKEY:
        svc.unmap_list(static_cast<ButtonList>(kw - KW_UNMAPREQUEST));
        return true;
    case KW_UNMAPBUTTON:
        // Goes through the lists from request to voice key: with a value, that button is taken out
        // of each; without one, each list is emptied.
        for (int l = kListRequest; l <= kListVoiceKey; ++l) {
            if (value.empty()) svc.unmap_list(static_cast<ButtonList>(l));
            else svc.unmap_button(static_cast<ButtonList>(l), value);
        }
        return true;
    case KW_VALIDATEZILLIONKEY: return map_button_keyword(kListZillionKeys, value);
    case KW_INVALIDATEZILLIONKEY:
        if (value.empty()) svc.unmap_list(kListZillionKeys);
        else svc.unmap_button(kListZillionKeys, value);
        return true;
    case KW_FEEDBACKDURATION: return duration_setting(kw, ivalue, &s.feedback_duration);
    case KW_FEEDBACKLINE: s.feedback_line = ivalue; return true;
    case KW_TESTMODE: set_test_mode(ivalue); return true;
    case KW_SAFEMODE:
        s.safe_mode = ivalue;
        if (ivalue < 1) diag_note("SAFEMODE off");
        else diag_note("Job is running in SAFEMODE %d", ivalue);
        return true;
    case KW_BMPMULTIPLIERS:
    case KW_DEFAULTBMPMULTIPLIERS:
        read_multiplier_pair(value, &s.bmp_multipliers);
        return true;
    case KW_CLEARFEEDBACK:
        s.correct_feedback.clear();
        s.wrong_feedback.clear();
        s.too_late_feedback.clear();
        // Besides dropping the three texts, this sets the flag against the feedback time.
        s.job_flags |= kFlagNoFeedbackTime;
        return true;
    case KW_OVERSIZE: {
        int v[4];
        // All four numbers must be read before the setting changes, so a short list leaves it as
        // it was.
        if (scan_ints(value, true, v, 4) != 4) {
            diag_print("Invalid OverSize specification <%s>", value.c_str());
            return false;
        }
        s.oversize = {v[0], v[1], v[2], v[3]};
        return true;
    }
    case KW_DEFAULTPANNING: s.default_panning = ivalue; return true;
    case KW_FEEDBACKPRECISION: return precision_setting(kw, ivalue, &s.feedback_precision);
    case KW_OUTPUTFILEPRECISION: return precision_setting(kw, ivalue, &s.output_file_precision);
    case KW_XYJUSTIFICATION: s.xy_justification = ivalue; return true;
    case KW_LOOKINGTIME: return looking_time(value, ivalue);
    case KW_CHAIN:
        s.chain_target = clean_button_name(value);
        // The name is cut after cleaning, so what clean_button_name removes does not count towards
        // the limit.
        if (s.chain_target.size() > kChainTargetMax) s.chain_target.resize(kChainTargetMax);
        return true;
    default:
        // Plain flag keywords are handled here; for a keyword that is not a flag the bit is 0 and
        // nothing happens.
        if (uint32_t bit = flag_bit(kw)) set_job_flag(value, ivalue, bit);
        return true;
    }
}

bool parse_parameter_line(const char* start, const char* end, const char** cursor) {
    // The reset comes before any keyword is read, so nothing from an earlier job carries over, and
    // settings take effect strictly from left to right.
    reset_job_settings();
    bool extended = false;
    bool ended = false;
    const char* p = start;
    while (p < end && !ended) {
        const char c = *p;
        if (c == '<') {
            const char* q = p;
            std::string value;
            int ivalue = 0;
            const int kw = read_keyword(false, &q, end, &value, &ivalue);
            if (kw < 0) return false;
            // Moves at least one character on even if the lexer consumed nothing, so that the loop
            // cannot stand still on a '<'.
            p = q > p ? q : p + 1;
            if (!parameter_keyword(kw, value, ivalue, &extended, &ended)) return false;
            continue;
        }
        if (c == '\n' || c == '\r') {
            ++p;
            // In extended mode line ends are passed over and only ENDOFPARAMETERS stops the loop.
            // Otherwise the first one ends the line; after a carriage return and line feed pair
            // the cursor is left on the line feed, which belongs to the items.
            if (!extended) ended = true;
            continue;
        }
        const char letter = ascii_upper(c);
        int64_t number = 0;
        // The scan starts after the letter and leaves p alone. In "F10" the F takes 10, then '1'
        // and '0' pass through apply_letter without effect.
        const bool has_number = letter_number(letter, p + 1, end, &number);
        if (!apply_letter(letter, has_number, number)) return false;
        ++p;
    }
    // The text ran out before the parameters ended. In the plain form that means there was no line
    // end, hence no items after it.
    if (!ended) {
        diag_print(extended ? "Missing <endparameters> keyword" : "Item file is empty");
        return false;
    }
    if (nothing_left(p, end)) {
        diag_print("Item file is empty");
        return false;
    }

    JobSettings& s = job_settings();
    JobServices& svc = job_services();
    // The table is allocated after the whole line is read, because the limit may be set anywhere
    // in it.
    if (!svc.allocate_zillion_table(s.zillion_limit)) {
        char text[96];
        snprintf(text, sizeof text, "Error allocating %d zillion responses", s.zillion_limit);
        svc.message_box(text, "Error");
        return false;
    }
    // The default keyboard comes first, so that its "+Enter" can become the zillion enter key.
    if (svc.input_device_count() == 0) {
        svc.setup_input_device("KEYBOARD");
        // Success is judged by the device count, not by what the setup call returns.
        if (svc.input_device_count() == 0) {
            svc.message_box("No default KEYBOARD input device found, manual specification of it's name and "
                            "reponse keys is required",
                            "Error");
            return false;
        }
    }
    // A key chosen by keyword is kept. *cursor is written just below, after the last check, so a
    // failed parse leaves it untouched.
    if (!s.zillion_enter_key) s.zillion_enter_key = svc.find_button("+Enter");
    *cursor = p;
    return true;
}

}  // namespace runner
