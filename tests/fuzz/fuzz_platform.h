// Just enough platform for the fuzz harnesses: message boxes are counted and answered OK,
// locks are plain mutexes, events are flags, no thread starts.
#pragma once
#include <functional>
#include <string>

#include "platform/platform.h"

namespace fuzz {

// Lets a harness run the code under test on one thread and without a screen. CountingUi answers a
// box at once and leaves its count for the harness to zero and compare, while PlainThreads runs no
// function it is given and waits for neither a join nor an event.
class CountingUi : public platform::Ui {
public:
    int boxes = 0;
    int message_box(platform::Window, const std::string&, const std::string&, platform::Icon,
                    platform::Buttons) override {
        ++boxes;
        return platform::kOk;
    }
    void debug_output(const std::string&) override {}
};

class PlainThreads : public platform::Threads {
public:
    platform::Thread* start(const char*, std::function<void()>) override { return nullptr; }
    int set_priority(platform::Thread*, platform::ThreadPriority) override { return 0; }
    int set_process_priority(platform::ProcessPriority) override { return 0; }
    bool join_for(platform::Thread*, int64_t) override { return true; }
    void detach(platform::Thread*) override {}
    std::string current_name() override { return "main"; }
    void event_signal(platform::Event& e) override { e.signalled = true; }
    // Answers at once whatever the time-out and clears the flag, so one signal serves one wait:
    // after a signal, two waits give true, then false.
    bool event_wait(platform::Event& e, int64_t) override {
        const bool s = e.signalled;
        e.signalled = false;
        return s;
    }
    void event_reset(platform::Event& e) override { e.signalled = false; }
    void lock(platform::Lock& l) override { l.mutex.lock(); }
    void unlock(platform::Lock& l) override { l.mutex.unlock(); }
};

}  // namespace fuzz
