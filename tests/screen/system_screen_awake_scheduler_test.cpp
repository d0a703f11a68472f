#include "harness/await.h"
#include "screen/system_screen_awake_scheduler.h"

#include <gtest/gtest.h>

namespace nocturo {
namespace {

// Real timers on the GUI thread's event loop, at a short interval: their firing is the point.
TEST(SystemScreenAwakeSchedulerTest, RepeatsUntilCancelledOrDestroyed) {
    SystemScreenAwakeScheduler scheduler;
    int fired = 0;
    auto timer = scheduler.schedule(0.01, [&] { ++fired; });
    ASSERT_TRUE(test::processEventsUntil([&] { return fired >= 3; }, std::chrono::seconds(5)));

    timer->cancel();
    const int atCancel = fired;
    test::processEventsFor(std::chrono::milliseconds(60));
    EXPECT_EQ(fired, atCancel);

    int second = 0;
    auto other = scheduler.schedule(0.01, [&] { ++second; });
    ASSERT_TRUE(test::processEventsUntil([&] { return second >= 1; }, std::chrono::seconds(5)));
    other.reset();
    const int atDestruction = second;
    test::processEventsFor(std::chrono::milliseconds(60));
    EXPECT_EQ(second, atDestruction);
}

}  // namespace
}  // namespace nocturo
