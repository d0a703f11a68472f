#pragma once

#include <QObject>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace nocturo {

// A one-shot completion finished from two threads (the worker's and a timeout's): exactly the
// first finish resumes the waiting coroutine, on the thread it waits on; later ones do nothing.
class HeartbeatCompletion {
public:
    struct Continuation {
        std::coroutine_handle<> handle;
        QObject *resumer;  // lives on the waiting thread
        bool *result;
    };

    explicit HeartbeatCompletion(Continuation continuation) : m_continuation(continuation) {}

    void finish(bool value);

private:
    std::mutex m_lock;
    std::optional<Continuation> m_continuation;
};

// The timeout actually used: a finite number of seconds, negative ones as 0; anything else 2.
std::chrono::milliseconds pendingWorkTimeout(double seconds);

// Awaits true once `enqueue`'s block has run the completion, or false after `timeout`.
class PendingWorkAwaiter {
public:
    using Enqueue = std::function<void(std::shared_ptr<HeartbeatCompletion>)>;

    PendingWorkAwaiter(Enqueue enqueue, std::chrono::milliseconds timeout)
        : m_enqueue(std::move(enqueue)), m_timeout(timeout) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    bool await_resume() const noexcept { return m_result; }

private:
    Enqueue m_enqueue;
    std::chrono::milliseconds m_timeout;
    bool m_result = false;
};

}  // namespace nocturo
