#include "install/helper_setup.h"

#include "install/helper_installer.h"
#include "power/power_control_error.h"
#include "power/power_controller.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace nocturo::helper_setup {

namespace {

constexpr const char *unitName = "local.plenor.vigilum.helper.service";
constexpr const char *unitFolder = "/etc/systemd/system";
constexpr const char *systemctl = "/bin/systemctl";
constexpr const char *sleepSetting = "/var/lib/local.plenor.vigilum/sleep-setting";
constexpr const char *socketFile = "/var/run/local.plenor.vigilum/control.sock";
// Where the power tool remembers the process that holds its logind lock.
constexpr const char *toolRuntimeFolder = "/run/local.plenor.vigilum.pmset";
// What a folder install's setup copies into /usr/local; the package's unit does not run them.
constexpr const char *folderInstallCopies[] = {HelperInstaller::installedHelper, HelperInstaller::installedTool};

struct Failure {
    std::string message;
};

[[noreturn]] void fail(std::string message) {
    throw Failure{std::move(message)};
}

std::string systemError(const std::string &phrase) {
    return phrase + ": " + std::strerror(errno) + ".";
}

bool systemdIsRunning() {
    struct stat info {};
    return lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<struct stat> entry(const char *path) {
    struct stat info {};
    if (lstat(path, &info) == 0) return info;
    if (errno != ENOENT) fail(systemError(std::string("Could not examine ") + path));
    return std::nullopt;
}

// The same checks, in the same words, as the folder install's script.
void checkInstallFolder(const char *path) {
    auto info = entry(path);
    if (info && S_ISLNK(info->st_mode)) fail("An installation folder is a symbolic link.");
    if (!info) {
        if (mkdir(path, 0755) != 0) fail(systemError(std::string("Could not create ") + path));
        info = entry(path);
    }
    if (!info || !S_ISDIR(info->st_mode) || info->st_uid != 0) fail("An installation folder is not owned by root.");
    if ((info->st_mode & 022) != 0) fail("An installation folder is writable by other users.");
}

// A file of ours at a fixed path: absent, or a root-owned regular file. Gives whether it exists.
bool checkInstallationFile(const char *path, const char *notRegular) {
    const auto info = entry(path);
    if (!info) return false;
    if (S_ISLNK(info->st_mode)) fail("An installation file is a symbolic link.");
    if (!S_ISREG(info->st_mode) || info->st_uid != 0) fail(notRegular);
    return true;
}

void checkRootFolder(const char *path, const char *link, const char *notOwned) {
    const auto info = entry(path);
    if (!info) return;
    if (S_ISLNK(info->st_mode)) fail(link);
    if (!S_ISDIR(info->st_mode) || info->st_uid != 0) fail(notOwned);
}

std::string unitPath() {
    return std::string(unitFolder) + "/" + unitName;
}

std::optional<std::string> readFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(systemError("Could not read " + path));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            fail(systemError("Could not read " + path));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// Replaces the file in one step, so systemd never reads half a unit.
void writeFileAtomically(const std::string &path, const std::string &text) {
    std::string temporary = std::string(unitFolder) + "/.local.plenor.vigilum.helper.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail(systemError("Could not write the helper's unit"));
    std::size_t written = 0;
    bool good = fchmod(fd, 0644) == 0;
    while (good && written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) good = false;
        else written += static_cast<std::size_t>(put);
    }
    good = good && fsync(fd) == 0;
    const int savedErrno = errno;
    good = close(fd) == 0 && good;
    if (!good || rename(temporary.c_str(), path.c_str()) != 0) {
        if (good) errno = savedErrno;
        const std::string message = systemError("Could not write the helper's unit");
        unlink(temporary.c_str());
        fail(message);
    }
}

void removeFile(const char *path) {
    if (unlink(path) != 0 && errno != ENOENT) fail(systemError(std::string("Could not remove ") + path));
}

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string output;
};

// Runs a program by absolute path with a fixed environment; its standard error is ours, its
// standard output is captured only when asked for (and otherwise passed on).
Ran runProgram(const std::vector<std::string> &arguments, bool captureOutput = false) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LANG=C.UTF-8";
    char *environment[] = {path, lang, nullptr};

    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) fail(systemError("Could not run " + arguments.front()));
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv.front(), &actions, nullptr, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) close(pipeFds[1]);
    if (spawned != 0) {
        if (captureOutput) close(pipeFds[0]);
        errno = spawned;
        fail(systemError("Could not run " + arguments.front()));
    }
    Ran ran;
    if (captureOutput) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (ran.output.size() < 64 * 1024) ran.output.append(buffer, static_cast<std::size_t>(got));
        }
        close(pipeFds[0]);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail(systemError("Could not run " + arguments.front()));
    }
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
}

bool systemctlSucceeds(std::initializer_list<std::string> arguments) {
    std::vector<std::string> command{systemctl};
    command.insert(command.end(), arguments);
    return runProgram(command).status == 0;
}

// The unit of a package install names the package's helper; one written by a folder install
// names the copy in /usr/local, which that install's own uninstall removes.
bool isPackageUnit(const std::string &text) {
    const std::string line = std::string("\nExecStart=") + HelperInstaller::packagedHelper + " ";
    return ("\n" + text).find(line) != std::string::npos;
}

void install(uid_t user) {
    if (!systemdIsRunning()) fail("This computer is not running systemd, so the helper cannot be started.");
    checkInstallFolder(unitFolder);
    checkInstallFolder(HelperInstaller::stateFolder);
    const std::string unit = unitPath();
    checkInstallationFile(unit.c_str(), "An existing installation file is not a root-owned regular file.");
    const std::optional<std::string> previous = readFile(unit);
    const std::string text =
        HelperInstaller::jobDescription(user, HelperInstaller::documentationFor(InstallLayout{"/usr"}),
                                        QString::fromLatin1(HelperInstaller::packagedHelper))
            .toStdString();

    writeFileAtomically(unit, text);
    // Started anew, so a different user or a newer helper takes effect at once.
    if (!systemctlSucceeds({"daemon-reload"}) || !systemctlSucceeds({"enable", "--quiet", unitName}) ||
        !systemctlSucceeds({"restart", unitName})) {
        // Never half set up: the earlier unit comes back, or none at all.
        systemctlSucceeds({"stop", unitName});
        if (previous) {
            writeFileAtomically(unit, *previous);
            systemctlSucceeds({"daemon-reload"});
            systemctlSucceeds({"restart", unitName});
        } else {
            systemctlSucceeds({"disable", "--quiet", unitName});
            removeFile(unit.c_str());
            systemctlSucceeds({"daemon-reload"});
        }
        fail("The helper could not be started.");
    }
    // A folder install's copies are no longer run by anything.
    for (const char *copy : folderInstallCopies) {
        if (checkInstallationFile(copy, "An existing installation file is not a root-owned regular file."))
            removeFile(copy);
    }
}

bool normalSleepVerified() {
    const std::string tool = HelperInstaller::packagedTool;
    if (runProgram({tool, "-a", "disablesleep", "0"}).status != 0) return false;
    const Ran reading = runProgram({tool, "-g"}, true);
    if (reading.status != 0) return false;
    try {
        return PowerController::parseState(QString::fromStdString(reading.output)) == SleepState::normal;
    } catch (const PowerControlError &) {
        return false;
    }
}

void uninstall() {
    const std::string unit = unitPath();
    const bool hasUnit = checkInstallationFile(unit.c_str(), "An installation file is not a root-owned regular file.");
    if (hasUnit && !isPackageUnit(readFile(unit).value_or(std::string()))) {
        std::fputs("The helper was set up by a Nocturo folder install; its own Uninstall Nocturo… removes it.\n",
                   stderr);
        return;
    }
    checkRootFolder(HelperInstaller::stateFolder, "The helper state folder is a symbolic link.",
                    "The helper state folder is not owned by root.");
    const bool hasMarker =
        checkInstallationFile(HelperInstaller::leaseMarker, "An installation file is not a root-owned regular file.");
    const bool hasSetting = checkInstallationFile(sleepSetting, "An installation file is not a root-owned regular file.");
    checkRootFolder(HelperInstaller::runtimeFolder, "The helper runtime folder is a symbolic link.",
                    "The helper runtime folder is not owned by root.");

    const bool running = systemdIsRunning();
    // Stopped first, so the helper can no longer change the setting behind our back.
    if (hasUnit) {
        if (running && !systemctlSucceeds({"stop", unitName})) fail("The helper could not be stopped.");
        if (!systemctlSucceeds({"disable", "--quiet", unitName})) fail("The helper could not be disabled.");
    }
    // A machine where the helper never ran has no setting of ours to restore, and the tool would
    // only leave a state file behind.
    if ((hasUnit || hasMarker || hasSetting) && !normalSleepVerified())
        fail("Could not verify normal sleep. Removal stopped; try again.");

    removeFile(unit.c_str());
    removeFile(HelperInstaller::leaseMarker);
    removeFile(socketFile);
    if (running) systemctlSucceeds({"daemon-reload"});
    if (rmdir(HelperInstaller::runtimeFolder) != 0 && errno != ENOENT)
        fail(systemError(std::string("Could not remove ") + HelperInstaller::runtimeFolder));
    // Only its lock file is left once normal sleep is back, and no tool runs any more; should a
    // holder record remain, the folder goes with /run at the next boot.
    removeFile((std::string(toolRuntimeFolder) + "/change.lock").c_str());
    if (rmdir(toolRuntimeFolder) != 0 && errno != ENOENT && errno != ENOTEMPTY)
        fail(systemError(std::string("Could not remove ") + toolRuntimeFolder));
}

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<uid_t> parseUser(std::string_view text) {
    if (!isDigits(text) || text.size() > 10 || text.front() == '0') return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    // 4294967295 is (uid_t)-1, which means "no user" to every system call.
    if (value < 1 || value > 4294967294ULL) return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

std::optional<Command> parseCommand(const std::vector<std::string> &arguments) {
    if (arguments.size() == 1 && arguments[0] == "uninstall") return Command{Command::Verb::uninstall};
    if (arguments.size() == 2 && arguments[0] == "install") {
        if (const auto user = parseUser(arguments[1])) return Command{Command::Verb::install, *user};
    }
    return std::nullopt;
}

std::optional<std::string> refusalFor(const Command &command, const char *pkexecUid) {
    if (command.verb != Command::Verb::install || pkexecUid == nullptr) return std::nullopt;
    const auto asking = parseUser(pkexecUid);
    if (!asking || *asking != command.user) return "The helper can only be set up for the user who asked for it.";
    return std::nullopt;
}

int run(const Command &command) {
    try {
        if (geteuid() != 0) fail("setup-helper must be run as root.");
        if (command.verb == Command::Verb::install) {
            if (getpwuid(command.user) == nullptr) fail("There is no user with the id " + std::to_string(command.user) + ".");
            install(command.user);
        } else {
            uninstall();
        }
        return succeeded;
    } catch (const Failure &failure) {
        std::fputs((failure.message + "\n").c_str(), stderr);
        return failed;
    }
}

}  // namespace nocturo::helper_setup
