// The runner's program entry and its command-line syntax check.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/sim/sim.h"
#include "runner/input/devices.h"
#include "runner/language/keywords.h"
#include "runner/prep/rtf.h"
#include "runner/shell/command_line.h"
#include "runner/shell/diag.h"
#include "runner/shell/job.h"
#include "runner/shell/shell.h"

namespace runner {

namespace {

void print_line(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
}

// Message boxes of a check: printed to standard error and answered from the simulation's
// script (by caption), else OK, or No where the box asks a question.
int answer_box(const sim::MessageBox& box) {
    fflush(stdout);  // keep the box in its place among the diagnostic lines
    fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
    const sim::Config& c = sim::config();
    auto it = c.answers.find(box.caption);
    if (it != c.answers.end()) return it->second;
    if (box.buttons == platform::Buttons::YesNo || box.buttons == platform::Buttons::YesNoCancel) return platform::kNo;
    return c.default_answer;
}

// --check FILE: the main dialog's Syntax Check, without a window, on the simulated platform.
int check_main(const CommandLine& cl) {
    sim::Config config;
    config.settings_path = cl.settings_file;
    if (config.settings_path.empty()) {
        if (const char* env = std::getenv("TICKWISE_SETTINGS"); env && *env) config.settings_path = env;
    }
    config.answer_with = answer_box;
    config.record_switches = false;
    sim::begin(config);
    if (config.settings_path.empty()) seed_simulated_settings();
    install_input_services();

    ShellValues& sh = shell();
    sh = ShellValues{};
    sh.command_line_file = cl.check_file;
    sh.command_line_subject = cl.subject_id;
    sh.display_number = cl.display;
    sh.flip_buffers = cl.buffers;

    fflush(stdout);
    diag_set_echo(print_line);
    int status = 2;
    if (select_video_driver()) {
        check_keyword_table();
        std::string ignore;
        if (core::registry_read(nullptr, core::runner_key("IgnoreRTFcheckbox"), &ignore))
            set_rtf_ignore_unknown(std::atoi(ignore.c_str()) != 0);
        open_diagnostics_file();
        set_process_priority();

        RunRequest request;
        request.file = cl.check_file;
        request.syntax_check = true;
        request.subject_id = cl.subject_id;
        request.from_command_line = true;
        RunOutcome outcome;
        bool prepared = run_item_file(request, &outcome);
        if (!prepared || outcome.prepare_failed) status = 2;
        else if (outcome.fatal_errors > 0 || outcome.missing_destination || outcome.check_incomplete) status = 1;
        else status = 0;
    }
    fflush(stdout);
    diag_set_echo(nullptr);
    diag_close_file();
    sim::end();
    return status;
}

}  // namespace

int runner_main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    CommandLine cl;
    std::string error;
    if (!parse_command_line(args, &cl, &error)) {
        fprintf(stderr, "stimora: %s\n%s", error.c_str(), command_line_usage());
        return 2;
    }
    if (cl.help) {
        fputs(command_line_usage(), stdout);
        return 0;
    }
    if (cl.version) {
        printf("%s\n", kTitleText);
        return 0;
    }
    if (!cl.check_file.empty()) return check_main(cl);
    fprintf(stderr,
            "stimora: running experiments needs the display and the presentation engine, which this build does not "
            "have yet;\n  \"stimora --check FILE\" checks an item file.\n");
    return 1;
}

}  // namespace runner
