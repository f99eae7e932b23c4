// Where pictures go: the rectangle values of GRAPHIC, JPEG and DIGITALVIDEO, the rectangle of
// an image frame (scaled or at its own size), and the common rectangle of an item whose frames
// animate or play digital video.
#pragma once
#include <string>

#include "runner/base/job_settings.h"
#include "runner/base/frame.h"
#include "runner/language/items.h"
#include "runner/present/text.h"

namespace runner {

// The rectangle values themselves are read by read_rectangle (runner/language/items.h).

// What an image frame is placed by.
struct ImagePlacement {
    FrameRect rect{-1, -1, -1, -1};  // the rectangle value (-1: side not given)
    bool has_rect = false;           // a rectangle value was given
    MultiplierPair multipliers;      // BMPMULTIPLIERS
    TextPosition position;           // X, Y and progressive X, as for text
};

// The frame's placement fields; progressive_step is the step of its progressive X.
ImagePlacement image_placement_of(const Frame& f, int progressive_step);

// Scaled placement: a rectangle with any side given, or a multiplier other than 1 (a first
// multiplier of 0 takes the second).
bool image_placement_scaled(const ImagePlacement& p);

// The rectangle F of an image of w x h on a screen of screen_width x scan_lines.
// Scaled: the rectangle (without one, left and top from X and Y) through place_rectangle with
// the multipliers. At its own size: w x h with the top from Y (moved up by h / 2 or h under
// XYJUSTIFICATION 1 or 2; centred on the scan lines when Y is not set) and the left from the
// progressive position, X (with XYJUSTIFICATION) or centred, as text is placed; running is
// the item's progressive position, advanced by the image's width.
FrameRect image_frame_rect(const ImagePlacement& p, int w, int h, int screen_width, int scan_lines,
                           int xy_justification, ProgressiveX* running);

// Elements of an animated or digital-video list that take part in the union: rendered with a
// surface of their own, neither composed nor sound.
bool animation_element(const Frame& f);

// U: last_changed (the changed rectangle after the list's last frame) united with the
// rectangles of the list's animation elements.
FrameRect animation_union(const Frame* first, const FrameRect& last_changed);

// Gives every animation element of the list the surface of U: the drawing surface's U is
// filled with the first element's background, then each element in order is copied back onto
// it at its rectangle and its surface replaced by U of the drawing surface, its rectangle
// becoming U. Afterwards the previous rectangle is U and every buffer record holds U, not
// plain. A digital video element's picture rectangle must then be moved by -U.left, -U.top
// (its video code's field). False after a fatal report when a surface cannot be had.
bool animation_apply_union(Frame* first, const FrameRect& U);

}  // namespace runner
