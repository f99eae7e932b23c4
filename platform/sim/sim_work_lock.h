// The simulation's lock on folders' working files, in memory.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "platform/work_lock.h"

namespace sim {

// The process id a lock taken in the simulation records.
inline constexpr int64_t kSimProcessId = 1;

// Folder (as the job named it) -> holder, over the world's life. A test stands for another
// job that holds a folder by adding its entry; the simulation's own lock is in it while held.
std::map<std::string, platform::WorkLockHolder>& work_locks();

// Installed by begin() unless the configuration names a lock of its own.
platform::WorkLock* work_lock_begin();

}  // namespace sim
