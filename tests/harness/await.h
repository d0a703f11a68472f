#pragma once

// Awaiting a coroutine from a plain test body. QCoro::waitFor hangs when the awaited task throws,
// so the task is awaited inside a wrapper that catches, and the exception is rethrown here.

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace nocturo::test {

struct AwaitTimeout : std::runtime_error {
    AwaitTimeout() : std::runtime_error("the awaited task did not finish in time") {}
};

namespace detail {

template <typename T>
struct AwaitState {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<void> awaitInto(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value.emplace(true);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}

}  // namespace detail

// Runs the event loop until the task finishes; returns its value or rethrows its exception.
// Throws AwaitTimeout when it has not finished within `limit` (the task keeps running).
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto state = std::make_shared<detail::AwaitState<T>>();
    detail::awaitInto<T>(std::move(task), state);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (state->done) loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (!state->done) {
        poll.start();
        deadline.start(limit);
        loop.exec();
    }
    if (!state->done) throw AwaitTimeout();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// Lets queued events run for a while (for asynchronous side effects without a task to await).
inline void processEventsFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until pred() holds or the limit passes; returns whether it holds.
template <typename Pred>
bool processEventsUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace nocturo::test
