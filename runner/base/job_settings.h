// The job settings record: what the parameter line and the items set up for one job, read by
// the rest of the runner. One process-wide record, reset at every job start.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "runner/base/relaxed_atomic.h"

namespace runner {

// Identity of a button event: the address of a button record's press name ("+name") or
// release name ("-name"). Matching compares identities, never texts. nullptr: none.
using ButtonId = const char*;

// Response formats.
inline constexpr int kFormatBinary = 0;   // BINARYRESPONSES: the .dtp file
inline constexpr int kFormatZillion = 1;  // ZILLIONRESPONSES: ".zil"
inline constexpr int kFormatAzk = 2;      // AZKIIRESPONSES: ".azk"

// The job flags word. METHODOFDISPLAY and the letter M set it whole from an octal number.
inline constexpr uint32_t kFlagNoFeedback = 0x1;
inline constexpr uint32_t kFlagCorrectFeedbackOnly = 0x2;
inline constexpr uint32_t kFlagWrongFeedbackOnly = 0x4;
inline constexpr uint32_t kFlagContinuousRun = 0x8;
inline constexpr uint32_t kFlagResponseContingent = 0x10;
inline constexpr uint32_t kFlagAcousticControl = 0x20;
inline constexpr uint32_t kFlagRequestScheduled = 0x40;
inline constexpr uint32_t kFlagNoFeedbackTime = 0x80;
inline constexpr uint32_t kFlagDoubleTapePulse = 0x100;
inline constexpr uint32_t kFlagNoTimeLimit = 0x200;
inline constexpr uint32_t kFlagNamingTaskNegation = 0x400;
inline constexpr uint32_t kFlagZillionEnterKey = 0x800;
inline constexpr uint32_t kFlagZillionOneResponse = 0x1000;
inline constexpr uint32_t kFlagRtfColorOverride = 0x2000;
inline constexpr uint32_t kFlagProofQualityFonts = 0x4000;
inline constexpr uint32_t kFlagNoNtnPrompt = 0x8000;
inline constexpr uint32_t kFlagFbOnlyClearBehind = 0x10000;
inline constexpr uint32_t kFlagRecordClockOnTime = 0x20000;
inline constexpr uint32_t kFlagBranchDiagnostics = 0x40000;
inline constexpr uint32_t kFlagMinimumSleep = 0x80000;

// Input kinds (also the response classes and the digital-input line mask).
inline constexpr uint32_t kInputRequest = 1;
inline constexpr uint32_t kInputNegative = 2;
inline constexpr uint32_t kInputPositive = 4;
inline constexpr uint32_t kInputTapePulse = 8;
inline constexpr uint32_t kInputVoiceKey = 16;

inline constexpr size_t kChainTargetMax = 260;
inline constexpr int kPrecisionMax = 15;  // digits after the point in feedback and result times

struct VideoMode {
    int width = 640;
    int shown_lines = 480;   // scan lines shown
    int mode_height = 480;
    int bits_per_pixel = 8;
    int refresh_hz = 0;      // 0: the driver's default
};

// Font multipliers: first = width factor, second = height multiplier. Bitmap multipliers: the
// first and second multiplier.
struct MultiplierPair {
    float first = 0.0f;
    float second = 1.0f;
};

// Oversize margins of text frames, in percent of the text block.
struct Oversize {
    int left = 2;
    int top = 1;
    int right = 5;
    int bottom = 5;
};

// The main thread writes the record (the parameter line, then items). The fields declared
// RelaxedAtomic are read by other threads while it may write them: the input threads run from
// the parameter line's INPUTDEVICE on, the timer and retrace threads while the job runs. The
// others are the main thread's, or written only before the job's threads start.
struct JobSettings {
    // Main: the parameter line. Input threads: zillion collection at every event.
    RelaxedAtomic<int> response_format{kFormatAzk};
    int zillion_limit = 100;          // zillion responses per item
    VideoMode video_mode;
    // Main: the parameter line and items. Input, timer and retrace threads, the simulated
    // subject: the flags of each event, clock on and answer.
    RelaxedAtomic<uint32_t> job_flags{0};
    // Main: the parameter line and items. Input threads: which inputs count.
    RelaxedAtomic<uint32_t> input_kinds{kInputRequest | kInputNegative | kInputPositive};
    int number_of_items = 0;          // 0: no count
    int delay = 48;                   // ticks
    // DELAY of 1 or more was given. Main: the parameter line. Input threads and the dry run's
    // retrace callback: whether a request is allowed.
    RelaxedAtomic<bool> delay_from_request{false};
    int timeout_ms = 4000;
    // Ticks. Main: the parameter line and items. Retrace thread: an animation's last frame.
    RelaxedAtomic<int> default_frame_duration{0};
    int clock_units = 1;              // divisor of reaction times, at least 1
    // Main: the parameter line and items. Retrace thread: which frames' errors are recorded.
    RelaxedAtomic<bool> time_critical_frames{false};
    uint32_t writing_color = 0;             // 0x00BBGGRR
    uint32_t background_color = 0xFEFEFE;  // near white
    MultiplierPair font_multipliers;
    MultiplierPair bmp_multipliers;
    int default_font = 0;             // font number of the document's font table
    int default_font_size = 20;       // half points
    int feedback_duration = 35;       // ticks
    int feedback_line = 3;            // text row
    int feedback_precision = 2;       // 0..kPrecisionMax
    int output_file_precision = 2;    // 0..kPrecisionMax
    Oversize oversize;
    int xy_justification = 0;         // 0 top-left, 1 centre, 2 right or bottom edge
    int default_panning = -10000;
    int safe_mode = 0;
    // Main: the parameter line; any thread sets it to 0 when its statistics run out of room.
    // Main, timer, retrace and input threads: what to measure.
    RelaxedAtomic<int> test_mode{0};
    std::string test_mode_title;      // title of the test-mode statistics
    bool invert_output = false;
    bool revert_output = false;
    double revert_delay_ms = 0.0;
    uint32_t revert_value = 0;
    // Main: the parameter line. Input threads: compared with every event.
    RelaxedAtomic<ButtonId> abort_item_key{nullptr};
    RelaxedAtomic<ButtonId> zillion_enter_key{nullptr};
    // Feedback texts (the feedback keywords and CLEARFEEDBACK change them).
    std::string correct_feedback = "Correct";
    std::string wrong_feedback = "... Wrong ...";
    std::string too_late_feedback = "No response";
    // The next item file to run when this job ends (at most kChainTargetMax characters);
    // empty: no chain pending. Job control takes it before the next job starts.
    std::string chain_target;
};

// The process-wide record.
JobSettings& job_settings();

// Every field to its default, with the given default font and size (the job's reset,
// reset_job_settings in job_record.h, takes them from the converted document).
void reset_job_settings_to(int default_font, int default_size);

inline bool job_flag(uint32_t bit) { return (job_settings().job_flags & bit) != 0; }

// A colour number RRRGGGBBB (decimal) as 0x00BBGGRR. Each part is meant to lie in 0..255;
// larger parts spill into the next byte, and only 24 bits are kept.
uint32_t decode_color(uint32_t v);

// The multiplier pair rule: one number sets pair->second and keeps pair->first; two numbers,
// separated by anything but digits and '.', set both. A value without a number changes
// nothing. Returns the count of numbers read (0, 1 or 2).
int read_multiplier_pair(const std::string& value, MultiplierPair* pair);

}  // namespace runner
