// The container harness itself: a boot shows a real systemd, system bus and logind, keeps what it
// was asked to keep, and a failing or hanging step fails with its output and the journal's tail.
#include "harness/systemd_container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace nocturo::test {
namespace {

using namespace std::chrono_literals;

// Each test builds its own SystemdContainer in its body, which GoogleTest does not enter once
// SetUp has skipped, so no machine is made on a host that cannot boot one.
class Container : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = SystemdContainer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(Container, BootsARealSystemdWithItsBusAndLogindAndKeepsWhatItWasAskedTo) {
    SystemdContainer machine("harness");
    machine.keep("/var/lib/nocturo-harness");
    // The shell runs with -e, so each command is a check as well: `test -x` prints nothing and
    // fails the boot through its exit status alone. The two marks written last are what the second
    // boot reads back.
    const auto first = machine.run(
        "/usr/bin/cat /proc/1/comm > \"$RESULTS/init\"\n"
        "/usr/bin/busctl --system --no-pager call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
        "GetNameOwner s org.freedesktop.login1 > \"$RESULTS/logind\"\n"
        "/usr/bin/systemd-inhibit --list --no-pager > \"$RESULTS/locks\"\n"
        "test -x \"$NOCTURO_STAGE_DIR/libexec/nocturo/pmset\"\n"
        "echo kept > /var/lib/nocturo-harness/mark\n"
        "echo written > /usr/local/mark\n");
    ASSERT_TRUE(first.passed()) << first.report();
    EXPECT_EQ(machine.result("init"), "systemd\n");
    // busctl prints a string reply as its type and the quoted value, such as `s ":1.5"`, and
    // unique bus names begin with a colon. rfind with position 0 matches at the start only.
    EXPECT_EQ(machine.result("logind").rfind("s \":", 0), 0u) << machine.result("logind");
    EXPECT_EQ(machine.result("locks"), "No inhibitors.\n");
    EXPECT_TRUE(std::filesystem::exists(machine.keptFolder("/var/lib/nocturo-harness") / "mark"));

    // The same object boots again, so the kept folder and /usr/local come back while the rest of
    // the root is new.
    const auto second = machine.run(
        "/usr/bin/cat /var/lib/nocturo-harness/mark /usr/local/mark > \"$RESULTS/seen\"\n");
    ASSERT_TRUE(second.passed()) << second.report();
    EXPECT_EQ(machine.result("seen"), "kept\nwritten\n");
    std::printf("boot, step and power-off: %lld ms, then %lld ms\n", static_cast<long long>(first.duration.count()),
                static_cast<long long>(second.duration.count()));
}

TEST_F(Container, AFailingStepReportsItsStatusItsOutputAndTheJournal) {
    SystemdContainer machine("harness-fail");
    // `false` ends the shell with status 1 before the last echo, yet the container still powers
    // off by itself, so ended is true and only stepStatus shows the failure.
    const auto boot = machine.run("echo 'the step speaks'\nfalse\necho 'never reached'\n");
    EXPECT_TRUE(boot.ended);
    EXPECT_EQ(boot.stepStatus, 1);
    EXPECT_FALSE(boot.passed());
    EXPECT_NE(boot.report().find("the step speaks"), std::string::npos) << boot.report();
    EXPECT_EQ(boot.report().find("never reached"), std::string::npos);
    EXPECT_NE(boot.journalTail.find(machine.machineName() + " systemd[1]:"), std::string::npos) << boot.journalTail;
}

TEST_F(Container, AHangingStepIsStoppedAtTheLimit) {
    SystemdContainer machine("harness-hang");
    // The limit covers the boot and the step together. The echo comes first so that the report can
    // be seen to hold output written before the hang.
    const auto boot = machine.run("echo 'waiting forever'\nexec /usr/bin/sleep infinity\n", 5s);
    EXPECT_FALSE(boot.ended);
    EXPECT_FALSE(boot.passed());
    EXPECT_NE(boot.report().find("did not power off in time"), std::string::npos) << boot.report();
    EXPECT_NE(boot.report().find("waiting forever"), std::string::npos) << boot.report();
}

}  // namespace
}  // namespace nocturo::test
