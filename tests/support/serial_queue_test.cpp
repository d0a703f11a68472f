/*
 * Runs work on a SerialQueue and checks on which thread it ran, what came back and in which order.
 * The two small coroutines are driven by test::await, which returns their result or lets their
 * exception out; the ordering test relies on the queue's destructor to finish what was posted.
 */
#include "harness/await.h"
#include "support/serial_queue.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace nocturo;

namespace {

QCoro::Task<QThread *> threadsAround(SerialQueue &queue, QThread **worker) {
    *worker = co_await queue.run([] { return QThread::currentThread(); });
    // Evaluated after the co_await, so it names the thread the coroutine resumed on, not the one
    // that ran the item.
    co_return QThread::currentThread();
}

QCoro::Task<int> failing(SerialQueue &queue) {
    co_await queue.run([] { throw std::runtime_error("boom"); });
    co_return 1;
}

}  // namespace

TEST(SerialQueue, RunsOnItsNamedThreadAndResumesOnTheCaller) {
    SerialQueue queue("local.vigilum.test-queue");
    QThread *worker = nullptr;
    QThread *after = test::await(threadsAround(queue, &worker));
    EXPECT_EQ(after, QThread::currentThread());
    ASSERT_NE(worker, nullptr);
    EXPECT_NE(worker, QThread::currentThread());
    EXPECT_EQ(worker->objectName(), "local.vigilum.test-queue");
}

TEST(SerialQueue, PassesExceptionsToTheAwaiter) {
    SerialQueue queue("q");
    EXPECT_THROW(test::await(failing(queue)), std::runtime_error);
}

TEST(SerialQueue, RunsItemsOneAtATimeInOrderAndDrainsOnDestruction) {
    std::vector<int> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    {
        SerialQueue queue("q", SerialQueue::Priority::background);
        for (int i = 0; i < 50; ++i) {
            queue.post([&, i] {
                // A count other than 0 on entry means that another item has not left yet.
                if (inside.fetch_add(1) != 0) overlapped = true;
                seen.push_back(i);
                inside.fetch_sub(1);
            });
        }
    }
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}
