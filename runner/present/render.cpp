// Frame rendering (see render.h).
#include "runner/present/render.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "core/report.h"
#include "runner/language/items.h"
#include "runner/base/job_settings.h"
#include "runner/prep/document_tables.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

namespace {

RenderState g_render;

// The error code of a surface that cannot be had (the display's out-of-memory code).
constexpr long kOutOfMemory = static_cast<long>(0x8007000E);

platform::Rect to_rect(const FrameRect& r) { return platform::Rect{r.left, r.top, r.right, r.bottom}; }

FrameRect whole_screen(const platform::Image& d) { return FrameRect{0, 0, d.width, d.height}; }

void fill_bgr(platform::Image& img, const FrameRect& r, uint32_t bgr) {
    FrameRect c = frame_rect_clamp(r, img.width, img.height);
    if (frame_rect_empty(c)) return;
    platform::image_fill(img, to_rect(c), platform::image_pixel_of(img, rgb_of_bgr(bgr)));
}

void release_surface_hook(Frame& f) { release_frame_surface(f); }

// The colour of each segment, in segment order. False after "Color %d not found in color table".
bool segment_colours(const Frame& f, const std::vector<TextSegment>& segs, std::vector<uint32_t>* colours) {
    const DocumentTables& tables = document_tables();
    bool override_colour = job_flag(kFlagRtfColorOverride);
    colours->assign(segs.size(), 0);
    for (size_t i = 0; i < segs.size(); ++i) {
        if (!segs[i].created) continue;
        if (override_colour) {
            (*colours)[i] = f.writing_color;
            continue;
        }
        int index = segs[i].color;
        if (index >= 0 && static_cast<size_t>(index) < tables.colors.size()) {
            const ColorEntry& c = tables.colors[static_cast<size_t>(index)];
            uint32_t r = static_cast<uint32_t>(std::clamp(c.red, 0, 255));
            uint32_t g = static_cast<uint32_t>(std::clamp(c.green, 0, 255));
            uint32_t b = static_cast<uint32_t>(std::clamp(c.blue, 0, 255));
            (*colours)[i] = r | (g << 8) | (b << 16);
        } else if (index == 0) {
            (*colours)[i] = 0;  // no table: black
        } else {
            fatal_error("Color %d not found in color table", index);
            return false;
        }
    }
    return true;
}

// The step of a frame's own progressive X: the frame's field once the record has one, else
// the item's (the step of its last P).
template <typename F>
int progressive_step_of(const F& f) {
    if constexpr (requires { f.progressive_step; }) return f.progressive_step;
    else return item_state().progressive_step;
}

// Lays out a text frame; F is the placed block (before the oversize margin).
bool layout_text_frame(Frame& f, const char* text, size_t length, std::vector<TextSegment>* segs, TextBlock* block,
                       FrameRect* F) {
    const platform::Image& d = *g_render.drawing;
    const JobSettings& js = job_settings();
    if (!parse_segments(text, length, segs, true)) return false;
    if (!layout_segments(*segs, document_tables(), d.height, f.font_multipliers, job_flag(kFlagProofQualityFonts),
                         block))
        return false;
    TextPosition pos;
    pos.x = f.x;
    pos.y = f.y;
    pos.text_row = f.text_row;
    pos.progressive_x = f.progressive_x;
    pos.progressive_step = progressive_step_of(f);
    // A text line queued on its own (feedback, statistics) is no part of the items' progressive
    // text: it neither takes nor moves the running position.
    ProgressiveX own;
    ProgressiveX* running = (f.flags & kFrameStatisticsLine) ? &own : &g_render.progressive;
    *F = place_text(*block, pos, d.width, d.height, js.xy_justification, running);
    return true;
}

// ---- The steps of render_frame ----

// The background under the frame: an erase-all clears every buffer, a new background colour
// covers the whole screen, and otherwise the previous frame's area is erased unless the frame
// keeps it (no erase).
bool paint_background(const Frame& f, platform::Image& d, const FrameRect& screen) {
    RenderState& s = g_render;
    const bool no_erase = (f.flags & kFrameNoErase) != 0;
    const bool erase_all = (f.flags & kFrameEraseAll) != 0;
    if (!no_erase || f.background_color != s.background || erase_all) {
        if (f.background_color != s.background || erase_all) {
            if (erase_all) {
                if (s.hooks.clear_all_buffers) {
                    if (!s.hooks.clear_all_buffers()) return false;
                } else {
                    fill_bgr(d, screen, job_settings().background_color);
                    render_buffers_cleared(job_settings().background_color);
                }
            }
            s.background = f.background_color;
            s.changed = screen;
            s.plain = false;
        } else if (!s.plain) {
            s.changed = s.previous;
        }
        if (!s.plain) fill_bgr(d, s.changed, s.background);
    }
    return true;
}

// A frame's layout: its rectangle F, and for text the segments, the block and the block's own
// rectangle, where its text is drawn.
struct FrameLayout {
    std::vector<TextSegment> segs;
    TextBlock block;
    FrameRect placed;
    FrameRect frame;
};

// The frame's rectangle F: the media's, or the text block's widened by the oversize margin;
// inside the screen, never inverted.
bool lay_out_frame(Frame& f, const char* text, size_t length, bool picture, FrameLayout* out) {
    const platform::Image& d = *g_render.drawing;
    FrameRect& F = out->frame;
    if (picture) {
        if (!g_render.hooks.layout_media) {
            fatal_error("Picture frames cannot be drawn <%.150s>", text);
            return false;
        }
        if (!g_render.hooks.layout_media(f, &F)) return false;
    } else {
        if (!layout_text_frame(f, text, length, &out->segs, &out->block, &out->placed)) return false;
        F = widen_by_oversize(out->placed, out->block, job_settings().oversize);
    }
    F = frame_rect_clamp(F, d.width, d.height);
    return true;
}

// The changed rectangle R takes in F; alpha blending (*alpha) widens R and keeps its area, and
// a clear-behind frame clears its area (or the previous clear-behind area) first.
bool mark_changed_area(Frame& f, const FrameRect& F, bool* alpha) {
    RenderState& s = g_render;
    platform::Image& d = *s.drawing;
    *alpha = f.alpha_blend > 0.0f && s.hooks.widen_alpha;
    if (*alpha && !s.hooks.widen_alpha(f, F)) return false;

    s.changed = s.plain ? F : frame_rect_union(s.changed, F);
    // The alpha area is written into the frame's surface: R holds it even on a plain surface.
    if (*alpha) s.changed = frame_rect_union(s.changed, s.alpha_area);
    s.changed = frame_rect_clamp(s.changed, d.width, d.height);

    if (f.flags & kFrameOnlyClearBehind) {
        FrameRect cleared = (f.flags & kFrameClearPreviousBehind) ? s.clear_behind : F;
        fill_bgr(d, cleared, f.background_color);
        s.clear_behind = cleared;
        // The cleared area reaches the screen only through the frame's copy.
        s.changed = frame_rect_clamp(frame_rect_union(s.changed, cleared), d.width, d.height);
    }
    return true;
}

// The content: the picture at F, or the text segments in their colours.
bool draw_content(Frame& f, const FrameLayout& layout, bool picture) {
    RenderState& s = g_render;
    platform::Image& d = *s.drawing;
    if (picture) return !s.hooks.draw_media || s.hooks.draw_media(f, layout.frame);
    std::vector<uint32_t> colours;
    if (!segment_colours(f, layout.segs, &colours)) return false;
    draw_segments(d, layout.segs, colours.data(), layout.placed.left, layout.placed.top, whole_screen(d));
    return true;
}

// What the buffer the frame lands in shows: a frame shown on its own takes in what that buffer
// still shows of its last frame; one with nothing to show is composed into the next.
void account_landing_buffer(Frame& f, const FrameRect& screen) {
    RenderState& s = g_render;
    const platform::Image& d = *s.drawing;
    if (f.flags & kFrameComposed) return;
    if (s.buffers.empty()) s.buffers.resize(2);
    BufferRecord& b = s.buffers[s.position % s.buffers.size()];
    if (!b.plain || b.background != s.background) {
        if (b.background != s.background) {
            b.background = s.background;
            s.changed = screen;
        }
        s.changed = frame_rect_union(s.changed, b.last);
        s.changed = frame_rect_clamp(s.changed, d.width, d.height);
    }
    if (frame_rect_empty(s.changed)) {
        f.flags |= kFrameComposed;  // nothing to show
    } else {
        b.last = s.previous;
        b.plain = s.plain;
        s.position = (s.position + 1) % s.buffers.size();
        ++s.rendered;
    }
}

// The frame's own surface: R of the drawing surface.
bool copy_frame_surface(Frame& f) {
    RenderState& s = g_render;
    const platform::Image& d = *s.drawing;
    const FrameRect& R = s.changed;
    int w = R.right - R.left, h = R.bottom - R.top;
    if (f.surface) release_frame_surface(f);
    auto* surface = new (std::nothrow) platform::Image;
    if (!surface || !platform::image_create(surface, w, h, d.bpp)) {
        delete surface;
        fatal_error("Create memory %dx%d Surface for qptr failed %s", w, h,
                    core::display_error_text(kOutOfMemory).c_str());
        return false;
    }
    surface->palette = d.palette;
    platform::image_copy(*surface, 0, 0, d, to_rect(R));
    f.surface = surface;
    f.screen = R;
    if (s.hooks.surface_made && !s.hooks.surface_made(f)) return false;
    return true;
}

}  // namespace

RenderState& render_state() { return g_render; }

FrameRect frame_rect_union(const FrameRect& a, const FrameRect& b) {
    if (frame_rect_empty(b)) return a;
    if (frame_rect_empty(a)) return b;
    return FrameRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                     std::max(a.bottom, b.bottom)};
}

FrameRect frame_rect_clamp(const FrameRect& r, int width, int height) {
    FrameRect c;
    c.left = std::clamp(r.left, 0, width);
    c.right = std::clamp(r.right, 0, width);
    c.top = std::clamp(r.top, 0, height);
    c.bottom = std::clamp(r.bottom, 0, height);
    if (c.right < c.left) c.right = c.left;
    if (c.bottom < c.top) c.bottom = c.top;
    return c;
}

platform::Image* frame_surface(const Frame& f) { return static_cast<platform::Image*>(f.surface); }

void release_frame_surface(Frame& f) {
    delete static_cast<platform::Image*>(f.surface);
    f.surface = nullptr;
}

bool render_begin(platform::Image* drawing, int width, int scan_lines, int bpp, int back_buffers) {
    RenderState& s = g_render;
    platform::image_free(&s.own_drawing);
    if (!drawing) {
        if (!platform::image_create(&s.own_drawing, width, scan_lines, bpp)) {
            fatal_error("Create memory Surface failed %s", core::display_error_text(kOutOfMemory).c_str());
            s.drawing = nullptr;
            return false;
        }
        if (bpp == 8) s.own_drawing.palette = platform::standard_palette();
        drawing = &s.own_drawing;
    }
    s.drawing = drawing;
    s.background = job_settings().background_color;
    fill_bgr(*drawing, whole_screen(*drawing), s.background);
    s.plain = true;
    s.previous = s.changed = s.clear_behind = s.alpha_area = FrameRect{};
    s.buffers.assign(static_cast<size_t>(std::max(back_buffers, 1)) + 1, BufferRecord{});
    s.position = 0;
    s.progressive = ProgressiveX{};
    s.rendered = 0;
    frame_pool().release_surface = release_surface_hook;
    return true;
}

void render_end() {
    RenderState& s = g_render;
    s.drawing = nullptr;
    platform::image_free(&s.own_drawing);
    s.buffers.clear();
    s.position = 0;
    text_release_fonts();
}

void render_buffers_cleared(uint32_t background) {
    RenderState& s = g_render;
    for (BufferRecord& b : s.buffers) b = BufferRecord{FrameRect{}, background, true};
    s.background = background;
    s.plain = true;
    s.previous = s.changed = FrameRect{};
}

void render_item_start(bool continue_progressive) {
    if (!continue_progressive) g_render.progressive = ProgressiveX{};
}

bool render_frame(Frame& f) {
    RenderState& s = g_render;
    if (f.flags & (kFrameSound | kFrameDvoxBeepSpec)) return true;
    if (!s.drawing) {
        fatal_error("Create memory Surface failed %s", core::display_error_text(kOutOfMemory).c_str());
        return false;
    }
    platform::Image& d = *s.drawing;
    const FrameRect screen = whole_screen(d);
    const bool no_erase = (f.flags & kFrameNoErase) != 0;
    const bool picture = (f.flags & (kFrameGraphic | kFrameDigitalVideo)) != 0;

    // The frame's text, ended at its length.
    const char* text = frame_text(f);
    size_t length = strnlen(text, f.text_length > 0 ? static_cast<size_t>(f.text_length) : 0);

    if (!paint_background(f, d, screen)) return false;
    FrameLayout layout;
    if (!lay_out_frame(f, text, length, picture, &layout)) return false;
    const FrameRect& F = layout.frame;
    bool alpha = false;
    if (!mark_changed_area(f, F, &alpha)) return false;
    if (length > 0) {
        if (!draw_content(f, layout, picture)) return false;
        s.plain = false;
    } else if (!no_erase) {
        s.plain = true;
    }
    // The previous rectangle.
    s.previous = no_erase ? s.changed : alpha ? s.alpha_area : F;
    account_landing_buffer(f, screen);
    if (!(f.flags & kFrameComposed) && !copy_frame_surface(f)) return false;
    // An alpha source keeps the drawing surface.
    if (s.hooks.frame_done && !s.hooks.frame_done(f, F)) return false;
    return true;
}

bool render_frames(Frame* first) {
    RenderState& s = g_render;
    bool ok = true;
    bool animated = false;
    for (Frame* f = first; f; f = f->next) {
        if (f->animation_count > 0 || (f->flags & kFrameDigitalVideo)) animated = true;
        if (!render_frame(*f)) {
            ok = false;
            break;
        }
    }
    if (ok && animated && s.hooks.list_done) ok = s.hooks.list_done(first);
    if (s.hooks.pass_end) s.hooks.pass_end();
    return ok;
}

void place_rectangle(FrameRect* r, int content_width, int content_height, float first, float second,
                     int screen_width, int scan_lines, int xy_justification) {
    auto to_int = [](double v) {
        return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN / 4), static_cast<double>(INT_MAX / 4)));
    };
    int e = first != 0.0f ? to_int(static_cast<double>(first) * content_width)
                          : to_int(static_cast<double>(content_width) * second);
    int g = to_int(static_cast<double>(second) * content_height);
    const int W = screen_width, H = scan_lines;
    if (r->left != -1 && r->top != -1 && r->right == -1 && r->bottom == -1) {
        if (xy_justification == 1) {
            r->left -= e / 2;
            r->top -= g / 2;
        } else if (xy_justification == 2) {
            r->left -= e;
            r->top -= g;
        }
    }
    if (r->left == -1) {
        if (r->right == -1) {
            r->left = (W - e) / 2;
        } else {
            r->left = (W - r->right) / 2;
            r->right += r->left;
        }
    }
    if (r->top == -1) {
        if (r->bottom == -1) {
            r->top = (H - g) / 2;
        } else {
            r->top = (H - r->bottom) / 2;
            r->bottom += r->top;
        }
    }
    if (r->right == -1) r->right = r->left + e;
    if (r->bottom == -1) r->bottom = r->top + g;
    *r = frame_rect_clamp(*r, W, H);
}

}  // namespace runner
