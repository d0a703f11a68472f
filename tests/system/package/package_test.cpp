// The Debian package as the package manager and lintian read it, and its whole life on a real
// systemd: installed, the helper set up through the package's polkit action, removed under a
// lease, purged, and installed again.
#include "harness/systemd_container.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Ran {
    int status = -1;
    std::string output;
};

Ran run(const std::string &command) {
    Ran ran;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, got);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

const std::string deb = NOCTURO_TEST_DEB;

// The files of the package, as "./usr/bin/nocturo" and so on (folders end with "/").
std::set<std::string> contents() {
    const Ran listing = run("dpkg-deb --contents '" + deb + "'");
    EXPECT_EQ(listing.status, 0) << listing.output;
    std::set<std::string> paths;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" ./");
        if (at != std::string::npos) paths.insert(line.substr(at + 1));
    }
    return paths;
}

std::string field(const std::string &name) {
    const Ran value = run("dpkg-deb --field '" + deb + "' " + name);
    EXPECT_EQ(value.status, 0) << value.output;
    return value.output;
}

TEST(DebianPackage, HoldsTheProgramsAndDebiansFilesAndNothingOfAFolderInstall) {
    const std::set<std::string> paths = contents();
    for (const char *file : {"./usr/bin/nocturo", "./usr/bin/nocturoctl",
                             "./usr/libexec/nocturo/local.plenor.vigilum.helper", "./usr/libexec/nocturo/pmset",
                             "./usr/libexec/nocturo/setup-helper",
                             "./usr/share/applications/local.plenor.Nocturo.desktop",
                             "./usr/share/dbus-1/services/local.plenor.Nocturo.service",
                             "./etc/xdg/autostart/local.plenor.Nocturo.desktop",
                             "./usr/share/polkit-1/actions/local.plenor.vigilum.helper.policy",
                             "./usr/share/doc/nocturo/copyright", "./usr/share/doc/nocturo/changelog.Debian.gz"})
        EXPECT_TRUE(paths.count(file)) << file;
    // The folder install's mark would make /usr look like a bundle to move to the Trash.
    for (const std::string &path : paths) {
        EXPECT_EQ(path.find("share/nocturo/bundle"), std::string::npos) << path;
        EXPECT_TRUE(path.rfind("./usr/", 0) == 0 || path.rfind("./etc/", 0) == 0) << path;
    }
    EXPECT_EQ(field("Package"), "nocturo\n");
    EXPECT_EQ(field("Version"), NOCTURO_VERSION "\n");
}

TEST(DebianPackage, DependsOnItsLibrariesAndOnWhatRunsBesideIt) {
    const std::string depends = field("Depends");
    // From the programs' links (dpkg-shlibdeps) ...
    for (const char *library : {"libc6 (", "libqt6widgets6 (", "libqt6dbus6 (", "libqcoro6core0 ("})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    // ... and what they need at run time: the tool loads libsystemd, the helper is a systemd
    // service that holds a logind lock, the approval goes through polkit and pkexec.
    for (const char *package : {"libsystemd0", "systemd", "default-logind | logind",
                                "default-dbus-system-bus | dbus-system-bus", "polkitd", "pkexec", "qt6-qpa-plugins"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
}

TEST(DebianPackage, LintianReportsNoErrors) {
    const Ran report = run("lintian --fail-on error '" + deb + "'");
    EXPECT_EQ(report.status, 0) << report.output;
    std::cout << report.output;
}

std::string sourceFile(const std::string &name) {
    std::ifstream in(std::string(NOCTURO_PACKAGE_TEST_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(const std::string &text, const std::string &word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// One boot walks the rows in order, each starting where the last one left the machine; the step
// (package_lifecycle.sh) stops at the first thing that does not hold and names its row. The
// administrator's approval in polkit's dialog is a stand-in: a polkit rule that approves
// Nocturo's install action for the test's user, and nothing else.
TEST(PackageOnARealSystemd, InstallSetUpUpgradeRemoveUnderALeasePurgeAndReinstall) {
    using nocturo::test::SystemdContainer;
    if (const std::string reason = SystemdContainer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    SystemdContainer machine("package");
    // dpkg installs into /usr and keeps its database; the host sees neither change.
    machine.scratch("/var/lib");
    machine.overlay("/usr");
    machine.overlay("/var/lib/dpkg");
    // What pkexec (PAM) and apt read from /etc, which is fresh in the container.
    for (const char *folder : {"/etc/pam.d", "/etc/security", "/etc/apt"}) machine.bindReadOnly(folder);
    machine.addStepFile("package_lifecycle.sh", sourceFile("package_lifecycle.sh"));
    machine.addStepFile("helper_client.py", sourceFile("helper_client.py"));

    const auto boot = machine.run("sh -eu /nocturo-step/package_lifecycle.sh '" + deb + "'\n",
                                  std::chrono::seconds(240));
    ASSERT_TRUE(boot.passed()) << boot.report();
    EXPECT_EQ(machine.result("done"), "done\n");

    // dpkg -i: the entries validated as installed, and the tool answers from /usr/bin.
    EXPECT_NE(machine.result("install.validated").find("/usr/share/applications/local.plenor.Nocturo.desktop"),
              std::string::npos);
    EXPECT_NE(machine.result("install.validated").find("/etc/xdg/autostart/local.plenor.Nocturo.desktop"),
              std::string::npos);
    EXPECT_NE(machine.result("install.version").find(NOCTURO_VERSION), std::string::npos)
        << machine.result("install.version");
    EXPECT_NE(machine.result("install.action")
                  .find("message:           Nocturo needs to install its sleep helper once. Later sessions will not "
                        "ask for a password."),
              std::string::npos)
        << machine.result("install.action");

    // Setup through the action: the unit runs the package's helper for the user, and the user's
    // lease is exactly one real block lock of root's against sleep, idle and the lid.
    EXPECT_NE(machine.result("setup.unit").find(
                  "\nExecStart=/usr/libexec/nocturo/local.plenor.vigilum.helper --allowed-uid 4321\n"),
              std::string::npos)
        << machine.result("setup.unit");
    const std::string locks = machine.result("setup.locks");
    EXPECT_EQ(occurrences(locks, "sleep:idle:handle-lid-switch"), 1u) << locks;
    EXPECT_NE(locks.find("root"), std::string::npos) << locks;
    EXPECT_NE(locks.find("block"), std::string::npos) << locks;
    EXPECT_NE(locks.find("1 inhibitors listed."), std::string::npos) << locks;

    // Installed over itself, as an upgrade is: set up again for the same user, and serving.
    EXPECT_EQ(occurrences(machine.result("upgrade.locks"), "sleep:idle:handle-lid-switch"), 1u);

    // apt remove under a lease: normal sleep is back; no lock is left.
    EXPECT_EQ(machine.result("remove.locks"), "No inhibitors.\n");
    EXPECT_EQ(machine.result("remove.processes"), "");
    // apt purge: nothing of ours anywhere (the step lists what it looked for).
    EXPECT_EQ(machine.result("purge.left"), "");
    EXPECT_NE(machine.result("purge.status").find("no packages found matching nocturo"), std::string::npos)
        << machine.result("purge.status");
    // Installed again after the purge: it works as the first time, and gives the lease back.
    EXPECT_EQ(occurrences(machine.result("reinstall.locks"), "sleep:idle:handle-lid-switch"), 1u);
    EXPECT_EQ(machine.result("reinstall.locks-after"), "No inhibitors.\n");
}

}  // namespace
