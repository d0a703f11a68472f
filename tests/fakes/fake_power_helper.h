#pragma once

#include "fake_power_process_runner.h"
#include "power/power_control_error.h"
#include "power/power_helper_requesting.h"
#include "power/sleep_state.h"

#include <coroutine>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace nocturo::test {

// A helper that behaves like the real one by default: "ping" answers "OK 2", "lease" disables
// sleep and answers "OK awake", "normal" restores it and answers "OK normal", "status" reports.
// The simulated setting can be read through the tool by a FakePowerProcessRunner (readThrough),
// so a PowerController over both sees a consistent machine. Tests script other answers, make
// every request fail, or hold requests open to look at what happens meanwhile.
class FakePowerHelper final : public PowerHelperRequesting {
public:
    using Answer = std::variant<QString, PowerControlError>;

    QStringList calls;                               // every command word, in order
    std::deque<Answer> answers;                      // used first, in order, instead of the simulation
    std::optional<PowerControlError> failure;        // every request fails with it while set
    std::function<Answer(const QString &)> handler;  // used when answers is empty, before the simulation
    bool sleepDisabled = false;                      // the simulated system-wide setting
    bool applyChanges = true;                        // false: answers as if it changed, but the setting stays

    // While holding, requests stay pending until release() (the calls are recorded at once).
    void hold() { m_holding = true; }
    void release() {
        m_holding = false;
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto handle : waiting) handle.resume();
    }
    std::size_t pending() const { return m_waiting.size(); }

    QCoro::Task<QString> request(QString command) override {
        calls.append(command);
        if (m_holding) co_await Gate{this};
        Answer answer = next(command);
        if (auto *error = std::get_if<PowerControlError>(&answer)) throw *error;
        co_return std::get<QString>(answer);
    }

    // The tool's "-g" output for a setting, as the real tool prints it.
    static PowerProcessResult toolOutput(bool disabled) {
        return PowerProcessResult{
            0, QStringLiteral("System-wide power settings:\n SleepDisabled\t\t%1\n").arg(disabled ? 1 : 0)};
    }

    // Makes the runner answer every run with the simulated setting.
    void readThrough(FakePowerProcessRunner &runner) {
        runner.handler = [this](const FakePowerProcessRunner::Call &) { return toolOutput(sleepDisabled); };
    }

private:
    struct Gate {
        FakePowerHelper *owner;
        bool await_ready() const noexcept { return !owner->m_holding; }
        void await_suspend(std::coroutine_handle<> handle) { owner->m_waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };

    Answer next(const QString &command) {
        if (failure) return *failure;
        if (!answers.empty()) {
            Answer answer = answers.front();
            answers.pop_front();
            return answer;
        }
        if (handler) return handler(command);
        if (command == QLatin1String("ping")) return QStringLiteral("OK 2");
        if (command == QLatin1String("lease")) {
            if (applyChanges) sleepDisabled = true;
            return QStringLiteral("OK awake");
        }
        if (command == QLatin1String("normal")) {
            if (applyChanges) sleepDisabled = false;
            return QStringLiteral("OK normal");
        }
        if (command == QLatin1String("status"))
            return sleepDisabled ? QStringLiteral("OK awake") : QStringLiteral("OK normal");
        return QStringLiteral("ERR Invalid request.");
    }

    bool m_holding = false;
    std::vector<std::coroutine_handle<>> m_waiting;
};

}  // namespace nocturo::test
