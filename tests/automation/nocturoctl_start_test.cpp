// nocturoctl when Nocturo is not running: the bus starts it through an activation file, as an
// installed one does, and the command must reach it once it can act. A stand-in plays the
// application's first moments: the still-starting error, then a status of "updating" while
// commands are acknowledged but not acted on.

#include "scripting_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nocturo {
namespace {

namespace fs = std::filesystem;

const QString acknowledged =
    QStringLiteral("Request accepted: start session. Use session status to check the result.\n");
const QString stillStarting =
    QStringLiteral("nocturoctl: Nocturo is still starting or shutting down. Try again shortly. (error -10000)\n");

// A bus of its own for each case, so that no stand-in of an earlier case owns the name.
class StandInBus {
public:
    StandInBus() {
        char pattern[] = "/tmp/nocturoctl-start-XXXXXX";
        if (mkdtemp(pattern)) m_root = pattern;
        fs::create_directories(services());
    }
    ~StandInBus() {
        m_bus.reset();  // ends the stand-in with the bus before its folder goes
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }
    StandInBus(const StandInBus &) = delete;
    StandInBus &operator=(const StandInBus &) = delete;

    // The stand-in's command line: still starting for the first `starting` calls, then busy for
    // `updating` calls.
    std::vector<std::string> standIn(int starting, int updating) const {
        return {"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/automation/nocturo_stand_in.py", log().string(),
                std::to_string(starting), std::to_string(updating)};
    }

    // Writes the activation file for `exec` (none when empty) and starts the bus.
    std::string start(const std::vector<std::string> &exec) {
        if (m_root.empty()) return "no temporary folder";
        if (!exec.empty()) {
            std::ofstream file(services() / "local.plenor.Nocturo.service");
            file << "[D-BUS Service]\nName=local.plenor.Nocturo\nExec=";
            for (std::size_t i = 0; i < exec.size(); ++i) file << (i ? " " : "") << exec[i];
            file << "\n";
        }
        m_bus.emplace(test::PrivateBusOptions{.exportAddress = false, .serviceFolder = services().string()});
        return m_bus->start();
    }

    test::PrivateBus &bus() { return *m_bus; }

    test::ProgramRun ctl(const QStringList &arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(m_bus->address()));
        return test::runProgram(QStringLiteral(NOCTURO_STAGE_DIR "/bin/nocturoctl"), arguments, environment);
    }

    // What the stand-in was asked, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    fs::path services() const { return m_root / "services"; }
    fs::path log() const { return m_root / "calls"; }

    fs::path m_root;
    std::optional<test::PrivateBus> m_bus;
};

QStringList words(const char *text) {
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

struct StartRow {
    const char *name;
    int starting;  // still-starting answers; -1: the activated program exits without the name
    int updating;  // busy answers after those
    QStringList command;
    int exitCode;
    QString out;
    QString err;  // the beginning
    std::vector<std::string> calls;
};

TEST(NocturoctlStartTest, ACommandThatStartsNocturoWaitsUntilItIsReady) {
    const std::vector<StartRow> rows{
        {"start session: still starting twice, then busy twice",
         2,
         2,
         words("start session"),
         0,
         acknowledged,
         {},
         {"SessionStatus starting", "SessionStatus starting", "SessionStatus updating", "SessionStatus updating",
          "SessionStatus ready", "StartSession ready", "SessionStatus ready"}},
        {"session status: the last of the waiting calls is the answer",
         1,
         1,
         words("session status"),
         0,
         QStringLiteral("idle; session=none; triggers=; batteryCutoff=false; screen=false; drives=false; "
                        "error=none\n"),
         {},
         {"SessionStatus starting", "SessionStatus updating", "SessionStatus ready"}},
        {"the started program never takes the name",
         -1,
         0,
         words("start session"),
         69,
         {},
         QStringLiteral("nocturoctl: Nocturo is not running and could not be started (no answer from "
                        "local.plenor.Nocturo"),
         {}},
    };
    for (const StartRow &row : rows) {
        SCOPED_TRACE(row.name);
        StandInBus standIn;
        ASSERT_EQ(standIn.start(row.starting < 0 ? std::vector<std::string>{"/bin/false"}
                                                 : standIn.standIn(row.starting, row.updating)),
                  "");
        const test::ProgramRun run = standIn.ctl(row.command);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.out);
        EXPECT_TRUE(run.err.startsWith(row.err)) << run.err.toStdString();
        EXPECT_EQ(run.err.count(QLatin1Char('\n')), row.err.isEmpty() ? 0 : 1) << run.err.toStdString();
        EXPECT_EQ(standIn.calls(), row.calls);
    }
}

// Nocturo was running already: a command waits while it is busy (the refusal would be all it got),
// and a Nocturo that stays busy or shutting down is sent the command at the limit, whose refusal is
// then the answer.
TEST(NocturoctlStartTest, ARunningNocturoIsWaitedForWhileItIsBusy) {
    const std::vector<StartRow> rows{
        {"busy for five calls, then ready",
         0,
         5,
         words("start session"),
         0,
         acknowledged,
         {},
         {"SessionStatus updating", "SessionStatus updating", "SessionStatus updating", "SessionStatus updating",
          "SessionStatus updating", "SessionStatus ready", "StartSession ready", "SessionStatus ready"}},
        {"shutting down for good: refused at the limit",
         1000,
         0,
         words("stop session"),
         1,
         {},
         stillStarting,
         {}},
    };
    for (const StartRow &row : rows) {
        SCOPED_TRACE(row.name);
        StandInBus standIn;
        ASSERT_EQ(standIn.start({}), "");
        ASSERT_EQ(standIn.bus().startService(standIn.standIn(row.starting, row.updating), "local.plenor.Nocturo"), "");
        const test::ProgramRun run = standIn.ctl(row.command);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(run.out, row.out);
        EXPECT_TRUE(run.err.startsWith(row.err)) << run.err.toStdString();
        if (row.calls.empty()) {
            EXPECT_EQ(standIn.calls().back(), "StopSession starting") << "the command itself goes out at the end";
        } else {
            EXPECT_EQ(standIn.calls(), row.calls);
        }
    }
}

}  // namespace
}  // namespace nocturo
