#pragma once

namespace nocturo::pmset {

// Where the system-wide "sleep disabled" setting lives. Both calls throw PmsetError when they
// cannot read or change it; a read never guesses.
class SleepSettingBackend {
public:
    virtual ~SleepSettingBackend() = default;
    virtual bool isSleepDisabled() = 0;
    // Returns once the change is made: written (the state file) or listed by logind.
    virtual void setSleepDisabled(bool disabled) = 0;
};

}  // namespace nocturo::pmset
