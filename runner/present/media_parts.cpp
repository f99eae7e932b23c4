// Pictures and sounds in a run (see media_parts.h).
#include "runner/present/media_parts.h"

#include <new>

#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_settings.h"
#include "runner/language/items.h"
#include "runner/language/job_record.h"
#include "runner/language/media_cache.h"
#include "runner/present/blend.h"
#include "runner/present/image_draw.h"
#include "runner/present/image_files.h"
#include "runner/present/placement.h"
#include "runner/present/render.h"
#include "runner/present/scheduler.h"
#include "runner/present/sound_play.h"

namespace runner {

namespace {

// The cast is unchecked, so the frame's media object must be a platform::Image. Null passes
// through, and callers test for it.
platform::Image* image_of(const Frame& f) { return static_cast<platform::Image*>(f.media_object); }
SoundMedia* sound_of(const MediaEntry& e) { return static_cast<SoundMedia*>(e.object); }

// Images and sounds are handled here, and every other kind goes to the default loader. release()
// must split the kinds exactly as load() does, because each object has to be freed the way it was
// made.
class MediaPartsLoader : public MediaLoader {
public:
    MediaLoadResult load(MediaEntry& e, const std::string& path) override {
        switch (e.key.kind) {
        case MEDIA_IMAGE: {
            const RenderState& rs = render_state();
            // The image takes the depth of the surface it will be drawn on; before a drawing
            // surface exists, the job's video mode decides.
            int bpp = rs.drawing ? rs.drawing->bpp : job_settings().video_mode.bits_per_pixel;
            // picture_to_image supports only these four depths, so a 15-bit mode, for example,
            // loads its images at 32.
            if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) bpp = 32;
            std::vector<uint32_t> palette;
            // Pixels of an 8-bit image are palette indexes, so they are matched against the
            // drawing surface's own palette. Deeper images leave this empty.
            if (bpp == 8) palette = rs.drawing ? rs.drawing->palette : platform::standard_palette();
            // With nothrow, running out of memory becomes a failed load with a diagnostic line
            // instead of an exception.
            auto* img = new (std::nothrow) platform::Image;
            if (!img) {
                diag_print("Bitmap bits GlobalAlloc failed! %s", path.c_str());
                return kMediaFailed;
            }
            // The background colour is the matte under pixels that are not opaque, converted
            // because image_load expects 0x00RRGGBB. image_load lists its own reasons for a
            // failure, so none is printed here.
            if (!image_load(path, bpp, palette, rgb_of_bgr(job_settings().background_color), img)) {
                delete img;
                return kMediaFailed;
            }
            e.object = img;
            return kMediaLoaded;
        }
        case MEDIA_SOUND: {
            SoundMedia* m = sound_load(path, e.key.start_cue, e.key.end_cue, e.key.visual_probe, e.key.pan,
                                       e.key.volume);
            if (!m) return kMediaFailed;
            e.object = m;
            e.probe_ms = m->probe_ms;
            return kMediaLoaded;
        }
        default:
            return default_media_loader().load(e, path);
        }
    }
    // For an image the pixels are freed first, then the struct that load() allocated.
    void release(MediaEntry& e) override {
        if (e.key.kind == MEDIA_IMAGE) {
            auto* img = static_cast<platform::Image*>(e.object);
            if (img) platform::image_free(img);
            delete img;
        } else if (e.key.kind == MEDIA_SOUND) {
            sound_release(sound_of(e));
        } else {
            default_media_loader().release(e);
        }
        e.object = nullptr;
    }
    // On success e holds a SoundMedia of its own, to be given back through release_duplicate(). A
    // source with no object fails without setting *error.
    bool duplicate_sound(MediaEntry& e, const MediaEntry& source, std::string* error) override {
        if (!source.object) return false;
        SoundMedia* m = sound_duplicate(*sound_of(source), error);
        if (!m) return false;
        e.object = m;
        return true;
    }
    void release_duplicate(MediaEntry& e) override {
        sound_release(sound_of(e));
        e.object = nullptr;
    }
    // No sound device, an entry with no object and a refusal by the device all give the same error
    // text.
    bool set_pan(MediaEntry& e, int pan, std::string* error) override {
        platform::Sound* d = platform::sound();
        if (d && e.object && d->set_pan(sound_of(e)->buffer, pan)) return true;
        if (error) *error = "no such sound buffer";
        return false;
    }
    bool set_volume(MediaEntry& e, int volume, std::string* error) override {
        platform::Sound* d = platform::sound();
        if (d && e.object && d->set_volume(sound_of(e)->buffer, volume)) return true;
        if (error) *error = "no such sound buffer";
        return false;
    }
    void rewind(MediaEntry& e) override { default_media_loader().rewind(e); }
    double video_duration_ms(const MediaEntry& e, int32_t d) override {
        return default_media_loader().video_duration_ms(e, d);
    }
    bool start_sound_system() override { return sound_system_start(); }
    bool create_vox_beep(const std::string& path) override { return default_media_loader().create_vox_beep(path); }
};

MediaPartsLoader g_loader;

// The rendering pass's alpha source: a copy of the drawing surface after the last frame
// marked ALPHASOURCE, and that frame's rectangle.
struct AlphaPass {
    platform::Image source;
    // While false, source has no surface; the first ALPHASOURCE frame of a pass creates it.
    bool has_source = false;
    FrameRect rect;
};
AlphaPass g_alpha;

// The rectangle the image of the frame being rendered is drawn at, before it was clamped to
// the screen (a picture partly off the screen keeps its size).
FrameRect g_draw_rect;

// Besides filling *F, this leaves the unclamped rectangle in g_draw_rect, which draw_media reads,
// so it must run for a frame before that frame is drawn.
bool layout_media(Frame& f, FrameRect* F) {
    const platform::Image* img = image_of(f);
    const RenderState& rs = render_state();
    if (!img || !(f.flags & kFrameGraphic) || !rs.drawing) {
        fatal_error("Picture frames cannot be drawn <%.150s>", frame_text(f));
        return false;
    }
    const ImagePlacement p = image_placement_of(f, item_state().progressive_step);
    g_draw_rect = image_frame_rect(p, img->width, img->height, rs.drawing->width, rs.drawing->height,
                                   job_settings().xy_justification, &render_state().progressive);
    *F = g_draw_rect;
    return true;
}

bool widen_alpha(Frame& f, const FrameRect& F) {
    RenderState& rs = render_state();
    if (!g_alpha.has_source) {
        fatal_error("Alpha Blend specified in item %d with no previous Alpha Source specified",
                    job_flags.current_item.load());
        return false;
    }
    (void)f;
    // The blend must cover both pictures, not just this frame's. A frame from (0,0) to (100,100)
    // with a source from (50,50) to (200,150) gives an area from (0,0) to (200,150), then cut to
    // the surface. surface_made uses it.
    rs.alpha_area = frame_rect_clamp(frame_rect_union(F, g_alpha.rect), rs.drawing->width, rs.drawing->height);
    return true;
}

// The rectangle passed in is ignored in favour of g_draw_rect, with the screen as the clip. A
// 400-pixel-wide picture starting at -100 thus loses its left 100 pixels instead of being squeezed
// into 300.
bool draw_media(Frame& f, const FrameRect&) {
    RenderState& rs = render_state();
    const platform::Image* img = image_of(f);
    if (!img) return true;
    const FrameRect screen{0, 0, rs.drawing->width, rs.drawing->height};
    if (!draw_image(*rs.drawing, g_draw_rect, *img, (f.flags & kFrameColorKey) != 0, screen)) {
        fatal_error("colorkey DDS2 memory to memory Blt failed %s", frame_text(f));
        return false;
    }
    return true;
}

// Frames without a positive alpha_blend pass through untouched. So do those with no source, since
// widen_alpha is what reports that case.
bool surface_made(Frame& f) {
    if (!(f.alpha_blend > 0.0f) || !g_alpha.has_source) return true;
    RenderState& rs = render_state();
    platform::Image* out = frame_surface(f);
    if (!out) return true;
    if (!alpha_blend(*rs.drawing, g_alpha.source, rs.alpha_area, f.alpha_blend, *out, f.screen.left, f.screen.top)) {
        fatal_error("GetDC for alpha source memory surface failed! %s", frame_text(f));
        return false;
    }
    return true;
}

bool frame_done(Frame& f, const FrameRect& F) {
    if (!(f.flags & kFrameAlphaSource)) return true;
    const platform::Image& d = *render_state().drawing;
    // The surface is created once per pass and reused by later ALPHASOURCE frames, so the drawing
    // surface must keep its size and depth until pass_end.
    if (!g_alpha.has_source) {
        if (!platform::image_create(&g_alpha.source, d.width, d.height, d.bpp)) {
            fatal_error("Create alpha memory %dx%d Surface for qptr failed %s", d.width, d.height, "out of memory");
            return false;
        }
        g_alpha.source.palette = d.palette;
    }
    // A copy is needed because later frames draw over the same surface. Each further ALPHASOURCE
    // frame replaces the previous copy and rectangle.
    platform::image_copy(g_alpha.source, 0, 0, d, platform::Rect{0, 0, d.width, d.height});
    g_alpha.has_source = true;
    g_alpha.rect = F;
    return true;
}

// The union needs the whole list, so it is worked out first and only then applied to the frames.
bool list_done(Frame* first) {
    const FrameRect U = animation_union(first, render_state().changed);
    return animation_apply_union(first, U);
}

// The surface is freed before the reset overwrites the struct. Clearing has_source keeps the next
// pass from blending with this pass's source.
void pass_end() {
    platform::image_free(&g_alpha.source);
    g_alpha = AlphaPass{};
}

}  // namespace

// The hooks share g_alpha and g_draw_rect, so only one rendering pass can be under way at a time.
void install_media_parts() {
    set_media_loader(&g_loader);
    RenderHooks& h = render_state().hooks;
    h.layout_media = layout_media;
    h.widen_alpha = widen_alpha;
    h.draw_media = draw_media;
    h.surface_made = surface_made;
    h.frame_done = frame_done;
    h.list_done = list_done;
    h.pass_end = pass_end;
    SchedulerHooks& sh = scheduler_hooks();
    sh.sound_start = sound_schedule;
}

}  // namespace runner
