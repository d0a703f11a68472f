#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace nocturo {

// One named worker thread with its own event loop. Work runs on it strictly one item at a time,
// in the order it was queued; `co_await queue.run(fn)` resumes the awaiting coroutine on the
// thread it was awaited from, with fn's result or the exception fn threw.
//
// Pass a named callable, never a capturing lambda written inside the co_await expression: GCC 12
// destroys such a temporary twice (its captures are freed twice). Name it first, then
// `co_await queue.run(std::move(fn))`.
class SerialQueue {
public:
    enum class Priority { userInitiated, utility, background };

    explicit SerialQueue(const QString &label, Priority priority = Priority::userInitiated);
    ~SerialQueue();  // finishes every item already queued, then stops the thread

    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    QString label() const { return m_label; }

    // An object that lives on the worker thread: the context for timers that must fire there.
    QObject *context() const { return m_context; }

    bool isCurrent() const { return QThread::currentThread() == m_thread; }

    // Fire and forget: fn runs on the worker thread later. It must not throw.
    void post(std::function<void()> fn) const;

    template <typename Fn>
    auto run(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>;

private:
    template <typename R>
    class RunAwaiter;

    QString m_label;
    QThread *m_thread;
    QObject *m_context;
};

// Posts fn to be run by the event loop of the thread `target` lives in.
void postTo(QObject *target, std::function<void()> fn);

template <typename R>
class SerialQueue::RunAwaiter {
public:
    RunAwaiter(const SerialQueue &queue, std::function<R()> fn) : m_queue(queue), m_fn(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle) {
        // The resumer object lives on the awaiting thread so the continuation runs there.
        auto *resumer = new QObject();
        m_queue.post([this, handle, resumer] {
            try {
                if constexpr (std::is_void_v<R>) {
                    m_fn();
                    m_result.emplace(true);
                } else {
                    m_result.emplace(m_fn());
                }
            } catch (...) {
                m_error = std::current_exception();
            }
            postTo(resumer, [handle, resumer] {
                delete resumer;
                handle.resume();
            });
        });
    }

    R await_resume() {
        if (m_error) std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<R>) return std::move(*m_result);
    }

private:
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    const SerialQueue &m_queue;
    std::function<R()> m_fn;
    std::optional<Stored> m_result;
    std::exception_ptr m_error;
};

template <typename Fn>
auto SerialQueue::run(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    // fn lives in this coroutine's frame until the work is done, so its captures stay valid.
    if constexpr (std::is_void_v<R>) {
        co_await RunAwaiter<void>(*this, std::function<void()>(std::move(fn)));
    } else {
        co_return co_await RunAwaiter<R>(*this, std::function<R()>(std::move(fn)));
    }
}

}  // namespace nocturo
