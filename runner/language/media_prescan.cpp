// The media pre-scan of an item (preload_media, see items.h): a quiet walk of the item's frames
// that puts every media file it names into the media cache before the item is built. It reads
// the item grammar a second time, as frame_keyword and frame_switch (item_frames.cpp) do, but
// only for what makes a media key.
#include <algorithm>
#include <memory>
#include <new>

#include "runner/language/items_internal.h"
#include "runner/base/job_settings.h"
#include "runner/base/keywords.h"
#include "runner/language/media_cache.h"
#include "runner/base/diag.h"
#include "runner/language/job_record.h"

namespace runner {

using namespace items_internal;

namespace {

// A frame as the pre-scan sees it: the media it names and the key they are cached under.
struct PreFrame {
    int kind = MEDIA_FREE;
    bool vox = false;
    bool has_name = false;
    std::string raw_name;
    const char* extension = ".bmp";
    MediaKey key;
    int life = 1;
};

bool set_kind(PreFrame& pf, int kind, const char* extension) {
    if (pf.kind != MEDIA_FREE || pf.vox) {
        fatal_error("Cannot have Multiple media types per frame, possible missing frame delimeter");
        return false;
    }
    pf.kind = kind;
    pf.extension = extension;
    return true;
}

void free_entry(MediaEntry& e) {
    MediaLoader& loader = media_loader();
    if (e.duplicated) loader.release_duplicate(e);
    else if (e.loaded) loader.release(e);
    for (auto& other : media_cache().entries) {
        if (other->duplicate_of == &e) other->duplicate_of = nullptr;
    }
    e = MediaEntry{};
}

std::string media_folder() {
    const Job& j = job();
    return j.chosen_folder.empty() ? path_folder(j.chosen_path) : j.chosen_folder;
}

// Finds and loads an entry's file. False after a reported failure (the job ends); a file not
// found frees the entry quietly (build_item reports the frame).
bool load_entry(MediaEntry& e) {
    std::string path;
    if (!resolve_media_path(e.key.name, media_folder(), &path)) {
        free_entry(e);
        return true;
    }
    e.path = path;
    switch (media_loader().load(e, path)) {
    case kMediaLoaded:
        e.loaded = true;
        ++media_cache().loads;
        return true;
    case kMediaMissing:
        free_entry(e);
        return true;
    default:
        free_entry(e);
        set_job_state(JOB_TERMINATE);
        return false;
    }
}

// End of a pre-scanned frame that names media.
bool register_media(PreFrame& pf) {
    MediaCache& cache = media_cache();
    MediaLoader& loader = media_loader();
    if (!pf.has_name) {
        fatal_error("No media File Name");
        return false;
    }
    const std::string name = media_file_name(pf.raw_name, pf.extension);
    if (pf.vox) {
        std::string path;
        if (!resolve_media_path(name, media_folder(), &path) || !loader.create_vox_beep(path)) {
            fatal_error("Unable to create Digital VOX Beep");
            return false;
        }
        return true;
    }
    pf.key.kind = pf.kind;
    pf.key.name = name;
    if (MediaEntry* e = media_find(pf.key)) {
        e->in_use = true;
        if ((e->key.kind == MEDIA_VIDEO || e->key.kind == MEDIA_STREAM) && e->loaded) loader.rewind(*e);
        if (e->life <= 1) e->life = pf.life;
        return true;
    }
    MediaEntry* source = nullptr;
    if (pf.kind == MEDIA_SOUND) {
        for (auto& e : cache.entries) {
            if (e->key.kind == MEDIA_SOUND && !e->duplicate_of && media_keys_match(e->key, pf.key, false)) {
                source = e.get();
                break;
            }
        }
    }
    MediaEntry* slot = nullptr;
    for (auto& e : cache.entries) {
        if (e->key.kind == MEDIA_FREE) {
            slot = e.get();
            break;
        }
    }
    if (!slot) {
        try {
            cache.entries.push_back(std::make_unique<MediaEntry>());
        } catch (const std::bad_alloc&) {
            fatal_error("Too Many mmGRAPHIC Files In Item");
            return false;
        }
        slot = cache.entries.back().get();
    }
    *slot = MediaEntry{};
    slot->key = pf.key;
    slot->life = pf.life;
    slot->in_use = true;
    slot->duplicate_of = source;
    return true;
}

// Every entry begins the item unused and one item nearer the end of its life; the duplicate
// sound buffers made for the previous item go.
void age_media_entries(MediaCache& cache, MediaLoader& loader) {
    for (auto& e : cache.entries) {
        if (e->key.kind == MEDIA_FREE) continue;
        e->in_use = false;
        e->life -= 1;
        if (e->duplicated) {
            loader.release_duplicate(*e);
            e->duplicated = false;
            e->loaded = false;
            e->object = nullptr;
        }
    }
}

// The job values an item may change for the frames after it, followed on copies as build_item
// will see them.
struct PreScanJobValues {
    MultiplierPair bmp_multipliers;
    int pan = 0;
};

PreFrame fresh_frame(const PreScanJobValues& job_values) {
    PreFrame pf;
    pf.key.pan = job_values.pan;
    pf.key.bmp_multipliers = job_values.bmp_multipliers;
    return pf;
}

// One keyword of the pre-scanned frame. False after a reported error.
bool prescan_keyword(int kw, const std::string& value, int ivalue, PreFrame& pf, PreScanJobValues& job_values) {
    MediaCache& cache = media_cache();
    MediaLoader& loader = media_loader();
    bool ok = true;
    switch (kw) {
    case KW_GRAPHIC:
        ok = set_kind(pf, MEDIA_IMAGE, ".bmp");
        pf.key.rect = read_rectangle(value);
        break;
    case KW_JPEG:
        ok = set_kind(pf, MEDIA_IMAGE, ".jpg");
        pf.key.rect = read_rectangle(value);
        break;
    case KW_SOUND:
    case KW_DVOXBEEPSPEC:
        ok = set_kind(pf, MEDIA_SOUND, ".wav");
        if (kw == KW_SOUND) sound_pan(value, ivalue, &pf.key.pan);
        if (kw == KW_DVOXBEEPSPEC) {
            pf.vox = true;
            pf.kind = MEDIA_FREE;
        }
        // A sound system that cannot start has said so: the item goes no further.
        if (ok && !loader.start_sound_system()) ok = false;
        break;
    case KW_DIGITALVIDEO:
        ok = set_kind(pf, MEDIA_VIDEO, ".avi");
        pf.key.rect = read_rectangle(value);
        cache.digital_video_in_use = true;
        break;
    case KW_STREAMINGAUDIO:
        ok = set_kind(pf, MEDIA_STREAM, ".wav");
        if (ok && !loader.start_sound_system()) ok = false;
        break;
    case KW_XPOSITION: pf.key.x = read_position(value, screen_width()); break;
    case KW_YPOSITION: pf.key.y = read_position(value, screen_height()); break;
    case KW_XY: read_position_pair(value, &pf.key.x, &pf.key.y); break;
    case KW_PLAYDVFROM: pf.key.play_from = ivalue; break;
    case KW_PLAYDVTO: pf.key.play_to = ivalue; break;
    case KW_BMPMULTIPLIERS: read_multiplier_pair(value, &pf.key.bmp_multipliers); break;
    case KW_DEFAULTBMPMULTIPLIERS: read_multiplier_pair(value, &job_values.bmp_multipliers); break;
    case KW_DEFAULTPANNING: job_values.pan = ivalue; break;
    case KW_PAN: pf.key.pan = ivalue; break;
    case KW_VOLUME: pf.key.volume = ivalue; break;
    case KW_SETVISUALPROBE: pf.key.visual_probe = cue_name(value); break;
    case KW_SETSTARTCUE: pf.key.start_cue = cue_name(value); break;
    case KW_SETENDCUE: pf.key.end_cue = cue_name(value); break;
    case KW_MEDIALIFE: pf.life = ivalue; break;
    default: break;
    }
    return ok;
}

// Walks the item frame by frame and registers the media of each frame in the cache. False
// after a reported error.
bool prescan_item() {
    const Job& j = job();
    const JobSettings& s = job_settings();
    const std::string& t = j.item_buf.text;
    PreScanJobValues job_values{s.bmp_multipliers, s.default_panning};
    PreFrame pf = fresh_frame(job_values);
    size_t i = j.after_number;
    bool done = false;
    while (!done && i < t.size()) {
        const char c = t[i];
        if (c == '<') {
            std::string value;
            int ivalue = 0;
            size_t q = i;
            int kw = lex_keyword(true, t, &q, &value, &ivalue);
            i = q > i ? q : i + 1;
            if (!prescan_keyword(kw, value, ivalue, pf, job_values)) return false;
            continue;
        }
        switch (ascii_upper(c)) {
        case '"': {
            size_t q = t.find_first_of("\";", i + 1);
            if (q == std::string::npos || t[q] == ';') {
                fatal_error("Missing \" in item");
                return false;
            }
            if (pf.has_name) {
                fatal_error("Frame has multiple text segments, possible missing frame delimeter");
                return false;
            }
            pf.has_name = true;
            pf.raw_name = t.substr(i + 1, std::min(q - i - 1, kMediaNameMax));
            i = q + 1;
            break;
        }
        case ',':
        case '/':
        case ';':
            if ((pf.kind != MEDIA_FREE || pf.vox) && !register_media(pf)) return false;
            if (c == ';') done = true;
            pf = fresh_frame(job_values);
            ++i;
            break;
        case 'F':
        case 'M':
        case 'I': {
            // Feedback texts, macro definitions: skipped up to their closing delimiter, and
            // never past the end of the item.
            const size_t d = ascii_upper(c) == 'I' ? i + 1 : i + 2;
            if (d >= t.size() || t[d] == '\0') {
                done = true;
                break;
            }
            const size_t q = t.find(t[d], d + 1);
            if (q == std::string::npos) {
                done = true;
                break;
            }
            i = q + 1;
            break;
        }
        case 'G':
            if (!set_kind(pf, MEDIA_IMAGE, ".bmp")) return false;
            ++i;
            break;
        case 'X':
        case 'Y': {
            int32_t n = 0;
            read_number(t, &i, &n);
            if (ascii_upper(c) == 'X') pf.key.x = clamp_position(n);
            else pf.key.y = clamp_position(n);
            ++i;
            break;
        }
        default:
            ++i;
            break;
        }
    }
    return true;
}

// What no item uses any more.
void release_unused_media(MediaCache& cache) {
    for (auto& e : cache.entries) {
        if (e->key.kind != MEDIA_FREE && !e->in_use && e->life < 1) free_entry(*e);
    }
}

// Loads what is not loaded (duplicates come from their source). False after a reported
// failure.
bool load_missing_media(MediaCache& cache) {
    for (size_t k = 0; k < cache.entries.size(); ++k) {
        MediaEntry& e = *cache.entries[k];
        if (e.key.kind == MEDIA_FREE || e.loaded || e.duplicate_of) continue;
        if (!load_entry(e)) return false;
    }
    return true;
}

// The duplicate sound buffers of this item, with their own pan and volume. False after a
// reported failure.
bool duplicate_sound_buffers(MediaCache& cache, MediaLoader& loader) {
    for (size_t k = 0; k < cache.entries.size(); ++k) {
        MediaEntry& e = *cache.entries[k];
        if (e.key.kind != MEDIA_SOUND || !e.in_use || e.loaded) continue;
        if (!e.duplicate_of || !e.duplicate_of->loaded) {
            e.duplicate_of = nullptr;
            if (!load_entry(e)) return false;
            continue;
        }
        std::string error;
        if (!loader.duplicate_sound(e, *e.duplicate_of, &error)) {
            fatal_error("DuplicateSoundBuffer for volume/pan difference failed %.*s", quote_len(error), error.c_str());
            return false;
        }
        e.loaded = true;
        e.duplicated = true;
        e.probe_ms = e.duplicate_of->probe_ms;
        if (!loader.set_pan(e, e.key.pan, &error))
            diag_print("Set duplicate pan failed %.*s", quote_len(error), error.c_str());
        if (!loader.set_volume(e, e.key.volume, &error)) {
            diag_print("Set duplicate volume failed %.*s", quote_len(error), error.c_str());
            if (e.key.volume > 0) diag_print("Volume (%d) should be less than 0", e.key.volume);
        }
    }
    return true;
}

}  // namespace

bool preload_media() {
    MediaCache& cache = media_cache();
    MediaLoader& loader = media_loader();
    age_media_entries(cache, loader);
    if (!prescan_item()) return false;
    release_unused_media(cache);
    if (!load_missing_media(cache)) return false;
    if (!duplicate_sound_buffers(cache, loader)) return false;
    return job_state.load() != JOB_TERMINATE;
}

}  // namespace runner
