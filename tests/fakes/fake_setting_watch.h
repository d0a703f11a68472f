#pragma once

#include "power/sleep_setting_watch.h"

namespace nocturo::test {

// A watch of the sleep setting that the test drives: watching or not, and a report when told.
class FakeSettingWatch final : public SleepSettingWatch {
public:
    explicit FakeSettingWatch(bool watching) { setWatching(watching); }
    void report() { emit mayHaveChanged(); }
};

}  // namespace nocturo::test
