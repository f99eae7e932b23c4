// Items and frames: the item start and number, the media pre-scan (preload_media) and the
// parse of an item's frames into frame records (build_item), with the item's branch, call and
// counter keywords. Implemented in items.cpp and the files items_internal.h lists.
//
// Everything that refers into the item buffer (the parse cursor, frame texts) is an offset,
// because the buffer grows while counters are appended to frame texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/language/counters.h"
#include "runner/base/frame.h"

namespace runner {

enum ItemStartResult {
    kItemStartError = -1,  // reported (fatal_error), or a lexer error (JOB_TERMINATE)
    kItemComment = 0,      // '!' or <REM>: the item is skipped
    kItemNumbered = 1,
};

struct ItemStart {
    char mark = 0;         // '+', '-', '^', '=', '~', or 0 when the item has none
    int cr_indicator = 0;  // 1 '+', 2 '-', 3 '^', 4 '='
    bool skip_display = false;
    int number = 0;
    size_t after = 0;      // position after the item number
};

// Reads the start mark and the item number of text from pos (after the leading blanks).
// echo is the text "Missing Item Number <%s>" shows. Also begins a new item for build_item
// (a response-contingent continuation of the previous item is forgotten).
int read_item_start(const std::string& text, size_t pos, const std::string& echo, ItemStart* out);

// The text with RTF formatting removed: groups' braces, control words with their parameter
// and one blank after them; \'xx gives its character, \\ \{ \} the literal one.
std::string strip_rtf_formatting(const std::string& text);

// The number after a switch character at text[*pos]: blanks, an optional sign, decimal digits
// (octal when base is 8), saturated to 32 bits. With digits *pos is left on the last one and
// true is returned; without, *pos is unchanged, *value 0 and false.
bool read_number(const std::string& text, size_t* pos, int32_t* value, int base = 10);

// Positions read from the item text (pixels) are clamped to this range, far beyond any screen,
// so that the renderer's sums of positions and sizes cannot overflow; text rows likewise.
inline constexpr int kPositionLimit = 1000000;
inline constexpr int kTextRowLimit = 10000;

// The item-level values of the item being built (reset at each item; the response-contingent
// continuation keeps the indicator, the skip mark and the item number).
struct ItemState {
    bool clock_on_seen = false;
    bool frame_rc = false;          // the frame being built waits for a response
    bool last_rc = false;           // the item's (part's) last frame waited for a response
    int32_t offset = 0;             // running start offset in ticks
    uint32_t next_flags = 0;        // flags handed to the next frame
    bool continues = false;         // a response-contingent part ended; job().after_number is
                                    // where the next part begins
    Frame* last_frame = nullptr;    // the item's last frame, once the item is ended
    int number = 0;                 // the item's number as written (the current item number
                                    // counts on with each response-contingent part)
    // Progressive text (PROGRESSIVEX): the running position and step of the item.
    bool progressive = false;
    int progressive_pos = 0;
    int progressive_step = 0;
    bool continue_progressive = false;  // CONTINUEPROGRESSIVEX: the next item keeps the position
    // Reaction-time corrections (RTCORRECTION): the job-wide one, and the item's own with
    // ACOUSTICCONTROL (reset at every item).
    int32_t rt_correction_job = 0;
    int32_t rt_correction_item = 0;
    bool animation_used = false;    // some frame of the job used ANIMATE
};

ItemState& item_state();
// Clears the item state of the job (job start).
void items_reset();

// The refresh interval T in milliseconds of the job's video mode.
// A rectangle value " left , top , right , bottom " (GRAPHIC, JPEG, DIGITALVIDEO) on a screen
// of width x scan_lines. Sides not given (fewer numbers, or none) are -1. A value whose integer
// part is not 0 is that many pixels (truncated, kept within +-kPositionLimit); one whose integer
// part is 0 is a fraction of the width (left, right) or the scan lines (top, bottom), so 0.5 is
// the middle. Four zeros are the whole screen.
FrameRect read_rectangle(const std::string& value, int width, int scan_lines);

double refresh_interval_ms();

// JOB_NEXT_ITEM: the quiet pre-scan of the current item (job().item_buf from
// job().after_number) that makes sure every media file it names is in the media cache.
// False when a load failed or a pre-scan error was reported (the job is ending).
bool preload_media();

// JOB_BUILD_ITEM for the current item (or its next response-contingent part): the frame list
// in frame_pool().item_first, the item-level values, the pending branch and counter operations,
// and the state that follows. A shown item is handed to presenter().queue_item with its start
// ticks relative to the item start; the frames it leaves on the item list go back to the pool.
void build_item();

// The item's text goes on after a response-contingent part (the feedback step builds next).
bool item_continues();

// The feedback texts: target 'C', 'W' or 'T' (the CORRECTFEEDBACK, WRONGFEEDBACK and
// TOOLONGFEEDBACK keywords), or 0 for the F switch, whose first character is the type. Returns
// the number of characters of text taken (the closing delimiter included when found), or -1
// after a fatal error.
int set_feedback_text(char target, const std::string& text);

// One branch, call or counter keyword of an item. False when the job is ending.
bool parse_branch_keyword(int keyword, const std::string& value, int ivalue);
// A multiway list from a value text.
bool parse_multiway(const std::string& value, std::vector<MultiwayEntry>* list);

}  // namespace runner
