// Multiscrambling: runs the scrambler repeatedly; between passes the multiscramble keywords
// of the next iteration become that pass's scramble parameters, '$' signs and block
// separators, written into "multiscramble%d.itm".
#pragma once
#include <cstddef>
#include <string>

namespace runner {

// Multiscrambles the item text file at path. *result: what the last scramble gave (the
// path of "scrambled.itm", or its input when that pass's scramble count was 0).
// False after its message.
bool multiscramble(const std::string& path, std::string* result);

// The same, in the form of the job's preparation hook: the file to run, or empty on failure.
std::string multiscramble_file(const std::string& converted);

// One conversion between passes: the scrambled text [start, end) rewritten for iteration n
// into *out (line breaks as CR LF); its first *param_size bytes are the parameter section.
// *any: a multiscramble keyword was seen; *more: one of them is for iteration n + 1, so
// another pass follows. False after its message.
bool multiscramble_convert(const char* start, const char* end, int n, std::string* out, size_t* param_size,
                           bool* any, bool* more);

}  // namespace runner
