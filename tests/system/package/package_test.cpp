// The Debian package as the package manager and lintian read it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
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

}  // namespace
