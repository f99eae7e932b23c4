// The commands that work on results rather than run a job: --export and --report, and the
// subject model a dry run takes.
#pragma once
#include <string>

#include "runner/output/time_sources.h"
#include "runner/shell/command_line.h"
#include "runner/shell/subject_script.h"

namespace runner {

// stimora --export FILE [-o OUT] [--force]. Returns the exit status (0, or 1 with messages on
// standard error).
int export_main(const CommandLine& cl);
// stimora --report FILE.csv [-o DIR].
int report_main(const CommandLine& cl);

// --subject-model: parsed and handed to the simulated subject with --seed, before the run
// starts. False with the reason for an unknown key, an impossible value, or a '*' line of
// --subject beside it (both would say what every item gets).
bool prepare_subject_model(const CommandLine& cl, const SubjectScript& script, std::string* error);

}  // namespace runner
