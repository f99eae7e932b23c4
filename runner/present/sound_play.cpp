// Sound playback (see sound_play.h).
#include "runner/present/sound_play.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>

#include "core/settings.h"
#include "core/timebase.h"
#include "platform/platform.h"
#include "runner/base/diag.h"
#include "runner/base/job_state.h"
#include "runner/language/job_record.h"
#include "runner/language/media_cache.h"
#include "runner/present/scheduler.h"
#include "runner/present/wav_file.h"

namespace runner {

// Plays sounds at times fixed by the display schedule. A start goes from sound_schedule into a
// table; a dedicated thread empties the table, picks a free buffer for each start, files a note
// and places the start on the device. The device's start records are later paired with those notes
// and handed to sound_start_sink. All stages share one global record, in which one mutex covers
// the table and another covers the notes and the list of loaded sounds. Starts are accepted only
// between sound_system_start and sound_system_stop, while loading needs just a device.
void (*sound_start_sink)(const SoundStartNote& note) = nullptr;

namespace {

// One start handed over by the tick callback. in_use marks the entry taken, so a start time
// of 0 is a start like any other.
struct SoundTableEntry {
    bool in_use = false;
    SoundMedia* media = nullptr;
    double start_ms = 0.0;
    double probe_ms = 0.0;  // the probe's time from the first sample
    double onset_ms = 0.0;  // the frame's display time
    int item = 0;
    int32_t tick = 0;
};

// A start given to the device whose record has not come back yet.
struct PendingNote {
    // The key by which drain_notes pairs a device record with this note.
    platform::SoundBuffer buffer = 0;
    // Its probe_ms is an offset from the first sample until drain_notes turns it into a timebase
    // time.
    SoundStartNote note;
};

// The two mutexes are never held together here, so there is no lock order to keep between them.
// Device calls and diagnostics are made with both released.
struct SoundSystem {
    std::atomic<bool> running{false};   // written by start/stop (main), read by the sound thread
    platform::Thread* thread = nullptr;
    platform::Event event;              // signalled by the tick callback, waited on by the thread
    double onset_ms = 0.0;
    // Read only when sound_system_start creates the thread, so a later change waits for the next
    // start.
    int priority = 1;                   // the Priorities index of the thread
    std::string source;
    std::mutex table_mutex;             // the sound table and starting (memory only)
    std::vector<SoundTableEntry> table;
    // Covers the gap in which a start has left the table but the device does not know of it yet.
    size_t starting = 0;                // entries the thread has taken and not yet started
    std::mutex notes_mutex;             // notes and the loaded list (memory only)
    std::deque<PendingNote> notes;
    std::vector<SoundMedia*> loaded;    // every loaded sound, for sound_still_active (main thread)
};

SoundSystem g_sound;

platform::Sound* device() { return platform::sound(); }

// The records of starts that reached the stream, matched with their notes in order.
void drain_notes() {
    platform::Sound* d = device();
    if (!d) return;
    const std::vector<platform::SoundStartRecord> records = d->take_starts();
    // Matched notes are gathered under the lock and reported after it, so the sink and the
    // diagnostics never run with notes_mutex held.
    std::vector<SoundStartNote> done;
    {
        std::lock_guard<std::mutex> g(g_sound.notes_mutex);
        for (const platform::SoundStartRecord& r : records) {
            for (auto it = g_sound.notes.begin(); it != g_sound.notes.end(); ++it) {
                // The oldest note of the buffer wins, so repeated starts of one buffer pair up in
                // the order they were filed. A record without a note is dropped.
                if (it->buffer != r.buffer) continue;
                SoundStartNote n = it->note;
                n.first_sample_ms = core::timebase_ms_of(r.time_ns);
                // From offset to time: a first sample at 5000 ms with a probe offset of 120 ms
                // gives 5120 ms.
                n.probe_ms = n.first_sample_ms + n.probe_ms;
                n.frame = r.frame;
                n.late_frames = r.late_frames;
                g_sound.notes.erase(it);
                done.push_back(std::move(n));
                break;
            }
        }
    }
    for (const SoundStartNote& n : done) {
        // Frames become milliseconds through the device rate: 441 frames at 44100 Hz are reported
        // as 10.00 ms.
        if (n.late_frames > 0 && d->rate() > 0)
            diag_print("*** Sound <%s> started %.2f ms late", n.file.c_str(), n.late_frames * 1000.0 / d->rate());
        if (sound_start_sink) sound_start_sink(n);
    }
}

// Pending counts as busy: a buffer whose start is placed but not yet heard must not be given to a
// second start.
bool busy(platform::Sound* d, platform::SoundBuffer b) {
    const platform::SoundStatus s = d->status(b);
    return s == platform::SoundStatus::Playing || s == platform::SoundStatus::Pending;
}

// The buffer a start plays: the sound's own, else a free duplicate, else a new one.
platform::SoundBuffer free_buffer(SoundMedia& m) {
    platform::Sound* d = device();
    if (!busy(d, m.buffer)) return m.buffer;
    for (platform::SoundBuffer b : m.duplicates)
        if (!busy(d, b)) return b;
    std::string error;
    const platform::SoundBuffer b = d->duplicate(m.buffer, &error);
    if (!b) {
        diag_print("On the fly DuplicateSoundBuffer failed %s", error.c_str());
        return 0;
    }
    // Only the sound thread adds duplicates, but sound_still_active copies the list from the main
    // thread under this mutex, so the growth needs it too.
    std::lock_guard<std::mutex> g(g_sound.notes_mutex);
    m.duplicates.push_back(b);
    return b;
}

// Each wake-up handles the whole table, because one signal may stand for several starts. A start
// that fails ends the job, yet the remaining starts of the batch are still placed.
void sound_thread() {
    SoundSystem& s = g_sound;
    platform::Sound* d = device();
    while (s.running.load()) {
        if (!s.event.wait(-1)) {
            diag_print("soundthread() wfso failed");
            break;
        }
        // sound_system_stop clears running before it signals, so a thread woken by it leaves here
        // without touching the table.
        if (!s.running.load()) break;
        const double now = core::timebase_ms();
        std::vector<SoundTableEntry> due;
        {
            std::lock_guard<std::mutex> g(s.table_mutex);
            for (SoundTableEntry& e : s.table) {
                if (!e.in_use) continue;
                due.push_back(e);
                // The copy in due carries on from here; the slot is free for the tick callback
                // while the slower device work runs unlocked.
                e = SoundTableEntry{};
            }
            // Set in the same locked section that empties the table, so sound_still_active finds a
            // start in one place or the other.
            s.starting = due.size();  // still pending for sound_still_active
        }
        if (due.empty()) diag_print("*** Sound thread signalled but did nothing at msec %.2f", now);
        for (const SoundTableEntry& e : due) {
            const platform::SoundBuffer b = free_buffer(*e.media);
            if (!b) {
                set_job_state(JOB_TERMINATE);
                continue;
            }
            PendingNote pn;
            pn.buffer = b;
            pn.note.file = e.media->file;
            pn.note.item = e.item;
            pn.note.tick = e.tick;
            pn.note.requested_ms = e.start_ms;
            pn.note.probe_ms = e.probe_ms;
            pn.note.onset_ms = e.onset_ms;
            {
                std::lock_guard<std::mutex> g(s.notes_mutex);
                // Filed before start_at, so that the record of even an immediate start finds its
                // note.
                s.notes.push_back(pn);
            }
            if (!d->start_at(b, core::timebase_counter_at(e.start_ms))) {
                diag_print("Error playing %ssound buffer %s", b == e.media->buffer ? "" : "duplicate ",
                           e.media->file.c_str());
                set_job_state(JOB_TERMINATE);
            }
        }
        {
            std::lock_guard<std::mutex> g(s.table_mutex);
            s.starting = 0;
        }
        drain_notes();
    }
}

}  // namespace

double sound_onset_latency_ms() { return g_sound.onset_ms; }
// Indexes outside 0 to 3 fall back to 1, which keeps the lookup in kPriorities within its bounds.
void sound_set_priority(int index) { g_sound.priority = index >= 0 && index <= 3 ? index : 1; }
bool sound_system_running() { return g_sound.running.load(); }

std::string sound_time_source() { return g_sound.source; }

std::string sound_time_source_line() {
    return g_sound.source.empty() ? std::string() : "sound: " + g_sound.source;
}

// Does nothing when already running. The thread is created last, once the onset latency, the
// notice time and the source text are in place.
bool sound_system_start() {
    SoundSystem& s = g_sound;
    if (s.running.load()) return true;
    platform::Sound* d = device();
    if (!d || d->devices().empty()) {
        fatal_error("Sound Used in item file but no DirectSound device present!");
        return false;
    }
    if (!d->is_open()) {
        std::string error;
        if (d->open("", &error) != 0) {
            fatal_error("primary sound buffer create failed %s", error.c_str());
            return false;
        }
    }
    // The onset latency measured for this device.
    const std::string key = core::key_name(core::kKeyOnset, d->device_description());
    std::string text;
    s.onset_ms = 0.0;
    if (core::registry_read(nullptr, key, &text)) {
        double ms = 0.0;
        char rest = 0;
        // The trailing %c detects leftovers: "12.5" converts one item and passes, "12.5ms"
        // converts two and is refused. The finite check turns away "inf" and "nan", which %lf
        // accepts.
        if (std::sscanf(text.c_str(), " %lf %c", &ms, &rest) != 1 || !std::isfinite(ms)) {
            fatal_error("Invalid default value <%s> for Registry Key <%s>", text.c_str(), key.c_str());
            return false;
        }
        s.onset_ms = ms;
    }
    media_cache().sound_latency_ms = s.onset_ms;
    // Starts placed at their sample need the device's buffer as notice, and a millisecond for
    // the lead's cut to whole milliseconds.
    scheduler_hooks().sound_notice_ms = d->rate() > 0 ? 1.0 + 4.0 * d->period_frames() * 1000.0 / d->rate() : 1.0;
    s.source = d->time_source();
    if (!job().syntax_check) {
        const std::string why = d->fallback_reason();
        if (!why.empty()) diag_print("sound: not used: %s", why.c_str());
        diag_print("sound: %s", s.source.c_str());
    }
    s.event.reset();
    // Set before the thread exists, since its loop would end at once on false; taken back if
    // creation fails.
    s.running.store(true);
    s.thread = platform::threads().start("sound", sound_thread);
    if (!s.thread) {
        s.running.store(false);
        fatal_error("Error building soundthread");
        return false;
    }
    static const platform::ThreadPriority kPriorities[] = {
        platform::ThreadPriority::Normal, platform::ThreadPriority::AboveNormal, platform::ThreadPriority::Highest,
        platform::ThreadPriority::TimeCritical};
    const int rc = platform::threads().set_priority(s.thread, kPriorities[s.priority]);
    // Not fatal: the sound thread carries on at whatever priority it has.
    if (rc != 0) diag_print("Could not set sound Thread Priority [%d]", rc);
    return true;
}

void sound_system_stop() {
    SoundSystem& s = g_sound;
    if (s.running.load()) {
        s.running.store(false);
        platform::threads().event_signal(s.event);
        // The thread must be gone before the table and notes are cleared and the device is closed,
        // as it uses all three.
        if (s.thread) platform::threads().join_for(s.thread, -1);
        s.thread = nullptr;
    }
    // Collects the last start records while their notes still exist; notes left after this are
    // discarded.
    drain_notes();
    {
        std::lock_guard<std::mutex> g(s.table_mutex);
        s.table.clear();
        s.starting = 0;
    }
    {
        std::lock_guard<std::mutex> g(s.notes_mutex);
        s.notes.clear();
    }
    if (platform::Sound* d = device()) {
        // The sounds are only stopped here. They stay in the loaded list and are freed by
        // sound_release.
        for (SoundMedia* m : s.loaded) {
            d->stop(m->buffer);
            for (platform::SoundBuffer b : m->duplicates) d->stop(b);
        }
        d->close();
    }
    s.source.clear();
    scheduler_hooks().sound_notice_ms = 0.0;
}

SoundMedia* sound_load(const std::string& path, const std::string& start_cue, const std::string& end_cue,
                       const std::string& probe_cue, int pan, int volume) {
    platform::Sound* d = device();
    if (!d) {
        fatal_error("Sound Used in item file but no DirectSound device present!");
        return nullptr;
    }
    WavSound wav;
    if (!wav_load(path, WavCues{start_cue, end_cue, probe_cue}, &wav)) return nullptr;
    platform::SoundFormat f{int(wav.format.rate), int(wav.format.channels), int(wav.format.bits)};
    std::string error;
    const platform::SoundBuffer b = d->create_buffer(f, wav.samples.data(), wav.samples.size(), &error);
    if (!b) {
        diag_print("buffer create failed %s", error.c_str());
        return nullptr;
    }
    // Pan and volume failures are only reported; the sound is still loaded and returned.
    if (!d->set_pan(b, pan)) diag_print("Set pan failed %s", path.c_str());
    if (!d->set_volume(b, volume) || volume > 0) {
        if (volume > 0) diag_print("Volume (%d) should be less than 0", volume);
        else diag_print("Set volume failed %s", path.c_str());
    }
    // The nothrow form lets a failed allocation return null, so the device buffer can be released.
    auto* m = new (std::nothrow) SoundMedia;
    if (!m) {
        d->release(b);
        diag_print("buffer create failed %s", "out of memory");
        return nullptr;
    }
    m->file = path;
    m->buffer = b;
    m->probe_ms = wav.probe_ms;
    m->rate = f.rate;
    // Sample bytes over bytes per second: 88200 bytes at 176400 per second last 500 ms.
    m->length_ms = double(wav.samples.size()) * 1000.0 / double(wav.format.byte_rate);
    std::lock_guard<std::mutex> g(g_sound.notes_mutex);
    // Added once all fields are filled. The caller keeps the pointer until it passes it to
    // sound_release.
    g_sound.loaded.push_back(m);
    return m;
}

// The copy is a separate sound with its own buffer and an empty duplicates list; timing values are
// taken from the source, without reading the file again.
SoundMedia* sound_duplicate(const SoundMedia& source, std::string* error) {
    platform::Sound* d = device();
    const platform::SoundBuffer b = d ? d->duplicate(source.buffer, error) : 0;
    if (!b) return nullptr;
    auto* m = new (std::nothrow) SoundMedia;
    if (!m) {
        d->release(b);
        if (error) *error = "out of memory";
        return nullptr;
    }
    m->file = source.file;
    m->buffer = b;
    m->probe_ms = source.probe_ms;
    m->length_ms = source.length_ms;
    m->rate = source.rate;
    std::lock_guard<std::mutex> g(g_sound.notes_mutex);
    g_sound.loaded.push_back(m);
    return m;
}

void sound_release(SoundMedia* m) {
    if (!m) return;
    {
        // Starts still waiting in the table are dropped first, so the thread cannot pick up one
        // for a sound about to be freed.
        std::lock_guard<std::mutex> g(g_sound.table_mutex);
        for (SoundTableEntry& e : g_sound.table)
            if (e.media == m) e = SoundTableEntry{};
    }
    if (platform::Sound* d = device()) {
        d->release(m->buffer);
        for (platform::SoundBuffer b : m->duplicates) d->release(b);
    }
    std::lock_guard<std::mutex> g(g_sound.notes_mutex);
    auto& l = g_sound.loaded;
    // Unlisted before the delete, because sound_still_active and sound_system_stop follow the
    // pointers in this list.
    l.erase(std::remove(l.begin(), l.end(), m), l.end());
    delete m;
}

platform::Event* sound_schedule(Frame& f, double start_ms) {
    SoundSystem& s = g_sound;
    auto* m = static_cast<SoundMedia*>(f.media_object);
    if (!m || !s.running.load()) return nullptr;
    SoundTableEntry e;
    e.in_use = true;
    e.media = m;
    // The display time, less the exact lead: the probe time (when the lead holds it) and the
    // onset latency.
    e.onset_ms = start_ms + double(f.lead_ms);
    // For start_ms 995, lead_ms 20 and lead_exact_ms 20.4, the onset is 1015 and the start 994.6:
    // the fraction lost in the whole-millisecond lead is restored.
    e.start_ms = e.onset_ms - f.lead_exact_ms;
    e.probe_ms = m->probe_ms;
    e.item = job_flags.current_item.load();
    e.tick = f.start_tick;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(s.table_mutex);
        // The thread takes every pending entry when it wakes: only the first since it last
        // took them needs a signal (another would wake it to find nothing).
        first = std::none_of(s.table.begin(), s.table.end(), [](const SoundTableEntry& t) { return t.in_use; });
        auto free_slot = std::find_if(s.table.begin(), s.table.end(), [](const SoundTableEntry& t) { return !t.in_use; });
        // Cleared slots are reused, so the table grows only to the largest number of starts
        // waiting at once.
        if (free_slot != s.table.end()) *free_slot = e;
        else s.table.push_back(e);
    }
    // Signalled after the mutex is released, so the woken thread does not run straight into it.
    if (first) platform::threads().event_signal(s.event);
    return nullptr;  // the thread is woken now, not at the start: it places the start itself
}

// Follows a start through its stages: waiting in the table, taken by the thread, then pending or
// playing on the device.
bool sound_still_active(bool stop_sounds) {
    SoundSystem& s = g_sound;
    {
        std::lock_guard<std::mutex> g(s.table_mutex);
        // A start still on its way returns true before anything is stopped, even with stop_sounds
        // set, so a caller wanting silence has to ask again.
        if (s.starting > 0) return true;
        for (const SoundTableEntry& e : s.table)
            if (e.in_use) return true;
    }
    platform::Sound* d = device();
    if (!d) return false;
    drain_notes();
    // Buffer handles are copied out so that the status and stop calls run without notes_mutex.
    std::vector<platform::SoundBuffer> buffers;
    {
        std::lock_guard<std::mutex> g(s.notes_mutex);
        for (SoundMedia* m : s.loaded) {
            buffers.push_back(m->buffer);
            buffers.insert(buffers.end(), m->duplicates.begin(), m->duplicates.end());
        }
    }
    bool active = false;
    for (platform::SoundBuffer b : buffers) {
        const platform::SoundStatus st = d->status(b);
        if (st == platform::SoundStatus::Lost) {
            diag_print("*** sound buffer lost, restoring");
            continue;
        }
        if (st != platform::SoundStatus::Playing && st != platform::SoundStatus::Pending) continue;
        // A buffer stopped here does not count as active, so a pass that stops everything returns
        // false.
        if (stop_sounds) d->stop(b);  // and rewound: the next play starts at its first sample
        else active = true;
    }
    return active;
}

}  // namespace runner
