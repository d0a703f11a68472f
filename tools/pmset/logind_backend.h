#pragma once

#include "command_running.h"
#include "sleep_setting_backend.h"

#include <string>
#include <vector>

namespace nocturo::pmset {

inline constexpr const char *inhibitorWhat = "sleep:idle:handle-lid-switch";
inline constexpr const char *inhibitorWho = "Nocturo";
// With CommandRunning::pause() and a busctl call per look, about 1.5 seconds: well inside the
// 3 seconds the helper gives one run of the tool.
inline constexpr int logindLooks = 50;

// With systemd, "sleep disabled" is a block inhibitor on sleep, idle and the lid switch, held
// by a detached systemd-inhibit. The lid needs handle-lid-switch: a sleep lock alone does not
// stop lid-close suspend. The setting is whatever logind lists, never what this tool remembers.
class LogindBackend final : public SleepSettingBackend {
public:
    explicit LogindBackend(CommandRunning &commands) : m_commands(commands) {}

    bool isSleepDisabled() override;
    void setSleepDisabled(bool disabled) override;

    static std::vector<std::string> holderCommand();
    static std::vector<std::string> listCommand();

private:
    CommandRunning &m_commands;
};

// True when the systemd backend applies: the machine was booted with systemd.
bool bootedWithSystemd();

}  // namespace nocturo::pmset
