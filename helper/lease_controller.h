#pragma once

#include "lease_recovery_storing.h"
#include "request.h"
#include "sleep_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nocturo {

// Runs the power tool with the given arguments and returns its output; throws HelperFailure.
using PowerToolRun = std::function<std::string(const std::vector<std::string> &)>;
// Nanoseconds on the monotonic clock.
using UptimeClock = std::function<std::uint64_t()>;
enum class JournalPriority;
// Where the controller reports what a journal reader wants to see: every give-back of normal
// sleep and every failed tool run, one line each. Nothing when empty.
using HelperLog = std::function<void(JournalPriority, std::string_view)>;
// A fingerprint of what the tool keeps for a disabled setting, or nothing (see setting_evidence.h).
using SettingEvidence = std::function<std::optional<std::string>()>;

inline constexpr std::uint64_t leaseLength = 60'000'000'000ULL;
inline constexpr std::uint64_t restoreRetryInterval = 5'000'000'000ULL;

// The lease on disabled sleep: each "lease" disables sleep for 60 seconds; when it runs out the
// helper restores normal sleep itself, retrying every 5 seconds until that works.
//
// Renewing a lease that is still running starts no process when `evidence` is given and shows
// nothing changed since the tool last proved the setting; otherwise the tool reads (and changes)
// the setting as for a first lease.
class LeaseController {
public:
    // The defaults run the installed power tool and read the monotonic clock; without evidence
    // every lease runs the tool.
    explicit LeaseController(LeaseRecoveryStoring &recovery, PowerToolRun run = defaultRun(),
                             UptimeClock clock = defaultClock(), SettingEvidence evidence = {},
                             HelperLog log = {});

    static PowerToolRun defaultRun();
    static UptimeClock defaultClock();
    // The installed tool's holder record and state file.
    static SettingEvidence defaultEvidence();

    // Brings the setting to `target` and proves it by reading it back.
    void apply(State target);
    // Carries out the request; returns the response line with its line feed. Throws HelperFailure.
    std::string response(Request request);
    // Restores normal sleep once the lease has run out and an attempt is due. Throws HelperFailure.
    void expireIfNeeded();
    // Start-up with a marker present: whatever lease it recorded is over, restore at once.
    void treatLeaseAsExpired();

    std::optional<std::uint64_t> deadline() const { return m_deadline; }
    std::optional<std::uint64_t> nextRestoreAttempt() const { return m_nextRestoreAttempt; }
    // When expireIfNeeded() has work next; nothing while no lease is held.
    std::optional<std::uint64_t> nextCheck() const {
        return m_nextRestoreAttempt ? m_nextRestoreAttempt : m_deadline;
    }

private:
    State readState();
    void expireNow();
    // A lease still running whose setting the tool proved, with nothing changed since.
    bool settingStillStands();
    // Gives normal sleep back and clears the marker; on failure schedules the next attempt.
    void restoreNormal();

    // Why the lease is over, for the line that reports the give-back.
    enum class Ending { request, ranOut, marker };
    std::string runTool(const std::vector<std::string> &arguments);
    void log(JournalPriority priority, const std::string &line) const;

    PowerToolRun m_run;
    HelperLog m_log;
    Ending m_ending = Ending::ranOut;
    UptimeClock m_clock;
    SettingEvidence m_evidence;
    LeaseRecoveryStoring &m_recovery;
    std::optional<std::string> m_proof;  // the evidence as the tool last proved the setting
    std::optional<std::uint64_t> m_deadline;
    std::optional<std::uint64_t> m_nextRestoreAttempt;
};

}  // namespace nocturo
