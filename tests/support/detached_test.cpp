/*
 * Starts coroutines with startDetached and pumps the event loop until a captured variable shows
 * that the body ran, as there is no task to await. Both bodies must run on the thread of the
 * QCoreApplication instance, whether the start came from the test itself or from a SerialQueue
 * worker.
 */
#include "harness/await.h"
#include "support/detached.h"
#include "support/serial_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <memory>
#include <stdexcept>

using namespace nocturo;

TEST(StartDetached, KeepsCapturesAliveAcrossSuspensionAndSwallowsExceptions) {
    SerialQueue queue("q");
    auto flag = std::make_shared<int>(0);
    QThread *resumedOn = nullptr;
    startDetached([&queue, flag, &resumedOn]() -> QCoro::Task<void> {
        const int v = co_await queue.run([] { return 41; });
        *flag = v + 1;  // a capture used after the suspension
        resumedOn = QThread::currentThread();
        // Thrown only after both results are stored, so the wait below can still end and the
        // checks can look at them.
        throw std::runtime_error("dropped at the top");
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return *flag != 0; }));
    EXPECT_EQ(*flag, 42);
    EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

TEST(StartDetached, FromAnotherThreadRunsOnTheGuiThread) {
    SerialQueue queue("q");
    QThread *ranOn = nullptr;
    queue.post([&ranOn] {
        startDetached([&ranOn]() -> QCoro::Task<void> {
            ranOn = QThread::currentThread();
            co_return;
        });
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return ranOn != nullptr; }));
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}
