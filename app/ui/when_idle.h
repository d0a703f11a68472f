#pragma once

#include "session/session_model.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <QPointer>

#include <chrono>

namespace nocturo {

// The loop's background read of the setting and its renewal of a lease are busy for commands but
// are not shown (showsBusy), so the controls stay usable through them. What the user asks for
// during one waits for it (milliseconds) instead of being refused. True when the model is still
// there and free; false when a change the user sees has begun meanwhile.
inline QCoro::Task<bool> whenIdle(QPointer<SessionModel> model) {
    // Looked at again every few milliseconds: it happens only when the user acted during one.
    while (model && model->isBusy() && !model->showsBusy()) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_return model && !model->isBusy();
}

}  // namespace nocturo
