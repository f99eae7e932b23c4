// The Sound Test panel (see sound_panel.h).
#include "utility/sound_panel.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/error_tables.h"
#include "core/file_select.h"
#include "core/report.h"
#include "core/test_sounds.h"
#include "platform/sound.h"
#include "utility/test_panels.h"

namespace utility {

namespace {

// Runs a panel that plays three test sounds, records from the capture device and shows the input
// level meanwhile. sound_test_handler takes edits from the controls into the current slot or the
// panel state, then calls the sound_test_ functions, which work on the sound service. The panel
// state is this one object; the slots belong to core::test_sounds() and are reached through
// slot_of. A slot's buffer is made on demand, and a zero buffer is what makes the next Play load
// again. Recording has to come before the meter and the copy, since both read the ring it fills.
SoundTestPanel g_panel;

// One channel of 16 bits makes two bytes a sample, which is why byte counts are halved or doubled
// wherever samples are copied.
const platform::SoundFormat kRecordingFormat{kRecordingRate, 1, 16};

// The status is cleared before any test, so a caller that passes st reads defaults, not leftovers,
// when there is no service or no open capture.
bool capturing(platform::Sound* s, platform::CaptureStatus* st = nullptr) {
    platform::CaptureStatus local;
    platform::CaptureStatus& c = st ? *st : local;
    c = {};
    return s && s->capture_is_open() && s->capture_status(&c) && c.capturing;
}

// Slots count from 1; a number outside 1 to 3 is pulled to the nearest end, so 0 gives the first
// slot and 7 the third.
core::TestSoundSlot& slot_of(int slot) { return core::test_sounds().slots[std::clamp(slot, 1, 3) - 1]; }

// Drops only the sound data: the file name and the sides stay, so sound_test_play can make the
// buffer again from them.
void release_slot(int slot) {
    core::TestSoundSlot& sl = slot_of(slot);
    if (sl.buffer)
        if (platform::Sound* s = platform::sound()) s->release(sl.buffer);
    sl.buffer = 0;
    sl.bytes = 0;
}

// Plays a buffer once; one still playing goes on as it is.
bool play_buffer(platform::SoundBuffer b, platform::Window owner) {
    platform::Sound* s = platform::sound();
    if (!s) return false;
    const platform::SoundStatus st = s->status(b);
    if (st == platform::SoundStatus::Playing || st == platform::SoundStatus::Pending) return true;
    // A lost buffer is reported without trying to play it, because the test stops at its first
    // true half.
    if (st == platform::SoundStatus::Lost || !s->play_once(b)) {
        core::report(owner, core::kError, "Play failed %s", "(the buffer was lost)");
        return false;
    }
    return true;
}

// Makes a ring of the wanted size on the open capture device (or opens it with one).
bool make_ring(SoundTestPanel* p, platform::Window owner, const char* message) {
    platform::Sound* s = platform::sound();
    std::string error = "(no sound device)";
    // The preset error text covers a missing service, where rc is -1. When an open fails and
    // leaves the text empty, the message comes from the error code instead.
    const long rc = s ? s->capture_open(kRecordingRate, p->wanted_bytes, &error) : -1;
    // Cleared even when the open succeeds: a new ring holds no recording yet, and
    // sound_test_copy_recording goes by this flag.
    p->recorded = false;
    if (rc != 0) {
        p->ring_bytes = 0;
        core::report(owner, core::kError, message, (error.empty() ? core::sound_error_text(rc) : error).c_str());
        return false;
    }
    p->ring_bytes = s->capture_ring_bytes();
    return true;
}

}  // namespace

SoundTestPanel& sound_test_panel() { return g_panel; }

bool sound_test_duration(SoundTestPanel* p, const std::string& text, platform::Window owner) {
    // An invalid text is reported only when it differs from the last one seen, since the handler
    // calls this on nearly every command. wanted_bytes then keeps its last valid size.
    const bool fresh = text != p->duration_text;
    p->duration_text = text;
    int64_t bytes = 0;
    std::string message;
    if (!recording_bytes(text, &bytes, &message)) {
        if (fresh) core::report(owner, core::kFailure, "%s", message.c_str());
        return false;
    }
    p->wanted_bytes = bytes;
    // Only a real change of size, and never under a running capture (the meter reads the ring).
    platform::Sound* s = platform::sound();
    // With no ring yet (ring_bytes 0) only the wanted size is noted, and Record makes the ring. A
    // size changed during a recording waits for a later command.
    if (p->ring_bytes && p->ring_bytes != bytes && !capturing(s))
        return make_ring(p, owner, "CreateCaptureBuffer Failed %s");
    return true;
}

bool sound_test_record(SoundTestPanel* p, platform::Window owner) {
    platform::Sound* s = platform::sound();
    if (capturing(s)) return true;  // one recording at a time: a second Record changes nothing
    // make_ring fails without a service, so s is not null once this chain has been passed.
    if (!s || !s->capture_is_open() || !p->ring_bytes) {
        if (!make_ring(p, owner, "DirectSoundCaptureCreate Failed %s")) return false;
    } else if (p->ring_bytes != p->wanted_bytes) {
        if (!make_ring(p, owner, "CreateCaptureBuffer Failed %s")) return false;
    }
    if (!s->capture_start(false)) {
        core::report(owner, core::kError, "Start Failed %s", "(the capture device did not start)");
        return false;
    }
    p->recorded = true;
    // The meter starts afresh with the recording; otherwise its next step would go on from the
    // read position of the one before.
    p->meter = LevelMeter{};
    p->meter_value = 0;
    p->warning.clear();
    return true;
}

// One timer tick of the level meter. False means the metering is to end, and the handler then
// stops the timer; a failure is reported first, while the end of the capture is silent.
bool sound_test_meter_step(SoundTestPanel* p, platform::Window owner) {
    platform::Sound* s = platform::sound();
    platform::CaptureStatus st;
    if (!s || !s->capture_is_open() || !s->capture_status(&st)) {
        core::report(owner, core::kError, "GetStatus Failed %s", "(no capture buffer)");
        p->meter_value = 0;
        return false;
    }
    int64_t capture_pos = 0, read_pos = 0;
    // Positions are asked for only while capturing. After that read_pos stays 0 and
    // level_meter_step is told that the capture has ended.
    if (st.capturing && !s->capture_positions(&capture_pos, &read_pos)) {
        core::report(owner, core::kError, "GetCurrentPosition Failed %s", "(no capture buffer)");
        return false;
    }
    const MeterStep m = level_meter_step(&p->meter, st.capturing, read_pos);
    if (m.stop) {
        p->meter_value = 0;
        return false;
    }
    p->warning = m.warning;
    // The bytes since the last step (the two past the read position lie outside a full ring).
    const int64_t to = std::min(m.to, s->capture_ring_bytes());
    // Bytes to whole samples: from 43000 to 44102 in a ring of 44100, to becomes 44100 and n is
    // 550. With nothing new, n is 0 and the level is that of a zero peak.
    const int64_t n = (to - m.from) / 2;
    int peak = 0;
    if (n > 0) {
        std::vector<int16_t> span(static_cast<size_t>(n));
        if (!s->capture_copy(m.from, span.data(), n * 2)) {
            core::report(owner, core::kError, "Lock Failed %s", "(outside the capture buffer)");
            return false;
        }
        // Widened to int because the magnitude of -32768 is 32768, which does not fit in 16 bits.
        for (int16_t v : span) peak = std::max(peak, std::abs(int(v)));
    }
    p->meter_value = std::clamp(meter_level(peak), 0, 100);
    return true;
}

bool sound_test_copy_recording(SoundTestPanel* p, int slot, platform::Window owner) {
    platform::Sound* s = platform::sound();
    platform::CaptureStatus st;
    const bool busy = capturing(s, &st);
    const bool have = p->recorded && p->ring_bytes > 0 && s && s->capture_is_open();
    // Comes before release_slot, so a refused copy leaves the slot's present sound as it was. The
    // use of s further down depends on a refusal whenever have is false.
    const std::string refusal = play_recorded_check(have, busy, st.looping);
    if (!refusal.empty()) {
        core::report(owner, core::kFailure, "%s", refusal.c_str());
        return false;
    }
    release_slot(slot);
    core::TestSoundSlot& sl = slot_of(slot);
    // Set before the steps that can fail: after a failure the slot has this name and no buffer, so
    // the next Play tries the copy again.
    sl.file = core::kRecordingCopyName;
    const int64_t bytes = s->capture_ring_bytes();
    std::vector<int16_t> samples(static_cast<size_t>(bytes / 2));
    if (!s->capture_copy(0, samples.data(), int64_t(samples.size()) * 2)) {
        core::report(owner, core::kError, "Cannot Lock Direct Sound Capture Buffer %s", "(the recording is gone)");
        return false;
    }
    sl.buffer = core::test_sound_from_samples(owner, kRecordingFormat, samples.data(), samples.size() * 2, sl.left,
                                              sl.right);
    if (!sl.buffer) return false;
    sl.format = kRecordingFormat;
    sl.bytes = samples.size() * 2;
    return true;
}

bool sound_test_play(SoundTestPanel* p, int slot, platform::Window owner) {
    core::TestSoundSlot& sl = slot_of(slot);
    if (!sl.left && !sl.right) {
        core::report(owner, core::kError, "Neither the Right nor the Left channel are selected");
        return false;
    }
    // A buffer already made is reused as it is, so a change of file or side takes effect only
    // after release_slot has zeroed it.
    if (!sl.buffer) {
        if (sl.file == core::kRecordingCopyName) {
            // A copy outlives its recording (the names last for the program's run): without one
            // the slot stays empty.
            if (!sound_test_copy_recording(p, slot, owner)) return false;
        } else {
            sl.buffer = core::test_sound_load(owner, sl.file, sl.left, sl.right, &sl.format, &sl.bytes);
            if (!sl.buffer) return false;
        }
    }
    return play_buffer(sl.buffer, owner);
}

void sound_test_release(SoundTestPanel* p) {
    // The meter reads the capture ring: it stops first, then the capture, then the slots.
    if (p->metering) platform::panels().kill_timer(p->meter_window, kStMeterTimer);
    p->metering = false;
    if (platform::Sound* s = platform::sound(); s && s->capture_is_open()) {
        s->capture_stop();
        s->capture_close();
    }
    p->ring_bytes = 0;
    p->recorded = false;
    core::test_sounds_release();
}

std::string sound_test_source_line() {
    platform::Sound* s = platform::sound();
    if (!s || !s->is_open()) return "sound: none";
    const std::string capture = s->capture_is_open() ? s->capture_time_source() : "";
    return "sound: " + s->time_source() + "; capture: " + (capture.empty() ? "not opened yet" : capture);
}

// ---- The handler ----

namespace {

platform::Window owner() {
    platform::HostWindow* h = core::dialog_host();
    return reinterpret_cast<platform::Window>(intptr_t(h ? h->handle : 0));
}

// Takes the current slot's name and sides from the controls; an edit of the name by the
// operator releases the slot's buffer (the next Play loads the file again).
void store_slot(SoundTestPanel* p) {
    core::TestSoundSlot& sl = slot_of(p->current);
    const std::string text = core::dialog_text(kStFile);
    // Compared with the name last shown or read, not with sl.file, so only a change made in the
    // control counts as an edit.
    if (text != p->shown_file) {
        if (p->suppress > 0) release_slot(p->current);
        p->shown_file = text;
    }
    sl.file = text;
    sl.left = core::dialog_checked(kStLeft);
    sl.right = core::dialog_checked(kStRight);
}

// Shows the current slot. Suppressed, the panel's own update releases nothing; otherwise a
// change it makes counts as the operator's.
void show_slot(SoundTestPanel* p, bool suppressed) {
    const int saved = p->suppress;
    // Zero makes the release test at the end fail; the saved value is put back before returning.
    if (suppressed) p->suppress = 0;
    const core::TestSoundSlot& sl = slot_of(p->current);
    for (int id = kStSlotFirst; id <= kStSlotLast; ++id) core::dialog_set_checked(id, id - kStSlotFirst + 1 == p->current);
    // Must be worked out before the controls are written, since afterwards they agree with the
    // slot.
    const bool changed = sl.file != p->shown_file || sl.left != core::dialog_checked(kStLeft) ||
                         sl.right != core::dialog_checked(kStRight);
    core::dialog_set_text(kStFile, sl.file);
    core::dialog_set_checked(kStLeft, sl.left);
    core::dialog_set_checked(kStRight, sl.right);
    p->shown_file = sl.file;
    if (changed && p->suppress > 0) release_slot(p->current);
    p->suppress = saved;
}

void show_meter(const SoundTestPanel& p) {
    if (platform::Control* c = core::dialog_control(kStMeter)) {
        c->scroll_min = 0;
        c->scroll_max = 100;
        c->scroll_pos = p.meter_value;
    }
    core::dialog_set_text(kStWarning, p.warning);
}

void stop_meter(SoundTestPanel* p) {
    if (p->metering) platform::panels().kill_timer(p->meter_window, kStMeterTimer);
    p->metering = false;
    p->meter_value = 0;
    show_meter(*p);
}

void get_caps(const core::TestSoundSlot& sl) {
    platform::Sound* s = platform::sound();
    // An edit of the name releases the buffer in store_slot, so this refusal also appears for a
    // sound played before the edit.
    if (!sl.buffer || !s) {
        core::report(owner(), core::kFailure, "Buffer must be played before Capabilities can be Displayed");
        return;
    }
    const platform::SoundStatus st = s->status(sl.buffer);
    if (st == platform::SoundStatus::Lost) {
        core::report(owner(), core::kError, "Get status failed %s", "(the buffer was lost)");
        return;
    }
    BufferCaps c;
    c.playing = st == platform::SoundStatus::Playing || st == platform::SoundStatus::Pending;
    c.channels = sl.format.channels;
    c.bits = sl.format.bits;
    c.volume = 0;  // every test sound plays at full volume
    c.frequency = sl.format.rate;
    c.hardware = false;  // mixed in software by the sound service
    c.software = true;
    c.bytes = int64_t(sl.bytes);
    platform::ui().message_box(owner(), caps_text(c), "Capabilities", platform::Icon::Information,
                               platform::Buttons::Ok);
}

}  // namespace

int sound_test_handler(int event, int64_t, int64_t) {
    SoundTestPanel* p = &g_panel;
    if (event == core::kPanelInit) {
        platform::Sound* s = platform::sound();
        if (!s || !s->is_open()) {
            core::report(owner(), core::kError, "primary buffer create failed %s",
                         "(no sound device in use: choose one with File, Sound Driver)");
            return 0;
        }
        if (!core::test_sounds_open_stream(owner())) return 0;
        *p = SoundTestPanel{};
        p->duration_text = core::dialog_text(kStDuration);
        int64_t bytes = 0;
        std::string message;
        // An invalid opening text is not reported here. As duration_text already holds it, it
        // stays unreported until Record is pressed.
        if (recording_bytes(p->duration_text, &bytes, &message)) p->wanted_bytes = bytes;
        p->shown_file = core::dialog_text(kStFile);
        show_slot(p, true);
        show_meter(*p);
        core::dialog_set_text(kStSource, sound_test_source_line());
        return 1;
    }
    // Handled ahead of the duration check, so a half-typed duration is not checked and reported on
    // a timer tick.
    if (event == kStMeterTimer) {
        // Ignores a tick that arrives after the meter has stopped.
        if (!p->metering) return 1;
        if (!sound_test_meter_step(p, owner())) stop_meter(p);
        show_meter(*p);
        return 1;
    }
    // Every command first takes the operator's edits: a changed duration (checked once per
    // text), and the current slot's name.
    const std::string duration = core::dialog_text(kStDuration);
    // Has to be taken before sound_test_duration, which stores the new text and would make the two
    // equal.
    const bool duration_reported = duration != p->duration_text;  // an invalid new text is reported now
    const bool duration_ok = event == core::kPanelHelp || sound_test_duration(p, duration, owner());
    switch (event) {
    case kStSlotFirst:
    case kStSlotFirst + 1:
    case kStSlotLast: {
        store_slot(p);
        p->current = event - kStSlotFirst + 1;
        // Suppressed, because the controls still show the previous slot: the difference would
        // otherwise count as an edit and release the buffer of the slot just chosen.
        show_slot(p, true);
        const platform::SoundBuffer b = slot_of(p->current).buffer;
        if (b) play_buffer(b, owner());
        return 1;
    }
    case kStFile:
    case kStLeft:
    case kStRight: {
        // A side changed by the operator (the box has toggled already).
        core::TestSoundSlot& sl = slot_of(p->current);
        // Compared before store_slot, which overwrites the stored sides. The release is needed
        // because the sides are applied when the buffer is made.
        const bool changed = sl.left != core::dialog_checked(kStLeft) || sl.right != core::dialog_checked(kStRight);
        if (changed && p->suppress > 0) release_slot(p->current);
        store_slot(p);
        return 1;
    }
    case kStPlay:
        store_slot(p);
        sound_test_play(p, p->current, owner());
        return 1;
    case kStSelect: {
        store_slot(p);
        core::FileSelectRequest r;
        r.title = "Select Wave File";
        r.filters = {{"Wave Files", "*.wav"}};
        r.default_ext = "wav";
        r.start = slot_of(p->current).file;
        std::string path;
        if (core::file_select(r, &path) == core::FileSelectResult::Chosen) {
            slot_of(p->current).file = path;
            // Not suppressed: a newly chosen path differs from the name shown, so the old buffer
            // is released and the next Play loads the new file. Choosing the same file again keeps
            // the buffer.
            show_slot(p, false);
        }
        return 1;
    }
    case kStCaps:
        store_slot(p);
        get_caps(slot_of(p->current));
        return 1;
    case kStDuration: return 1;
    case kStRecord: {
        if (!duration_ok) {
            int64_t bytes = 0;
            std::string message;
            // Repeats the message for an invalid text that was reported on an earlier command, so
            // Record does not fail silently. If the text is valid, making the ring failed, and
            // make_ring has reported that.
            if (!duration_reported && !recording_bytes(duration, &bytes, &message))
                core::report(owner(), core::kFailure, "%s", message.c_str());
            return 1;
        }
        if (!sound_test_record(p, owner())) return 1;
        core::dialog_set_text(kStSource, sound_test_source_line());
        // Recording again while the meter runs keeps the timer already set.
        if (!p->metering) {
            platform::HostWindow* h = core::dialog_host();
            // Kept so that the timer is later killed on the window it was set for.
            p->meter_window = h ? h->handle : 0;
            platform::panels().set_timer(p->meter_window, kStMeterTimer, 100);
            p->metering = true;
        }
        show_meter(*p);
        return 1;
    }
    case kStPlayRecorded:
        store_slot(p);
        if (sound_test_copy_recording(p, p->current, owner())) {
            // Suppressed, since the slot's name has just become the recording's and the buffer
            // made a moment ago would be released for it.
            show_slot(p, true);
            play_buffer(slot_of(p->current).buffer, owner());
        }
        return 1;
    case core::kPanelCancel:
        // Keeps the last edits of the name and sides in the slot, then stops the timer and the
        // capture while the dialog still exists.
        store_slot(p);
        sound_test_release(p);
        core::dialog_close();
        return 1;
    case core::kPanelHelp: open_help(kStHelpContext); return 1;
    }
    return 1;
}

}  // namespace utility
