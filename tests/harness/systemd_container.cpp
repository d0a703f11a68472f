/*
 * Boots the host's own system in a throwaway systemd-nspawn container, runs one shell script in it
 * as a unit and collects its output, status and journal. The constructor makes a temporary folder
 * and the basic nspawn arguments; the configuring methods add binds or files to these, so they
 * belong before run(). Each run() writes the script and unit, forks nspawn, waits for the
 * container to power itself off and reads the results from a folder bound into it. Kept and
 * overlaid folders live in the same temporary folder, so they carry over from one run to the next
 * and go with the object.
 */
#include "harness/systemd_container.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace nocturo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char *nspawn = "/usr/bin/systemd-nspawn";
// run() also spells this name out in its systemd.wants argument; the two have to stay the same or
// the step is never started.
constexpr const char *stepUnit = "nocturo-step.service";

// A missing file reads as "", which run() relies on when a step never wrote its status.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The cgroup folders this process sits in, one per hierarchy a container's systemd uses: the
// named "systemd" one of a hybrid layout and the unified one. Found through mountinfo, since the
// layout differs between machines.
std::vector<fs::path> ownCgroups() {
    std::vector<std::pair<std::string, std::string>> mounts;  // kind ("systemd" or "unified"), mount point
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        fields >> id >> parent >> device >> root >> point >> options;
        // The number of optional fields before the "-" varies from line to line, so the file
        // system type can only be found by reading up to that mark.
        while (fields >> field && field != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        if (type == "cgroup2") mounts.emplace_back("unified", point);
        if (type == "cgroup" && super.find("name=systemd") != std::string::npos) mounts.emplace_back("systemd", point);
    }
    std::vector<fs::path> found;
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        // For "0::/user.slice/a" the colons are at 1 and 2: the controller list is empty, which
        // marks the unified hierarchy, and the path is "/user.slice/a".
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const std::string kind = controllers.empty() ? "unified" : controllers == "name=systemd" ? "systemd" : "";
        if (kind.empty()) continue;
        // The leading slash has to go, because joining an absolute path with `/` would discard the
        // mount point.
        for (const auto &[mounted, point] : mounts)
            if (mounted == kind) found.push_back(fs::path(point) / fs::path(path).relative_path());
    }
    return found;
}

// Goes depth first, as a cgroup with child groups cannot be removed. The kernel's control files
// inside cannot be unlinked but vanish with rmdir, so fs::remove_all would not work here. A group
// that still holds processes stays, without an error.
void removeCgroupTree(const fs::path &folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    for (const auto &entry : fs::directory_iterator(folder, error))
        if (entry.is_directory(error)) removeCgroupTree(entry.path());
    rmdir(folder.c_str());
}

std::string randomHex(int digits) {
    std::random_device device;
    std::string text;
    for (int i = 0; i < digits; ++i) text += "0123456789abcdef"[device() % 16];
    return text;
}

bool isFolder(const fs::path &path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

std::string SystemdContainer::Boot::report() const {
    std::ostringstream text;
    // The time limit is named first, even when a status was written: a step can finish in a
    // container that then fails to power off.
    if (!ended)
        text << "the container did not power off in time and was stopped";
    else if (!stepStatus)
        text << "the step did not finish";
    else
        text << "the step exited with status " << *stepStatus;
    text << " (boot of " << duration.count() << " ms)\n--- step output ---\n"
         << stepOutput << "\n--- journal tail ---\n"
         << journalTail;
    return text.str();
}

SystemdContainer::SystemdContainer(const std::string &purpose) {
    static std::atomic<int> counter{0};
    // The pid separates test processes and the counter separates containers within one. With the
    // purpose cut to 24 characters, at most 33 come before the pid.
    m_name = "nocturo-" + purpose.substr(0, 24) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string root = (fs::temp_directory_path() / ("nocturo-container." + m_name + ".XXXXXX")).string();
    if (mkdtemp(root.data()) == nullptr) throw std::runtime_error("could not make the container's folder");
    m_root = root;
    // mkdtemp makes the folder accessible to its owner alone; this lets other users in to read.
    fs::permissions(m_root, fs::perms(0755));
    m_results = m_root / "results";
    fs::create_directories(m_results);
    fs::create_directories(m_root / "step");

    // With --volatile=yes the container gets the host's /usr read-only and an otherwise fresh
    // root, so whatever else it should see or keep needs a bind of its own. The unit file is bound
    // by name and has to exist when nspawn starts; run() writes it first.
    m_arguments = {nspawn, "--quiet", "--register=no", "--keep-unit", "--volatile=yes", "--directory=/",
                   "--machine=" + m_name, "--uuid=" + randomHex(32), "--console=pipe",
                   "--bind=" + m_results.string() + ":" + resultsInside,
                   "--bind-ro=" + (m_root / "step").string() + ":/nocturo-step",
                   "--bind-ro=" + (m_root / "step" / stepUnit).string() + ":/run/systemd/system/" + stepUnit};
    bindReadOnly(NOCTURO_SOURCE_DIR);
    // The fresh /etc lacks what the host's /usr points into: /usr/bin/awk, for one, is a link
    // through /etc/alternatives.
    bindReadOnly("/etc/alternatives");
    // Where the installer and the tests write, and the journal that a failure shows.
    for (const char *folder : {"/usr/local", "/etc/systemd/system", "/var/log/journal"}) keep(folder);
}

// Errors go into a variable because a destructor must not throw. Results and kept files are gone
// afterwards, so read them before the object ends.
SystemdContainer::~SystemdContainer() {
    std::error_code error;
    fs::remove_all(m_root, error);
}

std::string SystemdContainer::unavailableReason() {
    if (geteuid() != 0) return "booting a systemd container needs root";
    if (access(nspawn, X_OK) != 0) return "systemd-nspawn is missing (package systemd-container)";
    if (access("/usr/lib/systemd/systemd", X_OK) != 0) return "systemd is missing";
    return "";
}

// "/var/log/journal" becomes "kept/var/log/journal" below the root; relative_path() keeps the join
// from replacing the root with the absolute path.
fs::path SystemdContainer::keptFolder(const std::string &inside) const {
    return m_root / "kept" / fs::path(inside).relative_path();
}

void SystemdContainer::keep(const std::string &inside) {
    const fs::path host = keptFolder(inside);
    // An existing folder means the bind is already in the arguments, so keeping the same folder
    // twice adds nothing.
    if (isFolder(host)) return;
    fs::create_directories(host);
    // create_directories follows the umask, so each level is set to 0755 explicitly, from the
    // folder up to but not including the root.
    for (fs::path at = host; at != m_root; at = at.parent_path()) fs::permissions(at, fs::perms(0755));
    m_arguments.push_back("--bind=" + host.string() + ":" + inside);
}

void SystemdContainer::bindReadOnly(const std::string &host, const std::string &inside) {
    m_arguments.push_back("--bind-ro=" + host + ":" + (inside.empty() ? host : inside));
}

// The container sees the host's folder, while its changes land in the upper folder here. The
// host's copy stays as it is, and the next run still sees the changes.
void SystemdContainer::overlay(const std::string &inside) {
    const fs::path upper = m_root / "overlay" / fs::path(inside).relative_path();
    fs::create_directories(upper);
    m_arguments.push_back("--overlay=" + inside + ":" + upper.string() + ":" + inside);
}

// Unlike keep() and overlay(), this folder starts empty on each boot.
void SystemdContainer::scratch(const std::string &inside) {
    m_arguments.push_back("--tmpfs=" + inside + ":mode=0755");
}

// These words go after --boot in run(), so they reach the container's systemd and are not read as
// options of nspawn.
void SystemdContainer::addBootArgument(const std::string &argument) {
    m_bootArguments.push_back(argument);
}

// The step finds the file as /nocturo-step/<name>, read-only. run() writes step.sh and the unit
// into the same folder, so those two names are taken.
void SystemdContainer::addStepFile(const std::string &name, const std::string &bytes, bool executable) {
    writeFile(m_root / "step" / name, bytes);
    fs::permissions(m_root / "step" / name, fs::perms(executable ? 0755 : 0644));
}

std::string SystemdContainer::result(const std::string &name) const {
    return readFile(m_results / name);
}

std::string SystemdContainer::journalTail(int lines) const {
    const std::string command = "/usr/bin/journalctl --no-pager --quiet -o short-monotonic -n " +
                                std::to_string(lines) + " --directory='" + keptFolder("/var/log/journal").string() +
                                "' 2>&1";
    std::string text;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
        pclose(pipe);
    }
    const std::string console = readFile(m_root / "console.log");
    // A container that fails early may leave no journal, so the end of the console output stands
    // in: of 10000 bytes, those from 4000 on.
    if (text.find_first_not_of(" \n") == std::string::npos)
        text = "(the journal is empty; the console said:)\n" + console.substr(console.size() > 6000 ? console.size() - 6000 : 0);
    return text;
}

SystemdContainer::Boot SystemdContainer::run(const std::string &script, std::chrono::seconds limit,
                                             std::FILE *follow) {
    // Without this, a boot that never reaches its step would report the status and output of the
    // run before it.
    for (const auto &entry : fs::directory_iterator(m_results)) fs::remove_all(entry.path());
    // In the unit below, the outer shell ends with the echo and so succeeds even when the script
    // fails. That matters because ExecStartPost, which powers the container off, runs only after a
    // successful ExecStart. The doubled dollar sign is systemd's escape for a single one.
    writeFile(m_root / "step" / "step.sh", script);
    // The step's status is written by the unit, so that a step that stops at its first failing
    // command (sh -eu) still reports it.
    writeFile(m_root / "step" / stepUnit,
              std::string("[Unit]\n"
                          "Description=Test step\n"
                          "After=multi-user.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=oneshot\n"
                          "TimeoutStartSec=infinity\n"
                          "Environment=RESULTS=") +
                  resultsInside + " NOCTURO_BINARY_DIR=" NOCTURO_BINARY_DIR " NOCTURO_SOURCE_DIR=" NOCTURO_SOURCE_DIR
                  " NOCTURO_STAGE_DIR=" NOCTURO_STAGE_DIR "\n"
                  "ExecStart=/bin/sh -c '/bin/sh -eu /nocturo-step/step.sh >" +
                  resultsInside + "/step.log 2>&1; echo $$? >" + resultsInside +
                  "/step.status'\n"
                  "ExecStartPost=/bin/systemctl poweroff --no-block\n");

    // Works on a copy, so that a second run() does not inherit this run's additions.
    std::vector<std::string> arguments = m_arguments;
    arguments.push_back(std::string(m_writableBuildTree ? "--bind=" : "--bind-ro=") + NOCTURO_BINARY_DIR);
    // nspawn passes everything after its own options on to the booted init, so the options have to
    // be complete before the words that follow.
    arguments.push_back("--boot");
    for (const char *word : {"systemd.firstboot=off", "systemd.wants=nocturo-step.service"}) arguments.push_back(word);
    arguments.insert(arguments.end(), m_bootArguments.begin(), m_bootArguments.end());

    // A cgroup of this container's own below ours in each hierarchy.
    std::vector<fs::path> cgroups;
    for (const fs::path &own : ownCgroups()) {
        const fs::path mine = own / ("nocturo-container-" + m_name);
        std::error_code error;
        fs::create_directories(mine, error);
        // A hierarchy where the group cannot be made is left out; the container then stays in this
        // process's own group there.
        if (!error) cgroups.push_back(mine);
    }

    std::vector<char *> argv;
    // These pointers lead into the strings of `arguments`, which must not change any more until
    // execv.
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string console = (m_root / "console.log").string();
    const pid_t parent = getpid();

    const auto began = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // A test that dies takes its container with it (nspawn halts it on SIGTERM).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test process died before prctl took effect, no death signal would ever come; a
        // changed parent pid reveals that.
        if (getppid() != parent) _exit(127);
        for (const fs::path &cgroup : cgroups) {
            const int fd = open((cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            // Writing "0" moves the writing process itself. Done before execv, it puts nspawn and
            // what it starts into the new group from the beginning.
            if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
            close(fd);
        }
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The copies made by dup2 do not inherit O_CLOEXEC, so 0, 1 and 2 stay open in nspawn
        // while the originals close.
        if (null < 0 || out < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }

    Boot boot;
    int status = 0;
    std::streamoff followed = 0;
    const auto copyNewOutput = [&] {
        if (follow == nullptr) return;
        std::ifstream log(m_results / "step.log", std::ios::binary);
        if (!log || !log.seekg(followed)) return;
        char buffer[4096];
        // The last, short block makes read() fail but still counts: 5000 bytes arrive as 4096 and
        // then 904. `followed` remembers the position, since the log is opened anew each time.
        while (log.read(buffer, sizeof buffer) || log.gcount() > 0) {
            std::fwrite(buffer, 1, static_cast<std::size_t>(log.gcount()), follow);
            followed += log.gcount();
        }
        std::fflush(follow);
    };
    const auto waitFor = [&](std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        for (;;) {
            copyNewOutput();
            const pid_t done = waitpid(child, &status, WNOHANG);
            if (done == child) return true;
            // Any error but an interruption means there is no child left to wait for, so it counts
            // as ended instead of using up the whole span.
            if (done < 0 && errno != EINTR) return true;
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
    };
    // A failed fork leaves -1 here, and kill() with -1 would signal every process it may reach.
    if (child > 0) {
        boot.ended = waitFor(limit);
        // `ended` stays false even if the container halts after the signal, so the result still
        // shows the missed limit. The three further waits add at most about 35 s.
        if (!boot.ended) {
            // The first SIGTERM asks the container to halt; a second one ends it at once.
            kill(child, SIGTERM);
            if (!waitFor(15s)) {
                kill(child, SIGTERM);
                if (!waitFor(10s)) {
                    kill(child, SIGKILL);
                    waitFor(10s);
                }
            }
        }
    }
    // Fetches what the step wrote between the last copy and the end of the container.
    copyNewOutput();
    boot.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // Has to come after the waits, because a cgroup that still holds processes cannot be removed.
    for (const fs::path &cgroup : cgroups) removeCgroupTree(cgroup);

    boot.stepOutput = result("step.log");
    const std::string written = result("step.status");
    if (!written.empty()) {
        try {
            // stoi stops at the newline, so "0\n" gives 0. Text that is no number leaves the
            // status unset, which reads as a step that did not finish.
            boot.stepStatus = std::stoi(written);
        } catch (const std::exception &) {
        }
    }
    // nspawn's own exit status is added just when the step left none, as it may then be the one
    // hint at why the boot failed.
    if (boot.ended && WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 133 && !boot.stepStatus)
        boot.stepOutput += "\n(systemd-nspawn exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
    // The journal is read for boots that did not pass, which saves starting journalctl after a
    // good one.
    if (!boot.passed()) boot.journalTail = journalTail(80);
    return boot;
}

}  // namespace nocturo::test
