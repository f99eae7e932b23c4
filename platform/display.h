// The display: drivers and modes, exclusive full screen, a flip chain of pages in memory, and
// the vertical-blank status.
//
// The flip chain has a front page (0, on screen) and n back pages (1..n, in flip order: page 1
// is the one the next flip shows). flip() asks for page 1 to become visible at the start of the
// next vertical blank; until then the flip is pending, and further flips, blits and fills of
// the chain are refused with kDisplayErrWasStillDrawing. When the flip becomes visible the
// chain rotates: the contents move one place down (page 1 becomes page 0, page 2 becomes
// page 1, ..., and the old front becomes page n). The Image objects of the pages stay the same
// for the chain's life; only their contents move. So page(i) is "the i-th page in flip order"
// at the moment it is asked for; a pointer to it must not be used to write across a flip.
//
// Operations return 0 or an error code that the display error table names (the constants
// below); core::display_error_text gives its text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image.h"

namespace platform {

inline constexpr long kDisplayOk = 0;
inline constexpr long kDisplayErrGeneric = 0x80004005L;
inline constexpr long kDisplayErrUnsupported = 0x80004001L;
inline constexpr long kDisplayErrInvalidParams = 0x80070057L;
inline constexpr long kDisplayErrOutOfMemory = 0x8007000EL;
inline constexpr long kDisplayErrInvalidMode = 0x88760078L;
inline constexpr long kDisplayErrNoExclusiveMode = 0x887600E1L;
inline constexpr long kDisplayErrNoFlipHw = 0x887600E6L;
inline constexpr long kDisplayErrNotFound = 0x887600FFL;
inline constexpr long kDisplayErrOutOfVideoMemory = 0x8876017CL;
inline constexpr long kDisplayErrSurfaceLost = 0x887601C2L;
inline constexpr long kDisplayErrWasStillDrawing = 0x8876021CL;
inline constexpr long kDisplayErrNotFlippable = 0x88760246L;
inline constexpr long kDisplayErrNotPalettized = 0x8876024DL;

struct DisplayDriver {
    int index;                // position in the enumeration; 0 is the primary display
    std::string description;  // as shown to the user and used in setting names
    std::string identity;     // backend identity; empty for the primary entry
};

struct VblankStatus {
    long code;      // 0 on success, else a display error code
    bool in_blank;  // whether the display is in its vertical blank
};

// A display mode: size, bits per pixel (8, 16, 24 or 32: the pages' format) and refresh rate
// in Hz (0: the display's default).
struct DisplayMode {
    int width = 0;
    int height = 0;
    int bpp = 0;
    int refresh_hz = 0;
};

inline constexpr int kPaletteEntries = 256;

// One flip as the display saw it become visible.
struct FlipRecord {
    int64_t serial = 0;      // 1 for the first flip after the chain was made
    int64_t counter = 0;     // vertical-blank counter of the blank that showed it
    int64_t onset_ns = 0;    // that blank's time (start of scanout), on the clock's counter
    int64_t request_ns = 0;  // when flip() was called
    int64_t swap_ns = 0;     // when the display's swap (present) call returned
    bool page_flip = false;  // the display flipped pages (else it copied the page)
    bool measured = false;   // the onset comes from a time source, not from a model
    int missed = 0;          // blanks that passed after the one the flip was asked for
};

// Where the display's times come from, and what its flips have done so far.
struct DisplayTiming {
    std::string source = "none";  // "kernel (DRM)", "display server (Present)", "GLX", "modelled", ...
    bool measured = false;        // onsets are measured, not modelled
    bool page_flips = false;      // the flips so far were page flips
    int64_t flips = 0;
    int64_t late = 0;             // flips shown after the blank they were asked for
    int64_t missed = 0;           // blanks missed by those flips, in all
    int source_changes = 0;       // the source changed during the run (a fallback)
    std::vector<std::string> notes;  // lines for the diagnostic list, each given once
};

// One time source the display took into use for its blanks.
struct DisplaySourceUse {
    int64_t serial = 0;   // 1 for the first the display took, counting on over its life
    std::string source;   // as DisplayTiming::source names it
    bool measured = false;
};

// The record behind Display::sources_used, for the backends: the last kSourceLogKept uses.
inline constexpr size_t kSourceLogKept = 64;
struct DisplaySourceLog {
    std::vector<DisplaySourceUse> uses;  // oldest first
    int64_t serial = 0;                  // of the latest
};

inline void source_log_note(DisplaySourceLog* log, const std::string& source, bool measured) {
    log->uses.push_back({++log->serial, source, measured});
    if (log->uses.size() > kSourceLogKept) log->uses.erase(log->uses.begin());
}

inline std::vector<DisplaySourceUse> source_log_since(const DisplaySourceLog& log, int64_t after) {
    std::vector<DisplaySourceUse> out;
    for (const DisplaySourceUse& u : log.uses)
        if (u.serial > after) out.push_back(u);
    return out;
}

class Display {
public:
    virtual ~Display() = default;
    virtual std::vector<DisplayDriver> enumerate_drivers() = 0;
    // One vertical-blank status query of the display with the given driver index. It takes
    // time (a poll), so a loop of queries always makes progress.
    virtual VblankStatus vblank_status(int display) = 0;

    // The modes the display with the given driver index can be set to (empty when none is
    // known). Every mode is offered at each of the four depths.
    virtual std::vector<DisplayMode> list_modes(int display) = 0;
    // Takes the display with the given driver index for this program alone, full screen.
    // Taking it again is harmless.
    virtual long acquire_exclusive(int display) = 0;
    // Gives the screen back (drops the flip chain and restores the mode first if needed).
    virtual long release_exclusive() = 0;
    // Sets a mode of list_modes (refresh 0 matches any rate). Needs exclusive mode.
    virtual long set_mode(const DisplayMode& mode) = 0;
    // Goes back to the mode the display had before set_mode.
    virtual long restore_mode() = 0;
    // Total memory for pages, in bytes.
    virtual long video_memory_total(uint64_t* bytes) = 0;

    // Creates the front page and n back pages in the mode's size and depth, all black (at
    // 8 bpp: index 0 with the standard palette). kDisplayErrOutOfVideoMemory when n pages do
    // not fit, kDisplayErrNoFlipHw when the display cannot flip. Needs a mode set.
    virtual long create_flip_chain(int back_buffers) = 0;
    virtual void release_flip_chain() = 0;
    // n of the chain; 0 without one.
    virtual int back_buffer_count() = 0;
    // Page i (0..n) in flip order; nullptr when there is no such page.
    virtual Image* page(int i) = 0;
    // Shows page 1 at the start of the next vertical blank (see the top of this file).
    virtual long flip() = 0;
    // Whether a flip has been issued that is not yet visible.
    virtual bool flip_pending() = 0;
    // Copies src_rect of src to page i at (x, y), clipped to both. kDisplayErrWasStillDrawing
    // while a flip is pending; kDisplayErrInvalidParams when the depths differ.
    virtual long blit(int page, int x, int y, const Image& src, const Rect& src_rect) = 0;
    // Fills r of page i with a pixel value of the mode's format; refused as blit is.
    virtual long fill(int page, const Rect& r, uint32_t pixel) = 0;
    // The platform's palette for 8-bit modes (kPaletteEntries colours).
    virtual long system_palette(std::vector<uint32_t>* entries) = 0;
    // Installs a palette of kPaletteEntries colours into every page (modes of 8 bpp only).
    virtual long set_palette(const std::vector<uint32_t>& entries) = 0;
    // Shows the desktop, so that message boxes can be seen; the next flip shows the chain
    // again. A flip still pending is dropped.
    virtual long show_desktop() = 0;

    // The latest flip that became visible, with its measured (or modelled) onset. False when
    // the display keeps no such record or no flip has become visible since the chain was made.
    virtual bool last_flip(FlipRecord* out) {
        (void)out;
        return false;
    }
    // The flip of that serial while the display still keeps it (the last few hundred).
    virtual bool flip_by_serial(int64_t serial, FlipRecord* out) {
        (void)serial;
        (void)out;
        return false;
    }
    // The display's time source and flip counts since the mode was set.
    virtual DisplayTiming timing() { return {}; }
    // The time sources the display took into use after the one of serial `after`, oldest
    // first (it keeps the last few dozen): one each time a mode's clock is chosen, one at each
    // change while it runs (a fallback), one when a status is answered from a model for want
    // of a clock. Kept after the screen is given back, so that a run can be told afterwards
    // what timed it. Empty from a display that keeps no such record.
    virtual std::vector<DisplaySourceUse> sources_used(int64_t after) {
        (void)after;
        return {};
    }
    // Serial of the latest source taken into use (0: none yet, or no record kept).
    virtual int64_t sources_used_serial() { return 0; }
};

}  // namespace platform
