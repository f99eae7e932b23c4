// A message-box service for tests on the real backend: every report is answered OK at once (a
// real box would wait for a person) and kept as "caption: text" for the checks.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test_support {

class RecordingUi : public platform::Ui {
public:
    int message_box(platform::Window, const std::string& text, const std::string& caption, platform::Icon,
                    platform::Buttons) override {
        std::lock_guard<std::mutex> g(m);
        boxes.push_back(caption + ": " + text);
        return platform::kOk;
    }
    void debug_output(const std::string&) override {}
    std::mutex m;
    std::vector<std::string> boxes;
};

}  // namespace test_support
