/*
 * Runs real child processes through SystemPowerProcessRunner and checks the status and text that
 * come back. Shell scripts go through runShell, which turns a thrown launch error into a value,
 * and resultOf then reports such an error as a test failure. The other tests await the runner
 * directly, to look at the launch error itself and at two runs queued on one runner.
 */
#include "power/system_power_process_runner.h"
#include "harness/await.h"
#include "power/power_control_error.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <variant>

#include <sys/stat.h>

using namespace nocturo;

namespace {

using Outcome = std::variant<PowerProcessResult, PowerControlError>;

Outcome runShell(SystemPowerProcessRunner &runner, const QString &script) {
    try {
        return test::await(runner.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}));
    } catch (const PowerControlError &error) {
        return error;
    }
}

// Reports an unexpected launch error with its message and returns an empty result, so the caller's
// comparison still runs instead of std::get throwing.
PowerProcessResult resultOf(const Outcome &outcome) {
    if (const auto *error = std::get_if<PowerControlError>(&outcome)) {
        ADD_FAILURE() << error->message().toStdString();
        return {};
    }
    return std::get<PowerProcessResult>(outcome);
}

}  // namespace

struct ChildCase {
    const char *name;
    const char *script;
    PowerProcessResult expected;
};

void PrintTo(const ChildCase &c, std::ostream *os) {
    *os << c.name;
}

class ProcessRunner : public testing::TestWithParam<ChildCase> {};

TEST_P(ProcessRunner, CollectsStatusAndCombinedOutput) {
    // The test's own environment must not leak a translation into the child's output.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // Both variables stay set in the test process afterwards. They are overwritten for each case,
    // so the order of the cases does not matter.
    setenv("NOCTURO_RUNNER_MARK", "kept", 1);
    SystemPowerProcessRunner runner;
    EXPECT_EQ(resultOf(runShell(runner, QString::fromUtf8(GetParam().script))), GetParam().expected);
}

// A child ended by a signal is given 128 plus its number, so signal 9 becomes 137. Octal 377 is a
// byte that UTF-8 does not allow and turns into U+FFFD; the literal is split because the "b" would
// otherwise be read as another hexadecimal digit. The 200000 bytes exceed the usual pipe buffer,
// so the output must be drained while the child runs or the child would block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessRunner,
    testing::Values(
        ChildCase{
            "BothOutputsInOnePipeInOrder", "printf 'out1 '; printf 'err1 ' >&2; printf out2", {0, "out1 err1 out2"}},
        ChildCase{"NonZeroStatusIsAResult", "echo failed >&2; exit 3", {3, "failed\n"}},
        ChildCase{"EnvironmentKeptWithCLocale", "printf '%s %s' \"$LC_ALL\" \"$NOCTURO_RUNNER_MARK\"", {0, "C kept"}},
        ChildCase{"InputIsTheNullDevice", "readlink /proc/self/fd/0; cat", {0, "/dev/null\n"}},
        ChildCase{"InvalidUtf8IsReplaced",
                  "printf 'a\\377b'",
                  {0, QString::fromUtf8("a\xEF\xBF\xBD"
                                        "b")}},
        ChildCase{"KilledBySignal", "printf x; kill -9 $$", {137, "x"}},
        ChildCase{"LargeOutput", "head -c 200000 /dev/zero | tr '\\0' y", {0, QString(200000, QLatin1Char('y'))}}),
    [](const testing::TestParamInfo<ChildCase> &info) { return std::string(info.param.name); });

TEST(ProcessRunner, LaunchFailureCarriesTheSystemsDescription) {
    QTemporaryDir dir;
    // Made without an execute bit, which stops even root from starting it, so the result does not
    // depend on who runs the test.
    const QString notExecutable = dir.filePath(QStringLiteral("tool"));
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    ::chmod(notExecutable.toLocal8Bit().constData(), 0644);

    SystemPowerProcessRunner runner;
    struct {
        QString path;
        QString detail;
    } cases[] = {
        {dir.filePath(QStringLiteral("missing")),
         QStringLiteral("Could not start %1: No such file or directory.").arg(dir.filePath(QStringLiteral("missing")))},
        {notExecutable, QStringLiteral("Could not start %1: Permission denied.").arg(notExecutable)},
    };
    for (const auto &c : cases) {
        try {
            // The launch error arrives through the awaited task. Reaching the next line means that
            // something was started.
            test::await(runner.run(c.path, {}));
            ADD_FAILURE() << "launched " << c.path.toStdString();
        } catch (const PowerControlError &error) {
            EXPECT_EQ(error, PowerControlError::commandFailed(c.detail)) << error.message().toStdString();
        }
    }
}

TEST(ProcessRunner, RunsOneChildAtATime) {
    // Both children claim the same folder; a second one starting before the first ended would
    // find it taken. The short sleep is real time: overlap is what is being looked for.
    QTemporaryDir dir;
    // mkdir either creates the folder or fails, so it works as a lock. On an overlap the second
    // child prints "overlap" and mkdir's own message, and the empty output expected below no
    // longer matches.
    const QString script =
        QStringLiteral("mkdir '%1/claim' || echo overlap; sleep 0.2; rmdir '%1/claim'").arg(dir.path());
    SystemPowerProcessRunner runner;
    const QStringList arguments{QStringLiteral("-c"), script};
    // Both runs are requested on the same runner before either is awaited; awaiting the first
    // straight away would keep them apart whatever the runner did.
    auto first = runner.run(QStringLiteral("/bin/sh"), arguments);
    auto second = runner.run(QStringLiteral("/bin/sh"), arguments);
    EXPECT_EQ(test::await(std::move(first)), (PowerProcessResult{0, ""}));
    EXPECT_EQ(test::await(std::move(second)), (PowerProcessResult{0, ""}));
}
