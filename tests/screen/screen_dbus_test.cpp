// The Linux layer of screen active mode against fake services on private buses: the screen saver's
// Inhibit and activity calls, logind's view of the session, and the notifications that switch the
// mode off.

#include "fakes/desktop_portal_log.h"
#include "fakes/fake_screen_awake_assertions.h"
#include "fakes/fake_screen_awake_scheduler.h"
#include "harness/await.h"
#include "screen/dbus_session_notifications.h"
#include "screen/logind_session.h"
#include "screen/screen_awake_controller.h"
#include "screen/screen_awake_error.h"
#include "screen/system_screen_awake_assertions.h"
#include "screen_test_buses.h"
#include "screen_test_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace nocturo {
namespace {

using test::ScreenTestBuses;

// Both screen saver names are used on the session bus and login1 on the system bus; the bool that
// leads the ScreenTestBuses calls picks the bus, true for the system one. A screen saver's service
// name is also its interface name, which setScreenSaverActive relies on.
const QString screenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString gnomeSaver = QStringLiteral("org.gnome.ScreenSaver");
const QString gnomeSaverPath = QStringLiteral("/org/gnome/ScreenSaver");
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// Turns a thrown ScreenAwakeError into a value, so a test can compare it with an expected
// optional; std::nullopt means that body returned normally. Another exception type is not caught
// here and fails the test through GoogleTest.
template <typename F>
std::optional<ScreenAwakeError> errorOf(F body) {
    try {
        body();
    } catch (const ScreenAwakeError &error) {
        return error;
    }
    return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own buses and
// starts just the services its case needs. A service left out is a case in itself: it stands for a
// desktop that lacks it.
class ScreenDBusTest : public ::testing::Test {
protected:
    // As a fixture member this outlives the locals of the test body, so controllers and assertions
    // are destroyed while the buses still exist and can send their last calls.
    ScreenTestBuses buses;

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against buses
    // that did not come up.
    void SetUp() override {
        const QString failure = buses.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    // The start functions report by text, where an empty string means success. The ASSERT macro
    // needs a function that returns void, hence this small wrapper around it.
    void startOrFail(const QString &failure) { ASSERT_TRUE(failure.isEmpty()) << failure.toStdString(); }

    // One entry per recorded call, oldest first, each holding that call's arguments. The record is
    // not cleared by reading, so a later look also contains the earlier calls.
    static QList<QList<QVariant>> screenSaverCalls(const QString &method) {
        return ScreenTestBuses::mockCalls(false, screenSaver, screenSaverPath, method);
    }

    // Goes through the mock's control interface, since these properties are not set by a call on
    // the session interface itself. The call waits for the reply, so the fake already holds the
    // new values when this returns.
    static void setSessionProperties(const QVariantMap &properties) {
        const QDBusMessage reply = ScreenTestBuses::call(true, login1, ScreenTestBuses::sessionPath,
                                                         test::mockInterface, QStringLiteral("UpdateProperties"),
                                                         {sessionInterface, properties});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
};

// --- the display assertion ---

TEST_F(ScreenDBusTest, InhibitGivesTheCookieAndReleaseHandsItBack) {
    // The fake counts its cookies up from first_cookie, so the first Inhibit gives 41 and the next
    // one 42. Fixed numbers let the test tell which hold was given back.
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"first_cookie": 41})")));
    {
        // The inner block ends the object's life before the last checks, so that what its
        // destructor sends can be counted.
        SystemScreenAwakeAssertions assertions;
        EXPECT_EQ(assertions.createDisplayAssertion(), 41u);
        const auto inhibits = screenSaverCalls(QStringLiteral("Inhibit"));
        ASSERT_EQ(inhibits.size(), 1);
        EXPECT_EQ(inhibits[0], (QList<QVariant>{QStringLiteral("Nocturo"),
                                                QStringLiteral("Nocturo: keep the screen active during work")}));

        assertions.release(41);
        assertions.release(41);  // already given back: not sent again
        assertions.release(99);  // never ours
        auto uninhibits = screenSaverCalls(QStringLiteral("UnInhibit"));
        // Three releases leave one UnInhibit: the first for 41 goes out, the repeated 41 and the
        // unknown 99 do not reach the service.
        ASSERT_EQ(uninhibits.size(), 1);
        EXPECT_EQ(uninhibits[0].value(0).toUInt(), 41u);

        // After a release a new request must go to the service again and not reuse the old cookie.
        // 42 is left held on purpose, for the destructor to give back.
        EXPECT_EQ(assertions.createDisplayAssertion(), 42u);
    }
    // Going away gives back what is still held.
    const auto uninhibits = screenSaverCalls(QStringLiteral("UnInhibit"));
    // The list covers the whole test: entry 0 is the explicit release of 41, entry 1 the one for
    // 42 sent on destruction.
    ASSERT_EQ(uninhibits.size(), 2);
    EXPECT_EQ(uninhibits[1].value(0).toUInt(), 42u);
}

TEST_F(ScreenDBusTest, RefusedInhibitIsAssertionFailedWithItsStatus) {
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"inhibit": "denied"})")));
    SystemScreenAwakeAssertions assertions;
    const auto error = errorOf([&] { assertions.createDisplayAssertion(); });
    ASSERT_TRUE(error.has_value());
    // The status is a negated errno value. EACCES is 13 on Linux, which is why the message below
    // ends in -13.
    EXPECT_EQ(*error, ScreenAwakeError::assertionFailed(-EACCES));
    EXPECT_EQ(error->message(), QStringLiteral("The system could not keep the display awake (error -13)."));
}

// Real time is the point here: a hung service costs the GUI thread the call's bound, about 3 seconds.
TEST_F(ScreenDBusTest, HungScreenSaverIsAssertionFailedAfterTheCallBound) {
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"inhibit": "hang"})")));
    SystemScreenAwakeAssertions assertions;
    // The service would answer with a cookie after 10 seconds; the call gives up long before.
    const auto error = errorOf([&] { assertions.createDisplayAssertion(); });
    // Comparing the optional directly also fails when nothing was thrown. The timeout status sets
    // a service that does not answer apart from one that refuses, which gives -EACCES.
    EXPECT_EQ(error, ScreenAwakeError::assertionFailed(-ETIMEDOUT));
}

// --- the XDG Inhibit portal, where no screen saver service answers (wlroots desktops, say) ---

struct PortalRow {
    // Also becomes the last part of the test's name through the generator below, so it must be
    // unique among the rows and made of letters, digits or underscores.
    const char *name;
    bool screenSaver;
    bool portal;
    // Handed to the fake portal when it is started, so it has no effect in a row where portal is
    // false.
    QStringList portalOptions;
    std::optional<ScreenAwakeError> expected;
    // Counts requests that reached the portal, granted or not: PortalRefuses expects an error and
    // still 1 call.
    int portalInhibits;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failure would show the row as raw bytes.
void PrintTo(const PortalRow &row, std::ostream *out) {
    *out << row.name;
}

class ScreenPortalTest : public ScreenDBusTest, public ::testing::WithParamInterface<PortalRow> {
protected:
    // A new folder for each test, so the portal's log starts empty and the counts belong to this
    // row alone.
    QTemporaryDir folder;

    // Reads the calls of one name from the portal's log, each as the JSON array of its arguments.
    // Rows without a portal have no log written and expect 0 calls, so a missing log has to read
    // as an empty list.
    QList<QJsonArray> portalCalls(const QString &call) const {
        return test::desktopPortalCalls(folder.filePath(QStringLiteral("portal.log")), call);
    }
};

TEST_P(ScreenPortalTest, TheDisplayIsHeldThroughTheScreenSaverThenThePortalOrIsUnavailable) {
    const PortalRow &row = GetParam();
    if (row.screenSaver) startOrFail(buses.startScreenSaver(QStringLiteral(R"({"activity": "absent"})")));
    if (row.portal) startOrFail(buses.startPortal(row.portalOptions, folder.filePath(QStringLiteral("portal.log"))));

    SystemScreenAwakeAssertions assertions;
    std::uint32_t id = 0;
    const auto error = errorOf([&] { id = assertions.createDisplayAssertion(); });
    EXPECT_EQ(error, row.expected) << (error ? error->message().toStdString() : "no error");
    const QList<QJsonArray> inhibits = portalCalls(QStringLiteral("Inhibit"));
    // Checked before the early return for errors, so failing rows prove their count as well: 0
    // when the portal lacks the interface, 1 when it refuses.
    ASSERT_EQ(inhibits.size(), row.portalInhibits);
    if (error) return;

    // With a screen saver the portal list is empty, as this row expects 0 portal calls. Returning
    // here keeps the checks below from indexing into it.
    if (row.screenSaver) {
        EXPECT_EQ(screenSaverCalls(QStringLiteral("Inhibit")).size(), 1);
        return;
    }
    // The portal's idle inhibition, with our reason; it stands for the activity report too.
    EXPECT_EQ(inhibits[0].at(0).toString(), QString());
    // The flags argument is a bit set and 8 is the idle bit alone. Testing for equality also
    // catches extra bits, which would hold back more than the idle timeout.
    EXPECT_EQ(inhibits[0].at(1).toInt(), 8);
    EXPECT_EQ(inhibits[0].at(2)[QStringLiteral("reason")].toString(),
              QStringLiteral("Nocturo: keep the screen active during work"));
    // The caller picks this token and the portal makes it the last element of the request's object
    // path. It is kept here to recognise that request when it is closed.
    const QString token = inhibits[0].at(2)[QStringLiteral("handle_token")].toString();
    EXPECT_FALSE(token.isEmpty());
    EXPECT_EQ(errorOf([&] { assertions.reportUserActivity(); }), std::nullopt);

    assertions.release(id);
    // The portal hands out no cookie to give back. Its inhibition lasts as long as the request
    // object, so a release has to show up as Close on that object.
    const QList<QJsonArray> closes = portalCalls(QStringLiteral("Request.Close"));
    ASSERT_EQ(closes.size(), 1);
    // The leading slash makes the whole last path element match: for a token abc the path must end
    // in /abc, and one ending in /xabc does not pass.
    EXPECT_TRUE(closes[0].at(0).toString().endsWith(QStringLiteral("/") + token)) << closes[0].at(0).toString().toStdString();
    // Nothing held any more: no report can stand on it.
    EXPECT_EQ(errorOf([&] { assertions.reportUserActivity(); }), ScreenAwakeError::activityUnavailable());
}

// The rows fix the order of preference and the errors. A portal that runs without the Inhibit
// interface counts like no portal at all, a refusal keeps its own status, and with both services
// up the portal is not asked.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScreenPortalTest,
    ::testing::Values(
        PortalRow{"NeitherServiceNorPortal", false, false, {}, ScreenAwakeError::activityUnavailable(), 0},
        PortalRow{"PortalWithoutInhibit", false, true, {QStringLiteral("--interfaces=shortcuts")},
                  ScreenAwakeError::activityUnavailable(), 0},
        PortalRow{"PortalInhibitsIdle", false, true, {}, std::nullopt, 1},
        PortalRow{"PortalRefuses", false, true, {QStringLiteral("--inhibit=denied")},
                  ScreenAwakeError::assertionFailed(-EACCES), 1},
        PortalRow{"ScreenSaverComesFirst", true, true, {}, std::nullopt, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenDBusTest, InAWaylandSessionXWaylandsIdleTimerIsNoActivityReport) {
    // The fake saver grants the inhibit but has no activity call, so the X server started next is
    // the mechanism left to decide the outcome.
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"activity": "absent"})")));
    startOrFail(buses.startXServer());
    SystemScreenAwakeAssertions assertions;
    assertions.createDisplayAssertion();
    // Set after the object was made and its inhibit taken, so the variable has to be looked at
    // when activity is reported, not at construction.
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    const auto error = errorOf([&] { assertions.reportUserActivity(); });
    // The environment belongs to the whole process, so this must run before the next check and
    // before other tests. It is reached even when the report fails, because errorOf has caught the
    // error by then.
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(error, ScreenAwakeError::activityUnavailable());
    // The same X server outside a Wayland session is the X11 fallback.
    EXPECT_EQ(errorOf([&] { assertions.reportUserActivity(); }), std::nullopt);
}

TEST_F(ScreenDBusTest, ActivityReportsNeverStartAScreenSaverByBusActivation) {
    // An activation file for the freedesktop name whose program leaves a mark when started.
    const QString mark = QDir(buses.activationFolder()).filePath(QStringLiteral("started"));
    QFile activation(QDir(buses.activationFolder()).filePath(QStringLiteral("org.freedesktop.ScreenSaver.service")));
    ASSERT_TRUE(activation.open(QIODevice::WriteOnly));
    // The program only touches the mark file and exits without claiming the bus name. The mark
    // therefore shows that the bus started it, though no caller ever gets an answer.
    activation.write(QStringLiteral("[D-BUS Service]\nName=org.freedesktop.ScreenSaver\nExec=/usr/bin/touch %1\n")
                         .arg(mark)
                         .toUtf8());
    // Closing writes out the buffered text; until then the bus might find an empty or partial
    // activation file.
    activation.close();

    SystemScreenAwakeAssertions assertions;
    EXPECT_EQ(errorOf([&] { assertions.reportUserActivity(); }), ScreenAwakeError::activityUnavailable());
    // This has to come before the deliberate activation below, which creates the same mark.
    EXPECT_FALSE(QFile::exists(mark));

    // The file works: a call that may start the service does start it (sent without waiting for
    // an answer the started program never gives).
    QDBusConnection::sessionBus().send(
        QDBusMessage::createMethodCall(screenSaver, screenSaverPath, screenSaver, QStringLiteral("GetActive")));
    EXPECT_TRUE(test::processEventsUntil([&] { return QFile::exists(mark); }));
}

TEST_F(ScreenDBusTest, XfceScreenSaverIsUsedWhenTheFreedesktopNameIsMissing) {
    const QString xfce = QStringLiteral("org.xfce.ScreenSaver");
    const QString xfcePath = QStringLiteral("/org/xfce/ScreenSaver");
    // A bare mock offers the object but none of the screen saver's methods. The loop below adds
    // them before the code under test looks for the service.
    startOrFail(buses.startMock({xfce, xfcePath, xfce}, xfce, false));
    // Each tuple holds the method's name, its input and output signatures in D-Bus notation, and
    // the Python code the mock runs. Inhibit takes two strings (ss) and answers an unsigned 32-bit
    // number (u), here 5 on every call.
    for (const auto &[method, in, out, code] :
         {std::tuple{"Inhibit", "ss", "u", "ret = dbus.UInt32(5)"}, std::tuple{"UnInhibit", "u", "", ""},
          std::tuple{"SimulateUserActivity", "", "", ""}}) {
        const QDBusMessage added = ScreenTestBuses::call(
            false, xfce, xfcePath, test::mockInterface, QStringLiteral("AddMethod"),
            {xfce, QLatin1String(method), QLatin1String(in), QLatin1String(out), QLatin1String(code)});
        ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    }

    SystemScreenAwakeAssertions assertions;
    EXPECT_EQ(assertions.createDisplayAssertion(), 5u);
    // Not wrapped in errorOf: a failed report would throw out of the test body, and GoogleTest
    // counts that as a failure.
    assertions.reportUserActivity();
    assertions.release(5);
    EXPECT_EQ(ScreenTestBuses::mockCalls(false, xfce, xfcePath, QStringLiteral("SimulateUserActivity")).size(), 1);
    const auto uninhibits = ScreenTestBuses::mockCalls(false, xfce, xfcePath, QStringLiteral("UnInhibit"));
    ASSERT_EQ(uninhibits.size(), 1);
    EXPECT_EQ(uninhibits[0].value(0).toUInt(), 5u);
}

// --- the user-activity report ---

enum class Gnome { none, shell, templateWithActivity };

struct ActivityRow {
    const char *name;
    const char *activity;  // the fake freedesktop screen saver's SimulateUserActivity
    Gnome gnome;
    // Whether the display is already inhibited when activity is reported. This alone separates the
    // two gnome-shell rows, where a held inhibit makes the report succeed and a missing one makes
    // it unavailable.
    bool holdCookie;
    bool xServer;
    std::optional<ScreenAwakeError> expected;
    int freedesktopReports;  // successful SimulateUserActivity calls expected there
};

class ScreenActivityTest : public ScreenDBusTest, public ::testing::WithParamInterface<ActivityRow> {};

// Each row sets up one mix of services and makes a single report. The outcome shows which
// mechanism was used, and the call counts show that the service asked really received it.
TEST_P(ScreenActivityTest, ReportsThroughTheFirstMechanismThatExists) {
    const ActivityRow &row = GetParam();
    // The row's word replaces %1 in the JSON, so NoMechanismAtAll starts its fake with
    // {"activity": "absent"}.
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"activity": "%1"})").arg(QLatin1String(row.activity))));
    if (row.gnome == Gnome::shell)  // gnome-shell: the name, but no SimulateUserActivity
        startOrFail(buses.startMock({gnomeSaver, gnomeSaverPath, gnomeSaver}, gnomeSaver, false));
    // The template, unlike the bare mock above, does implement SimulateUserActivity, under the
    // same bus name. The two cases differ in the method, not in who owns the name.
    if (row.gnome == Gnome::templateWithActivity)
        startOrFail(buses.startMock({QStringLiteral("--template"), QStringLiteral("gnome_screensaver")}, gnomeSaver,
                                    false));
    if (row.xServer) startOrFail(buses.startXServer());

    SystemScreenAwakeAssertions assertions;
    if (row.holdCookie) assertions.createDisplayAssertion();
    const auto error = errorOf([&] { assertions.reportUserActivity(); });

    EXPECT_EQ(error, row.expected) << (error ? error->message().toStdString() : "no error");
    // The freedesktop count is compared only where the fake supports the call; in the other rows
    // the 0 in the table is not looked at.
    if (QLatin1String(row.activity) == QLatin1String("supported")) {
        EXPECT_EQ(screenSaverCalls(QStringLiteral("SimulateUserActivity")).size(), row.freedesktopReports);
    }
    // The freedesktop fake answers "notsupported" in this row, so one call here shows that the
    // report moved on to the GNOME service.
    if (row.gnome == Gnome::templateWithActivity) {
        EXPECT_EQ(ScreenTestBuses::mockCalls(false, gnomeSaver, gnomeSaverPath, QStringLiteral("SimulateUserActivity"))
                      .size(),
                  1);
    }
}

// A missing or unsupported method lets the report try the next mechanism, but a refusal is final:
// RefusedIsActivityFailed has a running X server and still expects the error.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScreenActivityTest,
    ::testing::Values(
        ActivityRow{"SimulateUserActivityPresent", "supported", Gnome::none, true, false, std::nullopt, 1},
        ActivityRow{"NoMechanismAtAll", "absent", Gnome::none, true, false, ScreenAwakeError::activityUnavailable(), 0},
        ActivityRow{"NotSupportedAndNothingElse", "notsupported", Gnome::none, true, false,
                    ScreenAwakeError::activityUnavailable(), 0},
        ActivityRow{"GnomeInhibitCoversActivity", "notsupported", Gnome::shell, true, false, std::nullopt, 0},
        ActivityRow{"GnomeWithoutAHeldInhibit", "notsupported", Gnome::shell, false, false,
                    ScreenAwakeError::activityUnavailable(), 0},
        ActivityRow{"GnomeScreenSaverSimulates", "notsupported", Gnome::templateWithActivity, true, false,
                    std::nullopt, 0},
        ActivityRow{"X11ResetScreenSaver", "absent", Gnome::none, true, true, std::nullopt, 0},
        ActivityRow{"RefusedIsActivityFailed", "denied", Gnome::none, true, true,
                    ScreenAwakeError::activityFailed(-EACCES), 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- logind's view of this session ---

struct SessionRow {
    const char *name;
    bool logind;
    // Changes laid over the fake session's defaults. An empty map keeps them, and
    // ActiveAndUnlocked shows that they describe an active session.
    QVariantMap properties;
    bool expected;
};

class ScreenSessionStateTest : public ScreenDBusTest, public ::testing::WithParamInterface<SessionRow> {};

// Runs the event loop until the read of logind has ended, as its answer can only arrive there.
// Ended does not mean successful: with no logind, or a silent one, the state settles too and stays
// inactive. False means that 5 seconds passed without an end.
bool settle(const LogindSessionState &state) {
    return test::processEventsUntil([&] { return state.isSettled(); }, std::chrono::seconds(5));
}

TEST_P(ScreenSessionStateTest, ReadsOnConsoleLoginDoneAndLocked) {
    const SessionRow &row = GetParam();
    if (row.logind) {
        startOrFail(buses.startLogind());
        // Done before the first look at the session state, so the very first read already sees the
        // row's values and no change signal is needed.
        if (!row.properties.isEmpty()) setSessionProperties(row.properties);
    }
    // Holds even when logind is running, since no event has been processed yet. It needs a session
    // state that has not settled before this point; one left over from an earlier test would break
    // the check.
    EXPECT_FALSE(ScreenAwakeController::currentSessionIsActive()) << "nothing is known before logind answers";
    ASSERT_TRUE(settle(LogindSessionState::shared()));
    EXPECT_EQ(ScreenAwakeController::currentSessionIsActive(), row.expected);
}

// The session must be active, unlocked and in a State of active or online. The failing rows spoil
// one of these at a time, so each condition is proved on its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScreenSessionStateTest,
    ::testing::Values(SessionRow{"ActiveAndUnlocked", true, {}, true},
                      SessionRow{"OnlineIsLoggedIn", true, {{QStringLiteral("State"), QStringLiteral("online")}}, true},
                      SessionRow{"Locked", true, {{QStringLiteral("LockedHint"), true}}, false},
                      SessionRow{"NotOnTheConsole", true, {{QStringLiteral("Active"), false}}, false},
                      SessionRow{"StillOpening", true, {{QStringLiteral("State"), QStringLiteral("opening")}}, false},
                      SessionRow{"Closing", true, {{QStringLiteral("State"), QStringLiteral("closing")}}, false},
                      SessionRow{"NoLogind", false, {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- notifications ---

struct NotificationRow {
    const char *name;
    // Stored as a function because the table is built before any bus exists; it may only run once
    // the fixture has its services up.
    std::function<void()> trigger;
    std::function<void()> follower;  // for an event that must not count: one that does, after it
};

void PrintTo(const ActivityRow &row, std::ostream *out) { *out << row.name; }
void PrintTo(const SessionRow &row, std::ostream *out) { *out << row.name; }
void PrintTo(const NotificationRow &row, std::ostream *out) { *out << row.name; }

// The mock's EmitSignal takes the interface, the signal name, the argument signature and the
// arguments. In logind's PrepareForSleep, true announces the sleep and false the waking after it.
QDBusMessage emitManagerSignal(bool starting) {
    return ScreenTestBuses::call(true, login1, QStringLiteral("/org/freedesktop/login1"), test::mockInterface,
                                 QStringLiteral("EmitSignal"),
                                 {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                  QStringLiteral("b"), QVariantList{starting}});
}

// Calls the session's own interface, as a program asking logind would, and leaves it to the fake
// to emit what follows. updateSession below goes through the mock's control interface instead.
QDBusMessage callSession(const char *method, const QList<QVariant> &arguments = {}) {
    return ScreenTestBuses::call(true, login1, ScreenTestBuses::sessionPath, sessionInterface,
                                 QLatin1String(method), arguments);
}

QDBusMessage setScreenSaverActive(const QString &service, const QString &path, bool active) {
    return ScreenTestBuses::call(false, service, path, service, QStringLiteral("SetActive"), {active});
}

// Does the same as the fixture's setSessionProperties, but as a free function: the lambdas in the
// table below are not fixture members and cannot reach a protected one. The reply is left for the
// caller to check.
QDBusMessage updateSession(const QVariantMap &properties) {
    return ScreenTestBuses::call(true, login1, ScreenTestBuses::sessionPath, test::mockInterface,
                                 QStringLiteral("UpdateProperties"), {sessionInterface, properties});
}

class ScreenNotificationTest : public ScreenDBusTest, public ::testing::WithParamInterface<NotificationRow> {};

TEST_P(ScreenNotificationTest, ReachesSessionBecameInactiveOnlyWhenTheSessionGoes) {
    const NotificationRow &row = GetParam();
    startOrFail(buses.startLogind());
    startOrFail(buses.startScreenSaver(QStringLiteral("{}")));
    // All three senders run in every row, so the row's own event is the only thing that differs.
    startOrFail(buses.startMock({QStringLiteral("--template"), QStringLiteral("gnome_screensaver")}, gnomeSaver,
                                false));
    DBusSessionNotifications notifications;
    int told = 0;
    QObject::connect(&notifications, &DBusSessionNotifications::sessionBecameInactive, [&] { ++told; });
    // Signals sent before the watch is in place would be lost, so the trigger has to wait for
    // this.
    ASSERT_TRUE(test::processEventsUntil([&] { return notifications.watchesSession(); }, std::chrono::seconds(5)));

    row.trigger();
    // A harmless event is followed by one that counts, from the same sender: signals from one
    // sender arrive in order, so when the second has been told the first has been handled too.
    if (row.follower) row.follower();
    ASSERT_TRUE(test::processEventsUntil([&] { return told > 0; }, std::chrono::seconds(5)));
    // A signal is sent before the reply to the call that caused it: after a round trip on each bus
    // only queued deliveries can be left, and these run now.
    for (bool systemBus : {true, false})
        ScreenTestBuses::call(systemBus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                              QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // Delivers what is still queued, so that a surplus notification is counted before the final
    // check.
    QCoreApplication::processEvents();
    // Exactly one, in both kinds of row. If WakingFromSleep were counted, its follower's lock
    // would make it 2; an event that is reported twice shows up the same way.
    EXPECT_EQ(told, 1);
}

// These two serve as triggers of their own rows and as followers of the harmless events.
const std::function<void()> lockSession = [] { callSession("Lock"); };
const std::function<void()> screenSaverOn = [] { setScreenSaverActive(screenSaver, screenSaverPath, true); };

// A follower must come from the same sender as its trigger, or the order of arrival proves
// nothing. That is why the logind rows end with a lock and ScreenSaverWentOff ends with the same
// saver coming on.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScreenNotificationTest,
    ::testing::Values(
        NotificationRow{"SessionLockSignal", lockSession, {}},
        NotificationRow{"LockedHintSet", [] { callSession("SetLockedHint", {true}); }, {}},
        NotificationRow{"SwitchedAway", [] { updateSession({{QStringLiteral("Active"), false}}); }, {}},
        NotificationRow{"SystemGoingToSleep", [] { emitManagerSignal(true); }, {}},
        NotificationRow{"ScreenSaverCameOn", screenSaverOn, {}},
        NotificationRow{"GnomeScreenSaverCameOn", [] { setScreenSaverActive(gnomeSaver, gnomeSaverPath, true); }, {}},
        NotificationRow{"WakingFromSleep", [] { emitManagerSignal(false); }, lockSession},
        NotificationRow{"SessionUnlockedAndActive",
                        [] {
                            // Three changes that must not count: the lock hint is cleared, the
                            // session is active, and the idle hint is set. Only the lock that
                            // follows may be told.
                            callSession("SetLockedHint", {false});
                            updateSession({{QStringLiteral("Active"), true},
                                           {QStringLiteral("IdleHint"), true}});
                        },
                        lockSession},
        NotificationRow{"ScreenSaverWentOff", [] { setScreenSaverActive(screenSaver, screenSaverPath, false); },
                        screenSaverOn}),
    [](const auto &info) { return std::string(info.param.name); });

// Asking is answered from memory; logind's signals keep that memory current.
TEST_F(ScreenDBusTest, TheSessionStateFollowsLogindWithoutAskingIt) {
    // The process id keeps test processes that run side by side from sharing a log.
    const QString log = QDir(QDir::tempPath()).filePath(QStringLiteral("nocturo-logind-%1.log").arg(getpid()));
    QFile::remove(log);
    startOrFail(buses.startLogind(QStringLiteral("{}"), log));
    // Counts the log lines in which logind was asked for something, or gives -1 if the log cannot
    // be opened. The spaces around the names keep " Get " from matching GetAll or GetSession, and
    // a line counts once at most.
    const auto reads = [&] {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly)) return -1;
        int count = 0;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.contains(" Get ") || line.contains(" GetAll ") || line.contains(" GetSession ")) ++count;
        return count;
    };
    // With fake assertions and a fake scheduler, switching on and off needs no system service. No
    // session check is passed in, so the logind state decides, as the refusal further down shows.
    ScreenAwakeController controller(std::make_shared<test::FakeScreenAwakeAssertions>(),
                                     std::make_shared<test::FakeScreenAwakeScheduler>());
    const LogindSessionState &state = LogindSessionState::shared();
    ASSERT_TRUE(settle(state));
    ASSERT_TRUE(state.isActive());
    const int readsAtStart = reads();
    // Rules out both -1, no readable log, and 0, nothing logged. With either, the comparison at
    // the end could pass without proving anything.
    ASSERT_GT(readsAtStart, 0);

    for (int i = 0; i < 5; ++i) {
        controller.setEnabled(true);
        EXPECT_TRUE(controller.isEnabled());
        controller.setEnabled(false);
    }
    // A change made in the fake reaches the state as a signal, so the new value has to be waited
    // for with the event loop running.
    const auto becomes = [&](bool active) {
        return test::processEventsUntil([&] { return state.isActive() == active; }, std::chrono::seconds(5));
    };
    callSession("SetLockedHint", {true});
    EXPECT_TRUE(becomes(false));
    controller.setEnabled(true);
    EXPECT_EQ(controller.message(), ScreenAwakeError::inactiveSession().message());
    callSession("SetLockedHint", {false});
    EXPECT_TRUE(becomes(true));
    // Each property is put back before the next one is changed, so every switch to inactive has a
    // single cause.
    updateSession({{QStringLiteral("Active"), false}});
    EXPECT_TRUE(becomes(false));
    EXPECT_FALSE(ScreenAwakeController::currentSessionIsActive());
    updateSession({{QStringLiteral("Active"), true}});
    EXPECT_TRUE(becomes(true));
    updateSession({{QStringLiteral("State"), QStringLiteral("closing")}});
    EXPECT_TRUE(becomes(false));
    updateSession({{QStringLiteral("State"), QStringLiteral("online")}});
    EXPECT_TRUE(becomes(true));

    // The count has not moved through five switch-ons, a refused one and six changes of the
    // session: the new values came with the signals and were not read back.
    EXPECT_EQ(reads(), readsAtStart);
    QFile::remove(log);
}

// Real time is the point: a logind that never answers costs the GUI thread nothing, and the
// background read gives up after its bound.
TEST_F(ScreenDBusTest, AHungLogindNeverHoldsUpTheGuiThread) {
    startOrFail(buses.startLogind(QStringLiteral(R"({"hang": true})")));
    auto assertions = std::make_shared<test::FakeScreenAwakeAssertions>();
    // Started before the controller is built, so that a wait hidden in the constructor is measured
    // too.
    QElapsedTimer timer;
    timer.start();
    ScreenAwakeController controller(assertions, std::make_shared<test::FakeScreenAwakeScheduler>());
    controller.setEnabled(true);
    // The second attempt shows that a refusal while the answer is outstanding does not make the
    // next one wait either.
    controller.setEnabled(true);
    // A call that waited on logind would have taken the whole read limit at least.
    EXPECT_LT(timer.elapsed(), LogindSessionState::readLimitMs) << "construction and two switch-ons waited on logind";
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(controller.message(), ScreenAwakeError::inactiveSession().message());
    EXPECT_TRUE(assertions->live.empty());

    const LogindSessionState &state = LogindSessionState::shared();
    ASSERT_TRUE(settle(state));
    // The bus's reply time-out runs on a coarse Qt timer, which may fire up to 5% early; an early
    // give-up for another reason would come within milliseconds.
    EXPECT_GE(timer.elapsed(), LogindSessionState::readLimitMs * 9 / 10);
    // Giving up leaves the session inactive, so a silent logind keeps the mode off and does not
    // let it through.
    EXPECT_FALSE(state.isActive());
}

TEST_F(ScreenDBusTest, ObservingControllerSwitchesOffOnANotification) {
    startOrFail(buses.startLogind());
    auto assertions = std::make_shared<test::FakeScreenAwakeAssertions>();
    auto scheduler = std::make_shared<test::FakeScreenAwakeScheduler>();
    // The fixed session check lets the mode switch on without waiting for logind's state. Whatever
    // switches it off afterwards must then have come by notification.
    ScreenAwakeController controller(assertions, scheduler, [] { return true; }, true);
    controller.setEnabled(true);
    ASSERT_TRUE(controller.isEnabled());

    emitManagerSignal(true);

    ASSERT_TRUE(test::processEventsUntil([&] { return !controller.isEnabled(); }, std::chrono::seconds(5)));
    EXPECT_EQ(controller.message(), ScreenAwakeController::inactiveSessionExplanation());
    EXPECT_TRUE(assertions->live.empty());
    // The timers must go along with the assertion, or the mode would keep reporting activity after
    // it was switched off.
    EXPECT_EQ(scheduler->liveTimers(), 0);
}

TEST_F(ScreenDBusTest, QuittingTheApplicationSwitchesOffWithoutAMessage) {
    auto assertions = std::make_shared<test::FakeScreenAwakeAssertions>();
    // No logind or screen saver is started here; the session check is fixed and the assertions are
    // fake, so quitting is the only event that can end the mode.
    ScreenAwakeController controller(assertions, std::make_shared<test::FakeScreenAwakeScheduler>(),
                                     [] { return true; }, true);
    controller.setEnabled(true);
    ASSERT_TRUE(controller.isEnabled());

    // aboutToQuit is only emitted as the event loop ends, so run it and end it.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    qApp->exec();

    EXPECT_FALSE(controller.isEnabled());
    // Quitting is not an interruption the user needs explained, so no text is left, unlike after a
    // lock or a sleep.
    EXPECT_FALSE(controller.message().has_value());
    EXPECT_TRUE(assertions->live.empty());
}

TEST_F(ScreenDBusTest, DestroyedControllerRemovesEveryMatchItAdded) {
    startOrFail(buses.startLogind());
    // The process's session state lives as long as the application, and its matches with it:
    // it is there before the controller, as in the application.
    ASSERT_TRUE(settle(LogindSessionState::shared()));
    test::MatchRuleMonitor systemMonitor;
    test::MatchRuleMonitor sessionMonitor;
    // Both monitors start after the shared state has settled and before the controller exists.
    // Earlier they would record the state's lasting matches as never removed; later they could
    // miss some of the controller's.
    startOrFail(systemMonitor.start(true));
    startOrFail(sessionMonitor.start(false));

    auto controller = std::make_unique<ScreenAwakeController>(
        std::make_shared<test::FakeScreenAwakeAssertions>(), std::make_shared<test::FakeScreenAwakeScheduler>(),
        [] { return true; }, true);
    // Destroyed here and not at the end of the test, so the monitors are still there to see the
    // removals.
    controller.reset();

    for (test::MatchRuleMonitor *monitor : {&systemMonitor, &sessionMonitor}) {
        // The monitor learns of rules from bus traffic, so it must have caught up before its lists
        // are taken; otherwise the last removals might be absent.
        ASSERT_TRUE(monitor->catchUp());
        QStringList added = monitor->takeAdded();
        QStringList removed = monitor->takeRemoved();
        // Two empty lists would compare equal, so each bus must have seen at least one rule added.
        EXPECT_FALSE(added.isEmpty());
        // Rules may be removed in another order than they were added. Sorting keeps duplicates, so
        // a rule added twice must also be removed twice.
        added.sort();
        removed.sort();
        EXPECT_EQ(added, removed);
    }
}

// --- the whole mode with its system parts ---

TEST_F(ScreenDBusTest, DefaultControllerHoldsTheInhibitUntilTheSessionLocks) {
    startOrFail(buses.startLogind());
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"first_cookie": 3})")));
    // Built without arguments, so it uses the real assertions and the real logind state; the fake
    // services must therefore be running first.
    ScreenAwakeController controller;
    // Until logind has answered, the session counts as inactive and switching on would be refused.
    ASSERT_TRUE(settle(LogindSessionState::shared()));

    controller.setEnabled(true);
    ASSERT_TRUE(controller.isEnabled()) << controller.message().value_or(QString()).toStdString();
    EXPECT_EQ(screenSaverCalls(QStringLiteral("Inhibit")).size(), 1);
    // Switching on takes the inhibit and reports activity at once, without waiting for a timer.
    EXPECT_EQ(screenSaverCalls(QStringLiteral("SimulateUserActivity")).size(), 1);

    callSession("Lock");
    ASSERT_TRUE(test::processEventsUntil([&] { return !controller.isEnabled(); }, std::chrono::seconds(5)));
    EXPECT_EQ(controller.message(), ScreenAwakeController::inactiveSessionExplanation());
    const auto uninhibits = screenSaverCalls(QStringLiteral("UnInhibit"));
    ASSERT_EQ(uninhibits.size(), 1);
    // The cookie handed back is the 3 that Inhibit gave, not just some value.
    EXPECT_EQ(uninhibits[0].value(0).toUInt(), 3u);

    // Still locked: switching on again is refused before anything is held.
    setSessionProperties({{QStringLiteral("LockedHint"), true}});
    // The fake already has the new hint, but this process learns of it through a signal that the
    // event loop has yet to deliver.
    ASSERT_TRUE(
        test::processEventsUntil([] { return !LogindSessionState::shared().isActive(); }, std::chrono::seconds(5)));
    controller.setEnabled(true);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(controller.message(), ScreenAwakeError::inactiveSession().message());
    // The total is still the 1 from the first switch-on, so the refusal came before the screen
    // saver was asked.
    EXPECT_EQ(screenSaverCalls(QStringLiteral("Inhibit")).size(), 1);
}

TEST_F(ScreenDBusTest, DefaultControllerWithoutAnActivityMechanismGivesTheInhibitBack) {
    startOrFail(buses.startLogind());
    startOrFail(buses.startScreenSaver(QStringLiteral(R"({"activity": "absent"})")));
    ScreenAwakeController controller;
    ASSERT_TRUE(settle(LogindSessionState::shared()));

    // The inhibit succeeds and the activity report then fails, so switching on has to undo its
    // first step before it reports the error.
    controller.setEnabled(true);

    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(controller.message(), ScreenAwakeError::activityUnavailable().message());
    EXPECT_EQ(screenSaverCalls(QStringLiteral("Inhibit")).size(), 1);
    // One Inhibit and one UnInhibit: the failed attempt leaves nothing held, even while the
    // controller still exists.
    EXPECT_EQ(screenSaverCalls(QStringLiteral("UnInhibit")).size(), 1);
}

}  // namespace
}  // namespace nocturo
