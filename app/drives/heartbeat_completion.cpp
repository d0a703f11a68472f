/*
 * Lets a coroutine wait for work on another queue, but only up to a time limit. Suspending gives
 * one shared completion to both the enqueued work and a timer; whichever finishes first takes the
 * continuation and posts the resumption.
 */
#include "drives/heartbeat_completion.h"

#include "support/serial_queue.h"

#include <QTimer>

#include <cmath>
#include <limits>

namespace nocturo {

void HeartbeatCompletion::finish(bool value) {
    std::optional<Continuation> taken;
    {
        std::lock_guard guard(m_lock);
        taken.swap(m_continuation);
    }
    if (!taken) return;
    const Continuation c = *taken;
    postTo(c.resumer, [c, value] {
        *c.result = value;
        // Deletion is deferred, so the object outlives this block; a timeout still pending is
        // dropped with it.
        c.resumer->deleteLater();
        c.handle.resume();
    });
}

std::chrono::milliseconds pendingWorkTimeout(double seconds) {
    if (!std::isfinite(seconds)) return std::chrono::seconds(2);
    if (seconds <= 0) return std::chrono::milliseconds(0);
    // QTimer counts in int milliseconds.
    const double limit = static_cast<double>(std::numeric_limits<int>::max());
    // Rounds up, so 0.0004 s waits 1 ms, not 0.
    return std::chrono::milliseconds(static_cast<long long>(std::min(std::ceil(seconds * 1000.0), limit)));
}

void PendingWorkAwaiter::await_suspend(std::coroutine_handle<> handle) {
    auto *resumer = new QObject();
    auto completion = std::make_shared<HeartbeatCompletion>(HeartbeatCompletion::Continuation{handle, resumer, &m_result});
    m_enqueue(completion);
    // The resumer is deleted only by the resumption posted to it, so it outlives this call.
    QTimer::singleShot(m_timeout, resumer, [completion] { completion->finish(false); });
}

}  // namespace nocturo
