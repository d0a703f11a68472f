#pragma once

// A SessionModel on fakes, for the engine's tests and the views built on it:
//
//   test::FakeSessionParts fakes;                 // a machine on AC power, a working helper
//   auto model = fakes.makeModel();
//   test::await(model->tick());
//   fakes.clock.advance(std::chrono::seconds(20));
//
// The helper simulates the real one (FakePowerHelper) and the tool reads its simulated setting;
// the installer is the real HelperInstaller over a runner that records its scripts; the screen
// and drive controllers are real over fake assertions, timers and heartbeat worker; the monitor
// is real over a FakeMachine. Every fake outlives the model as long as this object does.

#include "drives/drive_awake_controller.h"
#include "fake_drive_awake_assertions.h"
#include "fake_drive_heartbeat_worker.h"
#include "fake_machine.h"
#include "fake_power_helper.h"
#include "fake_power_process_runner.h"
#include "fake_setting_watch.h"
#include "fake_screen_awake_assertions.h"
#include "fake_screen_awake_scheduler.h"
#include "install/helper_installer.h"
#include "manual_clock.h"
#include "power/power_controller.h"
#include "session/memory_defaults_store.h"
#include "session/session_model.h"
#include "session/work_preferences_coding.h"
#include "session/work_preferences_storage.h"
#include "support/install_layout.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <vector>

namespace nocturo::test {

struct FakeSessionParts {
    ManualClock clock;
    FakeMachine machine;
    std::shared_ptr<FakePowerHelper> helper = std::make_shared<FakePowerHelper>();
    std::shared_ptr<FakePowerProcessRunner> toolRunner = std::make_shared<FakePowerProcessRunner>();
    // Runs the install and uninstall scripts: status 0 unless the test queues another result.
    std::shared_ptr<FakePowerProcessRunner> installRunner = std::make_shared<FakePowerProcessRunner>();
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<MemoryDefaultsStore> state = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<FakeScreenAwakeAssertions> screenAssertions = std::make_shared<FakeScreenAwakeAssertions>();
    std::shared_ptr<FakeScreenAwakeScheduler> screenScheduler = std::make_shared<FakeScreenAwakeScheduler>();
    bool screenSessionActive = true;
    std::shared_ptr<FakeDriveAwakeAssertionState> driveAssertions = std::make_shared<FakeDriveAwakeAssertionState>();
    std::shared_ptr<FakeDriveHeartbeatWorkerState> driveWorker = std::make_shared<FakeDriveHeartbeatWorkerState>();
    // Every wait the model asked for; each one moves the clock on by its length and returns.
    std::vector<std::chrono::milliseconds> pauses;
    // Whether the model's watch of the sleep setting watches; the watch of the last parts().
    bool watchSetting = false;
    FakeSettingWatch *settingWatch = nullptr;
    // Watches nothing: a test emits stepped() as the kernel would when the clock is set.
    WallClockSteps *clockSteps = nullptr;
    // Replaces the real download inspector when set.
    SessionModel::DownloadObserving observeDownload;
    // The folder the installer reads the helper and the tool from (their digests go into the script).
    QTemporaryDir bundle;

    FakeSessionParts() {
        helper->readThrough(*toolRunner);
        const InstallLayout layout = bundleLayout();
        QDir().mkpath(QString::fromStdString(layout.libexecDir().string()));
        for (const auto &path : {layout.helperExecutable(), layout.powerTool()}) {
            QFile file(QString::fromStdString(path.string()));
            if (file.open(QIODevice::WriteOnly)) file.write("built program");
        }
    }

    InstallLayout bundleLayout() const { return InstallLayout{bundle.path().toStdString()}; }

    // Stores preferences as an earlier run of the application would have left them.
    void storePreferences(const WorkPreferences &preferences) { saveWorkPreferences(*defaults, preferences); }

    // The install scripts the model ran (each one pkexec call).
    int installScriptsRun() const { return static_cast<int>(installRunner->calls.size()); }

    SessionModel::Parts parts() {
        SessionModel::Parts parts;
        parts.controller = std::make_shared<PowerController>(toolRunner, helper, QStringLiteral("/fake/pmset"));
        parts.installer = std::make_shared<HelperInstaller>(installRunner, bundleLayout(), [] { return uid_t(1000); });
        parts.defaults = defaults;
        parts.state = state;
        parts.drives =
            std::make_unique<DriveAwakeController>(std::make_unique<FakeDriveAwakeAssertions>(driveAssertions),
                                                   std::make_unique<FakeDriveHeartbeatWorker>(driveWorker), false);
        parts.monitor = machine.parts(&clock);
        parts.screenAssertions = screenAssertions;
        parts.screenScheduler = screenScheduler;
        parts.isScreenSessionActive = [this] { return screenSessionActive; };
        parts.observeNotifications = false;
        parts.clock = &clock;
        if (observeDownload) parts.observeDownload = observeDownload;
        parts.pause = [this](std::chrono::milliseconds duration) { return pause(this, duration); };
        // Tests drive tick() themselves; a timer that fired on its own would make them flaky.
        parts.loopInterval = std::chrono::hours(24);
        // Not watching unless the test says so: the engine then reads the setting every 20 seconds.
        auto watch = std::make_unique<FakeSettingWatch>(watchSetting);
        settingWatch = watch.get();
        parts.settingWatch = std::move(watch);
        auto steps = std::make_unique<WallClockSteps>();
        clockSteps = steps.get();
        parts.clockSteps = std::move(steps);
        return parts;
    }

    std::unique_ptr<SessionModel> makeModel() { return std::make_unique<SessionModel>(parts()); }

private:
    static QCoro::Task<void> pause(FakeSessionParts *self, std::chrono::milliseconds duration) {
        self->pauses.push_back(duration);
        self->clock.advance(duration);
        co_return;
    }
};

}  // namespace nocturo::test
