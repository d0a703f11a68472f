#pragma once

#include <QCoro/QCoroTask>

#include <functional>

namespace nocturo {

// Starts body() as a coroutine that nobody awaits, on the GUI thread (posted there when called
// from elsewhere). The callable is kept alive until the coroutine ends, so a lambda's captures
// are safe to use across suspensions. Anything the body throws stops at its top: a detached
// task has no one to report to.
void startDetached(std::function<QCoro::Task<void>()> body);

}  // namespace nocturo
