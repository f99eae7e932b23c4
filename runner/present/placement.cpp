// Picture placement and the animation union (see placement.h).
#include "runner/present/placement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "core/report.h"
#include "platform/image.h"
#include "runner/language/items.h"
#include "runner/present/render.h"
#include "runner/base/diag.h"

namespace runner {

namespace {

// The error code of a surface that cannot be had (the display's out-of-memory code).
constexpr long kOutOfMemory = static_cast<long>(0x8007000E);

}  // namespace

ImagePlacement image_placement_of(const Frame& f, int progressive_step) {
    ImagePlacement p;
    p.rect = f.media_rect;
    p.has_rect = f.has_media_rect;
    p.multipliers = f.bmp_multipliers;
    p.position.x = f.x;
    p.position.y = f.y;
    p.position.text_row = f.text_row;
    p.position.progressive_x = f.progressive_x;
    p.position.progressive_step = progressive_step;
    return p;
}

// A first multiplier of 0 with a second of 1 makes across 1, so the image still counts as
// unscaled; 0.5 with 1 counts as scaled. A rectangle given with all four sides at -1 does not
// count as one.
bool image_placement_scaled(const ImagePlacement& p) {
    const FrameRect& r = p.rect;
    if (p.has_rect && (r.left != -1 || r.top != -1 || r.right != -1 || r.bottom != -1)) return true;
    const float across = p.multipliers.first != 0.0f ? p.multipliers.first : p.multipliers.second;
    return across != 1.0f || p.multipliers.second != 1.0f;
}

FrameRect image_frame_rect(const ImagePlacement& p, int w, int h, int screen_width, int scan_lines,
                           int xy_justification, ProgressiveX* running) {
    if (image_placement_scaled(p)) {
        FrameRect r = p.rect;
        const bool given = p.has_rect && (r.left != -1 || r.top != -1 || r.right != -1 || r.bottom != -1);
        // With right and bottom left at -1, place_rectangle derives them from the multipliers: X
        // 100, a width of 200 and multipliers of 2 give 100 to 500 before justification and
        // clamping.
        if (!given) r = FrameRect{p.position.x, p.position.y, -1, -1};
        place_rectangle(&r, w, h, p.multipliers.first, p.multipliers.second, screen_width, scan_lines,
                        xy_justification);
        return r;
    }
    // At its own size: the left as text is placed, the top by the image's own rule.
    TextBlock block;
    // The image poses as a one-line text block so that place_text can work out the left side; the
    // top it returns is not used.
    block.width = w;
    block.line_height = h;
    TextPosition pos = p.position;
    pos.y = 0;
    ProgressiveX unused;
    const FrameRect across = place_text(block, pos, screen_width, scan_lines, xy_justification, running ? running : &unused);
    long long top;
    const int y = p.position.y;
    // Any negative Y centres here, while place_rectangle centres only on -1. The halves are
    // truncated separately: 768 scan lines and a height of 101 give 384 - 50 = 334, where
    // place_rectangle gets 333.
    if (y < 0) top = scan_lines / 2 - h / 2;
    else if (xy_justification == 1) top = (long long)y - h / 2;
    else if (xy_justification == 2) top = (long long)y - h;
    else top = y;
    // The sums are made in 64 bits so that extreme positions saturate instead of overflowing. The
    // result may still reach beyond the screen; lay_out_frame clamps it.
    auto clamp32 = [](long long v) { return int32_t(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); };
    FrameRect F;
    F.left = across.left;
    F.right = clamp32((long long)across.left + w);
    F.top = clamp32(top);
    F.bottom = clamp32(top + h);
    return F;
}

bool animation_element(const Frame& f) {
    return f.surface != nullptr && !(f.flags & (kFrameComposed | kFrameSound | kFrameDvoxBeepSpec));
}

FrameRect animation_union(const Frame* first, const FrameRect& last_changed) {
    // Run this before animation_apply_union, which overwrites the screen rectangles read here.
    FrameRect U = last_changed;
    for (const Frame* f = first; f; f = f->next)
        if (animation_element(*f)) U = frame_rect_union(U, f->screen);
    return U;
}

bool animation_apply_union(Frame* first, const FrameRect& union_rect) {
    RenderState& s = render_state();
    if (!s.drawing) return true;
    platform::Image& d = *s.drawing;
    const FrameRect U = frame_rect_clamp(union_rect, d.width, d.height);
    const platform::Rect u{U.left, U.top, U.right, U.bottom};
    bool filled = false;
    for (Frame* f = first; f; f = f->next) {
        if (!animation_element(*f)) continue;
        // The fill happens once, so each later element is drawn over what the earlier ones left
        // and its new surface holds them too.
        if (!filled) {
            platform::image_fill(d, u, platform::image_pixel_of(d, rgb_of_bgr(f->background_color)));
            filled = true;
        }
        const platform::Image* own = frame_surface(*f);
        platform::image_copy(d, f->screen.left, f->screen.top, *own, platform::Rect{0, 0, own->width, own->height});
        // The old surface can go only after its pixels are on the drawing surface; own must not be
        // used past this point.
        release_frame_surface(*f);
        if (frame_rect_empty(U)) continue;
        const int w = U.right - U.left, h = U.bottom - U.top;
        auto* surface = new (std::nothrow) platform::Image;
        // On failure this element has no surface, earlier ones already hold U, and the records
        // below stay unchanged.
        if (!surface || !platform::image_create(surface, w, h, d.bpp)) {
            delete surface;
            fatal_error("Create memory %dx%d Surface for animate qptr failed %s", w, h,
                        core::display_error_text(kOutOfMemory).c_str());
            return false;
        }
        surface->palette = d.palette;
        platform::image_copy(*surface, 0, 0, d, u);
        f->surface = surface;
        f->screen = U;
    }
    // The next erasing frame then clears all of U, and account_landing_buffer, seeing plain false,
    // adds U to what that frame copies.
    s.previous = U;
    for (BufferRecord& b : s.buffers) {
        b.last = U;
        b.plain = false;
    }
    return true;
}

}  // namespace runner
