// The voice key and vocal recording on the sound service's capture side: the capture set-up of
// digitalvox and recordvocal, the capture thread started by the clock-on, the detector pass of
// the digitalvox thread, the resize on a new time-out, the recording saved before each item's
// result line, and the shutdown at job end.
#pragma once
#include <cstdint>
#include <string>

namespace runner {

// Installs the hooks: the devices' capture set-up, detector pass and shutdown, and the
// results writer's recording saver. Once at program start (and by tests).
void install_voice_key();

// The job's time-out changed: a capture in use gets a ring of the new size (the detector
// re-reads it). False after its message.
bool voice_capture_resize(int timeout_ms);

// Ends capture (job end): stops the capture thread (a bounded wait, then reported and waited
// for) and closes the capture device. Safe when there is none.
void shutdown_capture();

// For the job's diagnostic list and tests.
bool voice_capture_active();
int64_t voice_capture_ring_bytes();
std::string voice_capture_time_source_line();

}  // namespace runner
