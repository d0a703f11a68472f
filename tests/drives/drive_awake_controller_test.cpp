/*
 * Tests how the drive-awake controller keeps a system assertion and a heartbeat worker in step.
 * The first fixture gives it two fakes whose state the test shares, so a test calls the controller
 * and then reads which assertions were released and which configurations reached the worker. The
 * second fixture runs the real worker over fake files and timers, and there the tests await
 * finishPendingWork() before they count files or pulses. Worker reports arrive through the Qt
 * event loop, so tests pump events before they expect new volumes or messages.
 */
#include "drives/drive_awake_controller.h"
#include "drives/volume_heartbeat_worker.h"
#include "fakes/fake_drive_awake_assertions.h"
#include "fakes/fake_drive_heartbeat_io.h"
#include "fakes/fake_drive_heartbeat_timer.h"
#include "fakes/fake_drive_heartbeat_worker.h"
#include "harness/await.h"

#include "drive_test_printing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace nocturo;
using nocturo::test::fakeVolume;

namespace {

const QString usbPath = QStringLiteral("/media/u/USB");

// The controller owns both fakes, while the fixture shares their state with them. The records
// therefore stay readable after a test has destroyed the controller.
class DriveAwakeControllerTest : public ::testing::Test {
protected:
    DriveAwakeControllerTest()
        : assertions(std::make_shared<test::FakeDriveAwakeAssertionState>()),
          worker(std::make_shared<test::FakeDriveHeartbeatWorkerState>()),
          controller(std::make_unique<DriveAwakeController>(std::make_unique<test::FakeDriveAwakeAssertions>(assertions),
                                                            std::make_unique<test::FakeDriveHeartbeatWorker>(worker))) {}

    // Calling back() on an empty vector is undefined behaviour, so use this only after a call that
    // has sent the worker a configuration.
    const test::FakeDriveHeartbeatWorkerState::Configuration &lastConfiguration() const {
        return worker->configurations.back();
    }

    // Members are initialised in declaration order and the controller's initialiser uses both
    // states, so they must stay above it.
    std::shared_ptr<test::FakeDriveAwakeAssertionState> assertions;
    std::shared_ptr<test::FakeDriveHeartbeatWorkerState> worker;
    std::unique_ptr<DriveAwakeController> controller;
};

TEST_F(DriveAwakeControllerTest, SwitchingOnTwiceTakesOneAssertionAndStoppingTwiceReleasesItOnce) {
    controller->setSelectedVolumes({usbPath}, {{usbPath, "U-1"}});
    int changed = 0;
    QObject::connect(controller.get(), &DriveAwakeController::changed, [&] { ++changed; });
    controller->setEnabled(true);
    controller->setEnabled(true);
    EXPECT_TRUE(controller->isEnabled());
    EXPECT_EQ(assertions->created, 1);
    EXPECT_GE(changed, 1);
    // One configuration comes from setSelectedVolumes() while the mode is off, the other from the
    // first setEnabled(true). The repeated call sends none.
    ASSERT_EQ(worker->configurations.size(), 2u);
    EXPECT_TRUE(lastConfiguration().enabled);
    EXPECT_EQ(lastConfiguration().selectedPaths, std::vector<QString>{usbPath});
    EXPECT_EQ(lastConfiguration().expectedVolumeIdentifiers.at(usbPath), "U-1");

    controller->stop();
    controller->stop();
    controller->setEnabled(false);
    EXPECT_FALSE(controller->isEnabled());
    // Three switch-off calls leave a single entry, so the first stop() gave the assertion back and
    // the later two found nothing to release.
    EXPECT_EQ(assertions->released, std::vector<std::uint32_t>{7});
    ASSERT_EQ(worker->configurations.size(), 3u);
    EXPECT_FALSE(lastConfiguration().enabled);
    EXPECT_EQ(lastConfiguration().selectedPaths, std::vector<QString>{usbPath}) << "the selection is kept";
}

TEST_F(DriveAwakeControllerTest, AFailingAssertionLeavesTheModeOffWithItsSignedCode) {
    // The code is negative on purpose: printed as an unsigned 32-bit number it would read
    // 3758097122 and the message comparison below would fail.
    assertions->failure = -536870174;
    controller->setEnabled(true);
    EXPECT_FALSE(controller->isEnabled());
    EXPECT_EQ(controller->message(),
              std::optional<QString>("The system could not keep disks awake (error -536870174). Drive-awake mode is off."));
    // A failed switch-on ends before the worker is configured, and with no assertion taken there
    // is none to release.
    EXPECT_TRUE(worker->configurations.empty());
    EXPECT_TRUE(assertions->released.empty());

    // The next attempt starts from a clean message.
    assertions->failure.reset();
    controller->setEnabled(true);
    EXPECT_TRUE(controller->isEnabled());
    EXPECT_FALSE(controller->message().has_value());
}

// The mode is already off here, yet switching off still has work to do. A plain early return for
// "already off" would leave the old failure text standing.
TEST_F(DriveAwakeControllerTest, SwitchingOffAfterAFailedSwitchOnClearsTheFailureText) {
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop()" : "setEnabled(false)");
        assertions->failure = -5;
        controller->setEnabled(true);
        ASSERT_TRUE(controller->message().has_value());
        int changed = 0;
        // Connected after the failed switch-on, so the count covers the signal from the switch-off
        // alone.
        QObject::connect(controller.get(), &DriveAwakeController::changed, [&] { ++changed; });

        if (byStop)
            controller->stop();
        else
            controller->setEnabled(false);

        EXPECT_FALSE(controller->isEnabled());
        EXPECT_FALSE(controller->message().has_value());
        EXPECT_EQ(changed, 1);
        EXPECT_TRUE(assertions->released.empty());
        EXPECT_TRUE(worker->configurations.empty());
        // The lambda holds a reference to this round's counter, which dies with the loop body.
        // Left connected, it would write to a dead variable in the next round.
        QObject::disconnect(controller.get(), &DriveAwakeController::changed, nullptr, nullptr);
    }
}

TEST_F(DriveAwakeControllerTest, AReportSetsTheVolumesAlwaysAndTheMessageOnlyWhileOn) {
    const std::vector<AwakeVolume> volumes{fakeVolume(usbPath, "USB", "U-1")};
    const std::optional<QString> problem("Drive heartbeat paused. USB is unavailable or not writable.");

    // Reports come from the worker's thread and are applied on the GUI thread.
    std::thread([&] { test::reportFromWorker(*worker, volumes, problem); }).join();
    // join() shows only that the report was sent. The controller takes it over when this thread's
    // event loop runs.
    ASSERT_TRUE(test::processEventsUntil([&] { return !controller->availableVolumes().empty(); }));
    EXPECT_EQ(controller->availableVolumes(), volumes);
    // Checked after the volumes have arrived, so the missing message means it was ignored while
    // off, not that the report is still under way.
    EXPECT_FALSE(controller->message().has_value());

    controller->setEnabled(true);
    test::reportFromWorker(*worker, volumes, problem);
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->message().has_value(); }));
    EXPECT_EQ(controller->message(), problem);

    // With the mode still on, a report without a problem clears the earlier message and its empty
    // list replaces the volumes.
    test::reportFromWorker(*worker, {}, std::nullopt);
    ASSERT_TRUE(test::processEventsUntil([&] { return controller->availableVolumes().empty(); }));
    EXPECT_FALSE(controller->message().has_value());
}

TEST_F(DriveAwakeControllerTest, SelectionIsNormalisedAndIdentifiersFollowTheSelectedForm) {
    // Five paths shrink to one: the forms ending in "/" and "/./" fold into usbPath, while the
    // relative path and the one with a NUL character are dropped. U-1 is given under
    // "/media/u/USB/" and must end up under "/media/u/USB", or the selected path would have no
    // identifier.
    controller->setSelectedVolumes(
        {usbPath, usbPath + "/", "media/u/Relative", QString("/media/u/Nul") + QChar(u'\0'), usbPath + "/./"},
        {{usbPath + "/", "U-1"},
         {"/media/u/Unselected", "X-1"},
         {"media/u/Relative", "R-1"},
         {"/media/u/Other", ""}});
    EXPECT_EQ(controller->selectedVolumePaths(), QStringList{usbPath});
    EXPECT_EQ(controller->expectedVolumeIdentifiers(), (std::map<QString, QString>{{usbPath, "U-1"}}));
    // The worker is told of a new selection even while the mode is off.
    EXPECT_FALSE(lastConfiguration().enabled);
    EXPECT_EQ(lastConfiguration().selectedPaths, std::vector<QString>{usbPath});

    // Sorted and unique; an empty identifier for a selected path is dropped too.
    controller->setSelectedVolumes({"/media/b", "/media/a", "/media/b/"}, {{"/media/a", ""}, {"/media/b", "B"}});
    // "/media/b/" folds into "/media/b", so three entries become two. "/media/a" stays selected
    // although its empty identifier is dropped.
    EXPECT_EQ(controller->selectedVolumePaths(), (QStringList{"/media/a", "/media/b"}));
    EXPECT_EQ(controller->expectedVolumeIdentifiers(), (std::map<QString, QString>{{"/media/b", "B"}}));
}

TEST_F(DriveAwakeControllerTest, RefreshAndFinishPendingWorkGoToTheWorker) {
    controller->refreshVolumes();
    EXPECT_EQ(worker->refreshes, 1);
    // The worker's false must come back through the controller unchanged, together with the single
    // timeout it was given.
    worker->finishResult = false;
    EXPECT_FALSE(test::await(controller->finishPendingWork()));
    EXPECT_EQ(worker->finishTimeouts, std::vector<double>{2});
}

TEST_F(DriveAwakeControllerTest, QuittingTheApplicationSwitchesTheModeOff) {
    controller->setEnabled(true);
    // Invoking the signal by name lets the test raise it without ending the application. The
    // direct connection type makes the emission happen before the call returns.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_FALSE(controller->isEnabled());
    EXPECT_EQ(assertions->released.size(), 1u);

    // The last argument, false, keeps this controller from reacting to aboutToQuit, so the same
    // signal leaves it on.
    DriveAwakeController unobserving(std::make_unique<test::FakeDriveAwakeAssertions>(assertions),
                                     std::make_unique<test::FakeDriveHeartbeatWorker>(worker), false);
    unobserving.setEnabled(true);
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_TRUE(unobserving.isEnabled());
}

TEST_F(DriveAwakeControllerTest, DestructionReleasesTheAssertionAndTurnsTheWorkerOff) {
    controller->setSelectedVolumes({usbPath}, {{usbPath, "U-1"}});
    controller->setEnabled(true);
    controller.reset();
    EXPECT_EQ(assertions->released, std::vector<std::uint32_t>{7});
    // Destruction sends a last configuration that is off and has no paths, unlike stop(), which
    // keeps the selection.
    EXPECT_FALSE(lastConfiguration().enabled);
    EXPECT_TRUE(lastConfiguration().selectedPaths.empty());
    EXPECT_TRUE(worker->destroyed);
    EXPECT_FALSE(worker->handler) << "no report can reach the destroyed controller";
}

// With the real worker: the timer, the files and the queue as they work together.
class DriveAwakeControllerWithWorkerTest : public ::testing::Test {
protected:
    DriveAwakeControllerWithWorkerTest()
        : assertions(std::make_shared<test::FakeDriveAwakeAssertionState>()),
          volumes(std::make_shared<test::FakeDriveHeartbeatState>()),
          timers(std::make_shared<test::FakeHeartbeatTimerScheduling>()),
          controller(std::make_unique<DriveAwakeController>(
              std::make_unique<test::FakeDriveAwakeAssertions>(assertions),
              std::make_unique<VolumeHeartbeatWorker>(std::make_unique<test::FakeDriveHeartbeatIO>(volumes), timers))) {
        volumes->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
    }

    // These handles let a test watch files and timers that belong to the worker inside the
    // controller, even after the controller is gone.
    std::shared_ptr<test::FakeDriveAwakeAssertionState> assertions;
    std::shared_ptr<test::FakeDriveHeartbeatState> volumes;
    std::shared_ptr<test::FakeHeartbeatTimerScheduling> timers;
    std::unique_ptr<DriveAwakeController> controller;
};

TEST_F(DriveAwakeControllerWithWorkerTest, OnWithoutPathsHoldsTheAssertionOnlyUntilAPathIsSelected) {
    controller->setEnabled(true);
    ASSERT_TRUE(test::await(controller->finishPendingWork()));
    // Without a selected path the mode still takes its assertion, but no timer is scheduled and no
    // file is created.
    EXPECT_EQ(assertions->held.size(), 1u);
    EXPECT_EQ(timers->scheduled(), 0);
    EXPECT_TRUE(volumes->files().empty());

    controller->setSelectedVolumes({usbPath}, {{usbPath, "U-1"}});
    ASSERT_TRUE(test::await(controller->finishPendingWork()));
    EXPECT_EQ(timers->active(), 1);
    ASSERT_EQ(volumes->openFiles().size(), 1u);
    // The file gets its first pulse when it is created, before any timer has fired.
    EXPECT_EQ(volumes->openFiles()[0].pulses, 1);
    // The volume list travels by the event loop, so awaiting the worker alone does not guarantee
    // that it has arrived.
    EXPECT_TRUE(test::processEventsUntil([&] { return controller->availableVolumes().size() == 1; }));

    timers->fire();
    ASSERT_TRUE(test::await(controller->finishPendingWork()));
    // One pulse from creation and one from the timer make two.
    EXPECT_EQ(volumes->totalPulses(), 2);
}

TEST_F(DriveAwakeControllerWithWorkerTest, DestroyingTheControllerWhileOnReleasesAndRemovesTheFiles) {
    controller->setSelectedVolumes({usbPath}, {{usbPath, "U-1"}});
    controller->setEnabled(true);
    ASSERT_TRUE(test::await(controller->finishPendingWork()));
    ASSERT_EQ(volumes->openFiles().size(), 1u);

    controller.reset();
    // The assertion must be gone as soon as reset() returns. Files and timer are polled instead,
    // which allows the worker to finish removing them a little later.
    EXPECT_TRUE(assertions->held.empty());
    EXPECT_TRUE(test::processEventsUntil([&] { return volumes->openFiles().empty() && timers->active() == 0; }));
}

}  // namespace
