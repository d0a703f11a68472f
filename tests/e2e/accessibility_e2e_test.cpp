// The popover as a screen reader meets it: the real application under Xvfb with an accessibility
// bus of its own (at-spi-bus-launcher, which starts at-spi2-registryd), its tree read over AT-SPI
// by pyatspi, as Orca would read it.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

using namespace nocturo::test;

namespace {

// Every application on the accessibility bus and its tree, one node a line: the depth in
// spaces, the role's name, "|", the accessible name, and "|" and the label's name for a node
// labelled by another. An application's line also gives its number of children.
constexpr const char *treeReader = R"(
import pyatspi
def walk(node, depth):
    try:
        line = ' ' * depth + node.getRoleName() + '|' + (node.name or '').replace('\n', ' ')
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets() > 0:
                line += '|' + (relation.getTarget(0).name or '')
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

}  // namespace

TEST(ScreenReader, WalksThePopover) {
    if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    DesktopSession desktop;
    ASSERT_EQ(desktop.start(), "");
    auto bus = desktop.launchAsUser({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    ASSERT_NE(bus, nullptr);
    // Its own process group: the bus daemon and the registry it starts end with it.
    struct Stop {
        SessionProcess &process;
        ~Stop() { ::kill(-process.pid(), SIGTERM); }
    } stop{*bus};
    ASSERT_TRUE(eventually([&] { return desktop.busNameHasOwner("org.a11y.Bus"); })) << bus->output();

    auto app = desktop.launch({}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    ASSERT_NE(app, nullptr);
    StatusNotifierView tray(StatusNotifierView::onBus(desktop.bus().address()));
    ASSERT_TRUE(tray.waitForItem()) << app->output();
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
        return run.exitStatus == 0 && has(tree, "page tab|Session\n");
    });
    if (!read) std::cerr << tree;
    ASSERT_TRUE(read) << "the popover is not in the tree";
    EXPECT_FALSE(has(tree, "application|Nocturo|0\n")) << "the popover is listed as a child";
    EXPECT_TRUE(has(tree, "application|Nocturo|"));
    // Read as "Session type, combo box, Until I stop it": on Linux a picker's name is its value
    // and its label comes by relation.
    EXPECT_TRUE(has(tree, "combo box|Until I stop it|Session type\n"));
    for (const char *tab : {"page tab|Session\n", "page tab|Automatic\n", "page tab|Settings\n"})
        EXPECT_TRUE(has(tree, tab)) << tab;
    EXPECT_FALSE(has(tree, "check box|Session\n")) << "tabs read as check boxes";
    EXPECT_TRUE(has(tree, "label|Timed session\n")) << "the status title";
    EXPECT_TRUE(has(tree, " remaining\n")) << "the countdown";
}
