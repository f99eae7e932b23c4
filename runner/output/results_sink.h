// What job control and the feedback code call to write a job's results: the spool and the
// results file. The defaults are the spool's own functions; tests and the dry run install
// their own (the dry run counts the item lines).
#pragma once

namespace runner {

struct ResultsSink {
    bool (*open_spool)() = nullptr;
    void (*write_item_line)() = nullptr;
    bool (*save_results)() = nullptr;   // text formats, at the job's end
    void (*abandon_spool)() = nullptr;  // a job ended without saving
};

ResultsSink& results_sink();
// The spool's own functions.
ResultsSink default_results_sink();

}  // namespace runner
