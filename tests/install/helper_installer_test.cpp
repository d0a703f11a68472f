/*
 * Tests the way from an install or uninstall request to a pkexec call, and from that call's exit
 * status and output to the error the user sees. The fixture lays out a temporary install folder
 * and passes a fake runner to the installer: tests queue results in it before a request and read
 * the recorded calls afterwards. Whether the layout holds a setup program decides between a shell
 * script and that program. The text builders for quoting, wrapping and scripts are tested apart
 * from this, several of them against a real /bin/sh.
 */
#include "install/helper_installer.h"

#include "fakes/fake_power_process_runner.h"
#include "harness/await.h"
#include "power/power_control_error.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

namespace nocturo {
namespace {

using test::FakePowerProcessRunner;

// An application install folder holding a helper and a tool with known bytes.
class InstallerFixture : public ::testing::Test {
protected:
    // The prefix comes first, because the paths asked for below are derived from it. The contents
    // matter too: the install test holds the SHA-256 digests of these exact bytes.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        layout.prefix = folder.path().toStdString();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(layout.libexecDir().string())));
        write(layout.helperExecutable(), "abc");
        write(layout.powerTool(), "tool bytes");
    }

    // Empty bytes give an empty file. The ASSERT macros return from this function, not from the
    // calling test, which goes on with a recorded failure.
    static void write(const std::filesystem::path &path, const QByteArray &bytes) {
        QFile file(QString::fromStdString(path.string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The user id is handed over as a function, so a test can pose as root with 0 without changing
    // the process.
    HelperInstaller installer(uid_t user = 1000) {
        return HelperInstaller(runner, layout, [user] { return user; });
    }

    QTemporaryDir folder;
    InstallLayout layout;
    std::shared_ptr<FakePowerProcessRunner> runner = std::make_shared<FakePowerProcessRunner>();
};

// Awaits a task that has to fail and returns the caught error for comparison. An exception of
// another type is not caught here and fails the test by leaving it. When the task succeeds there
// is no error to return, so a logic_error ends the test.
template <typename Error>
Error failureOf(QCoro::Task<void> task) {
    try {
        test::await(std::move(task));
    } catch (const Error &error) {
        return error;
    }
    ADD_FAILURE() << "the task did not fail with the expected error type";
    throw std::logic_error("no failure");
}

// What a POSIX shell makes of `text` (run for real, so quoting mistakes show).
QString shellOutput(const QString &source, int *status = nullptr) {
    QProcess shell;
    // Shell complaints on stderr join the output, so a syntax error spoils the comparison instead
    // of passing unnoticed.
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), source});
    EXPECT_TRUE(shell.waitForFinished(10000));
    if (status) *status = shell.exitCode();
    return QString::fromUtf8(shell.readAll());
}

TEST_F(InstallerFixture, RefusesToInstallForRootWithoutRunningAnything) {
    auto subject = installer(0);
    const auto error = failureOf<HelperInstallationError>(subject.install());
    EXPECT_EQ(error, HelperInstallationError::failed(QStringLiteral("Open this app from your regular user account.")));
    EXPECT_EQ(
        error.message(),
        QStringLiteral("Nocturo could not finish setup or removal. Open this app from your regular user account."));
    // An empty call list proves that the user id is checked before pkexec is involved.
    EXPECT_TRUE(runner->calls.isEmpty());
}

struct MissingCase {
    const char *name;
    bool helper;  // which file is spoiled
    bool remove;  // removed, or left empty
};

void PrintTo(const MissingCase &row, std::ostream *out) {
    *out << row.name;
}

class MissingHelperTest : public InstallerFixture, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingHelperTest, FailsBeforeAskingForApproval) {
    // SetUp has already written both files with content, so just the chosen one is spoiled. An
    // empty file counts as missing, like an absent one.
    const auto path = GetParam().helper ? layout.helperExecutable() : layout.powerTool();
    if (GetParam().remove)
        std::filesystem::remove(path);
    else
        write(path, {});
    auto subject = installer();
    const auto error = failureOf<HelperInstallationError>(subject.install());
    EXPECT_EQ(error, HelperInstallationError::missingHelper());
    EXPECT_EQ(error.message(),
              QStringLiteral("The helper is missing from Nocturo. Rebuild or replace the app, then try again."));
    EXPECT_TRUE(runner->calls.isEmpty());
}

// The last argument turns the row names into test name suffixes, which GoogleTest limits to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, MissingHelperTest,
                         ::testing::Values(MissingCase{"helperAbsent", true, true},
                                           MissingCase{"helperEmpty", true, false},
                                           MissingCase{"toolAbsent", false, true},
                                           MissingCase{"toolEmpty", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallerFixture, AFolderNameThatIsNotTextIsNamedAsTheProblem) {
    // Bytes no text encoding gives back unchanged: the helper is there, but its path cannot be
    // handed on as it is.
    layout.prefix = layout.prefix / "Programs \xff\xfe";
    // The files are made with std::filesystem and std::ofstream, since write() goes through
    // QString and would lose the two odd bytes.
    std::filesystem::create_directories(layout.libexecDir());
    for (const auto &file : {layout.helperExecutable(), layout.powerTool()}) {
        std::ofstream(file, std::ios::binary) << "bytes";
        // Proves that the files exist under the odd name, so the error below cannot stem from a
        // missing helper.
        ASSERT_TRUE(std::filesystem::is_regular_file(file));
    }
    auto subject = installer();
    const auto error = failureOf<HelperInstallationError>(subject.install());
    EXPECT_EQ(error, HelperInstallationError::failed(QString::fromUtf8(HelperInstaller::unusableFolderDetail)));
    EXPECT_TRUE(runner->calls.isEmpty());
}

TEST_F(InstallerFixture, UnreadableHelperIsMissing) {
    // A folder where the file should be cannot be read as one.
    std::filesystem::remove(layout.helperExecutable());
    std::filesystem::create_directory(layout.helperExecutable());
    auto subject = installer();
    EXPECT_EQ(failureOf<HelperInstallationError>(subject.install()), HelperInstallationError::missingHelper());
}

TEST_F(InstallerFixture, InstallHandsPkexecTheScriptWithDigestsAndUnit) {
    auto subject = installer(1000);
    test::await(subject.install());

    ASSERT_EQ(runner->calls.size(), 1);
    const auto &call = runner->calls.front();
    EXPECT_EQ(call.executable, QStringLiteral("/usr/bin/pkexec"));
    ASSERT_EQ(call.arguments.size(), 3);
    EXPECT_EQ(call.arguments[0], QStringLiteral("/bin/sh"));
    EXPECT_EQ(call.arguments[1], QStringLiteral("-c"));

    // SHA-256 of "abc" and of "tool bytes", as 64 lowercase hex digits.
    const QString helperDigest = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const QString toolDigest = QStringLiteral("b0335dc5c19f374fb20d56c5e3764727a1dc64df38c0a2f4239d35a6ef4a3e82");
    const QString unit = HelperInstaller::jobDescription(1000, HelperInstaller::documentationFor(layout));
    // The expected script is rebuilt with the same builders, so the comparison checks which values
    // install() passes. The unit travels as base64, which keeps its line breaks and special
    // characters out of the script text.
    const QString script = HelperInstaller::installScript(
        QString::fromStdString(layout.helperExecutable().string()), helperDigest,
        QString::fromStdString(layout.powerTool().string()), toolDigest, QString::fromLatin1(unit.toUtf8().toBase64()));
    EXPECT_EQ(call.arguments[2],
              HelperInstaller::authorizationSource(
                  script, QStringLiteral("Nocturo needs to install its sleep helper once. Later sessions will not ask "
                                         "for a password.")));

    // The unit's own text is checked here, since the comparison above would also hold if the
    // builder produced a wrong unit.
    EXPECT_TRUE(unit.contains(
        QStringLiteral("\nExecStart=/usr/local/libexec/local.plenor.vigilum.helper --allowed-uid 1000\n")));
    EXPECT_TRUE(unit.contains(QStringLiteral("\nRestart=always\n")));
    EXPECT_TRUE(unit.contains(QStringLiteral("\nRestartSec=5\n")));
    // systemd reads % in a unit file as the start of a specifier, so the percent signs of the
    // encoded URL are doubled: a space in the folder name becomes %20 and then %%20.
    EXPECT_TRUE(unit.contains(QStringLiteral("\nDocumentation=") +
                              QUrl::fromLocalFile(QString::fromStdString(
                                                      (layout.prefix / "share/doc/nocturo/README.md").string()))
                                  .toString(QUrl::FullyEncoded)
                                  .replace(QStringLiteral("%"), QStringLiteral("%%")) +
                              QStringLiteral("\n")));
}

TEST_F(InstallerFixture, UninstallHandsPkexecTheFixedScript) {
    auto subject = installer();
    test::await(subject.uninstall());
    ASSERT_EQ(runner->calls.size(), 1);
    EXPECT_EQ(runner->calls.front().executable, QStringLiteral("/usr/bin/pkexec"));
    EXPECT_EQ(runner->calls.front().arguments,
              (QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                           HelperInstaller::authorizationSource(
                               HelperInstaller::uninstallScript(),
                               QStringLiteral("Nocturo will remove its helper and restore normal sleep. The app will "
                                              "then move to the Trash."))}));
}

// The package's install holds its setup program: pkexec is asked to run that with nothing but the
// verb and the user, so polkit picks the package's action (and its message) by the program.
TEST_F(InstallerFixture, PackageInstallRunsItsSetupProgramThroughPkexec) {
    // Writing this file turns the layout into a package install, so it has to happen before the
    // requests.
    write(layout.setupProgram(), "setup");
    ASSERT_TRUE(layout.isPackage());
    auto subject = installer(1234);
    test::await(subject.install());
    test::await(subject.uninstall());
    const QString program = QString::fromStdString(layout.setupProgram().string());
    ASSERT_EQ(runner->calls.size(), 2);
    for (const auto &call : runner->calls) EXPECT_EQ(call.executable, QStringLiteral("/usr/bin/pkexec"));
    EXPECT_EQ(runner->calls[0].arguments, (QStringList{program, QStringLiteral("install"), QStringLiteral("1234")}));
    EXPECT_EQ(runner->calls[1].arguments, (QStringList{program, QStringLiteral("uninstall")}));
}

TEST_F(InstallerFixture, PackageInstallIsStillRefusedForRoot) {
    write(layout.setupProgram(), "setup");
    auto subject = installer(0);
    EXPECT_EQ(failureOf<HelperInstallationError>(subject.install()),
              HelperInstallationError::failed(QStringLiteral("Open this app from your regular user account.")));
    EXPECT_TRUE(runner->calls.isEmpty());
}

// The third argument replaces the helper path: without it the unit in the install test names
// /usr/local/libexec, here it names the packaged location.
TEST(JobDescription, NamesTheHelperItRuns) {
    EXPECT_TRUE(HelperInstaller::jobDescription(1000, QStringLiteral("file:///usr/share/doc/nocturo/README.md"),
                                                QString::fromLatin1(HelperInstaller::packagedHelper))
                    .contains(QStringLiteral(
                        "\nExecStart=/usr/libexec/nocturo/local.plenor.vigilum.helper --allowed-uid 1000\n")));
}

// An empty text in failedDetail is still a failure, just one without details, and must not be
// mixed up with an absent one.
struct OutcomeCase {
    const char *name;
    PowerProcessResult result;
    std::optional<QString> failedDetail;  // absent: cancelled
};

void PrintTo(const OutcomeCase &row, std::ostream *out) {
    *out << row.name;
}

class AuthorizationOutcomeTest : public InstallerFixture, public ::testing::WithParamInterface<OutcomeCase> {};

// Runs four requests for a row: install and uninstall by script, then both again through the setup
// program, so the reading of status and output cannot drift apart between the routes.
TEST_P(AuthorizationOutcomeTest, BecomesTheUsersError) {
    auto subject = installer();
    // The folder install's script first, then the package's setup program: one reading of pkexec.
    for (bool packaged : {false, true}) {
        if (packaged) write(layout.setupProgram(), "setup");
        for (bool installing : {true, false}) {
            SCOPED_TRACE(std::string(packaged ? "package " : "folder ") + (installing ? "install" : "uninstall"));
            // Queued before the task exists, because a QCoro task starts running as soon as it is
            // created.
            runner->results.push_back(GetParam().result);
            auto task = installing ? subject.install() : subject.uninstall();
            // A dismissed dialog and a failure differ in the error's type, not just in its text,
            // so failureOf is given the matching type.
            if (GetParam().failedDetail)
                EXPECT_EQ(failureOf<HelperInstallationError>(std::move(task)),
                          HelperInstallationError::failed(*GetParam().failedDetail));
            else
                EXPECT_EQ(failureOf<PowerControlError>(std::move(task)), PowerControlError::cancelled());
        }
    }
    // Confirms that the later passes really took the package route; with a script the first
    // argument would be /bin/sh.
    EXPECT_EQ(runner->calls.back().arguments.front(), QString::fromStdString(layout.setupProgram().string()));
}

// The emoji takes two UTF-16 units, so 600 characters are 599 + 2 = 601 units. Cutting at 600
// units would leave half a surrogate pair.
const QString longOutput =
    QStringLiteral("x").repeated(599) + QStringLiteral("\U0001F600") + QStringLiteral("y").repeated(100);
// The letter and its combining accent are two code points but one visible character, again 599 + 2
// = 601 units; a cut after 600 would drop the accent.
const QString accentedOutput = QStringLiteral("x").repeated(599) + QStringLiteral("e\u0301") + QStringLiteral("tail");

// Status and words are read together. 126 means cancelled even though something was printed; the
// same sentence with 127 is a failure whose detail is the output without surrounding blank space.
// With 127, a missing agent or an unreachable polkit service gets a fixed detail instead. Long
// output is cut to 600 visible characters, and no output gives an empty detail.
INSTANTIATE_TEST_SUITE_P(
    Statuses, AuthorizationOutcomeTest,
    ::testing::Values(
        OutcomeCase{
            "dismissed", {126, QStringLiteral("Error executing command as another user: Not authorized\n")}, {}},
        OutcomeCase{"notAuthorized",
                    {127, QStringLiteral("\n  Error executing command as another user: Not authorized\n\n")},
                    QStringLiteral("Error executing command as another user: Not authorized")},
        OutcomeCase{"noAuthenticationAgent",
                    {127, QStringLiteral("Error executing command as another user: No authentication agent found.\n")},
                    QString::fromUtf8(HelperInstaller::noAuthenticationAgentDetail)},
        OutcomeCase{"noPolkitService",
                    {127, QStringLiteral("Error getting authority: Error initializing authority: Could not connect: "
                                         "No such file or directory\n")},
                    QString::fromUtf8(HelperInstaller::noAuthorityDetail)},
        // The same words from the script itself (its own status) are only its output.
        OutcomeCase{"agentWordsFromTheScript",
                    {1, QStringLiteral("No authentication agent found\n")},
                    QStringLiteral("No authentication agent found")},
        OutcomeCase{"scriptMessage",
                    {1, QStringLiteral("An installation folder is writable by other users.\n")},
                    QStringLiteral("An installation folder is writable by other users.")},
        // 600 characters, the last of them outside the Basic Multilingual Plane.
        OutcomeCase{"longOutputCut", {1, longOutput}, longOutput.left(601)},
        // The 600th character is a letter with a combining accent: it is kept whole.
        OutcomeCase{"longOutputKeepsAccentWhole", {1, accentedOutput}, accentedOutput.left(601)},
        OutcomeCase{"silentFailure", {2, QString()}, QString()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallerFixture, RunnerLaunchFailureIsPassedOn) {
    // A program that cannot be started yields no exit status. The runner's own error must come
    // through with its type, not wrapped in a HelperInstallationError.
    runner->launchFailure = PowerControlError::commandFailed(QStringLiteral("No such file or directory"));
    auto subject = installer();
    EXPECT_EQ(failureOf<PowerControlError>(subject.install()), *runner->launchFailure);
}

TEST_F(InstallerFixture, SucceedsOnlyOnStatusZero) {
    runner->results.push_back({0, QStringLiteral("Created symlink.\n")});
    auto subject = installer();
    EXPECT_NO_THROW(test::await(subject.install()));
}

const QStringList awkwardTexts{
    QStringLiteral("plain"),      QStringLiteral("it's"),
    QStringLiteral("say \"hi\""), QStringLiteral("back\\slash \\\" and \\'"),
    QStringLiteral("'''"),        QStringLiteral("$HOME `id` $(id) ; | & * ?"),
    QStringLiteral("two\nlines"), QString(),
};

TEST(ShellQuote, ReachesTheShellUnchanged) {
    for (const QString &text : awkwardTexts)
        EXPECT_EQ(shellOutput(QStringLiteral("/usr/bin/printf %s ") + HelperInstaller::shellQuote(text)), text)
            << text.toStdString();
    // A single quote cannot be escaped inside single quotes, so the quoted part is closed, an
    // escaped quote is added and a new part is opened.
    EXPECT_EQ(HelperInstaller::shellQuote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
}

TEST(AppleString, EscapesBackslashesThenQuotes) {
    EXPECT_EQ(HelperInstaller::appleString(QStringLiteral("plain")), QStringLiteral("\"plain\""));
    // The backslash becomes two, the double quote gains one and the apostrophe stays. Escaping
    // quotes first would double the backslashes just added for them.
    EXPECT_EQ(HelperInstaller::appleString(QStringLiteral("a\\\"b'")), QStringLiteral("\"a\\\\\\\"b'\""));
}

TEST(AuthorizationSource, RunsScriptUnchangedBesideAnyPrompt) {
    const QString prompt = QStringLiteral("Nocturo's \"helper\" \\ needs 'you'");
    for (const QString &text : awkwardTexts) {
        const QString script = QStringLiteral("/usr/bin/printf %s ") + HelperInstaller::shellQuote(text);
        const QString source = HelperInstaller::authorizationSource(script, prompt);
        // The prompt is the argument of the shell's no-op command on the first line, so it is
        // readable in the source but has no effect.
        EXPECT_TRUE(source.startsWith(QStringLiteral(": ") + HelperInstaller::shellQuote(prompt) + QLatin1Char('\n')));
        int status = -1;
        EXPECT_EQ(shellOutput(source, &status), text) << text.toStdString();
        EXPECT_EQ(status, 0);
    }
}

// authorizationSource has to turn 126 into 1, because a 126 from pkexec is read as a dismissed
// dialog and a failed script would look like a cancellation. The scripts end with exit, so the
// translation must still happen when a script leaves early.
TEST(AuthorizationSource, KeepsTheScriptsStatusButNeverTheDismissalOne) {
    struct Row {
        int scriptStatus;
        int expected;
    };
    for (const Row row : {Row{0, 0}, Row{1, 1}, Row{3, 3}, Row{126, 1}, Row{127, 127}}) {
        int status = -1;
        shellOutput(HelperInstaller::authorizationSource(QStringLiteral("exit %1").arg(row.scriptStatus),
                                                         QStringLiteral("prompt")),
                    &status);
        EXPECT_EQ(status, row.expected) << row.scriptStatus;
    }
    int status = -1;
    // A command that cannot be executed (here a folder) makes the shell exit with 126 itself.
    shellOutput(HelperInstaller::authorizationSource(QStringLiteral("set -e; /etc"), QStringLiteral("p")), &status);
    // set -e ends the script at the failing command, yet its 126 must still arrive as 1.
    EXPECT_EQ(status, 1);
}

// The helper path contains @DIGEST@. If the values were put in by repeated replacing, the digest
// d1 could land inside the path.
TEST(InstallScript, SplicesEachValueOnceAndQuoted) {
    // A value that looks like a placeholder stays as it is.
    const QString script =
        HelperInstaller::installScript(QStringLiteral("/a/'b\"@DIGEST@"), QStringLiteral("d1"), QStringLiteral("/t"),
                                       QStringLiteral("d2"), QStringLiteral("QUJD"));
    EXPECT_TRUE(script.contains(QStringLiteral(" '/a/'\\''b\"@DIGEST@' \"$stage/helper\"")));
    EXPECT_TRUE(script.contains(QStringLiteral(" != 'd1' ]")));
    EXPECT_TRUE(script.contains(QStringLiteral(" != 'd2' ]")));
    EXPECT_TRUE(script.contains(QStringLiteral("printf %s 'QUJD' ")));
    // sh -n parses without running, so the scripts are checked for syntax without touching the
    // system.
    int status = -1;
    shellOutput(QStringLiteral("/bin/sh -n -c ") + HelperInstaller::shellQuote(script), &status);
    EXPECT_EQ(status, 0);
    shellOutput(QStringLiteral("/bin/sh -n -c ") + HelperInstaller::shellQuote(HelperInstaller::uninstallScript()),
                &status);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace nocturo
