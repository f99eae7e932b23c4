// The binary response file (.dtp): one block of 16-bit reaction times appended per run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/language/job_record.h"

namespace runner {

// The file's name: the chosen item file's name with its extension (a dot in the last path
// component) replaced by ".dtp", or ".dtp" appended when the name has none.
std::string dtp_file_name(const std::string& item_path);

// One value: the reaction time truncated toward zero and clamped to -32768..32767 (the clamp
// is done on the double, so out-of-range values and NaN never reach an integer conversion;
// NaN gives 0).
int16_t dtp_value(double rt);

// The block's values: slots_in_use (256 or 512) reaction times from rts; value N-2 is the
// subject ID's first character when the ID is not empty, value N-1 is 0 for 256 slots and 1
// for 512.
std::vector<int16_t> dtp_values(const double* rts, int slots_in_use, const std::string& subject_id);

// The block as bytes, each value little-endian.
std::vector<uint8_t> dtp_bytes(const std::vector<int16_t>& values);

enum DtpResult { kDtpOk, kDtpOpenFailed, kDtpShortWrite };

// Appends the block to the file (created when missing) in one write. A failed write (or
// close) truncates the file back to its length before the call, so no partial block is left
// behind.
DtpResult dtp_append(const std::string& path, const std::vector<uint8_t>& block);

// A block whose .dtp file could not take it, written to a new file of its own in the current
// folder, "job1-YYYYMMDD-HHMMSS.dtp" ("-N" before ".dtp" for the N-th name tried), never over
// an existing file. The diagnostic list names it, or says that no such file could be written.
// The file holds the block as the .dtp file would, so appending it there completes that file.
bool dtp_rescue(const std::vector<uint8_t>& block);

}  // namespace runner
