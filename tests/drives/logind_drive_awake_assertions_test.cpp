// The disk-idle lock against python3-dbusmock's logind on a private system bus. The bus address
// is set before this process first connects; every daemon started here is ended here.
#include "drive_test_printing.h"
#include "drives/drive_awake_controller.h"
#include "drives/drive_awake_error.h"
#include "drives/logind_drive_awake_assertions.h"
#include "fakes/fake_drive_heartbeat_worker.h"
#include "harness/await.h"
#include "harness/private_bus.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>

using namespace nocturo;

namespace {

// Holds the four text fields of a logind inhibitor. The user and process ids are left out because
// they vary from run to run, which lets whole lists be compared with fixed values.
struct Inhibitor {
    QString what, who, why, mode;
    bool operator==(const Inhibitor &) const = default;
};

void PrintTo(const Inhibitor &i, std::ostream *out) {
    *out << "(" << i.what.toStdString() << ", " << i.who.toStdString() << ", " << i.why.toStdString() << ", "
         << i.mode.toStdString() << ")";
}

// What logind must list for each assertion, whether it was made directly or through the
// controller.
const Inhibitor ours{"idle", "Nocturo", "Nocturo: keep disks awake during a work session", "block"};

// One private bus serves the whole suite, while the mock logind is started by the tests that want
// it and stopped after each, so no lock carries over and a test can also run without the service.
class LogindLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new test::PrivateBus({.kind = test::BusKind::system});
        // Before the first connection: Qt reads the address once.
        ASSERT_EQ(bus->start(), "");
        ASSERT_TRUE(QDBusConnection::systemBus().isConnected());
    }

    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    // Also runs after the test that never started logind.
    void TearDown() override { bus->stop("org.freedesktop.login1"); }

    // A failed assertion returns only from this helper; the calling test carries on.
    void startLogind() {
        ASSERT_EQ(bus->startMock({"--system", "--template", "logind"}, "org.freedesktop.login1",
                                 {.limit = std::chrono::seconds(20)}),
                  "");
    }

    // The reply is an array of structures with four strings and two unsigned integers. They must
    // be read in exactly that order, so uid and pid are taken out although nothing uses them. An
    // error reply gives an empty list, just as a logind without locks does.
    static std::vector<Inhibitor> inhibitors() {
        const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"));
        std::vector<Inhibitor> list;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return list;
        const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            Inhibitor item;
            uint uid = 0;
            uint pid = 0;
            argument.beginStructure();
            argument >> item.what >> item.who >> item.why >> item.mode >> uid >> pid;
            argument.endStructure();
            list.push_back(item);
        }
        argument.endArray();
        return list;
    }

    // The mock notices a closed lock when its end of the pipe hangs up, a moment later.
    static bool eventuallyHeld(std::size_t count) {
        // Asks logind again on each pass, because the count has to come from the service and not
        // from this process.
        return test::processEventsUntil([count] { return inhibitors().size() == count; });
    }

    // Owned by the suite: created before its first test and deleted after its last.
    static inline test::PrivateBus *bus = nullptr;
};

// Two assertions must give two separate locks, so that releasing one leaves the other in place.
TEST_F(LogindLockTest, EachAssertionIsAnIdleBlockLockHeldUntilItsRelease) {
    startLogind();
    auto assertions = std::make_unique<SystemDriveAwakeAssertions>();
    const std::uint32_t first = assertions->createDiskAssertion();
    const std::uint32_t second = assertions->createDiskAssertion();
    // Zero is never handed out as an id, which is why release(0) below must change nothing.
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    ASSERT_TRUE(eventuallyHeld(2));
    EXPECT_EQ(inhibitors(), (std::vector<Inhibitor>{ours, ours}));

    assertions->release(0);
    // This sum is larger than either id, for instance 103 for 1 and 2, so it stands for an id that
    // was never issued.
    assertions->release(first + second + 100);
    assertions->release(first);
    EXPECT_TRUE(eventuallyHeld(1));
    // Releasing the same id twice must not take the second lock with it.
    assertions->release(first);
    EXPECT_TRUE(eventuallyHeld(1));

    // Whatever is still held goes with the manager.
    assertions.reset();
    EXPECT_TRUE(eventuallyHeld(0));
}

// Looks at one failure from two sides: the assertions object throws, while the controller catches
// this, stays off and puts the code into its message.
TEST_F(LogindLockTest, WithoutLogindSwitchingOnFailsWithTheUnsupportedCode) {
    SystemDriveAwakeAssertions assertions;
    try {
        assertions.createDiskAssertion();
        ADD_FAILURE() << "an assertion without logind";
    } catch (const DriveAwakeError &error) {
        EXPECT_EQ(error.code(), SystemDriveAwakeAssertions::errorUnsupported);
    }

    // The fake worker takes the place of the heartbeat worker, so the outcome depends on the lock
    // alone.
    auto worker = std::make_shared<test::FakeDriveHeartbeatWorkerState>();
    DriveAwakeController controller(nullptr, std::make_unique<test::FakeDriveHeartbeatWorker>(worker));
    controller.setEnabled(true);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(controller.message(),
              std::optional<QString>("The system could not keep disks awake (error -536870201). Drive-awake mode is off."));
}

// The controller gets a null first argument and still takes its lock through logind, as the listed
// entry shows. Switching off must release that lock while the controller is still alive, not only
// on destruction.
TEST_F(LogindLockTest, TheControllerHoldsTheLockExactlyWhileTheModeIsOn) {
    startLogind();
    auto worker = std::make_shared<test::FakeDriveHeartbeatWorkerState>();
    DriveAwakeController controller(nullptr, std::make_unique<test::FakeDriveHeartbeatWorker>(worker));
    controller.setEnabled(true);
    ASSERT_TRUE(controller.isEnabled());
    ASSERT_TRUE(eventuallyHeld(1));
    EXPECT_EQ(inhibitors().at(0), ours);
    controller.setEnabled(false);
    EXPECT_TRUE(eventuallyHeld(0));
}

}  // namespace
