// Fuzz harness of the results-file readers (--export) and the table and timing-log readers
// (--report): any bytes give blocks and problems, never a crash, and every block read has rows
// that the table writer writes and the table reader reads back as whole records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runner/output/results_csv.h"
#include "runner/output/results_export.h"
#include "runner/shell/report.h"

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
    runner::TimingRun run;
    for (double refresh : {0.0, 16.67}) {
        double r_ms = refresh;
        if (runner::read_timing_log(bytes, &run, &r_ms, &error) && !(r_ms >= 0.0)) abort();
    }
    return 0;
}
