#pragma once

#include "sleep_setting_backend.h"

#include <string>

namespace nocturo::pmset {

inline constexpr const char *stateDirectory = "/var/lib/local.plenor.vigilum";
inline constexpr const char *stateFile = "/var/lib/local.plenor.vigilum/sleep-setting";

// Without systemd there is nothing to inhibit; the setting is a root-owned file (0644) holding
// "SleepDisabled 0" or "SleepDisabled 1", replaced atomically. No file means sleep was never
// disabled.
class StateFileBackend final : public SleepSettingBackend {
public:
    explicit StateFileBackend(std::string directory = stateDirectory, std::string file = stateFile)
        : m_directory(std::move(directory)), m_file(std::move(file)) {}

    bool isSleepDisabled() override;
    void setSleepDisabled(bool disabled) override;

private:
    std::string m_directory;
    std::string m_file;
};

}  // namespace nocturo::pmset
