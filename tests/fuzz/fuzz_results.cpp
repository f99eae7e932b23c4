// Fuzz harness of the results-file readers (--export) and the table reader (--report): any
// bytes give blocks and problems, never a crash, and every block read has rows that the table
// writer writes and the table reader reads back as whole records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runner/output/results_csv.h"
#include "runner/output/results_export.h"

namespace {

void check(const runner::ExportResult& r) {
    for (const runner::ExportBlock& b : r.blocks) {
        if (b.trials.empty()) abort();
        const std::string table = runner::csv_header() + runner::csv_rows(b.run, b.trials);
        std::vector<std::vector<std::string>> records;
        std::string error;
        if (!runner::csv_parse(table, &records, &error)) abort();
        for (const auto& rec : records) {
            if (rec.size() != runner::kCsvColumnCount) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    runner::ExportResult r;
    runner::parse_text_results(bytes, false, &r);
    check(r);
    runner::parse_text_results(bytes, true, &r);
    check(r);
    runner::parse_dtp_results(bytes, &r);
    check(r);
    std::vector<std::vector<std::string>> records;
    std::string error;
    runner::csv_parse(bytes, &records, &error);
    return 0;
}
