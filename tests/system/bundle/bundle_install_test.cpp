// The installation as its users meet it: `cmake --install` lays out the bundle, and the files
// outside it are read by the real programs that use them (a session dbus-daemon activating the
// application, GLib launching the desktop entry, dex starting it at login, man, bash completion,
// the desktop's validators) and by the uninstall's own listing.

#include "harness/live_helper.h"
#include "support/desktop_integration.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace nocturo;
using test::LiveHelper;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class BundleInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nocturo-bundle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        data = root / "data";
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(root, error);
    }

    fs::path entry() const { return data / "applications" / desktopEntryName; }
    fs::path service() const { return data / "dbus-1" / "services" / activationFileName; }
    fs::path icon() const { return data / "icons" / "hicolor" / "scalable" / "apps" / "local.plenor.Nocturo.svg"; }
    fs::path autostartEntry() const { return root / ".config" / "autostart" / desktopEntryName; }
    // Every icon the installation links into the theme, as the uninstall lists them.
    std::vector<fs::path> icons() const {
        std::vector<fs::path> all;
        for (const char *size : {"128x128", "16x16", "22x22", "24x24", "256x256", "32x32", "48x48", "64x64"})
            all.push_back(data / "icons" / "hicolor" / size / "apps" / "local.plenor.Nocturo.png");
        all.push_back(icon());
        all.push_back(data / "icons" / "hicolor" / "symbolic" / "apps" / "local.plenor.Nocturo-active-symbolic.svg");
        all.push_back(data / "icons" / "hicolor" / "symbolic" / "apps" / "local.plenor.Nocturo-symbolic.svg");
        return all;
    }
    // `cmake --install` into `bundle`, as a user installs into the home folder (HOME is `root`).
    void install(const fs::path &bundle) {
        const auto installed =
            LiveHelper::runProgram({"/usr/bin/cmake", "--install", NOCTURO_BINARY_DIR, "--prefix", bundle.string()},
                                   {"NOCTURO_XDG_DATA_DIR=" + data.string(), "HOME=" + root.string()});
        ASSERT_EQ(installed.exitStatus, 0) << installed.output;
    }

    fs::path root, data;
};

// Paths a user may well have: blanks, quotes of both kinds, shell characters. (A `%` is written
// correctly too, as `%%`, but GLib looks the program up before it undoes that, so it is left out
// of what GLib is asked to launch.)
class OddBundlePathTest : public BundleInstallTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(OddBundlePathTest, RealConsumersStartTheBundlesProgram) {
    const fs::path bundle = root / GetParam();
    const fs::path marker = root / "started";
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "share" / "icons" / "hicolor" / "scalable" / "apps");
    std::ofstream(bundle / "share" / "icons" / "hicolor" / "scalable" / "apps" / "local.plenor.Nocturo.svg")
        << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
    // A stand-in for the application that says which path it was started as.
    const fs::path program = bundle / "bin" / "nocturo";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$NOCTURO_TEST_MARKER\"\n"
                              "exec /usr/bin/python3 -c 'import dbus; dbus.SessionBus().request_name(\"" +
                                  std::string(applicationBusName) + "\")'\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    // The install-time half of cmake/install.cmake, as `cmake --install` runs it.
    const auto installed = LiveHelper::runProgram(
        {"/usr/bin/cmake", "-DNOCTURO_INSTALL_TIME=1", "-DCMAKE_INSTALL_PREFIX=" + bundle.string(),
         "-DNOCTURO_PACKAGING_DIR=" NOCTURO_SOURCE_DIR "/packaging", "-DNOCTURO_XDG_DATA_DIR=" + data.string(), "-P",
         NOCTURO_SOURCE_DIR "/cmake/install.cmake"});
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;

    EXPECT_EQ(desktopIntegrationFiles(bundle, {data}), (std::vector<fs::path>{entry(), icon(), service()}));
    EXPECT_TRUE(fs::is_symlink(icon())) << "the icon stays in the bundle; the theme gets a link";
    // The entry's actions (for launchers that do not call ActivateAction) run the bundle's
    // scripting client, however odd its path.
    const std::string text = readAll(entry());
    for (const auto &[action, words] : {std::pair{"toggle-session", " toggle session"},
                                        std::pair{"toggle-screen", " toggle screen"},
                                        std::pair{"stop-session", " stop session"}}) {
        SCOPED_TRACE(action);
        const std::size_t group = text.find(std::string("[Desktop Action ") + action + "]");
        ASSERT_NE(group, std::string::npos) << text;
        const std::size_t exec = text.find("\nExec=", group);
        ASSERT_NE(exec, std::string::npos);
        const std::string value = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
        EXPECT_EQ(desktopEntryProgram(value), (bundle / "bin" / "nocturoctl").string()) << value;
        EXPECT_TRUE(value.ends_with(words)) << value;
    }

    const std::string markerEntry = "NOCTURO_TEST_MARKER=" + marker.string();
    const std::vector<std::string> sessionData{"XDG_DATA_HOME=" + data.string(), "XDG_DATA_DIRS=" + root.string(),
                                               "HOME=" + root.string(), markerEntry};
    // Activation by name, as a script's call to a stopped application does; the stand-in takes
    // the name, which answers the call.
    const auto activated =
        LiveHelper::runProgram({"/usr/bin/dbus-run-session", "--", "/usr/bin/dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.StartServiceByName", "string:local.plenor.Nocturo", "uint32:0"},
                               sessionData);
    EXPECT_EQ(activated.exitStatus, 0) << activated.output;
    EXPECT_EQ(readAll(marker), program.string() + "\n") << activated.output;

    fs::remove(marker);
    const auto launched = LiveHelper::runProgram({"/usr/bin/gio", "launch", entry().string()}, sessionData);
    EXPECT_EQ(launched.exitStatus, 0) << launched.output;
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) usleep(10'000);  // gio does not wait for the child
    EXPECT_EQ(readAll(marker), program.string() + "\n") << launched.output;

    EXPECT_TRUE(removeDesktopIntegration(bundle, {data}).empty());
    EXPECT_TRUE(desktopIntegrationFiles(bundle, {data}).empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, OddBundlePathTest,
                         ::testing::Values("opt/nocturo", "home/a b/.local/opt/nocturo",
                                           "it's \"quoted\" $HOME `id` \\ & (x)/nocturo"));

TEST_F(BundleInstallTest, CmakeInstallLaysOutOneBundleAndTheFilesPointingIntoIt) {
    const fs::path bundle = root / "opt" / "nocturo";
    install(bundle);

    std::vector<fs::path> programs{bundle / "libexec" / "nocturo" / "local.plenor.vigilum.helper",
                                   bundle / "libexec" / "nocturo" / "pmset"};
#ifdef NOCTURO_HAVE_APP
    programs.push_back(bundle / "bin" / "nocturo");
#endif
#ifdef NOCTURO_HAVE_NOCTUROCTL
    programs.push_back(bundle / "bin" / "nocturoctl");
#endif
    for (const auto &program : programs) {
        struct stat info {};
        ASSERT_EQ(stat(program.c_str(), &info), 0) << program;
        EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & 0111) == 0111) << program;
    }
    EXPECT_TRUE(isOwnBundle(bundle));

#ifdef NOCTURO_HAVE_APP
    const auto outside = desktopIntegrationFiles(bundle, {data}, autostartEntry().parent_path());
    std::vector<fs::path> expected{entry()};
    for (const auto &linked : icons()) expected.push_back(linked);
    expected.push_back(data / "bash-completion" / "completions" / "nocturoctl");
    expected.push_back(service());
    expected.push_back(autostartEntry());
    EXPECT_EQ(outside, expected);
#else
    // Nothing may point at a program that is not there.
    EXPECT_FALSE(fs::exists(data));
#endif
    EXPECT_TRUE(removeDesktopIntegration(bundle, {data}, autostartEntry().parent_path()).empty());
    for (const auto &file : fs::recursive_directory_iterator(root))
        EXPECT_TRUE(file.is_directory() || file.path().string().rfind(bundle.string() + "/", 0) == 0)
            << file.path() << " is left outside the bundle";
}

#ifdef NOCTURO_HAVE_APP

TEST_F(BundleInstallTest, TheDesktopsOwnToolsAcceptWhatIsInstalled) {
    const fs::path bundle = root / "opt" / "nocturo";
    install(bundle);
    const auto validated = LiveHelper::runProgram(
        {"/usr/bin/desktop-file-validate", entry().string(), autostartEntry().string()});
    EXPECT_EQ(validated.exitStatus, 0) << validated.output;
    EXPECT_EQ(validated.output, "");
    const auto appstream = LiveHelper::runProgram(
        {"/usr/bin/appstreamcli", "validate", "--no-net", (bundle / "share/metainfo/local.plenor.Nocturo.metainfo.xml").string()});
    EXPECT_EQ(appstream.exitStatus, 0) << appstream.output;
    EXPECT_NE(appstream.output.find("Validation was successful"), std::string::npos) << appstream.output;
    const std::string metainfo = readAll(bundle / "share/metainfo/local.plenor.Nocturo.metainfo.xml");
    EXPECT_NE(metainfo.find("<release version=\"2.0.0\""), std::string::npos);
    EXPECT_NE(metainfo.find("<screenshot type=\"default\">"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(bundle / "share/nocturo/screenshots/popover.png"));

    // The entry names its icon by theme name, and the theme folder has it at every size.
    EXPECT_NE(readAll(entry()).find("\nIcon=local.plenor.Nocturo\n"), std::string::npos);
    for (const auto &linked : icons()) EXPECT_TRUE(fs::is_regular_file(linked)) << linked << " leads nowhere";
}

TEST_F(BundleInstallTest, EveryProgramAnswersHelpAndVersionOnStandardOutput) {
    const fs::path bundle = root / "opt" / "nocturo";
    install(bundle);
    struct Row {
        fs::path program;
        std::string version;
        std::string usage;
    };
    const std::vector<Row> rows{
        {bundle / "bin/nocturo", "nocturo 2.0.0\n", "Usage: nocturo [--at-login]\n"},
        {bundle / "bin/nocturoctl", "nocturoctl 2.0.0\n", "Usage: nocturoctl COMMAND\n"},
        {bundle / "libexec/nocturo/local.plenor.vigilum.helper", "local.plenor.vigilum.helper 2.0.0\n",
         "Usage: local.plenor.vigilum.helper --allowed-uid UID\n"},
        {bundle / "libexec/nocturo/pmset", "pmset (Nocturo) 2.0.0\n", "usage: pmset -g | pmset -a disablesleep 0|1\n"},
    };
    for (const Row &row : rows) {
        // No display and no bus: the answers need neither. Standard error is kept apart by
        // sending it nowhere, so that only standard output is compared.
        const auto version = LiveHelper::runProgram({"/bin/sh", "-c", "exec \"$0\" --version 2>/dev/null", row.program});
        EXPECT_EQ(version.exitStatus, 0) << row.program;
        EXPECT_EQ(version.output, row.version);
        const auto help = LiveHelper::runProgram({"/bin/sh", "-c", "exec \"$0\" --help 2>/dev/null", row.program});
        EXPECT_EQ(help.exitStatus, 0) << row.program;
        EXPECT_EQ(help.output.rfind(row.usage, 0), 0u) << help.output;
    }
}

struct ManualRow {
    const char *page;
    std::vector<std::string> mentions;
};

TEST_F(BundleInstallTest, ManualsShowEveryCommandExitStatusAndTheBusInterface) {
    const fs::path bundle = root / "opt" / "nocturo";
    install(bundle);
    const std::vector<ManualRow> rows{
        {"nocturo", {"--at-login", "--version", "Ctrl+Alt+Super+A", "Start at login", "QT_LOGGING_RULES",
                     "local.plenor.Nocturo.Scripting", "EXIT STATUS", "~/.config/autostart/local.plenor.Nocturo.desktop",
                     "/var/lib/local.plenor.vigilum/lease"}},
        {"nocturoctl", {"start session for minutes VALUE", "stop session", "session status", "set screen awake VALUE",
                        "set drives awake VALUE", "set automatic triggers VALUE", "VALUE RULES", "10080",
                        "local.plenor.Nocturo.Error.CannotCoerce", "StartSession(a{sv} arguments)", "EXIT STATUS",
                        "64", "69"}},
    };
    for (const auto &row : rows) {
        const fs::path page = bundle / "share/man/man1" / (std::string(row.page) + ".1.gz");
        const auto shown = LiveHelper::runProgram({"/usr/bin/man", "--warnings", "--nh", "--nj", "-l", page.string()},
                                                  {"MANWIDTH=200", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"});
        EXPECT_EQ(shown.exitStatus, 0) << shown.output;
        EXPECT_EQ(shown.output.find("troff:"), std::string::npos) << shown.output;
        for (const auto &mention : row.mentions)
            EXPECT_NE(shown.output.find(mention), std::string::npos) << row.page << " lacks " << mention;
    }
}

TEST_F(BundleInstallTest, BashCompletesTheCommandsAndTheirValues) {
    const fs::path bundle = root / "opt" / "nocturo";
    install(bundle);
    // bash-completion's own loader finds the file through the user's data folder; each line is one
    // completion of the words typed so far.
    const std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "_completion_loader nocturoctl\n"
        "show() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _nocturoctl; echo \"${COMPREPLY[*]}\"; }\n"
        "show nocturoctl ''\n"
        "show nocturoctl set ''\n"
        "show nocturoctl set drives awake ''\n"
        "show nocturoctl start session f\n";
    const auto completed =
        LiveHelper::runProgram({"/bin/bash", "--norc", "-c", script},
                               {"PATH=" + (bundle / "bin").string() + ":/usr/bin:/bin", "HOME=" + root.string(),
                                "XDG_DATA_HOME=" + data.string(), "XDG_DATA_DIRS=" + root.string()});
    EXPECT_EQ(completed.exitStatus, 0) << completed.output;
    EXPECT_EQ(completed.output, "start stop session set --help --version\nscreen drives automatic\ntrue false\nfor\n");
}

TEST_F(BundleInstallTest, TheAutostartEntryStartsTheInstalledProgramAtLogin) {
    const fs::path bundle = root / "home a" / ".local" / "opt" / "nocturo";
    install(bundle);
    ASSERT_TRUE(fs::exists(autostartEntry())) << "a user's installation starts at login";
    // dex reads the autostart folder as a desktop session does at login and starts the entry; the
    // started program is found by the bus name it takes, then asked to quit.
    const std::string script =
        "dex -a -e XFCE >/dev/null 2>&1 || exit 10\n"
        "for i in $(seq 1 300); do\n"
        "  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:local.plenor.Nocturo 2>/dev/null | "
        "awk '/uint32/ {print $2}')\n"
        "  [ -n \"$pid\" ] && break; sleep 0.1\n"
        "done\n"
        "[ -n \"$pid\" ] || exit 11\n"
        "readlink /proc/$pid/exe; tr '\\0' ' ' < /proc/$pid/cmdline; echo\n"
        "kill -TERM $pid; while kill -0 $pid 2>/dev/null; do sleep 0.1; done\n";
    const auto started = LiveHelper::runProgram(
        {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script},
        {"HOME=" + root.string(), "XDG_CONFIG_HOME=" + (root / ".config").string(),
         "XDG_CONFIG_DIRS=" + (root / "none").string(), "XDG_DATA_HOME=" + data.string(),
         "XDG_DATA_DIRS=" + data.string(), "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + root.string()});
    EXPECT_EQ(started.exitStatus, 0) << started.output;
    const std::string program = (bundle / "bin" / "nocturo").string();
    EXPECT_NE(started.output.find(program + "\n" + program + " --at-login \n"), std::string::npos) << started.output;

    EXPECT_TRUE(removeDesktopIntegration(bundle, {data}, autostartEntry().parent_path()).empty());
    EXPECT_FALSE(fs::exists(autostartEntry())) << "the uninstall removes it";
}

#endif

// The installer takes a folder of its own only: "Uninstall Nocturo…" once moved a whole
// ~/Applications, the user's other programs in it, to the Trash.
TEST_F(BundleInstallTest, TheInstallerRefusesAFolderThatHoldsAnythingButANocturoBundle) {
    fs::create_directories(root / "Applications" / "Other");
    std::ofstream(root / "Applications" / "Other" / "program") << "someone else's";
    fs::create_directories(root / "home" / ".local" / "bin");
    std::ofstream(root / "file") << "x";
    struct Row {
        fs::path prefix;
        std::string says;
    };
    for (const Row &row : {Row{root / "Applications", " already holds other files; Nocturo needs a folder of its own"},
                           Row{root / "home" / ".local", " already holds other files; Nocturo needs a folder of its own"},
                           Row{root / "file", " is not a folder."}}) {
        SCOPED_TRACE(row.prefix);
        const auto refused = LiveHelper::runProgram(
            {"/bin/bash", NOCTURO_SOURCE_DIR "/scripts/install", "--prefix", row.prefix.string()},
            {"HOME=" + (root / "home").string()});
        EXPECT_EQ(refused.exitStatus, 1) << refused.output;
        EXPECT_EQ(refused.output, "install: " + row.prefix.string() + row.says +
                                      (row.says.back() == '.' ? "\n" : " (for example " + row.prefix.string() +
                                                                           "/nocturo).\n"));
    }
    EXPECT_TRUE(fs::exists(root / "Applications" / "Other" / "program"));
}

// The uninstall moves the bundle folder only while it holds nothing but what the install listed;
// otherwise it removes just those files and says what it left.
TEST_F(BundleInstallTest, TheUninstallTakesOnlyTheFilesTheInstallListed) {
    const fs::path bundle = root / "opt" / "nocturo";
    const auto installed =
        LiveHelper::runProgram({"/usr/bin/cmake", "--install", NOCTURO_BINARY_DIR, "--prefix", bundle.string()},
                               {"NOCTURO_XDG_DATA_DIR=" + data.string(), "HOME=" + root.string()});
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;
    const auto listed = installedBundleFiles(bundle);
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(std::find(listed->begin(), listed->end(), fs::path("libexec/nocturo/pmset")), listed->end());
    EXPECT_NE(std::find(listed->begin(), listed->end(), fs::path(installedFilesList)), listed->end());
    EXPECT_TRUE(filesNotInstalled(bundle, *listed).empty()) << "a fresh bundle is the installation's alone";

    // The user put something of their own in it.
    fs::create_directories(bundle / "share" / "mine");
    std::ofstream(bundle / "share" / "mine" / "notes.txt") << "keep me";
    fs::create_symlink("/etc", bundle / "link");
    EXPECT_EQ(filesNotInstalled(bundle, *listed), (std::vector<fs::path>{"link", "share/mine/notes.txt"}));

    EXPECT_TRUE(removeInstalledFiles(bundle, *listed).empty());
    std::vector<fs::path> left;
    for (const auto &file : fs::recursive_directory_iterator(bundle)) left.push_back(file.path().lexically_relative(bundle));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"link", "share", "share/mine", "share/mine/notes.txt"}));
    EXPECT_TRUE(fs::exists("/etc/passwd"));

    // A list that names something outside the bundle is not followed there.
    const fs::path other = root / "other";
    fs::create_directories(other / "share" / "nocturo");
    std::ofstream(root / "outside") << "x";
    std::ofstream(other / installedFilesList) << "../outside\n" << (root / "outside").string() << "\nbin/nocturo\n";
    EXPECT_EQ(installedBundleFiles(other), (std::vector<fs::path>{"bin/nocturo"}));
    EXPECT_EQ(installedBundleFiles(root / "nowhere"), std::nullopt);
}

}  // namespace
