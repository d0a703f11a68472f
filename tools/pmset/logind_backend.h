#pragma once

#include "holder_record.h"
#include "inhibitor_locking.h"
#include "sleep_setting_backend.h"

#include <string>
#include <vector>

namespace nocturo::pmset {

// With InhibitorLocking::pause() and a bus call per look, about 1.5 seconds: well inside the 3
// seconds the helper gives one run of the tool.
inline constexpr int logindLooks = 50;

// With systemd, "sleep disabled" is a block inhibitor on sleep, idle and the lid switch, held
// by a detached holder process. The lid needs handle-lid-switch: a sleep lock alone does not
// stop lid-close suspend. The setting is whatever logind lists, never what this tool remembers;
// but only the lock held by root and by the holder this tool started and recorded counts: any
// user can take a lock of the same name.
class LogindBackend final : public SleepSettingBackend {
public:
    explicit LogindBackend(InhibitorLocking &locks, std::string directory = runtimeDirectory)
        : m_locks(locks), m_directory(directory), m_record(std::move(directory)) {}

    bool isSleepDisabled() override;
    // Returns once logind lists this tool's lock, or no longer lists it.
    void setSleepDisabled(bool disabled) override;

private:
    bool isOwnLockListed(const std::optional<Holder> &holder);
    // Ends the recorded holder if that very process still runs.
    void endHolder(const Holder &holder);

    InhibitorLocking &m_locks;
    std::string m_directory;
    HolderRecord m_record;
};

// True when the systemd backend applies: the machine was booted with systemd.
bool bootedWithSystemd();

}  // namespace nocturo::pmset
