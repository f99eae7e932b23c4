// The parameter line: the head of the item file (its first line, or <EP> ... <EOP>), which
// fills the job settings record. The settings that items may change too go through
// apply_setting_keyword, which both use.
#pragma once
#include <cstdint>
#include <string>

namespace runner {

// Resets the job settings and reads the parameter line from [start, end). On success
// *cursor is where the items begin: just after the line feed or carriage return that ended
// the line, or just after <EOP>. False after its own message.
bool parse_parameter_line(const char* start, const char* end, const char** cursor);

// A keyword that has the same meaning in the parameter line and in items (and the three
// appearance keywords BACKGROUNDCOLOR, FONTMULTIPLIERS and BMPMULTIPLIERS), with the value
// text and integer the lexer gave. Any other keyword number does nothing. False after its
// own message in the diagnostic list; in an item that ends the job.
bool apply_setting_keyword(int keyword, const std::string& value, int ivalue);

// The keywords apply_setting_keyword acts on.
bool is_setting_keyword(int keyword);

// The job's timeout (TIMEOUT, letter T): refused below 0; the voice key follows it.
bool set_job_timeout(int timeout_ms);
// The TIMEOUT keyword: as set_job_timeout, and refused without a value.
bool timeout_keyword(const std::string& value, int ivalue);
// DEFAULTFRAMEDURATION in an item: refused below 0.
bool set_default_frame_duration(int ticks);

// A flag keyword's value: empty, or a leading integer other than 0, sets the bit; anything
// else clears it. Returns whether the bit is now set.
bool set_job_flag(const std::string& value, int ivalue, uint32_t bit);
bool set_input_kind(const std::string& value, int ivalue, uint32_t bit);

// The leading octal number of a text (blanks, an optional sign, octal digits up to the first
// other character); 0 when there are none. METHODOFDISPLAY and METHODOFINPUT values.
uint32_t octal_value(const std::string& text);

}  // namespace runner
