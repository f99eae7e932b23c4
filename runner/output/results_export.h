// Reading results files back (stimora --export): every subject block of an .azk, .zil or .dtp
// file as the rows of the results table. A block that cannot be read is reported with its line
// (for .dtp its block number and byte offset) and skipped whole, so no row of it is mixed with
// the others; a file that is not a results file of this program gives no rows at all.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runner/output/results_csv.h"

namespace runner {

struct ExportBlock {
    CsvRun run;
    std::vector<CsvTrial> trials;
    int line = 0;  // of its "Subject" line (.dtp: its block number)
};

struct ExportResult {
    std::vector<ExportBlock> blocks;
    std::vector<std::string> problems;  // "line N: reason", one per skipped block or file fault
};

// The text formats; zil: the zillion format. False when the text is not a results file at all
// (the reason is the one problem); true otherwise, with the blocks that could be read and a
// problem for each that could not.
bool parse_text_results(const std::string& text, bool zil, ExportResult* out);
// The binary format: blocks of 256 or 512 little-endian 16-bit values.
bool parse_dtp_results(const std::string& bytes, ExportResult* out);

// The rows a .dtp block holds: every item number whose value is not 0, in order, except the
// two last values (the subject ID's first character and the block-size mark).
std::vector<CsvTrial> dtp_block_trials(const std::vector<int16_t>& values);

// stimora --export IN [-o OUT] [--force]: writes the table (OUT defaults to IN with ".csv"),
// never over an existing file without force. Messages go to *messages, one a line, each
// starting with the file's name. Returns the exit status: 0 every block read and written,
// 1 a block skipped, a file that could not be read or written, or a table that exists.
int export_results(const std::string& in, const std::string& out, bool force, std::string* messages);

}  // namespace runner
