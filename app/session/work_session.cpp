/*
 * Decides when a manual session is over by testing which alternative its condition holds. Both
 * queries only read the session and take the time and system state from the caller, so they have
 * to be asked repeatedly.
 */
#include "session/work_session.h"

#include <algorithm>
#include <utility>

namespace nocturo {

// The fresh id takes part in equality, so two sessions built from the same arguments differ.
WorkSession::WorkSession(WallTime startedAt, QString title, SessionCondition condition)
    : id(QUuid::createUuid()), startedAt(startedAt), title(std::move(title)), condition(std::move(condition)) {}

std::optional<WallTime> WorkSession::deadline() const {
    if (const auto *deadline = condition.as<SessionCondition::Deadline>()) return deadline->date;
    if (const auto *process = condition.as<SessionCondition::Process>()) return process->deadline;
    return std::nullopt;
}

std::optional<QString> WorkSession::completed(const SystemSnapshot &snapshot, WallTime now) const {
    if (const auto *deadline = condition.as<SessionCondition::Deadline>()) {
        // Reaching the deadline exactly already ends the session.
        if (now >= deadline->date) return QStringLiteral("Your timer finished.");
        return std::nullopt;
    }
    if (const auto *application = condition.as<SessionCondition::Application>()) {
        // Matched by bundle identifier, not name. A snapshot with no running apps therefore counts
        // as closed.
        const bool running = std::any_of(snapshot.runningApps.begin(), snapshot.runningApps.end(),
                                         [application](const RunningApp &app) {
                                             return app.bundleIdentifier == application->bundleID;
                                         });
        if (running) return std::nullopt;
        return application->name + QStringLiteral(" closed.");
    }
    if (const auto *process = condition.as<SessionCondition::Process>()) {
        // Checked before the deadline, so a process that has ended by then is reported as
        // finished. Without a handle only the deadline can end the session.
        if (process->handle && process->handle->hasEnded()) return process->name + QStringLiteral(" finished.");
        if (process->deadline && now >= *process->deadline) return QStringLiteral("Your timer finished.");
    }
    return std::nullopt;
}

}  // namespace nocturo
