// The runner's program entry, its command-line syntax check and its dry run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/data_folder.h"
#include "platform/sim/sim.h"
#include "runner/input/devices.h"
#include "runner/present/dispatch.h"
#include "runner/input/responses.h"
#include "runner/input/voice_capture.h"
#include "runner/language/job_services.h"
#include "runner/base/keywords.h"
#include "runner/prep/rtf.h"
#include "runner/shell/command_line.h"
#include "runner/base/diag.h"
#include "runner/shell/job.h"
#include "runner/shell/monitor.h"
#include "runner/present/display_setup.h"
#include "runner/present/timing_log.h"
#include "runner/shell/job_runtime.h"
#include "runner/shell/real_run.h"
#include "runner/shell/shell.h"
#include "runner/shell/simulate.h"
#include "runner/shell/subject_script.h"
#include "runner/shell/timing_plot.h"
#include "runner/shell/results_commands.h"

namespace runner {

namespace {

void print_line(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
}

// Message boxes on the simulated machine: printed to standard error and answered from the
// simulation's script (by caption), else OK, or No where the box asks a question.
int answer_box(const sim::MessageBox& box) {
    fflush(stdout);  // keep the box in its place among the diagnostic lines
    fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
    const sim::Config& c = sim::config();
    auto it = c.answers.find(box.caption);
    if (it != c.answers.end()) return it->second;
    if (box.buttons == platform::Buttons::YesNo || box.buttons == platform::Buttons::YesNoCancel) return platform::kNo;
    return c.default_answer;
}

// The simulated machine of --check and --simulate: its settings store (a file when one is
// named, else as the timing utility leaves it), its input services, the runner's start-up
// steps, then the file's run. Returns the exit status.
int run_on_simulated_machine(const CommandLine& cl, sim::Config config, bool check, platform::WorkLock* work_lock,
                             platform::Net* net, const SubjectScript* subject = nullptr) {
    config.settings_path = cl.settings_file;
    config.work_lock = work_lock;
    config.real_net = net;
    if (config.settings_path.empty()) {
        if (const char* env = std::getenv("TICKWISE_SETTINGS"); env && *env) config.settings_path = env;
    }
    config.answer_with = answer_box;
    config.record_switches = false;
    sim::begin(config);
    restore_defaults();
    use_simulated_time_sources();
    if (config.settings_path.empty()) seed_simulated_settings();
    install_input_services();
    install_voice_key();
    install_response_handlers();
    if (!check) simulate_install();
    if (subject) {
        std::string error;
        double delay = cl.request_delay_ms >= 0 ? cl.request_delay_ms : kSubjectRequestDelayMs;
        if (!subject_start(*subject, delay, &error)) {
            fprintf(stderr, "stimora: %s\n", error.c_str());
            simulate_finish(&error);
            restore_defaults();
            sim::end();
            return 2;
        }
    }

    ShellValues& sh = shell();
    sh.command_line_file = check ? cl.check_file : cl.run_file;
    sh.command_line_subject = cl.subject_id;
    sh.display_number = cl.display;
    display_choice().flip_buffers = cl.buffers;

    fflush(stdout);
    diag_set_echo(print_line);
    // A real monitor is answered in real time: each poll may wait a little for it.
    monitor_set_poll_wait_ms(net ? 10 : 0);
    core::MonitorAddress given;
    if (cl.monitor_given) {
        for (int i = 0; i < 4; ++i) given.octets[i] = cl.monitor_octets[i];
        given.port = cl.monitor_port;
        given.enabled = true;
    }
    monitor_connect(cl.monitor_given ? &given : nullptr);
    int status = 2;
    // The folder's working files are this program's until it ends, diagnostics.txt included,
    // which is opened first; the item file must not be one of them.
    const std::string holder = std::string("stimora ") + (check ? "--check " : "--simulate ") + sh.command_line_file;
    const bool files_held = take_work_files(holder);
    if (files_held && item_file_not_a_work_file(sh.command_line_file) && select_video_driver()) {
        check_keyword_table();
        std::string ignore;
        set_rtf_ignore_unknown(cl.ignore_unknown_rtf);
        if (!cl.ignore_unknown_rtf && core::registry_read(nullptr, core::runner_key("IgnoreRTFcheckbox"), &ignore))
            set_rtf_ignore_unknown(std::atoi(ignore.c_str()) != 0);
        open_diagnostics_file();
        monitor_announce();
        set_process_priority();

        RunRequest request;
        request.file = sh.command_line_file;
        request.syntax_check = check;
        request.subject_id = cl.subject_id;
        request.from_command_line = true;
        RunOutcome outcome;
        bool prepared = run_item_file(request, &outcome);
        status = run_status(prepared, outcome);
        if (!check && !cl.timing_plot.empty()) {
            std::string error;
            if (!write_timing_plot(cl.timing_plot, timing_run(), &error)) {
                fprintf(stderr, "stimora: %s\n", error.c_str());
                if (status == 0) status = 1;
            }
        }
    }
    monitor_disconnect();
    fflush(stdout);
    diag_set_echo(nullptr);
    diag_close_file();
    if (files_held) give_back_work_files();
    if (subject) subject_stop();
    if (!check) {
        std::string error;
        if (!simulate_finish(&error)) {
            fprintf(stderr, "stimora: %s\n", error.c_str());
            if (status == 0) status = 1;
        }
    }
    // The input services and the response handlers were the simulated machine's.
    restore_defaults();
    sim::end();
    return status;
}

// --check FILE: the main dialog's Syntax Check, without a window, on the simulated platform.
int check_main(const CommandLine& cl, platform::WorkLock* work_lock, platform::Net* net) {
    return run_on_simulated_machine(cl, sim::Config{}, true, work_lock, net);
}

// --simulate FILE: the run, without a window, on the simulated platform in virtual time. As a
// run from the command line it saves its data at its end ("Save the Data?" is answered Yes,
// should it be asked).
int simulate_main(const CommandLine& cl, platform::WorkLock* work_lock, platform::Net* net) {
    sim::Config config;
    config.display.refresh_ms = 1000.0 / cl.refresh_hz;
    config.seed = cl.seed;
    config.answers["Save?"] = platform::kYes;
    SimulateOptions options;
    options.frames_log = cl.frames_log;
    options.sound_log = cl.sound_log;
    options.frames_dir = cl.frames_dir;
    options.load_ms = cl.load_ms;
    options.load_ticks = cl.load_ticks;
    options.kill_after_items = cl.kill_after_items;
    options.record_onsets = !cl.timing_log.empty() || !cl.timing_plot.empty();
    // The simulated subject presses the request button and answers; without a script every
    // item is answered correctly after 600 ms.
    options.grant_requests = false;
    SubjectScript subject;
    std::string error;
    if (!cl.subject_file.empty() && !load_subject_script(cl.subject_file, &subject, &error)) {
        fprintf(stderr, "stimora: %s\n", error.c_str());
        return 2;
    }
    if (!prepare_subject_model(cl, subject, &error)) {
        fprintf(stderr, "stimora: %s\n", error.c_str());
        return 2;
    }
    if (!simulate_prepare(options, &config, &error)) {
        fprintf(stderr, "stimora: %s\n", error.c_str());
        return 2;
    }
    return run_on_simulated_machine(cl, config, false, work_lock, net, &subject);
}

}  // namespace

std::string help_text_path() {
    const std::string data = platform::data_folder();
    return data.empty() ? "" : data + "/help/stimorah.txt";
}

int runner_main(int argc, char** argv, platform::WorkLock* work_lock, platform::Net* net) {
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
        // An installed program also says where the files installed with it are.
        if (const std::string data = platform::data_folder(); !data.empty())
            printf("\nExamples: %s/examples\nHelp text: %s\nManual: man stimora\n", data.c_str(),
                   help_text_path().c_str());
        return 0;
    }
    if (cl.version) {
        printf("%s\n", kTitleText);
        return 0;
    }
    if (!cl.export_file.empty()) return export_main(cl);
    if (!cl.report_file.empty()) return report_main(cl);
    timing_options() = TimingOptions{cl.timing_log, cl.strict_timing};
    if (!cl.check_file.empty()) return check_main(cl, work_lock, net);
    if (cl.simulate) return simulate_main(cl, work_lock, net);
    if (!cl.run_file.empty()) return real_run_main(cl);
    return main_dialog_main(cl);
}

}  // namespace runner
