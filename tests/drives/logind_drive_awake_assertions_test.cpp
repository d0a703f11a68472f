// The disk-idle lock against python3-dbusmock's logind on a private system bus. The bus address
// is set before this process first connects; every daemon started here is ended here.
#include "drive_test_printing.h"
#include "drives/drive_awake_controller.h"
#include "drives/drive_awake_error.h"
#include "drives/logind_drive_awake_assertions.h"
#include "fakes/fake_drive_heartbeat_worker.h"
#include "harness/await.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace nocturo;

namespace {

struct Inhibitor {
    QString what, who, why, mode;
    bool operator==(const Inhibitor &) const = default;
};

void PrintTo(const Inhibitor &i, std::ostream *out) {
    *out << "(" << i.what.toStdString() << ", " << i.who.toStdString() << ", " << i.why.toStdString() << ", "
         << i.mode.toStdString() << ")";
}

const Inhibitor ours{"idle", "Nocturo", "Nocturo: keep disks awake during a work session", "block"};

pid_t spawn(const std::vector<std::string> &command, int stdoutFd) {
    std::vector<char *> argv;
    for (const std::string &part : command) argv.push_back(const_cast<char *>(part.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

class LogindLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        busDirectory = new QTemporaryDir();
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const std::string socket = busDirectory->filePath("system_bus_socket").toStdString();
        busPid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1",
                        "--address=unix:path=" + socket},
                       pipeFds[1]);
        close(pipeFds[1]);
        ASSERT_GT(busPid, 0);
        std::string address;
        char c;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') address += c;
        close(pipeFds[0]);
        ASSERT_FALSE(address.empty());
        // Before the first connection: Qt reads it once.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(QDBusConnection::systemBus().isConnected());
    }

    static void TearDownTestSuite() {
        end(busPid);
        delete busDirectory;
        busDirectory = nullptr;
    }

    void TearDown() override { end(logindPid); }

    void startLogind() {
        logindPid = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, -1);
        ASSERT_GT(logindPid, 0);
        ASSERT_TRUE(test::processEventsUntil(
            [] { return QDBusConnection::systemBus().interface()->isServiceRegistered("org.freedesktop.login1").value(); },
            std::chrono::seconds(20)));
    }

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
        return test::processEventsUntil([count] { return inhibitors().size() == count; });
    }

    static inline QTemporaryDir *busDirectory = nullptr;
    static inline pid_t busPid = -1;
    pid_t logindPid = -1;
};

TEST_F(LogindLockTest, EachAssertionIsAnIdleBlockLockHeldUntilItsRelease) {
    startLogind();
    auto assertions = std::make_unique<SystemDriveAwakeAssertions>();
    const std::uint32_t first = assertions->createDiskAssertion();
    const std::uint32_t second = assertions->createDiskAssertion();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    ASSERT_TRUE(eventuallyHeld(2));
    EXPECT_EQ(inhibitors(), (std::vector<Inhibitor>{ours, ours}));

    assertions->release(0);
    assertions->release(first + second + 100);
    assertions->release(first);
    EXPECT_TRUE(eventuallyHeld(1));
    assertions->release(first);
    EXPECT_TRUE(eventuallyHeld(1));

    // Whatever is still held goes with the manager.
    assertions.reset();
    EXPECT_TRUE(eventuallyHeld(0));
}

TEST_F(LogindLockTest, WithoutLogindSwitchingOnFailsWithTheUnsupportedCode) {
    SystemDriveAwakeAssertions assertions;
    try {
        assertions.createDiskAssertion();
        ADD_FAILURE() << "an assertion without logind";
    } catch (const DriveAwakeError &error) {
        EXPECT_EQ(error.code(), SystemDriveAwakeAssertions::errorUnsupported);
    }

    auto worker = std::make_shared<test::FakeDriveHeartbeatWorkerState>();
    DriveAwakeController controller(nullptr, std::make_unique<test::FakeDriveHeartbeatWorker>(worker));
    controller.setEnabled(true);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(controller.message(),
              std::optional<QString>("macOS could not keep disks awake (error -536870201). Drive-awake mode is off."));
}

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
