#include "support/wall_clock_steps.h"

#include "harness/await.h"

#include <gtest/gtest.h>

#include <sys/timex.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

using namespace nocturo;
using namespace std::chrono_literals;

namespace {

// Steps the wall clock by a microsecond: the kernel tells only of a set that moved it, and a step
// there and one back leave the time as it was (a time service's own corrections are larger).
int stepClock(long microseconds) {
    timex step{};
    step.modes = ADJ_SETOFFSET;
    step.time.tv_sec = microseconds < 0 ? -1 : 0;
    step.time.tv_usec = microseconds < 0 ? 1'000'000 + microseconds : microseconds;
    return clock_adjtime(CLOCK_REALTIME, &step) < 0 ? errno : 0;
}

}  // namespace

TEST(TimerfdWallClockSteps, TellsOfEveryStepOfTheClockAndOfNothingElse) {
    if (geteuid() != 0) GTEST_SKIP() << "setting the clock needs root";
    TimerfdWallClockSteps steps;
    ASSERT_TRUE(steps.isWatching());
    int told = 0;
    QObject::connect(&steps, &WallClockSteps::stepped, [&] { ++told; });
    test::processEventsFor(100ms);
    EXPECT_EQ(told, 0) << "the clock was not stepped";

    const int error = stepClock(1);
    if (error == EPERM) GTEST_SKIP() << "this root may not step the clock (no CAP_SYS_TIME here)";
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(test::processEventsUntil([&] { return told == 1; }));
    // Armed again after the first: the step back is told as well, and only once.
    ASSERT_EQ(stepClock(-1), 0);
    EXPECT_TRUE(test::processEventsUntil([&] { return told == 2; }));
    test::processEventsFor(100ms);
    EXPECT_EQ(told, 2);
}
