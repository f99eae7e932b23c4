// The frame record (queue element, "qptr" in the messages) and its pool: the free list, the
// item list being built and the display queue. The item parser fills the records; the
// renderer and the tick scheduler read and move them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/threads.h"

#include "runner/base/job_settings.h"

namespace runner {

struct MediaEntry;  // runner/language/media_cache.h

// Frame flags.
inline constexpr uint32_t kFrameLastOfItem = 0x1;
inline constexpr uint32_t kFrameDisplayOnly = 0x2;
inline constexpr uint32_t kFrameContinue = 0x4;
inline constexpr uint32_t kFrameNoErase = 0x8;
inline constexpr uint32_t kFrameClockOn = 0x10;
inline constexpr uint32_t kFrameDone = 0x20;
inline constexpr uint32_t kFrameEraseAll = 0x80;
inline constexpr uint32_t kFrameLastOfJob = 0x100;
inline constexpr uint32_t kFrameBell = 0x200;
inline constexpr uint32_t kFrameReady = 0x800;
inline constexpr uint32_t kFrameComposed = 0x1000;   // no duration / no surface of its own
inline constexpr uint32_t kFrameGraphic = 0x2000;
inline constexpr uint32_t kFrameOutput = 0x4000;
inline constexpr uint32_t kFrameSound = 0x8000;
inline constexpr uint32_t kFrameStatisticsLine = 0x10000;
inline constexpr uint32_t kFrameFlipped = 0x20000;
inline constexpr uint32_t kFrameFinished = 0x40000;
inline constexpr uint32_t kFrameColorKey = 0x80000;
inline constexpr uint32_t kFrameDigitalVideo = 0x100000;
inline constexpr uint32_t kFrameAlphaSource = 0x200000;
inline constexpr uint32_t kFrameStreamingAudio = 0x400000;
inline constexpr uint32_t kFrameOnlyClearBehind = 0x800000;
inline constexpr uint32_t kFrameTimeCritical = 0x2000000;
inline constexpr uint32_t kFrameDvoxBeepSpec = 0x4000000;
// The flags that name a media kind.
inline constexpr uint32_t kFrameMediaFlags = kFrameGraphic | kFrameSound | kFrameDigitalVideo | kFrameStreamingAudio;

// The frame's text is not in the item buffer (a one-off display owns its text).
inline constexpr size_t kFrameOwnText = SIZE_MAX;

struct FrameRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

struct Frame {
    Frame* next = nullptr;
    int32_t start_tick = 0;         // relative to the item start while built, absolute once queued
    int text_row = 0;               // @, TEXTROW
    int progressive_x = 0;          // P, PROGRESSIVEX (pixels; 0: none)
    int text_length = 0;            // bytes, without the terminator
    // Where the text is: an offset into job().item_buf.text (zero-terminated there), or
    // kFrameOwnText for own_text. Offsets stay valid when the buffer grows; use frame_text().
    size_t text_offset = kFrameOwnText;
    std::string own_text;
    uint32_t flags = 0;
    uint32_t output_code = 0;       // O, OUTPUT, OUTPUTHEX (already inverted for INVERTOUTPUT)
    int animation_count = 0;        // A, ANIMATE: remaining repetitions
    int animation_duration = 0;     // ticks between them

    // Media: the cache entry the frame uses and its loaded object (image, sound buffer or
    // stream; the loader's type). After rendering, surface is the frame's own off-screen
    // surface (the renderer's type), released through frame_pool().release_surface.
    MediaEntry* media_entry = nullptr;
    void* media_object = nullptr;
    void* surface = nullptr;
    FrameRect media_rect;           // image or video: the GRAPHIC/JPEG/DIGITALVIDEO rectangle in
                                    // pixels (-1: not given; all four -1: none given)
    bool has_media_rect = false;    // GRAPHIC/JPEG/DIGITALVIDEO gave a rectangle value
    int32_t lead_ms = 0;            // sound: start this long before the frame's display time
    double lead_exact_ms = 0.0;     // sound: the same lead before it was cut to whole ms
    int32_t dv_clock_on_frame = -1; // digital video: DVCLOCKON frame number (-1: none)
    int32_t dv_frame_duration = 0;  // digital video: DVFRAMEDURATION value
    int32_t play_from = -1;         // video or streamed sound: PLAYDVFROM (-1 unset)
    int32_t play_to = -1;           // PLAYDVTO (-1 unset)
    int pan = 0;                    // sound: pan and volume as matched in the cache
    int volume = 0;

    int x = -1;                     // X, Y, XY in pixels; -1: not set
    int y = -1;
    uint32_t writing_color = 0;     // 0x00BBGGRR
    uint32_t background_color = 0;
    MultiplierPair font_multipliers;
    MultiplierPair bmp_multipliers;
    float alpha_blend = 0.0f;

    // Rendering and scheduling.
    FrameRect screen;               // the frame's rectangle on the screen (renderer)
    int blit_bands = 0;             // bands already copied into a back buffer
    double flipped_at_once_ms = 0.0; // flipped at once (digital video): the blank that shows it
    Frame* item_last = nullptr;     // the last frame of this frame's own item
};

// Elements alive at once before element_get refuses (a runaway item, not a real one).
inline constexpr size_t kFramePoolMax = 100000;

struct FramePool {
    Frame* free_list = nullptr;
    Frame* item_first = nullptr;    // the item being built, in frame order
    Frame* item_last = nullptr;
    Frame* queue_first = nullptr;   // the display queue, in the order queued
    Frame* queue_last = nullptr;
    size_t allocated = 0;           // elements in existence (on any list)
    // Releases a reclaimed picture element's surface (the renderer installs it); may be null.
    void (*release_surface)(Frame& f) = nullptr;
};

// The process-wide pool. The display queue is the scheduler's: it takes its queue lock
// around the calls that touch the queue (element_get, reclaim_done, the queue appends).
FramePool& frame_pool();

// Initialises a record to its defaults: the job's current colours and multipliers, X and Y
// unset, everything else 0 or none.
void frame_init(Frame& f);
// Reclaims done elements, then takes one from the free list or allocates one, initialised.
// None: "NO QUEUE ELEMENTS AVAILABLE!!" in the diagnostic list.
Frame* element_get();
// element_get, appended to the end of the item list.
Frame* element_add_to_item();
// Unlinks every done element of the display queue, releases its surface (not for a sound
// element) and pushes it on the free list.
void reclaim_done();
// Gives the item list back to the free list at once (syntax check, skip-display items).
void release_item_frames();
// Appends the item list to the display queue and empties the item list (ticks as they are).
void append_item_to_queue();
// Frees all three lists (end of the job).
void frame_pool_release();

// ---------------------------------------------------------------------------------------------
// The queue lock. It guards the display queue, the flags the scheduler writes into queued
// elements, and the scheduler state. Re-entrant on one thread, so that code holding it may
// call the pool's reclaim (which takes it too). Never held across a sleep.
void queue_lock();
void queue_unlock();
// Whether this thread holds the queue lock (for checks).
bool queue_lock_held();
// Gives the lock back however deeply this thread holds it (for a sleep), returning the depth,
// and takes it again to that depth.
int queue_lock_drop();
void queue_lock_retake(int depth);

class QueueLockGuard {
public:
    QueueLockGuard() { queue_lock(); }
    ~QueueLockGuard() { queue_unlock(); }
    QueueLockGuard(const QueueLockGuard&) = delete;
    QueueLockGuard& operator=(const QueueLockGuard&) = delete;
};

// Number of frames on the item list.
size_t item_frame_count();

}  // namespace runner
