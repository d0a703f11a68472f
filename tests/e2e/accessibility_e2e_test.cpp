// The popover as a screen reader meets it: the real application under Xvfb with an accessibility
// bus of its own (at-spi-bus-launcher, which starts at-spi2-registryd), its tree read over AT-SPI
// by pyatspi, as Orca would read it.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

using namespace nocturo::test;

namespace {

// Every application on the accessibility bus and its tree, one node a line: the depth in
// spaces, the role's name, "|", the accessible name, and "|" and the label's name for a node
// labelled by another; "|focused" ends the line of what has the keyboard focus. An
// application's line also gives its number of children.
constexpr const char *treeReader = R"(
import pyatspi
def walk(node, depth):
    try:
        line = ' ' * depth + node.getRoleName() + '|' + (node.name or '').replace('\n', ' ')
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets() > 0:
                line += '|' + (relation.getTarget(0).name or '')
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            line += '|focused'
        print(line)
        count = node.childCount
    except Exception:
        return
    for i in range(min(count, 500)):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1)
desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is None:
        continue
    print('application|%s|%d' % (app.name, app.childCount))
    for j in range(app.childCount):
        walk(app.getChildAtIndex(j), 1)
)";

bool has(const std::string &tree, const std::string &text) {
    return tree.find(text) != std::string::npos;
}

// A node's line, whether or not it has the keyboard focus (which the window manager may give
// to the popover's first control as it comes up).
bool hasNode(const std::string &tree, const std::string &line) {
    return has(tree, line + "\n") || has(tree, line + "|focused\n");
}

}  // namespace

// The application in a desktop with an accessibility bus.
class ScreenReader : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop();
        if (IsSkipped() || HasFatalFailure()) return;
        bus = desktop->launchAsUser({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
        ASSERT_NE(bus, nullptr);
        ASSERT_TRUE(eventually([&] { return desktop->busNameHasOwner("org.a11y.Bus"); })) << bus->output();
    }

    void TearDown() override {
        LiveDesktopTest::TearDown();
        app.reset();
        // Its own process group: the bus daemon and the registry it started end with it.
        if (bus) ::kill(-bus->pid(), SIGTERM);
    }

    void launch() { launchWithTray({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"}); }

    std::unique_ptr<SessionProcess> bus;
};

TEST_F(ScreenReader, WalksThePopover) {
    launch();
    DesktopSession &desktop = *this->desktop;
    StatusNotifierView &tray = *this->tray;
    // A timed session, so that the status card shows a countdown.
    ASSERT_TRUE(tray.waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    ASSERT_EQ(tray.clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    ASSERT_TRUE(tray.waitForToolTip([](const QString &title) { return title.startsWith("Nocturo: Timed session"); }));
    if (!desktop.waitForWindow(isPopover, std::chrono::milliseconds(200))) {
        ASSERT_EQ(tray.activate(), "");
    }
    ASSERT_TRUE(desktop.waitForWindow(isPopover, generous).has_value()) << app->output();

    // The application registers with the bus as it starts; read until its popover is in the tree.
    std::string tree;
    const bool read = eventually([&] {
        const auto run = desktop.runAsUser({"/usr/bin/python3", "-c", treeReader});
        tree = run.output;
        return run.exitStatus == 0 && hasNode(tree, "page tab|Session");
    });
    if (!read) std::cerr << tree;
    ASSERT_TRUE(read) << "the popover is not in the tree";
    EXPECT_FALSE(has(tree, "application|Nocturo|0\n")) << "the popover is listed as a child";
    EXPECT_TRUE(has(tree, "application|Nocturo|"));
    // Read as "Session type, combo box, Until I stop it": on Linux a picker's name is its value
    // and its label comes by relation.
    EXPECT_TRUE(hasNode(tree, "combo box|Until I stop it|Session type"));
    for (const char *tab : {"page tab|Session", "page tab|Automatic", "page tab|Settings"})
        EXPECT_TRUE(hasNode(tree, tab)) << tab;
    EXPECT_FALSE(hasNode(tree, "check box|Session")) << "tabs read as check boxes";
    EXPECT_TRUE(has(tree, "label|Timed session\n")) << "the status title";
    EXPECT_TRUE(has(tree, " remaining\n")) << "the countdown";
}

// The loop reads the sleep setting with the tool in the background whenever the setting's files
// change (and every 20 s where they cannot be watched); the control the user is on keeps the
// focus through such a read. The read is set off by the real tool writing the setting, as
// another program would, and seen as a run of this test's own copy of the tool (bound over the
// bundle's in the private mount namespace, so that other tests' runs are not counted).
TEST_F(ScreenReader, FocusSurvivesTheBackgroundRead) {
    const std::filesystem::path bundled = LiveHelper::builtTool();
    char folderName[] = "/tmp/nocturo-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(folderName), nullptr);
    const std::filesystem::path folder(folderName), copy = folder / "pmset";
    std::filesystem::copy_file(bundled, copy);
    ASSERT_EQ(::chmod(folderName, 0755), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    ASSERT_EQ(::mount(copy.c_str(), bundled.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unbind {
        std::filesystem::path bundled, folder;
        ~Unbind() {
            ::umount2(bundled.c_str(), MNT_DETACH);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } unbind{bundled, folder};
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, copy.c_str(), IN_CLOSE_NOWRITE), 0);
    // True once a run of the tool has ended (its executable closed), within `limit`.
    const auto runEnds = [&](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{watch, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) > 0 &&
                ::read(watch, buffer, sizeof buffer) > 0)
                return true;
        }
        return false;
    };

    launch();
    ASSERT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul."))) << app->output();
    const auto shown = desktop->waitForWindow(isPopover, generous);
    ASSERT_TRUE(shown.has_value()) << app->output();
    // The line of the focused node, without its depth; "" when nothing has the focus.
    const auto focused = [&] {
        const auto run = desktop->runAsUser({"/usr/bin/python3", "-c", treeReader});
        const auto mark = run.output.find("|focused\n");
        if (run.exitStatus != 0 || mark == std::string::npos) return std::string();
        const auto start = run.output.find_last_of('\n', mark);
        const std::string line = run.output.substr(start == std::string::npos ? 0 : start + 1, mark - start - 1);
        return line.substr(line.find_first_not_of(' '));
    };
    // Tab into the popover's controls, as a keyboard user does.
    for (int i = 0; i < 3; ++i) {
        const auto run = desktop->runAsUser({"/usr/bin/xdotool", "key", "Tab"});
        ASSERT_EQ(run.exitStatus, 0) << run.output;
    }
    std::string before;
    ASSERT_TRUE(eventually([&] { return !(before = focused()).empty(); })) << "a control has the focus";
    while (runEnds(std::chrono::milliseconds(0))) {
    }

    // Normal sleep written again: the value stays, the files change.
    const std::string write = std::string(LiveHelper::installedTool) + " -a disablesleep 0 >/dev/null 2>&1";
    ASSERT_EQ(std::system(write.c_str()), 0);
    ASSERT_TRUE(runEnds(std::chrono::seconds(60))) << "the background read";
    // The read's answer is handled after the tool ends: the focus is read until it is back to
    // the same control or gone elsewhere for good.
    std::string after;
    EXPECT_TRUE(eventually([&] { return (after = focused()) == before; }, std::chrono::seconds(5)))
        << "before: " << before << "after: " << after;
    EXPECT_EQ(desktop->screenshot(outputPath("popover-focus-after-background-read.png"), *shown), "");
    ::close(watch);
}
