// Who else keeps the computer awake: DBusInhibitorListing against a stand-in of GNOME's session
// manager on a private bus, and against the real logind of a booted systemd container with real
// `systemd-inhibit` locks of another user, of root and of this application's own tool.
#include "monitor/dbus_inhibitor_listing.h"

#include "harness/await.h"
#include "harness/private_bus.h"
#include "harness/systemd_container.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <string>

using namespace nocturo;
using namespace nocturo::test;

namespace {

QList<SleepInhibitor> listOnce(DBusInhibitorListing &listing) {
    std::optional<QList<SleepInhibitor>> found;
    listing.list([&](QList<SleepInhibitor> inhibitors) { found = std::move(inhibitors); });
    EXPECT_TRUE(processEventsUntil([&] { return found.has_value(); }));
    return found.value_or(QList<SleepInhibitor>());
}

}  // namespace

TEST(InhibitorListing, TheDesktopsOwnListingWithoutOursOrLocksThatKeepNothingAwake) {
    PrivateBus bus{{.exportAddress = false}};
    ASSERT_EQ(bus.start(), "");
    ASSERT_EQ(bus.startService({"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/harness/gnome_session_inhibitors.py",
                                "org.example.Player|Playing a film|8", "Nocturo|Nocturo: keep the screen active|8",
                                "org.example.Mail|Logging out later|1", "org.example.Backup|Nightly\tbackup|12"},
                               "org.gnome.SessionManager"),
              "");
    QDBusConnection session = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "gnome-listing");
    QDBusConnection noSystem = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "no-system");
    {
        DBusInhibitorListing listing(noSystem, session, ::getpid());
        const QList<SleepInhibitor> found = listOnce(listing);
        EXPECT_EQ(inhibitorTable(found).toStdString(),
                  "org.example.Player\tidle\tPlaying a film\tblock\t\t\n"
                  "org.example.Backup\tsleep:idle\tNightly backup\tblock\t\t\n");
    }
    QDBusConnection::disconnectFromBus("gnome-listing");
    QDBusConnection::disconnectFromBus("no-system");
}

TEST(InhibitorListing, OnTheRealLogindOtherUsersAndRootAreListedAndOurOwnLockIsNot) {
    if (const std::string reason = SystemdContainer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    SystemdContainer machine("inhibitors");
    const std::string probe = NOCTURO_BINARY_DIR "/tests/monitor/inhibitor_probe";
    const std::string tool = NOCTURO_STAGE_DIR "/libexec/nocturo/pmset";
    const auto boot = machine.run(
        // Another user's lock, a root job's under its own name, and the sleep setting's own lock
        // as this application's tool takes it.
        // logind asks polkit whether a user may take a lock; this machine says yes, as a desktop
        // does for the user at its seat.
        "mkdir -p /etc/polkit-1/rules.d\n"
        "echo 'polkit.addRule(function(action, subject) { if (action.id.indexOf(\"org.freedesktop.login1.inhibit-\") == 0) "
        "return polkit.Result.YES; });' > /etc/polkit-1/rules.d/50-inhibit.rules\n"
        "setpriv --reuid=nobody --regid=nogroup --clear-groups systemd-inhibit --who=backup.sh "
        "--why='Copying photos' --what=sleep --mode=block sleep 300 >\"$RESULTS/user-lock\" 2>&1 &\n"
        "systemd-inhibit --who=apt --why='Upgrading packages' --what=shutdown:sleep --mode=delay sleep 300 >/dev/null 2>&1 &\n"
        "systemd-inhibit --who=journal --why='Only shutdown' --what=shutdown --mode=block sleep 300 >/dev/null 2>&1 &\n"
        "'" + tool + "' -a disablesleep 1\n"
        "i=0; until [ \"$(systemd-inhibit --list --no-pager --no-legend | wc -l)\" -ge 4 ] || [ $i -ge 100 ]; do "
        "sleep 0.1; i=$((i+1)); done\n"
        "systemd-inhibit --list --no-pager > \"$RESULTS/locks\"\n"
        "'" + probe + "' > \"$RESULTS/table\"\n"
        "'" + tool + "' -a disablesleep 0\n"
        "kill $(jobs -p) 2>/dev/null || true\n");
    ASSERT_TRUE(boot.passed()) << boot.report();
    const std::string locks = machine.result("locks");
    ASSERT_NE(locks.find("Nocturo"), std::string::npos) << "our own lock was held:\n" << locks;
    const std::string table = machine.result("table");
    EXPECT_NE(table.find("backup.sh\tsleep\tCopying photos\tblock\t65534\t"), std::string::npos)
        << table << "\nlogind listed:\n" << locks << machine.result("user-lock");
    EXPECT_NE(table.find("apt\tshutdown:sleep\tUpgrading packages\tdelay\t0\t"), std::string::npos) << table;
    EXPECT_EQ(table.find("Nocturo"), std::string::npos) << table;
    EXPECT_EQ(table.find("journal"), std::string::npos) << "a shutdown-only lock keeps nothing awake:\n" << table;
}
