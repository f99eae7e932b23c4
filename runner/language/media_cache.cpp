// The media cache (see media_cache.h).
#include "runner/language/media_cache.h"

#include "core/text_chars.h"
#include "platform/platform.h"
#include "runner/language/items.h"

namespace runner {

namespace {

using core::equal_nocase;

bool same_rect(const FrameRect& a, const FrameRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Does no real loading. load succeeds without touching the entry, so object stays null and
// probe_ms keeps its 0.0, yet load_entry still marks the entry loaded and counts it.
class DefaultLoader : public MediaLoader {
public:
    MediaLoadResult load(MediaEntry&, const std::string&) override { return kMediaLoaded; }
    void release(MediaEntry& e) override { e.object = nullptr; }
    bool duplicate_sound(MediaEntry&, const MediaEntry&, std::string*) override { return true; }
    void release_duplicate(MediaEntry&) override {}
    bool set_pan(MediaEntry&, int, std::string*) override { return true; }
    bool set_volume(MediaEntry&, int, std::string*) override { return true; }
    void rewind(MediaEntry&) override {}
    double video_duration_ms(const MediaEntry&, int32_t) override { return 0.0; }
    bool start_sound_system() override { return true; }
    bool create_vox_beep(const std::string&) override { return true; }
};

DefaultLoader g_default_loader;
// Never null: set_media_loader puts the default back when given nullptr, so callers dereference it
// without a check.
MediaLoader* g_loader = &g_default_loader;
MediaCache g_cache;

std::string with_slashes(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

bool is_file(const std::string& path) {
    platform::FileInfo st;
    return !path.empty() && platform::files().info(path, &st) == 0 && st.kind == platform::FileKind::Regular;
}

// name in folder ("." for none).
std::string in_folder(const std::string& folder, const std::string& name) {
    // folder must not be empty, because back() is called on it; resolve_media_path passes "."
    // instead.
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

// An image matches on kind and name alone, even though the pre-scan also fills in its rectangle.
// register_media passes pan_volume false to find a sound whose buffer a new entry can duplicate.
bool media_keys_match(const MediaKey& a, const MediaKey& b, bool pan_volume) {
    if (a.kind != b.kind || !equal_nocase(a.name, b.name)) return false;
    switch (a.kind) {
    case MEDIA_VIDEO:
        return same_rect(a.rect, b.rect) && a.x == b.x && a.y == b.y && a.play_from == b.play_from &&
               a.play_to == b.play_to && a.bmp_multipliers.first == b.bmp_multipliers.first &&
               a.bmp_multipliers.second == b.bmp_multipliers.second;
    case MEDIA_SOUND:
        if (pan_volume && (a.pan != b.pan || a.volume != b.volume)) return false;
        return a.visual_probe == b.visual_probe && a.start_cue == b.start_cue && a.end_cue == b.end_cue;
    case MEDIA_STREAM:
        return a.play_from == b.play_from && a.play_to == b.play_to;
    default:
        return true;
    }
}

MediaLoader& default_media_loader() { return g_default_loader; }
MediaLoader& media_loader() { return *g_loader; }
// Entries already in the cache are not released here. Their objects belong to the loader that made
// them, so call release_media before swapping loaders.
MediaLoader* set_media_loader(MediaLoader* loader) {
    MediaLoader* old = g_loader;
    g_loader = loader ? loader : &g_default_loader;
    return old;
}

MediaCache& media_cache() { return g_cache; }

MediaEntry* media_find(const MediaKey& key) {
    for (auto& e : g_cache.entries) {
        // A freed entry keeps its place in the vector with a blank key, so it is skipped here
        // until register_media reuses it.
        if (e->key.kind != MEDIA_FREE && media_keys_match(e->key, key)) return e.get();
    }
    return nullptr;
}

std::string media_file_name(const std::string& quoted, const char* default_extension) {
    // The cut comes before the RTF removal, so formatting characters count toward the limit, while
    // an added extension may go past it.
    std::string name = quoted.size() > kMediaNameMax ? quoted.substr(0, kMediaNameMax) : quoted;
    name = strip_rtf_formatting(name);
    size_t slash = name.find_last_of("/\\");
    // Only a '.' after the last separator counts as an extension: in "pics.v2/cat" the slash is at
    // 7 and the search starts at 8, so ".bmp" is still added.
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (name.find('.', base) == std::string::npos) name += default_extension;
    return name;
}

// *path is written only on success. With folder "/exp", "stim\cat.bmp" is tried as "stim/cat.bmp",
// then "/exp/cat.bmp", then against the names listed in "/exp".
bool resolve_media_path(const std::string& name, const std::string& folder, std::string* path) {
    const std::string written = with_slashes(name);
    if (is_file(written)) {
        *path = written;
        return true;
    }
    const size_t slash = written.find_last_of('/');
    const std::string file = slash == std::string::npos ? written : written.substr(slash + 1);
    if (file.empty()) return false;
    const std::string dir = with_slashes(folder);
    const std::string base = dir.empty() ? std::string(".") : dir;
    const std::string joined = in_folder(base, file);
    if (is_file(joined)) {
        *path = joined;
        return true;
    }
    // Item files written on Windows do not care about case.
    std::vector<std::string> entries;
    platform::files().list_folder(base, &entries);  // a listing that broke off: the names read
    for (const std::string& entry : entries) {
        // When several names differ only by case, the first regular file in listing order wins.
        if (equal_nocase(entry, file) && is_file(in_folder(base, entry))) {
            *path = in_folder(base, entry);
            return true;
        }
    }
    return false;
}

void release_media() {
    for (auto& e : g_cache.entries) {
        // A duplicate has loaded set as well, so duplicated must be tested first.
        if (e->duplicated) g_loader->release_duplicate(*e);
        else if (e->loaded) g_loader->release(*e);
    }
    // Destroys the entries, so pointers obtained from media_find end here. sound_latency_ms is
    // left alone, as it describes the machine and not the job.
    g_cache.entries.clear();
    g_cache.digital_video_in_use = false;
    g_cache.loads = 0;
}

}  // namespace runner
