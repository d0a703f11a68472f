#include "lease_controller.h"

#include "helper_failure.h"
#include "helper_server.h"
#include "power_tool.h"
#include "setting_evidence.h"
#include "uptime_clock.h"

namespace nocturo {

namespace {

const std::vector<std::string> readArguments = {"-g"};
const std::vector<std::string> disableArguments = {"-a", "disablesleep", "1"};
const std::vector<std::string> restoreArguments = {"-a", "disablesleep", "0"};

const char *lineFor(State state) { return state == State::awake ? "OK awake\n" : "OK normal\n"; }

}  // namespace

LeaseController::LeaseController(LeaseRecoveryStoring &recovery, PowerToolRun run, UptimeClock clock,
                                 SettingEvidence evidence, HelperLog log)
    : m_run(std::move(run)), m_log(std::move(log)), m_clock(std::move(clock)), m_evidence(std::move(evidence)),
      m_recovery(recovery) {}

void LeaseController::log(JournalPriority priority, const std::string &line) const {
    if (m_log) m_log(priority, line);
}

std::string LeaseController::runTool(const std::vector<std::string> &arguments) {
    try {
        return m_run(arguments);
    } catch (const HelperFailure &failure) {
        std::string command = "pmset";
        for (const auto &argument : arguments) command += " " + argument;
        log(JournalPriority::error, "The power tool failed (" + command + "): " + failure.message());
        throw;
    }
}

PowerToolRun LeaseController::defaultRun() {
    return [](const std::vector<std::string> &arguments) {
        return executePMSet(arguments, HelperLocations::installed().powerTool);
    };
}

UptimeClock LeaseController::defaultClock() { return systemUptimeNanoseconds; }

SettingEvidence LeaseController::defaultEvidence() {
    return [] {
        const HelperLocations installed = HelperLocations::installed();
        return settingEvidence(installed.toolHolderRecord, installed.toolStateFile);
    };
}

bool LeaseController::settingStillStands() {
    if (!m_evidence || !m_proof || !m_deadline || m_clock() >= *m_deadline) return false;
    return m_evidence() == m_proof;
}

State LeaseController::readState() { return parseState(runTool(readArguments)); }

void LeaseController::apply(State target) {
    if (readState() != target) runTool(target == State::awake ? disableArguments : restoreArguments);
    if (readState() != target) throw HelperFailure::changeNotApplied();
}

void LeaseController::expireNow() {
    m_proof.reset();
    const std::uint64_t now = m_clock();
    m_deadline = now;
    m_nextRestoreAttempt = now;
}

void LeaseController::treatLeaseAsExpired() {
    m_ending = Ending::marker;
    expireNow();
}

std::string LeaseController::response(Request request) {
    switch (request) {
    case Request::status:
        return lineFor(readState());
    case Request::ping:
        return "OK 2\n";
    case Request::awake:
        m_proof.reset();
        apply(State::awake);
        m_recovery.clear();
        m_deadline.reset();
        m_nextRestoreAttempt.reset();
        return lineFor(State::awake);
    case Request::normal:
        m_recovery.mark();
        m_ending = Ending::request;
        expireNow();
        restoreNormal();
        return lineFor(State::normal);
    case Request::lease: {
        if (settingStillStands()) {
            m_recovery.mark();
            const std::uint64_t renewed = m_clock() + leaseLength;
            m_deadline = renewed;
            m_nextRestoreAttempt = renewed;
            return lineFor(State::awake);
        }
        m_recovery.mark();
        m_ending = Ending::ranOut;
        expireNow();
        // If this throws, the lease stays expired as of now and the next check restores sleep.
        apply(State::awake);
        if (m_evidence) m_proof = m_evidence();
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
    if (m_clock() < m_nextRestoreAttempt.value_or(*m_deadline)) return;
    restoreNormal();
}

void LeaseController::restoreNormal() {
    try {
        apply(State::normal);
        m_recovery.clear();
    } catch (...) {
        // The lease stays expired, so the serving loop keeps retrying until a restore succeeds.
        m_nextRestoreAttempt = m_clock() + restoreRetryInterval;
        throw;
    }
    m_proof.reset();
    m_deadline.reset();
    m_nextRestoreAttempt.reset();
    switch (m_ending) {
    case Ending::request:
        log(JournalPriority::info, "Normal sleep given back, as the application asked.");
        break;
    case Ending::ranOut:
        log(JournalPriority::info, "The lease ran out without a renewal: normal sleep given back.");
        break;
    case Ending::marker:
        log(JournalPriority::info, "Normal sleep given back from the marker of an earlier lease.");
        break;
    }
    m_ending = Ending::ranOut;
}

}  // namespace nocturo
