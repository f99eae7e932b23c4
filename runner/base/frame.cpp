// Frame records and their pool (see frame.h).
#include "runner/base/frame.h"

#include <new>

#include "runner/base/check.h"
#include "runner/base/diag.h"

namespace runner {

namespace {
FramePool g_pool;

platform::Lock g_queue;
// How many times the running thread holds g_queue. Only the step from 0 to 1 locks and only the
// step from 1 to 0 unlocks, which is what makes the queue lock re-entrant.
thread_local int t_queue_depth = 0;

void push_free(FramePool& p, Frame* f) {
    f->next = p.free_list;
    p.free_list = f;
}

// Reads the link before the delete, and stops the count at 0 so that it cannot wrap round.
void free_list_chain(Frame* f, size_t* allocated) {
    while (f) {
        Frame* n = f->next;
        delete f;
        if (*allocated) --*allocated;
        f = n;
    }
}
}  // namespace

FramePool& frame_pool() { return g_pool; }

void queue_lock() {
    if (t_queue_depth == 0) g_queue.lock();
    ++t_queue_depth;
}

void queue_unlock() {
    RUNNER_CHECK(t_queue_depth > 0, "the queue lock is given back by a thread that does not hold it");
    // Reached when a failed check does not stop the program. Going on would leave the depth at -1,
    // and the next queue_lock would raise it to 0 without locking.
    if (t_queue_depth <= 0) return;
    if (--t_queue_depth == 0) g_queue.unlock();
}

bool queue_lock_held() { return t_queue_depth > 0; }

// One unlock is enough at any depth: at depth 3 it unlocks once and returns 3, and
// queue_lock_retake(3) locks once and restores 3. A depth of 0 touches the lock in neither call.
int queue_lock_drop() {
    const int depth = t_queue_depth;
    t_queue_depth = 0;
    if (depth > 0) g_queue.unlock();
    return depth;
}

void queue_lock_retake(int depth) {
    if (depth > 0) g_queue.lock();
    t_queue_depth = depth;
}

void frame_init(Frame& f) {
    const JobSettings& s = job_settings();
    // Also clears next, so a reused record does not keep its link into the free list.
    f = Frame{};
    f.writing_color = s.writing_color;
    f.background_color = s.background_color;
    f.font_multipliers = s.font_multipliers;
    f.bmp_multipliers = s.bmp_multipliers;
}

// prev stays on the last element kept, so runs of done elements unlink correctly. With A done, B
// waiting and C done, A's removal makes B the first, and C's removal makes B the last.
void reclaim_done() {
    runner::QueueLockGuard g;
    FramePool& p = g_pool;
    Frame* prev = nullptr;
    Frame* f = p.queue_first;
    while (f) {
        Frame* n = f->next;
        if (f->flags & kFrameDone) {
            if (prev) prev->next = n;
            else p.queue_first = n;
            if (p.queue_last == f) p.queue_last = prev;
            if (!(f->flags & kFrameSound) && f->surface && p.release_surface) p.release_surface(*f);
            f->surface = nullptr;
            push_free(p, f);
        } else {
            prev = f;
        }
        f = n;
    }
}

Frame* element_get() {
    FramePool& p = g_pool;
    // Reclaiming first lets finished elements be reused before new ones are allocated.
    reclaim_done();
    Frame* f = p.free_list;
    if (f) {
        p.free_list = f->next;
    } else {
        // With nothrow, running out of memory gives null and ends in the same message as the pool
        // limit.
        if (p.allocated < kFramePoolMax) f = new (std::nothrow) Frame;
        if (!f) {
            diag_print("NO QUEUE ELEMENTS AVAILABLE!!");
            return nullptr;
        }
        ++p.allocated;
    }
    frame_init(*f);
    return f;
}

Frame* element_add_to_item() {
    FramePool& p = g_pool;
    Frame* f = element_get();
    if (!f) return nullptr;
    if (p.item_last) p.item_last->next = f;
    else p.item_first = f;
    p.item_last = f;
    return f;
}

void release_item_frames() {
    FramePool& p = g_pool;
    Frame* f = p.item_first;
    while (f) {
        Frame* n = f->next;
        if (!(f->flags & kFrameSound) && f->surface && p.release_surface) p.release_surface(*f);
        f->surface = nullptr;
        push_free(p, f);
        f = n;
    }
    p.item_first = p.item_last = nullptr;
}

void append_item_to_queue() {
    RUNNER_CHECK(queue_lock_held(), "an item is queued without the queue lock");
    FramePool& p = g_pool;
    // An empty item must stop here, or queue_last would become null while the queue still has
    // elements.
    if (!p.item_first) return;
    if (p.queue_last) p.queue_last->next = p.item_first;
    else p.queue_first = p.item_first;
    p.queue_last = p.item_last;
    p.item_first = p.item_last = nullptr;
}

void frame_pool_release() {
    runner::QueueLockGuard g;
    FramePool& p = g_pool;
    auto release = [&](Frame* f) {
        for (; f; f = f->next) {
            if (!(f->flags & kFrameSound) && f->surface && p.release_surface) p.release_surface(*f);
            f->surface = nullptr;
        }
    };
    // Surfaces go first, while the records the hook receives still exist. The free list needs no
    // such pass, because elements are pushed on it with surface already null.
    release(p.item_first);
    release(p.queue_first);
    free_list_chain(p.item_first, &p.allocated);
    free_list_chain(p.queue_first, &p.allocated);
    free_list_chain(p.free_list, &p.allocated);
    void (*hook)(Frame&) = p.release_surface;
    p = FramePool{};
    // The installed hook outlives the reset, so the next job's surfaces are still released.
    p.release_surface = hook;
}

size_t item_frame_count() {
    size_t n = 0;
    for (const Frame* f = g_pool.item_first; f; f = f->next) ++n;
    return n;
}

}  // namespace runner
