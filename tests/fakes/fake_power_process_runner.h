#pragma once

#include "power/power_control_error.h"
#include "power/power_process_running.h"

#include <QList>

#include <deque>
#include <functional>
#include <optional>

namespace nocturo::test {

// Records every run and answers from a queue of scripted results (or a handler).
class FakePowerProcessRunner final : public PowerProcessRunning {
public:
    struct Call {
        QString executable;
        QStringList arguments;
    };

    QList<Call> calls;
    std::deque<PowerProcessResult> results;              // answered in order
    std::optional<PowerControlError> launchFailure;       // thrown instead, when set
    std::function<PowerProcessResult(const Call &)> handler;  // used when results is empty

    QCoro::Task<PowerProcessResult> run(const QString &executable, const QStringList &arguments) override {
        calls.append({executable, arguments});
        if (launchFailure) throw *launchFailure;
        if (!results.empty()) {
            PowerProcessResult r = results.front();
            results.pop_front();
            co_return r;
        }
        if (handler) co_return handler(calls.back());
        co_return PowerProcessResult{0, {}};
    }
};

}  // namespace nocturo::test
