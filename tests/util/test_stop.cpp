// The stop flag wakes sleeping workers on other threads.
#include <gtest/gtest.h>

#include <thread>

#include "util/stop.h"

TEST(StopFlag, EndsSleepsOnOtherThreads) {
    stop_resetForTests();
    EXPECT_TRUE(stop_sleep(std::chrono::milliseconds(1)));
    std::vector<std::thread> workers;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            if (!stop_sleep(std::chrono::seconds(60))) ++woke;
        });
    stop_request();
    for (auto& w : workers) w.join();
    EXPECT_EQ(woke.load(), 4);
    EXPECT_TRUE(stop_requested());
    EXPECT_FALSE(stop_sleep(std::chrono::seconds(60)));
    stop_resetForTests();
}
