// The job's media cache: every image, sound, video and streamed sound that the items name,
// kept from item to item so that a file used by several items is loaded once. The pre-scan of
// each item (preload_media, items.h) fills it; build_item links frames to its entries.
//
// Loading goes through a MediaLoader. The default one only checks that the file can be found;
// the image, sound and video code install theirs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runner/base/job_settings.h"
#include "runner/base/frame.h"

namespace runner {

enum MediaKind {
    MEDIA_FREE = 0,
    MEDIA_IMAGE = 1,
    MEDIA_SOUND = 2,
    MEDIA_VIDEO = 3,
    MEDIA_STREAM = 4,
};

inline constexpr size_t kMediaNameMax = 145;  // characters of a quoted media name kept
inline constexpr size_t kCueNameMax = 149;

// What a frame's media is matched by. Both passes build it the same way.
struct MediaKey {
    int kind = MEDIA_FREE;
    std::string name;               // RTF removed, default extension added (media_file_name)
    FrameRect rect{-1, -1, -1, -1}; // video: the rectangle in pixels
    int x = -1;                     // video: the position
    int y = -1;
    int32_t play_from = -1;         // video and streamed sound (-1 unset)
    int32_t play_to = -1;
    MultiplierPair bmp_multipliers; // video
    int pan = 0;                    // sound
    int volume = 0;
    std::string visual_probe;       // sound: cue names
    std::string start_cue;
    std::string end_cue;
};

// Same kind and name (without regard to case), and what the kind is also matched by: video
// the rectangle, position, play range and multipliers; sound the pan, volume and cue names
// (when pan_volume is false those two are left out: the entry can share the buffer); streamed
// sound the play range.
bool media_keys_match(const MediaKey& a, const MediaKey& b, bool pan_volume = true);

struct MediaEntry {
    MediaKey key;                   // key.kind MEDIA_FREE: the entry is free
    int life = 0;                   // items it stays loaded after its last use
    bool in_use = false;            // named by the current item
    bool loaded = false;
    std::string path;               // the file as found
    void* object = nullptr;         // the loaded surface, sound buffer or stream (the loader's)
    double probe_ms = 0.0;          // sound: the visual probe cue position, else its length
    MediaEntry* duplicate_of = nullptr;  // sound: the entry whose buffer this one duplicates
    bool duplicated = false;        // the duplicate buffer has been made for this item
};

enum MediaLoadResult {
    kMediaLoaded = 0,
    kMediaMissing = 1,  // the file was not found; nothing reported (build_item reports it)
    kMediaFailed = 2,   // the loader reported the failure; the job ends
};

class MediaLoader {
public:
    virtual ~MediaLoader() = default;
    // Loads e.object (and for a sound e.probe_ms) from path, the file as found.
    virtual MediaLoadResult load(MediaEntry& e, const std::string& path) = 0;
    // Frees e.object (and a duplicate buffer).
    virtual void release(MediaEntry& e) = 0;
    // A sound buffer of source's data for e (pan and volume set after). False with *error.
    virtual bool duplicate_sound(MediaEntry& e, const MediaEntry& source, std::string* error) = 0;
    virtual void release_duplicate(MediaEntry& e) = 0;
    virtual bool set_pan(MediaEntry& e, int pan, std::string* error) = 0;
    virtual bool set_volume(MediaEntry& e, int volume, std::string* error) = 0;
    // Video and streamed sound: back to the start of the play range.
    virtual void rewind(MediaEntry& e) = 0;
    // Video: the length the frame's duration is computed from, in milliseconds.
    virtual double video_duration_ms(const MediaEntry& e, int32_t dv_frame_duration) = 0;
    // Starts the sound system when it is not yet running. False after its own report.
    virtual bool start_sound_system() = 0;
    // Replaces the job's VOX beep with one made from the file. False: the caller reports.
    virtual bool create_vox_beep(const std::string& path) = 0;
};

// The default loader: a found file counts as loaded (no object), probe and video lengths 0.
MediaLoader& default_media_loader();
MediaLoader& media_loader();
// Installs a loader (nullptr: the default); returns the one installed before.
MediaLoader* set_media_loader(MediaLoader* loader);

struct MediaCache {
    std::vector<std::unique_ptr<MediaEntry>> entries;  // an entry never moves while it lives
    bool digital_video_in_use = false;                  // some item named a video
    double sound_latency_ms = 0.0;                      // the machine's sound onset latency
    size_t loads = 0;                                   // files loaded in this job
};

MediaCache& media_cache();

// The entry matching key, or null.
MediaEntry* media_find(const MediaKey& key);

// The media file name of a frame's quoted text: cut to kMediaNameMax characters, RTF removed,
// and, when its file part has no '.', the default extension added.
std::string media_file_name(const std::string& quoted, const char* default_extension);

// Finds a media file: the name as written (backslashes read as '/'), then the file part of the
// name in folder, then a file of that name in folder compared without regard to case.
bool resolve_media_path(const std::string& name, const std::string& folder, std::string* path);

// Frees every entry and its loaded object and empties the cache (job end).
void release_media();

}  // namespace runner
