// Frame rendering: each frame is drawn into the drawing surface with the background and erase
// rules, and the part of the surface that changed (the changed rectangle R) is copied into a
// surface of the frame's own, which the band copier later moves into a back buffer.
//
// The changed rectangle covers everything the screen must gain or lose: the previous frame's
// area when it is erased, the whole screen on a background change, and what the back buffer
// the frame will land in still shows from its last frame (buffer records, one per surface of
// the flip chain, taken in turn).
//
// Images, digital video and alpha blending plug in through RenderHooks. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image.h"
#include "runner/base/frame.h"
#include "runner/present/text.h"

namespace runner {

// Frame flag of the feedback display: its clear-behind fills the previous clear-behind
// rectangle instead of its own.
inline constexpr uint32_t kFrameClearPreviousBehind = 0x1000000;

// A buffer record's colour before anything was drawn into that buffer: matches no colour, so
// the first frame to land there copies the whole screen.
inline constexpr uint32_t kColourUnknown = 0xFFFFFFFFu;

// What one surface of the flip chain shows, as far as rendering knows.
struct BufferRecord {
    FrameRect last;                      // the last rectangle that differs from its background
    uint32_t background = kColourUnknown;  // 0x00BBGGRR
    bool plain = false;
};

// Image, video and alpha-blend steps of rendering (installed by their own code; any may be
// null). Each returns false after its own report.
struct RenderHooks {
    // Lays out an image or digital video frame: its rectangle F.
    bool (*layout_media)(Frame& f, FrameRect* F) = nullptr;
    // An alpha-blend frame (alpha_blend > 0): widens the changed rectangle and sets the
    // alpha area (render_state().alpha_area).
    bool (*widen_alpha)(Frame& f, const FrameRect& F) = nullptr;
    // Draws the frame's image into the drawing surface at F.
    bool (*draw_media)(Frame& f, const FrameRect& F) = nullptr;
    // The frame's own surface holds R (alpha blending works on it).
    bool (*surface_made)(Frame& f) = nullptr;
    // The frame is rendered (an alpha source copies the drawing surface), with its F.
    bool (*frame_done)(Frame& f, const FrameRect& F) = nullptr;
    // Every element of a list that animates or plays digital video is rendered (the union).
    bool (*list_done)(Frame* first) = nullptr;
    // The list's pass is over, successful or not (releases the pass's alpha source).
    void (*pass_end)() = nullptr;
    // The scheduler's clear-all-buffers (fills every page and the drawing surface with the
    // job's background and calls render_buffers_cleared). Without it only the drawing
    // surface and the records are cleared.
    bool (*clear_all_buffers)() = nullptr;
};

// The rendering state of a job.
struct RenderState {
    platform::Image* drawing = nullptr;  // the drawing surface (width x scan lines)
    platform::Image own_drawing;         // used when render_begin was given none
    uint32_t background = 0;             // B, 0x00BBGGRR
    bool plain = true;                   // the drawing surface holds nothing but B
    FrameRect previous;                  // P
    FrameRect changed;                   // R
    std::vector<BufferRecord> buffers;   // n + 1 records, in the order frames land in them
    size_t position = 0;                 // the record the next frame takes
    FrameRect clear_behind;              // the area last cleared for a clear-behind frame
    ProgressiveX progressive;            // the running position of progressive text
    FrameRect alpha_area;                // set by the widen_alpha hook
    int rendered = 0;                    // frames rendered with a surface of their own
    RenderHooks hooks;
};

RenderState& render_state();

// Starts the rendering state of a job: the drawing surface (borrowed; null makes one of
// width x scan_lines at bpp), n back buffers (n + 1 records, every one unknown), B the job's
// background, the drawing surface filled with it. Installs the pool's surface release.
// False after its report.
bool render_begin(platform::Image* drawing, int width, int scan_lines, int bpp, int back_buffers);
// Ends it: the own drawing surface and the fonts are freed; hooks stay installed.
void render_end();

// Called by clear-all-buffers after it has filled every page and the drawing surface with
// the colour: every record holds plain background of that colour, so does the drawing surface.
void render_buffers_cleared(uint32_t background);

// At each item's start: the running progressive position starts again unless the item
// continues it (CONTINUEPROGRESSIVEX).
void render_item_start(bool continue_progressive);

// Renders every element of the list in order; false on the first failure, after its report.
bool render_frames(Frame* first);
// Renders one element (sound and voice-key beep elements are skipped). Failures go
// through fatal_error; false then.
bool render_frame(Frame& f);

// The frame's own surface (after rendering), or null.
platform::Image* frame_surface(const Frame& f);
// Frees it.
void release_frame_surface(Frame& f);

// The placement rule shared with images and video: r's sides of -1 are unset; content
// e = int(first x w) (int(w x second) when first is 0) by g = int(second x h). Fills the
// unset sides, applies XYJUSTIFICATION when only left and top are given, clamps to the screen
// and never leaves right < left or bottom < top.
void place_rectangle(FrameRect* r, int content_width, int content_height, float first, float second,
                     int screen_width, int scan_lines, int xy_justification);

// Rectangle helpers: empty when right <= left or bottom <= top.
inline bool frame_rect_empty(const FrameRect& r) { return r.right <= r.left || r.bottom <= r.top; }
// The smallest rectangle holding both (an empty one adds nothing).
FrameRect frame_rect_union(const FrameRect& a, const FrameRect& b);
// r inside the screen, never inverted.
FrameRect frame_rect_clamp(const FrameRect& r, int width, int height);

// 0x00BBGGRR (the job's colours) as the image's 0x00RRGGBB.
inline uint32_t rgb_of_bgr(uint32_t bgr) {
    return ((bgr & 0xFFu) << 16) | (bgr & 0xFF00u) | ((bgr >> 16) & 0xFFu);
}

}  // namespace runner
