#pragma once

#include "command_running.h"
#include "holder_record.h"
#include "sleep_setting_backend.h"

#include <string>
#include <vector>

namespace nocturo::pmset {

struct Inhibitor;

inline constexpr const char *inhibitorWhat = "sleep:idle:handle-lid-switch";
inline constexpr const char *inhibitorWho = "Nocturo";
// With CommandRunning::pause() and a busctl call per look, about 1.5 seconds: well inside the
// 3 seconds the helper gives one run of the tool.
inline constexpr int logindLooks = 50;
// Every call on the bus gives up after this long rather than busctl's 25 seconds.
inline constexpr int busCallTimeLimitSeconds = 2;

// With systemd, "sleep disabled" is a block inhibitor on sleep, idle and the lid switch, held
// by a detached systemd-inhibit. The lid needs handle-lid-switch: a sleep lock alone does not
// stop lid-close suspend. The setting is whatever logind lists, never what this tool remembers;
// but only the lock held by root and by the holder this tool started and recorded counts: any
// user can take a lock of the same name.
class LogindBackend final : public SleepSettingBackend {
public:
    explicit LogindBackend(CommandRunning &commands, std::string directory = runtimeDirectory)
        : m_commands(commands), m_directory(directory), m_record(std::move(directory)) {}

    bool isSleepDisabled() override;
    // Returns once logind lists this tool's lock, or no longer lists it.
    void setSleepDisabled(bool disabled) override;

    static std::vector<std::string> holderCommand();
    static std::vector<std::string> listCommand();

private:
    std::vector<Inhibitor> listInhibitors();
    bool isOwnLockListed(const std::optional<Holder> &holder);
    // Ends the recorded holder if that very process still runs.
    void endHolder(const Holder &holder);

    CommandRunning &m_commands;
    std::string m_directory;
    HolderRecord m_record;
};

// True when the systemd backend applies: the machine was booted with systemd.
bool bootedWithSystemd();

}  // namespace nocturo::pmset
