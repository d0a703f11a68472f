/*
 * Turns requests into changes of the sleep setting and tracks a lease by two times: when it ends
 * and when the next restore is due. The marker is written before a lease disables sleep and
 * cleared only after the setting has been read back. A failed restore keeps both times, so later
 * calls of expireIfNeeded() try again.
 */
#include "lease_controller.h"

#include "helper_failure.h"
#include "helper_server.h"
#include "power_tool.h"
#include "uptime_clock.h"

namespace nocturo {

namespace {

const std::vector<std::string> readArguments = {"-g"};
const std::vector<std::string> disableArguments = {"-a", "disablesleep", "1"};
const std::vector<std::string> restoreArguments = {"-a", "disablesleep", "0"};

const char *lineFor(State state) { return state == State::awake ? "OK awake\n" : "OK normal\n"; }

}  // namespace

LeaseController::LeaseController(LeaseRecoveryStoring &recovery, PowerToolRun run, UptimeClock clock)
    : m_run(std::move(run)), m_clock(std::move(clock)), m_recovery(recovery) {}

PowerToolRun LeaseController::defaultRun() {
    return [](const std::vector<std::string> &arguments) {
        return executePMSet(arguments, HelperLocations::installed().powerTool);
    };
}

UptimeClock LeaseController::defaultClock() { return systemUptimeNanoseconds; }

State LeaseController::readState() { return parseState(m_run(readArguments)); }

void LeaseController::apply(State target) {
    if (readState() != target) m_run(target == State::awake ? disableArguments : restoreArguments);
    // Read again even when nothing was changed, because a tool run that succeeds does not prove
    // the setting took effect.
    if (readState() != target) throw HelperFailure::changeNotApplied();
}

void LeaseController::expireNow() {
    const std::uint64_t now = m_clock();
    m_deadline = now;
    m_nextRestoreAttempt = now;
}

void LeaseController::treatLeaseAsExpired() { expireNow(); }

std::string LeaseController::response(Request request) {
    switch (request) {
    case Request::status:
        return lineFor(readState());
    case Request::ping:
        return "OK 2\n";
    case Request::awake:
        apply(State::awake);
        // This request has no time limit, so the marker and both times go, but only once apply()
        // has succeeded; if it throws, a running lease keeps its times.
        m_recovery.clear();
        m_deadline.reset();
        m_nextRestoreAttempt.reset();
        return lineFor(State::awake);
    case Request::normal:
        // Marked and expired before the attempt, so a failed restore is retried even if no lease
        // was held.
        m_recovery.mark();
        expireNow();
        restoreNormal();
        return lineFor(State::normal);
    case Request::lease: {
        m_recovery.mark();
        expireNow();
        // If this throws, the lease stays expired as of now and the next check restores sleep.
        apply(State::awake);
        // The clock is read after the tool has run, so the full 60 seconds count from the proven
        // setting: proven at 100 s, the lease ends at 160 s.
        const std::uint64_t renewed = m_clock() + leaseLength;
        m_deadline = renewed;
        m_nextRestoreAttempt = renewed;
        return lineFor(State::awake);
    }
    }
    throw HelperFailure::invalidRequest();
}

void LeaseController::expireIfNeeded() {
    if (!m_deadline) return;
    if (m_clock() < *m_deadline) return;
    // If the restore fails at 160 s, the next is due at 165 s, and calls in between return here.
    if (m_clock() < m_nextRestoreAttempt.value_or(*m_deadline)) return;
    restoreNormal();
}

void LeaseController::restoreNormal() {
    try {
        apply(State::normal);
        // Inside the try, so a marker that cannot be cleared also schedules another attempt.
        m_recovery.clear();
    } catch (...) {
        // The lease stays expired, so the serving loop keeps retrying until a restore succeeds.
        m_nextRestoreAttempt = m_clock() + restoreRetryInterval;
        throw;
    }
    m_deadline.reset();
    m_nextRestoreAttempt.reset();
}

}  // namespace nocturo
