// Tickwise on the Linux backend inside a test: a folder of the run's own with its settings file,
// optionally the one-instance lock in that folder (a utility someone else runs on this machine
// must not make this one a second instance that ends at once), reports answered at once and
// kept, and the services put back at restore() or when the object goes.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/settings_file.h"
#include "tests/support/files.h"
#include "tests/support/recording_ui.h"

namespace tickwise_test {

struct TickwiseDesk {
    enum class Lock { OwnFolder, AsItIs };
    enum class Sound { Service, None };

    TickwiseDesk(const std::string& name, Lock lock, Sound sound)
        : dir(make_dir(name)), store(dir + "/settings.reg") {
        if (lock == Lock::OwnFolder) runtime.emplace("XDG_RUNTIME_DIR", dir);
        platform::Services s = platform::g_services;
        s.settings = &store;
        s.ui = &ui;
        if (sound == Sound::None) s.sound = nullptr;  // the utility then runs without sound
        before = platform::install(s);
    }
    ~TickwiseDesk() { restore(); }
    TickwiseDesk(const TickwiseDesk&) = delete;
    TickwiseDesk& operator=(const TickwiseDesk&) = delete;

    void restore() {
        if (installed) platform::install(before);
        installed = false;
    }

    const std::string dir;
    std::optional<test_support::ScopedEnv> runtime;
    platform::FileSettingsStore store;
    test_support::RecordingUi ui;

private:
    static std::string make_dir(const std::string& name) {
        std::string d = ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid());
        std::filesystem::create_directories(d);
        return d;
    }
    platform::Services before;
    bool installed = true;
};

}  // namespace tickwise_test
