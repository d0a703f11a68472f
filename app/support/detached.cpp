#include "support/detached.h"

#include "support/serial_queue.h"

#include <QCoreApplication>
#include <QThread>

namespace nocturo {

namespace {

QCoro::Task<void> runDetached(std::function<QCoro::Task<void>()> body) {
    try {
        co_await body();
    } catch (...) {
        // Swallowed on purpose; the body reports its own failures where the user can see them.
    }
}

}  // namespace

void startDetached(std::function<QCoro::Task<void>()> body) {
    auto *app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() != app->thread()) {
        postTo(app, [body = std::move(body)]() mutable { runDetached(std::move(body)); });
        return;
    }
    runDetached(std::move(body));
}

}  // namespace nocturo
