// The lock on a folder's working files: the files that every job of the runner writes in its
// current folder (the spool, the diagnostics file, the converted and scrambled item files).
// One job at a time may hold it; a second one, in this process or another, is refused and
// told who holds it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum WorkLockResult {
    kWorkLockTaken = 0,
    kWorkLockHeld = 1,    // another job holds it
    kWorkLockFailed = 2,  // the lock could not be made
};

// Who holds a lock: the description the holder gave (its program, e.g. "stimora --check
// a.rtf") and its process id. Empty and 0 when they could not be read.
struct WorkLockHolder {
    std::string program;
    int64_t pid = 0;
};

class WorkLock {
public:
    virtual ~WorkLock() = default;
    // Takes the lock of folder for this process, as program. kWorkLockHeld: *holder says who
    // has it. kWorkLockFailed: *error says why (also when this object holds a lock already).
    virtual int acquire(const std::string& folder, const std::string& program, WorkLockHolder* holder,
                        std::string* error) = 0;
    // Gives the lock back; nothing when none is held.
    virtual void release() = 0;
};

// The real backend: an exclusive flock on the file kWorkLockFileName in the folder, which
// holds "PID PROGRAM" while the lock is held and is removed when it is given back. Each
// object is a holder of its own (two objects exclude each other even in one process).
inline constexpr const char* kWorkLockFileName = "stimora.lock";
WorkLock* linux_work_lock();  // the process's own
std::unique_ptr<WorkLock> new_linux_work_lock();

}  // namespace platform
