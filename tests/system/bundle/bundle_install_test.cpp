// The installation as its users meet it: `cmake --install` lays out the bundle, and the three
// files outside it are read by the real programs that use them (a session dbus-daemon activating
// the application, GLib launching the desktop entry) and by the uninstall's own listing.

#include "harness/live_helper.h"
#include "support/desktop_integration.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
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
    const auto installed =
        LiveHelper::runProgram({"/usr/bin/cmake", "--install", NOCTURO_BINARY_DIR, "--prefix", bundle.string()},
                               {"NOCTURO_XDG_DATA_DIR=" + data.string(), "HOME=" + root.string()});
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;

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
    const auto outside = desktopIntegrationFiles(bundle, {data});
    std::vector<fs::path> expected{entry()};
#ifdef NOCTURO_HAVE_ICON
    expected.push_back(icon());
#endif
    expected.push_back(service());
    EXPECT_EQ(outside, expected);
#else
    // Nothing may point at a program that is not there.
    EXPECT_FALSE(fs::exists(data));
#endif
    EXPECT_TRUE(removeDesktopIntegration(bundle, {data}).empty());
    for (const auto &file : fs::recursive_directory_iterator(root))
        EXPECT_TRUE(file.is_directory() || file.path().string().rfind(bundle.string() + "/", 0) == 0)
            << file.path() << " is left outside the bundle";
}

}  // namespace
