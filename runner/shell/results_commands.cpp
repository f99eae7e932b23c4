/*
 * Hands parsed command-line fields to the export, report and subject-model code, and turns the
 * outcome into an exit status or a false with its reason.
 */
#include "runner/shell/results_commands.h"

#include <cstdio>

#include "runner/output/results_export.h"
#include "runner/shell/report.h"
#include "runner/shell/subject_model.h"

namespace runner {

int export_main(const CommandLine& cl) {
    std::string messages;
    const int status = export_results(cl.export_file, cl.output, cl.force, &messages);
    fputs(messages.c_str(), status == 0 ? stdout : stderr);
    return status;
}

int report_main(const CommandLine& cl) {
    std::string messages;
    const int status = make_report(cl.report_file, cl.output, cl.timing_log, &messages);
    // Status 1 can also mean only that gnuplot failed: these messages then go to standard error
    // although the summary and data were written.
    fputs(messages.c_str(), status == 0 ? stdout : stderr);
    return status;
}

bool prepare_subject_model(const CommandLine& cl, const SubjectScript& script, std::string* error) {
    if (cl.subject_model.empty()) return true;
    SubjectModel model;
    if (!parse_subject_model(cl.subject_model, &model, error)) return false;
    // The script must already be loaded here, or a clashing '*' rule would go unnoticed.
    for (const SubjectRule& r : script.rules) {
        if (r.every_item) {
            *error = cl.subject_file + " line " + std::to_string(r.line) +
                     ": a '*' rule and --subject-model both say what every item gets";
            return false;
        }
    }
    // Set only after every check, so a refusal leaves the simulated subject untouched.
    subject_use_model(model, cl.seed);
    return true;
}

}  // namespace runner
