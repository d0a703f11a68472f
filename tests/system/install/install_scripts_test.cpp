// The real install and uninstall scripts, run as root through HelperInstaller inside a private
// mount namespace: tmpfs over the system folders and /tmp, and stand-ins for pkexec (runs the
// command as the root test process already is) and systemctl (records its calls, fails on demand).

#include "install/helper_installer.h"

#include "harness/as_user.h"
#include "harness/await.h"
#include "harness/live_helper.h"
#include "harness/private_namespace.h"
#include "power/power_control_error.h"

#include <QCryptographicHash>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace nocturo {
namespace {

namespace fs = std::filesystem;

// The uid handed to the installer as the user to serve. Reinstalling tests pass user + 1, so the
// second unit file differs from the first and a leftover of the old one shows.
constexpr uid_t user = 1000;
// Holds the fake programs, their call log, the flag files that make a verb fail, the optional
// before-script and the application folder.
const fs::path standIns = "/run/nocturo-install-test";
const fs::path systemctlCalls = standIns / "systemctl-calls";
// The application's install folder; its name holds every character quoting must survive.
const fs::path appPrefix = "/run/nocturo-install-test/it's \"the\" \\app";
const fs::path stateFile = "/var/lib/local.plenor.vigilum/sleep-setting";

// A missing or unreadable file gives "" and no error. calls() relies on this when nothing has been
// logged yet.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Creates missing parent folders and replaces old content. The mode is set explicitly afterwards,
// so the umask of the test process has no say in it.
void writeFile(const fs::path &path, const std::string &bytes, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes the stream before the mode is set and before a caller can run the
        // file. Linux refuses to execute a file that is still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    fs::permissions(path, mode);
}

// Returns the bytes of the program, not its path: the staged build where it exists, otherwise the
// text given as standIn. shipApp later writes those bytes into the application folder.
std::string builtProgram(const char *name, const char *standIn) {
    const fs::path built = fs::path(NOCTURO_STAGE_DIR) / "libexec/nocturo" / name;
    if (fs::exists(built)) return readFile(built);
    return standIn;
}

// A tool with the real one's contract (header, SleepDisabled line, state file) for trees that do
// not build it.
const char *const toolStandIn = R"(#!/bin/sh
f=/var/lib/local.plenor.vigilum/sleep-setting
case "$*" in
"-g") echo "System-wide power settings:"; if [ -f "$f" ]; then cat "$f"; else echo " SleepDisabled 0"; fi ;;
"-a disablesleep 0") echo "SleepDisabled 0" >"$f" ;;
"-a disablesleep 1") echo "SleepDisabled 1" >"$f" ;;
*) echo "usage: pmset -g | -a disablesleep 0|1" >&2; exit 1 ;;
esac
)";

#if defined(NOCTURO_HAVE_VIGILUM_HELPER)
// Read once during static initialisation. It must stay above helperV2, which is derived from it,
// because globals in one source file are initialised in order of definition.
const std::string helperV1 = builtProgram("local.plenor.vigilum.helper", "");
#else
const std::string helperV1 = "#!/bin/sh\nexit 0\n";
#endif
#if defined(NOCTURO_HAVE_PMSET)
const std::string toolV1 = builtProgram("pmset", "");
#else
const std::string toolV1 = toolStandIn;
#endif
// A second build: the same program with a few bytes more, still runnable.
const std::string helperV2 = helperV1 + "\n#v2\n";
// The extra bytes do no harm to either form: a shell script sees a comment line, and a loaded ELF
// program ignores data after its segments. They do change the digest and the content comparison.
const std::string toolV2 = toolV1 + "\n#v2\n";

// Every entry below the installation folders: type, mode, owner and content or link target.
std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> entries;
    // Uses lstat, so a link is described as a link and not as what it points to. A path that does
    // not exist adds no entry, so a created or deleted file shows up as a difference between two
    // maps.
    auto describe = [&](const fs::path &path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) return;
        std::ostringstream line;
        // The full st_mode is kept, type bits included: a regular file with mode 0755 reads
        // 100755. Group and timestamps are left out, so a restored copy with a new modification
        // time still compares equal.
        line << std::oct << info.st_mode << std::dec << " " << info.st_uid << " ";
        if (S_ISLNK(info.st_mode)) line << "-> " << fs::read_symlink(path).string();
        // A hash keeps a failed comparison readable where the content is a whole program. The
        // values are compared within one run, which is as far as std::hash is stable.
        if (S_ISREG(info.st_mode)) line << std::hash<std::string>{}(readFile(path));
        entries[path.string()] = line.str();
    };
    for (const char *root : {"/usr/local/libexec", "/etc/systemd/system", "/var/lib/local.plenor.vigilum",
                             "/var/run/local.plenor.vigilum"}) {
        // The root folder is an entry of its own, so a changed mode or owner on the folder is
        // noticed as well.
        describe(root);
        std::error_code error;
        // A root that was replaced by a link is recorded above but not walked, and a missing root
        // is passed over without an exception.
        if (fs::is_symlink(root, error) || !fs::is_directory(root, error)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(root)) describe(entry.path());
    }
    return entries;
}

// Matches on the name prefix: rfind from position 0 can find the text only at the very start. Any
// result after a script has ended means its cleanup did not run.
std::vector<std::string> stagingFolders() {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind("vigilum-install.", 0) == 0) found.push_back(entry.path());
    return found;
}

// The value on the installed tool's SleepDisabled line, or what it printed instead.
std::string sleepDisabled() {
    std::string out;
    // Standard error is merged in, so a tool that fails to run yields its complaint as the return
    // value and the failed assertion shows it.
    FILE *pipe = popen((std::string(HelperInstaller::installedTool) + " -g 2>&1").c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, value;
        // Word extraction skips leading blanks, so " SleepDisabled 1" and "SleepDisabled 1" both
        // give "1". The first matching line wins.
        if (words >> key >> value && key == "SleepDisabled") return value;
    }
    return out;
}

// What the scripts (and the tool) take as the sign of a running systemd.
void setSystemdRunning(bool running) {
    // The existence of this folder is the whole signal; no daemon is involved. Tests switch it off
    // after installing, because the install script refuses to work without it.
    if (running)
        fs::create_directories("/run/systemd/system");
    else
        fs::remove_all("/run/systemd/system");
}

// Each test drives the scripts through install() and uninstall(), which return failure text, then
// inspects the file system and the systemctl log. The helpers are static because their state lives
// on disk, and they depend on SetUp having run.
class InstallScripts : public ::testing::Test {
protected:
    // The namespace has to come first, since every later step mounts over or writes to system
    // paths. A skip leaves just this function, so a derived SetUp must test IsSkipped() before it
    // goes on.
    void SetUp() override {
        const std::string reason = test::enterPrivateSystemNamespace();
        if (!reason.empty()) GTEST_SKIP() << reason;
        // A private /tmp: the staging folders of parallel tests must not be mistaken for ours.
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0) << std::strerror(errno);

        writeFile(standIns / "systemctl",
                  "#!/bin/sh\n"
                  "echo \"$*\" >>" +
                      systemctlCalls.string() +
                      "\n"
                      "if [ -e " +
                      standIns.string() +
                      "/systemctl-fails-$1 ]; then\n"
                      "    echo \"Failed to $1 $2: refused by the stand-in.\" >&2; exit 1\n"
                      "fi\n",
                  fs::perms(0755));
        // The hook runs in the gap between the application preparing the command and the script
        // starting. exec with "$@" passes the arguments on unchanged and makes the script's exit
        // status that of pkexec.
        writeFile(standIns / "pkexec",
                  "#!/bin/sh\n"
                  "if [ -x " +
                      standIns.string() + "/before-script ]; then " + standIns.string() +
                      "/before-script; fi\n"
                      "exec \"$@\"\n",
                  fs::perms(0755));
        bindOver(standIns / "systemctl", "/usr/bin/systemctl");
        bindOver(standIns / "pkexec", "/usr/bin/pkexec");
        setSystemdRunning(true);
        shipApp(helperV1, toolV1);
    }

    static void bindOver(const fs::path &standIn, const char *target) {
        ASSERT_EQ(mount(standIn.c_str(), target, nullptr, MS_BIND, nullptr), 0)
            << target << ": " << std::strerror(errno);
    }

    // Changes what the application ships, not what is installed. Calling it between two installs
    // plays the part of an application update.
    static void shipApp(const std::string &helper, const std::string &tool) {
        const InstallLayout layout{appPrefix};
        writeFile(layout.helperExecutable(), helper, fs::perms(0755));
        writeFile(layout.powerTool(), tool, fs::perms(0755));
    }

    // One entry per systemctl call, in order, with the arguments joined by blanks. No log file and
    // an empty log both give an empty list.
    static std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(systemctlCalls));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Called after the preparing install so that later checks see the calls of the step under
    // test. Removing a log that does not exist is not an error.
    static void forgetCalls() { fs::remove(systemctlCalls); }

    // The flag file stays for the rest of the test, so the verb also fails when the script repeats
    // it during its rollback.
    static void failSystemctl(const std::string &verb) { writeFile(standIns / ("systemctl-fails-" + verb), ""); }

    // The uid comes from the lambda, not from the calling process, which is root here. It is
    // captured by value because the lambda is used after this function has returned.
    static HelperInstaller installer(uid_t forUser = user) {
        return HelperInstaller(nullptr, InstallLayout{appPrefix}, [forUser] { return forUser; });
    }

    // The script's failure text, or "" when it succeeded.
    static std::string failureOf(QCoro::Task<void> task) {
        try {
            test::await(std::move(task));
        } catch (const HelperInstallationError &error) {
            // Any other error case fails the test even though the text is still returned. It is an
            // EXPECT because the fatal ASSERT form cannot be used in a function that returns a
            // value.
            EXPECT_EQ(error.errorCase(), HelperInstallationError::Case::failed);
            return error.detail().toStdString();
        }
        return {};
    }

    // The temporary installer lives until the end of the full expression, which includes the wait
    // inside failureOf. Storing the task and awaiting it in a later statement would leave the
    // coroutine with a destroyed object.
    static std::string install(uid_t forUser = user) { return failureOf(installer(forUser).install()); }
    static std::string uninstall() { return failureOf(installer().uninstall()); }

    static void expectInstalled(const std::string &helper, const std::string &tool, uid_t forUser) {
        struct Expected {
            const char *path;
            mode_t mode;
            std::string bytes;
        };
        // The expected unit text comes from the same jobDescription the installer offers, so this
        // proves that the script delivers it byte for byte for the right user, not that its
        // wording is good.
        for (const auto &file :
             {Expected{HelperInstaller::installedHelper, 0755, helper},
              Expected{HelperInstaller::installedTool, 0755, tool},
              Expected{HelperInstaller::unitFile, 0644, HelperInstaller::jobDescription(forUser, HelperInstaller::documentationFor(InstallLayout{appPrefix})).toStdString()}}) {
            struct stat info {};
            ASSERT_EQ(lstat(file.path, &info), 0) << file.path;
            EXPECT_TRUE(S_ISREG(info.st_mode)) << file.path;
            // The mask drops the file type but keeps the setuid, setgid and sticky bits, so
            // 0100755 becomes 0755 and an unexpected special bit fails the check.
            EXPECT_EQ(info.st_mode & 07777, file.mode) << file.path;
            EXPECT_EQ(info.st_uid, 0u) << file.path;
            EXPECT_EQ(info.st_gid, 0u) << file.path;
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both programs in full on a
            // mismatch.
            EXPECT_TRUE(readFile(file.path) == file.bytes) << file.path << " holds other bytes";
        }
    }
};

TEST_F(InstallScripts, FreshInstallLaysDownHelperToolAndUnit) {
    ASSERT_EQ(install(), "");
    expectInstalled(helperV1, toolV1, user);

    struct stat info {};
    ASSERT_EQ(lstat(HelperInstaller::stateFolder, &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    // Nothing else in the installation folders, and no staging folder left.
    EXPECT_EQ(std::distance(fs::directory_iterator("/usr/local/libexec"), {}), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator("/etc/systemd/system"), {}), 1);
    EXPECT_TRUE(stagingFolders().empty());
    // The list is exact and ordered: the reload comes before enable and start, and there is no
    // stop, because no earlier service exists.
    EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", "enable local.plenor.vigilum.helper.service",
                                                 "start local.plenor.vigilum.helper.service"}));
}

TEST_F(InstallScripts, ReinstallStopsTheOldHelperAndReplacesEverything) {
    ASSERT_EQ(install(user), "");
    forgetCalls();
    shipApp(helperV2, toolV2);

    // Helper, tool and user all differ from the first install, so a file the script failed to
    // replace cannot pass by being equal to the new one.
    ASSERT_EQ(install(user + 1), "");
    expectInstalled(helperV2, toolV2, user + 1);
    EXPECT_EQ(std::distance(fs::directory_iterator("/usr/local/libexec"), {}), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator("/etc/systemd/system"), {}), 1);
    EXPECT_TRUE(stagingFolders().empty());
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop local.plenor.vigilum.helper.service", "daemon-reload",
                                                 "enable local.plenor.vigilum.helper.service",
                                                 "start local.plenor.vigilum.helper.service"}));
}

// Each row spoils a machine that already has an installation; the next install must stop with the
// message and leave every installed entry exactly as it was, without touching the service.
struct RefusalCase {
    const char *name;
    // Runs inside the test, after the first install, and not when the table is built, because it
    // alters files that exist only then.
    std::function<void()> spoil;
    std::string message;
};

// Found by GoogleTest through argument-dependent lookup. Without it, a failure would show the row
// as raw bytes.
void PrintTo(const RefusalCase &row, std::ostream *out) {
    *out << row.name;
}

class InstallRefusal : public InstallScripts, public ::testing::WithParamInterface<RefusalCase> {};

// The refused attempt brings new programs and another user, so anything it did write would differ
// from the first installation. The snapshot is taken after the spoiling and therefore includes the
// damage, which the script must not repair either.
TEST_P(InstallRefusal, ChangesNothingInstalled) {
    ASSERT_EQ(install(), "");
    GetParam().spoil();
    shipApp(helperV2, toolV2);
    forgetCalls();
    const auto before = snapshot();

    EXPECT_EQ(install(user + 1), GetParam().message);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(stagingFolders().empty());
}

// Appends one line to the shipped file, so its content no longer matches the digest passed to the
// script. The path needs shell quoting because the application folder holds blanks, both kinds of
// quotes and a backslash.
void alterBeforeScript(const fs::path &shipped) {
    // Runs once the application has taken its digest, just before the script copies the file.
    writeFile(standIns / "before-script",
              "#!/bin/sh\necho tampered >>" +
                  HelperInstaller::shellQuote(QString::fromStdString(shipped.string())).toStdString() + "\n",
              fs::perms(0755));
}

// The two writable-folder rows cover group write (0775) and world write with the sticky bit
// (01777), so the sticky bit earns no exception. The lambda at the end turns the row name into the
// test name, which must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Checks, InstallRefusal,
    ::testing::Values(
        RefusalCase{"noSystemd", [] { setSystemdRunning(false); },
                    "This computer is not running systemd, so the helper cannot be started."},
        RefusalCase{"groupWritableUnitFolder", [] { fs::permissions("/etc/systemd/system", fs::perms(0775)); },
                    "An installation folder is writable by other users."},
        RefusalCase{"worldWritableHelperFolder", [] { fs::permissions("/usr/local/libexec", fs::perms(01777)); },
                    "An installation folder is writable by other users."},
        RefusalCase{"helperFolderOfAnotherUser",
                    [] { ASSERT_EQ(chown("/usr/local/libexec", test::nobodyUid(), 0), 0); },
                    "An installation folder is not owned by root."},
        RefusalCase{"symlinkedStateFolder",
                    [] {
                        // The folder is moved and then linked back, so the path still leads to the
                        // same root-owned content. The link itself is the one thing left to object
                        // to.
                        fs::rename(HelperInstaller::stateFolder, "/var/lib/elsewhere");
                        fs::create_directory_symlink("/var/lib/elsewhere", HelperInstaller::stateFolder);
                    },
                    "An installation folder is a symbolic link."},
        RefusalCase{"symlinkedHelper",
                    [] {
                        fs::rename(HelperInstaller::installedHelper, "/usr/local/libexec/helper-elsewhere");
                        fs::create_symlink("/usr/local/libexec/helper-elsewhere", HelperInstaller::installedHelper);
                    },
                    "An installation file is a symbolic link."},
        RefusalCase{"unitOfAnotherUser", [] { ASSERT_EQ(chown(HelperInstaller::unitFile, test::nobodyUid(), 0), 0); },
                    "An existing installation file is not a root-owned regular file."},
        RefusalCase{"toolIsAFolder",
                    [] {
                        // The new folder is owned by root, so this row reaches the message through
                        // the file type, while unitOfAnotherUser reaches the same message through
                        // the owner.
                        fs::remove(HelperInstaller::installedTool);
                        fs::create_directory(HelperInstaller::installedTool);
                    },
                    "An existing installation file is not a root-owned regular file."},
        RefusalCase{"helperChangedAfterDigest", [] { alterBeforeScript(InstallLayout{appPrefix}.helperExecutable()); },
                    "The helper changed during setup. Try again."},
        RefusalCase{"toolChangedAfterDigest", [] { alterBeforeScript(InstallLayout{appPrefix}.powerTool()); },
                    "The helper changed during setup. Try again."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallScripts, FreshInstallWithoutSystemdCreatesNothing) {
    setSystemdRunning(false);
    EXPECT_EQ(install(), "This computer is not running systemd, so the helper cannot be started.");
    // The state folder is absent too, which shows that the systemd check comes before the script
    // creates anything.
    EXPECT_FALSE(fs::exists(HelperInstaller::stateFolder));
    EXPECT_TRUE(fs::is_empty("/usr/local/libexec"));
    EXPECT_TRUE(fs::is_empty("/etc/systemd/system"));
    EXPECT_TRUE(stagingFolders().empty());
}

// A step after the old files were replaced fails: the old installation comes back and is started
// again, or, on a first installation, the new files go away.
struct RollbackCase {
    const char *name;
    // True when version 1 is installed before the failing attempt, false when that attempt is the
    // first installation.
    bool previous;
    const char *failingVerb;
};

void PrintTo(const RollbackCase &row, std::ostream *out) {
    *out << row.name;
}

class InstallRollback : public InstallScripts, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(InstallRollback, PutsThePreviousStateBack) {
    if (GetParam().previous) {
        ASSERT_EQ(install(), "");
    }
    const auto before = snapshot();
    shipApp(helperV2, toolV2);
    forgetCalls();
    // Set after the preparing install, which would otherwise fail at the same verb.
    failSystemctl(GetParam().failingVerb);

    const std::string failure = install(user + 1);
    EXPECT_NE(failure.find(std::string("Failed to ") + GetParam().failingVerb), std::string::npos) << failure;
    EXPECT_TRUE(stagingFolders().empty());
    if (GetParam().previous) {
        EXPECT_EQ(snapshot(), before);
        expectInstalled(helperV1, toolV1, user);
        // Stopped, replaced, failed, then the old service restored and started again.
        const auto made = calls();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.front(), "stop local.plenor.vigilum.helper.service");
        EXPECT_EQ(made.back(), "start local.plenor.vigilum.helper.service");
    } else {
        EXPECT_FALSE(fs::exists(HelperInstaller::installedHelper));
        EXPECT_FALSE(fs::exists(HelperInstaller::installedTool));
        EXPECT_FALSE(fs::exists(HelperInstaller::unitFile));
        const auto made = calls();
        EXPECT_NE(std::find(made.begin(), made.end(), "disable local.plenor.vigilum.helper.service"), made.end());
        // After a failed first installation there is nothing to start again. If start is the
        // failing verb, its one attempt is counted; if daemon-reload fails, the script never gets
        // as far as start, so the count is 0.
        EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const auto &c) { return c.rfind("start", 0) == 0; }),
                  std::string(GetParam().failingVerb) == "start" ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallRollback,
                         ::testing::Values(RollbackCase{"startFailsOverPrevious", true, "start"},
                                           RollbackCase{"enableFailsOverPrevious", true, "enable"},
                                           RollbackCase{"reloadFailsOnFirstInstall", false, "daemon-reload"},
                                           RollbackCase{"startFailsOnFirstInstall", false, "start"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InstallScripts, UnitThatDoesNotVerifyIsRolledBack) {
    ASSERT_EQ(install(), "");
    const auto before = snapshot();
    forgetCalls();
    // systemd-analyze refuses a unit whose program cannot be run; the application never writes
    // one, so the script is built here by hand.
    const QString unit = HelperInstaller::jobDescription(user, HelperInstaller::documentationFor(InstallLayout{appPrefix})).replace(QStringLiteral("ExecStart=/usr/local/libexec/"),
                                                                       QStringLiteral("ExecStart=/nowhere/"));
    const InstallLayout app{appPrefix};
    // The digests belong to the files that are really shipped, so the script gets past its tamper
    // check and the altered unit is what stops it.
    auto digest = [](const std::string &bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex());
    };
    const QString script =
        HelperInstaller::installScript(QString::fromStdString(app.helperExecutable().string()), digest(helperV1),
                                       QString::fromStdString(app.powerTool().string()), digest(toolV1),
                                       QString::fromLatin1(unit.toUtf8().toBase64()));
    // The script runs directly under sh, without HelperInstaller or pkexec, because the installer
    // offers no way to pass in a different unit. The test process is already root.
    QProcess shell;
    // Merged so that the complaint about the missing program is found below, whichever stream it
    // was written to.
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    ASSERT_TRUE(shell.waitForFinished(30000));
    EXPECT_EQ(shell.exitCode(), 1);
    EXPECT_TRUE(shell.readAll().contains("/nowhere/local.plenor.vigilum.helper"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(stagingFolders().empty());
    const auto made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back(), "start local.plenor.vigilum.helper.service");
}

// Removal has to work on a machine without systemd and without an installation, and must then make
// no systemctl call at all.
TEST_F(InstallScripts, UninstallWithNothingInstalledSucceeds) {
    setSystemdRunning(false);
    EXPECT_EQ(uninstall(), "");
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(HelperInstaller::stateFolder));
}

// An installed machine with a helper that had been running: marker, runtime folder and socket.
class Uninstall : public InstallScripts {
protected:
    void SetUp() override {
        InstallScripts::SetUp();
        // A skip in the base SetUp returns here as normal. Without this line the steps below would
        // run outside the private namespace, on the real system.
        if (IsSkipped()) return;
        ASSERT_EQ(install(), "");
        // The tool works from its state file where systemd does not really run.
        setSystemdRunning(false);
        // Run directly as root, without the helper, this leaves the machine with sleep disabled,
        // the state that removal has to undo.
        ASSERT_EQ(std::system((std::string(HelperInstaller::installedTool) + " -a disablesleep 1 >/dev/null").c_str()),
                  0);
        writeFile(HelperInstaller::leaseMarker, "lease\n", fs::perms(0600));
        fs::create_directory(HelperInstaller::runtimeFolder);
        fs::permissions(HelperInstaller::runtimeFolder, fs::perms(0755));
        bindSocket(fs::path(HelperInstaller::runtimeFolder) / "control.sock");
        // Drops the calls made by the install above, so the tests see those of the removal alone.
        forgetCalls();
    }

    static void bindSocket(const fs::path &path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Zeroed, and strncpy copies at most one byte less than the field holds, so the path stays
        // terminated.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        // Closing the descriptor does not remove the socket from the file system. What remains is
        // the stale entry of a helper that ended without cleaning up.
        close(fd);
    }
};

TEST_F(Uninstall, RestoresNormalSleepAndRemovesEverything) {
    // Confirms the starting point; if sleep were already normal, the removal would have nothing to
    // restore.
    ASSERT_EQ(sleepDisabled(), "1");
    ASSERT_EQ(uninstall(), "");

    // The check below uses symlink_status, so a dangling link left at one of these paths counts as
    // still present.
    for (const char *gone :
         {HelperInstaller::installedHelper, HelperInstaller::installedTool, HelperInstaller::unitFile,
          HelperInstaller::leaseMarker, HelperInstaller::stateFolder, HelperInstaller::runtimeFolder})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop local.plenor.vigilum.helper.service",
                                                 "disable local.plenor.vigilum.helper.service"}));
}

#if defined(NOCTURO_HAVE_VIGILUM_HELPER) && defined(NOCTURO_HAVE_PMSET)
// One request to the helper as the user it serves; what it answered, or "" when it did not.
std::string askHelper(const char *request) {
    return test::LiveHelper::requestAs(test::nobodyUid(), std::string(request) + "\n");
}

// The installed files are what the built helper needs: started as its unit starts it, it serves,
// keeps the machine awake through the installed tool, and the removal gives sleep back.
TEST_F(InstallScripts, InstalledHelperServesAndRemovalGivesSleepBack) {
    // Installed for the uid that askHelper uses for its requests, and the helper below is started
    // with the same uid as its allowed one.
    ASSERT_EQ(install(test::nobodyUid()), "");
    // No logind here: the installed tool keeps the setting in its state file.
    setSystemdRunning(false);
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(QString::fromLatin1(HelperInstaller::installedHelper),
                 {QStringLiteral("--allowed-uid"), QString::number(test::nobodyUid())});
    ASSERT_TRUE(helper.waitForStarted());
    // Waiting for a real process to open its socket.
    EXPECT_TRUE(test::processEventsUntil([] { return askHelper("ping") == "OK 2\n"; }, std::chrono::seconds(10)));
    EXPECT_EQ(askHelper("lease"), "OK awake\n");
    EXPECT_EQ(sleepDisabled(), "1");
    // kill() cannot be caught, so the helper has no chance to give sleep back itself. The
    // uninstall below meets a machine that is still kept awake.
    helper.kill();
    helper.waitForFinished();

    ASSERT_EQ(uninstall(), "");
    for (const char *gone : {HelperInstaller::installedHelper, HelperInstaller::installedTool,
                             HelperInstaller::unitFile, HelperInstaller::stateFolder, HelperInstaller::runtimeFolder})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
}
#endif

TEST_F(Uninstall, SymlinkedMarkerStopsBeforeTheServiceIsStopped) {
    fs::remove(HelperInstaller::leaseMarker);
    fs::create_symlink("/etc/passwd", HelperInstaller::leaseMarker);
    const auto before = snapshot();
    EXPECT_EQ(uninstall(), "An installation file is a symbolic link.");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(calls().empty());
    // The script must reject the link before it stops the service or changes the setting, so sleep
    // is still disabled afterwards.
    EXPECT_EQ(sleepDisabled(), "1");
}

struct UnverifiedCase {
    const char *name;
    const char *reading;   // what the stand-in tool prints for -g
    int status;            // and its exit status
    int changeStatus = 0;  // the exit status of -a disablesleep 0
};

void PrintTo(const UnverifiedCase &row, std::ostream *out) {
    *out << row.name;
}

class UninstallUnverified : public Uninstall, public ::testing::WithParamInterface<UnverifiedCase> {};

TEST_P(UninstallUnverified, StopsBeforeDeletingAnything) {
    // Replaces the installed tool by one with fixed answers: -g prints the reading and exits with
    // status, and any other call exits with changeStatus without touching the state file. The
    // reading stands between single quotes in the script, so a row must not contain one.
    writeFile(HelperInstaller::installedTool,
              "#!/bin/sh\n[ \"$1\" = -g ] || exit " + std::to_string(GetParam().changeStatus) + "\nprintf '%s' '" +
                  GetParam().reading + "'\nexit " + std::to_string(GetParam().status) + "\n",
              fs::perms(0755));
    const auto before = snapshot();
    EXPECT_EQ(uninstall(), "Could not verify normal sleep. Removal stopped; try again.");
    EXPECT_EQ(snapshot(), before);
    // The service was already stopped, so nothing can change the setting meanwhile.
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop local.plenor.vigilum.helper.service",
                                                 "disable local.plenor.vigilum.helper.service"}));
}

// Each row breaks one condition for believing the reading. "00" is not accepted as 0, a good first
// line does not outweigh a bad second one, and readFails and changeFails print a perfect reading
// but exit with 1 on reading or on changing the setting.
INSTANTIATE_TEST_SUITE_P(
    Readings, UninstallUnverified,
    ::testing::Values(UnverifiedCase{"stillDisabled", "System-wide power settings:\n SleepDisabled 1\n", 0},
                      UnverifiedCase{"oddValue", "System-wide power settings:\n SleepDisabled 00\n", 0},
                      UnverifiedCase{"secondLineDisabled", "SleepDisabled 0\nSleepDisabled 1\n", 0},
                      UnverifiedCase{"neitherHeaderNorLine", "Sleep settings unknown\n", 0},
                      UnverifiedCase{"empty", "", 0},
                      UnverifiedCase{"readFails", "System-wide power settings:\n SleepDisabled 0\n", 1},
                      UnverifiedCase{"changeFails", "System-wide power settings:\n SleepDisabled 0\n", 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nocturo
