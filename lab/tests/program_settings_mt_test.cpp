#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lab_test_support.h"
#include "shell/program_settings.h"

// The acquisition thread halves the display window while the window's
// controls set it; under ThreadSanitizer a plain field is a reported race.
TEST(ProgramSettingsThreads, DisplayWindowSetAndReadFromTwoThreads) {
    IsolatedDirs dirs;
    RecordingPrompts prompts;
    ProgramSettings settings;
    std::atomic<int> ready{0};
    auto start_together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread reader([&] {
        start_together();
        for (int i = 0; i < 20000; ++i) {
            const double v = settings.getDisplayWindow();
            if (v != 2.0 && v != 4.0) ADD_FAILURE() << v;
            settings.setDisplayWindow(v == 4.0 ? 2.0 : 4.0);
        }
    });
    start_together();
    for (int i = 0; i < 20000; ++i) settings.setDisplayWindow(i % 2 ? 2.0 : 4.0);
    reader.join();
    const double last = settings.getDisplayWindow();
    EXPECT_TRUE(last == 2.0 || last == 4.0);
}
