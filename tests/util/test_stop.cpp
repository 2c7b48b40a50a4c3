// The stop flag wakes sleeping workers on other threads.
#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

#include "util/stop.h"

namespace {
bool stopFdReadable() {
    struct pollfd p {};
    p.fd = stop_fd();
    p.events = POLLIN;
    return poll(&p, 1, 0) == 1;
}
}  // namespace

TEST(StopFlag, EndsSleepsOnOtherThreads) {
    stop_resetForTests();
    ASSERT_GE(stop_fd(), 0);
    EXPECT_FALSE(stopFdReadable());
    EXPECT_TRUE(stop_sleep(std::chrono::milliseconds(1)));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_sleep(std::chrono::milliseconds(30)));  // the whole sleep, not less
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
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
    EXPECT_TRUE(stopFdReadable());  // for every poller, as long as the flag is set
    EXPECT_TRUE(stopFdReadable());
    EXPECT_FALSE(stop_sleep(std::chrono::seconds(60)));
    stop_resetForTests();
    EXPECT_FALSE(stopFdReadable());
}
