// The global shortcuts of a Wayland session through the XDG GlobalShortcuts portal, against a
// stand-in portal on a private session bus (tests/fakes/fake_desktop_portal.py) that answers
// through Request objects as the portal does.

#include "automation/automation_interface_error.h"
#include "automation/global_shortcuts.h"
#include "automation/portal_hot_key_registration.h"
#include "fakes/desktop_portal_log.h"
#include "scripting_fixture.h"

#include <QJsonArray>
#include <QTemporaryDir>

namespace nocturo {
namespace {

const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
// Computed while the program's static objects are set up, before any test runs, so message() must
// not depend on something that is created later.
const QString noShortcutsMessage = AutomationInterfaceError::noGlobalShortcuts().message();

class PortalShortcutsTest : public test::ScriptingBusTest {
protected:
    // Has to come before start(), which gives its message at once when no portal is there.
    // startService answers with an empty text on success. A failed ASSERT leaves only this helper,
    // not the test that called it.
    void startPortal(const QStringList &options) {
        std::vector<std::string> argv{"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/fakes/fake_desktop_portal.py",
                                      "--log", logPath().toStdString()};
        for (const QString &option : options) argv.push_back(option.toStdString());
        ASSERT_EQ(bus.startService(argv, portalName.toStdString()), "");
    }

    QString logPath() const { return folder.filePath(QStringLiteral("portal.log")); }

    // Reads the log anew on each call, so it can be used as a condition to wait on.
    QList<QJsonArray> portalCalls(const QString &call) const { return test::desktopPortalCalls(logPath(), call); }

    bool press(const QString &id) {
        const QDBusMessage reply = connection->call(
            QDBusMessage::createMethodCall(portalName, portalPath, QStringLiteral("local.plenor.Test.Portal"),
                                           QStringLiteral("Press"))
                << id,
            QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
    }

    std::optional<QString> start(GlobalShortcuts &shortcuts) {
        // Set before start(), so that a failure arriving soon after it finds the handler in place.
        // The handler and the actions hold `this`, so the shortcuts must not be used beyond the
        // fixture; the tests keep them as local variables.
        shortcuts.setLateFailureHandler([this](const QString &message) { lateMessages.push_back(message); });
        return shortcuts.start([this] { pressed.emplace_back("toggle session"); },
                               [this] { pressed.emplace_back("toggle screen"); },
                               [this] { pressed.emplace_back("stop all"); });
    }

    QTemporaryDir folder;
    std::vector<std::string> pressed;
    std::vector<QString> lateMessages;
};

TEST_F(PortalShortcutsTest, TheThreeAreBoundInOneSessionAndPressesReachTheirActions) {
    startPortal({});
    // Shared with GlobalShortcuts, and kept here as well so that the test can ask isBound().
    auto registration = std::make_shared<PortalHotKeyRegistration>(*connection);
    GlobalShortcuts shortcuts(registration);
    // No message yet means only that nothing was refused so far. Creating the session and binding
    // are answered later, hence the wait for isBound().
    EXPECT_EQ(start(shortcuts), std::nullopt);
    ASSERT_TRUE(test::processEventsUntil([&] { return registration->isBound(); }));

    ASSERT_EQ(portalCalls(QStringLiteral("CreateSession")).size(), 1);
    const QList<QJsonArray> binds = portalCalls(QStringLiteral("BindShortcuts"));
    ASSERT_EQ(binds.size(), 1);
    // The log holds the session path as the first argument and the shortcuts as the second, each
    // of them a pair of id and properties.
    const QJsonArray bound = binds[0].at(1).toArray();
    ASSERT_EQ(bound.size(), 3);
    const struct {
        const char *id;
        const char *description;
        const char *trigger;
    } expected[] = {
        {"toggle-session", "Toggle session", "CTRL+ALT+LOGO+a"},
        {"toggle-screen", "Toggle screen option", "CTRL+ALT+LOGO+d"},
        {"stop-all", "Stop everything", "CTRL+ALT+LOGO+s"},
    };
    // Compares by position, so the order in which the three are sent is part of what is checked.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonArray entry = bound.at(i).toArray();
        EXPECT_EQ(entry.at(0).toString(), QLatin1String(expected[i].id));
        EXPECT_EQ(entry.at(1)[QStringLiteral("description")].toString(), QLatin1String(expected[i].description));
        EXPECT_EQ(entry.at(1)[QStringLiteral("preferred_trigger")].toString(), QLatin1String(expected[i].trigger));
    }
    // The binding names the session the portal created for us.
    EXPECT_TRUE(binds[0].at(0).toString().startsWith(portalPath + QStringLiteral("/session/")));

    ASSERT_TRUE(press(QStringLiteral("toggle-screen")));
    ASSERT_TRUE(test::processEventsUntil([&] { return pressed.size() == 1; }));
    // The unknown id is sent before stop-all and the wait ends at two entries. If it had triggered
    // an action, that entry would come before "stop all" and the comparison would fail.
    ASSERT_TRUE(press(QStringLiteral("unknown-id")));
    ASSERT_TRUE(press(QStringLiteral("stop-all")));
    ASSERT_TRUE(test::processEventsUntil([&] { return pressed.size() == 2; }));
    EXPECT_EQ(pressed, (std::vector<std::string>{"toggle screen", "stop all"}));

    // Stopping closes the portal's session; a press after it does nothing.
    shortcuts.stop();
    // Waits until the portal has logged the close, so the press below surely comes after it.
    ASSERT_TRUE(test::processEventsUntil([&] { return portalCalls(QStringLiteral("Session.Close")).size() == 1; }));
    press(QStringLiteral("toggle-session"));
    QCoreApplication::processEvents();
    EXPECT_EQ(pressed.size(), 2u);
    // Stopping on request is not a failure, so the handler must stay silent, unlike when the
    // portal closes the session itself.
    EXPECT_TRUE(lateMessages.empty());
}

// One way for the portal to refuse. With `portal` false none is started and `options` is not used.
struct RefusalRow {
    const char *name;
    bool portal;
    QStringList options;
    bool refusedAtStart;  // start() itself gives the message, else it comes late
};

// GoogleTest finds this through the namespace of RefusalRow and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const RefusalRow &row, std::ostream *out) {
    *out << row.name;
}

class PortalRefusalTest : public PortalShortcutsTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(PortalRefusalTest, EndsStoppedWithTheMessageThatNamesTheCommandsToBind) {
    const RefusalRow &row = GetParam();
    if (row.portal) startPortal(row.options);
    auto registration = std::make_shared<PortalHotKeyRegistration>(*connection);
    GlobalShortcuts shortcuts(registration);
    const std::optional<QString> message = start(shortcuts);
    // The same message must arrive by exactly one of two paths: returned by start(), or passed
    // later to the handler after start() returned nothing.
    if (row.refusedAtStart) {
        EXPECT_EQ(message, noShortcutsMessage);
    } else {
        EXPECT_EQ(message, std::nullopt);
        ASSERT_TRUE(test::processEventsUntil([&] { return !lateMessages.empty(); }));
        EXPECT_EQ(lateMessages, std::vector<QString>{noShortcutsMessage});
    }
    // Whichever path it took, nothing may stay half set up: no registration, no actions and no
    // binding.
    EXPECT_FALSE(shortcuts.isRegistered());
    EXPECT_EQ(shortcuts.actionCount(), 0u);
    EXPECT_FALSE(registration->isBound());
    shortcuts.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PortalRefusalTest,
    ::testing::Values(RefusalRow{"NoPortal", false, {}, true},
                      RefusalRow{"PortalWithoutGlobalShortcuts", true, {QStringLiteral("--interfaces=inhibit")}, true},
                      RefusalRow{"SessionCancelled", true, {QStringLiteral("--create-response=1")}, false},
                      RefusalRow{"BindingRefused", true, {QStringLiteral("--bind-response=2")}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PortalShortcutsTest, APortalThatClosesTheSessionStopsTheShortcutsWithTheMessage) {
    startPortal({});
    auto registration = std::make_shared<PortalHotKeyRegistration>(*connection);
    GlobalShortcuts shortcuts(registration);
    ASSERT_EQ(start(shortcuts), std::nullopt);
    // The session has to be fully bound first, so that this covers the loss of working shortcuts
    // and not a refusal during setup.
    ASSERT_TRUE(test::processEventsUntil([&] { return registration->isBound(); }));
    const QDBusMessage closed = connection->call(
        QDBusMessage::createMethodCall(portalName, portalPath, QStringLiteral("local.plenor.Test.Portal"),
                                       QStringLiteral("CloseSession")),
        QDBus::Block, 5000);
    ASSERT_EQ(closed.type(), QDBusMessage::ReplyMessage) << closed.errorMessage().toStdString();
    ASSERT_TRUE(test::processEventsUntil([&] { return !lateMessages.empty(); }));
    // Exactly one message: losing the session must not be reported twice.
    EXPECT_EQ(lateMessages, std::vector<QString>{noShortcutsMessage});
    EXPECT_FALSE(shortcuts.isRegistered());
}

}  // namespace
}  // namespace nocturo
