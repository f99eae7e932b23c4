// Shared set-up of the results-output tests: the shell's fixture (simulated machine, scratch
// folder as the current folder), default job settings, and the output's seams restored. The
// files' writes and syncs are failed through the simulated file service (sim_file.h).
#pragma once
#include <string>

#include "runner/language/job_record.h"
#include "runner/base/job_settings.h"
#include "runner/output/spool.h"
#include "tests/runner/shell/shell_fixture.h"

namespace output_test {

inline const std::string kStars(70, '*');

// The saves of these tests: a fixed machine and time.
inline const runner::RunStamp kWhen{2024, 5, 6, 13, 4, 5};
inline runner::SaveInfo save_info(const std::string& item_path, const std::string& subject_id = "S01") {
    runner::SaveInfo info;
    info.item_path = item_path;
    info.subject_id = subject_id;
    info.refresh_ms = 1000.0 / 60.0;
    info.computer = "LAB-PC";
    info.when = kWhen;
    return info;
}

// The results file header and a run's block header as the format writes them, with CR LF.
inline std::string file_header() {
    return "\r\nSubjects incorporated to date: 001\r\nData file started on machine LAB-PC\r\n";
}
inline std::string subject_line(int subject, const std::string& id = "S01") {
    return "\r\n" + kStars + "\r\nSubject " + std::to_string(subject) +
           ", 05/06/2024 13:04:05 on LAB-PC, refresh 16.67ms" + (id.empty() ? "" : ", ID " + id);
}
inline const char* const kAzkHeading = "\r\n  Item       RT";

}  // namespace output_test

class OutputTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        runner::results_fix_machine("LAB-PC", &output_test::kWhen);
    }
    void TearDown() override {
        runner::spool_close();
        runner::results_set_recording_saver(nullptr);
        runner::results_fix_machine(nullptr, nullptr);
        ShellTest::TearDown();
    }
};
