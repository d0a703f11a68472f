#pragma once

// Awaiting the next emission of a signal, on the sender's thread:
//
//   co_await nextEmission(model, &SessionModel::changed);
//
// The coroutine resumes from the event loop once the emitter has finished the step that emitted,
// never inside the emission. It resumes at most once; if the sender is destroyed first it never
// resumes (so it never touches what died with the sender). QCoro's own signal awaiter is not used:
// in Debian's version a second emission can reach an awaiter that is already gone.

#include <QMetaObject>
#include <QObject>

#include <coroutine>

namespace nocturo {

template <typename Sender, typename Signal>
auto nextEmission(Sender *sender, Signal signal) {
    struct Awaiter {
        Sender *sender;
        Signal signal;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            QObject::connect(
                sender, signal, sender,
                [sender = sender, handle] {
                    QMetaObject::invokeMethod(sender, [handle] { handle.resume(); }, Qt::QueuedConnection);
                },
                Qt::SingleShotConnection);
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{sender, signal};
}

}  // namespace nocturo
