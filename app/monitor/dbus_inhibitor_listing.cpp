/*
 * Asks logind, GNOME's session manager and KDE's power management over D-Bus, in parallel and
 * without blocking, what keeps the computer awake, and hands one merged list to a callback. The
 * three ask functions share a Gathering, kept alive by the reply handlers that hold it. Each
 * raises its waiting count before sending and lowers it through finishOne once the reply is
 * handled; whoever reaches zero reports. A service that is absent or fails adds no entries but
 * still counts as answered.
 */
#include "monitor/dbus_inhibitor_listing.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <unistd.h>

#include <memory>

namespace nocturo {

namespace {

// A generous limit: the listings are asked when the popover opens and while it is open.
constexpr int callTimeoutMs = 2000;

// GNOME's inhibitor flags that keep the computer awake: suspend (4) and idle (8).
constexpr std::uint32_t gnomeSuspend = 4, gnomeIdle = 8;

// Answers gathered from the listings asked in parallel; the last one to answer reports all.
struct Gathering {
    std::function<void(QList<SleepInhibitor>)> done;
    QList<SleepInhibitor> found;
    // Open pieces of work, not calls: a GNOME inhibitor counts once for its three calls, and
    // list() counts once while it is still sending. Every increment needs exactly one finishOne;
    // with one missing done never runs, with one too many it runs early.
    int waiting = 0;
    pid_t ownPid = 0;

    void add(SleepInhibitor inhibitor) {
        if (isOtherProgram(inhibitor, ownPid)) found.append(std::move(inhibitor));
    }
    // The entries stand in the order the replies came in, which can differ from one listing to the
    // next.
    void finishOne() {
        if (--waiting == 0 && done) done(found);
    }
};

// Runs `then` once for the reply, an error or the timeout alike, so handlers must check what they
// got, and the waiting count falls even when a service is silent. Needs a running event loop.
void whenAnswered(QDBusConnection bus, const QDBusMessage &call, std::function<void(const QDBusMessage &)> then) {
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, callTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [then = std::move(then)](QDBusPendingCallWatcher *w) {
        // The watcher has no parent, so it must free itself. This runs inside its own signal,
        // hence deleteLater: the object stays valid for the reply() below.
        w->deleteLater();
        then(w->reply());
    });
}

QDBusMessage methodCall(const QString &service, const QString &path, const QString &interface, const QString &method) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    // A desktop that has no such listing is not started for it.
    call.setAutoStartService(false);
    return call;
}

// Compares whole parts: "shutdown:sleep" passes through its second part, "shutdown" alone does
// not.
bool keepsAwake(const QString &what) {
    const QStringList parts = what.split(QLatin1Char(':'));
    return parts.contains(QStringLiteral("sleep")) || parts.contains(QStringLiteral("idle")) ||
           parts.contains(QStringLiteral("handle-lid-switch"));
}

void askLogind(QDBusConnection bus, std::shared_ptr<Gathering> gathering) {
    ++gathering->waiting;
    whenAnswered(bus,
                 methodCall(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")),
                 [gathering](const QDBusMessage &reply) {
                     if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                         // QtDBus leaves an array of structures undecoded, so it is walked by
                         // hand; the begin and end calls must pair up.
                         const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
                         list.beginArray();
                         while (!list.atEnd()) {
                             SleepInhibitor inhibitor;
                             std::uint32_t uid = 0, pid = 0;
                             list.beginStructure();
                             // The order must match the fields logind sends. The two ids go
                             // through plain integers because the inhibitor's own are optional.
                             list >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >> pid;
                             list.endStructure();
                             inhibitor.uid = uid;
                             inhibitor.pid = pid;
                             // The mode is not tested, so a "delay" lock is listed as well as a
                             // "block" one.
                             if (keepsAwake(inhibitor.what)) gathering->add(std::move(inhibitor));
                         }
                         list.endArray();
                     }
                     gathering->finishOne();
                 });
}

// Works in two rounds: the first reply gives only object paths, then each object is asked for its
// facts. Each round has its own time limit, so this listing can take about 4000 ms.
void askGnome(QDBusConnection bus, std::shared_ptr<Gathering> gathering) {
    ++gathering->waiting;
    const QString service = QStringLiteral("org.gnome.SessionManager");
    whenAnswered(bus,
                 methodCall(service, QStringLiteral("/org/gnome/SessionManager"), service,
                            QStringLiteral("GetInhibitors")),
                 [bus, gathering, service](const QDBusMessage &reply) {
                     const QList<QDBusObjectPath> paths =
                         reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                             ? qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().first())
                             : QList<QDBusObjectPath>();
                     for (const QDBusObjectPath &path : paths) {
                         ++gathering->waiting;
                         const QString inhibitor = QStringLiteral("org.gnome.SessionManager.Inhibitor");
                         // Each inhibitor is an object of its own; its three facts come one call each.
                         auto entry = std::make_shared<SleepInhibitor>();
                         // Counts down the answers still due for this inhibitor. They may come in
                         // any order, so the three handlers share the entry, and the last one
                         // completes it.
                         auto facts = std::make_shared<int>(3);
                         auto flags = std::make_shared<std::uint32_t>(0);
                         const auto factArrived = [gathering, entry, facts, flags] {
                             if (--*facts > 0) return;
                             QStringList what;
                             // The flags are bits: 12 gives "sleep:idle" and 4 gives "sleep", in
                             // logind's colon form. With neither bit set, as with 1 or an empty
                             // reply read as 0, the inhibitor is not listed.
                             if (*flags & gnomeSuspend) what.append(QStringLiteral("sleep"));
                             if (*flags & gnomeIdle) what.append(QStringLiteral("idle"));
                             if (!what.isEmpty()) {
                                 entry->what = what.join(QLatin1Char(':'));
                                 entry->mode = QStringLiteral("block");
                                 gathering->add(*entry);
                             }
                             gathering->finishOne();
                         };
                         whenAnswered(bus, methodCall(service, path.path(), inhibitor, QStringLiteral("GetAppId")),
                                      [entry, factArrived](const QDBusMessage &r) {
                                          entry->who = r.arguments().value(0).toString();
                                          factArrived();
                                      });
                         whenAnswered(bus, methodCall(service, path.path(), inhibitor, QStringLiteral("GetReason")),
                                      [entry, factArrived](const QDBusMessage &r) {
                                          entry->why = r.arguments().value(0).toString();
                                          factArrived();
                                      });
                         whenAnswered(bus, methodCall(service, path.path(), inhibitor, QStringLiteral("GetFlags")),
                                      [flags, factArrived](const QDBusMessage &r) {
                                          *flags = r.arguments().value(0).toUInt();
                                          factArrived();
                                      });
                     }
                     // Gives up the count of the first call only after the loop has counted each
                     // inhibitor, so the total cannot touch zero in between.
                     gathering->finishOne();
                 });
}

// KDE's entries carry only a name and a reason, so the kind and mode are filled in here and no
// keepsAwake test applies.
void askKde(QDBusConnection bus, std::shared_ptr<Gathering> gathering) {
    ++gathering->waiting;
    whenAnswered(bus,
                 methodCall(QStringLiteral("org.kde.Solid.PowerManagement.PolicyAgent"),
                            QStringLiteral("/org/kde/Solid/PowerManagement/PolicyAgent"),
                            QStringLiteral("org.kde.Solid.PowerManagement.PolicyAgent"),
                            QStringLiteral("ListInhibitions")),
                 [gathering](const QDBusMessage &reply) {
                     if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                         const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
                         list.beginArray();
                         while (!list.atEnd()) {
                             SleepInhibitor inhibitor;
                             list.beginStructure();
                             list >> inhibitor.who >> inhibitor.why;
                             list.endStructure();
                             inhibitor.what = QStringLiteral("sleep");
                             inhibitor.mode = QStringLiteral("block");
                             gathering->add(std::move(inhibitor));
                         }
                         list.endArray();
                     }
                     gathering->finishOne();
                 });
}

}  // namespace

// A matching pid excludes an entry whatever its name. Otherwise one of our two names excludes it
// only when the uid is 0 or unknown: "Nocturo" under uid 1000 with another pid still counts as
// another program.
bool isOtherProgram(const SleepInhibitor &inhibitor, pid_t ownPid) {
    if (inhibitor.pid && *inhibitor.pid == static_cast<std::uint32_t>(ownPid)) return false;
    const bool ours = inhibitor.who == QStringLiteral("Nocturo") || inhibitor.who == QStringLiteral("local.plenor.Nocturo");
    // The sleep setting's lock is held by root for this application; the desktop's listings
    // name no process, so there the name is all there is to go by.
    if (ours && (!inhibitor.uid || *inhibitor.uid == 0)) return false;
    return true;
}

DBusInhibitorListing::DBusInhibitorListing(QDBusConnection systemBus, QDBusConnection sessionBus, pid_t ownPid)
    : m_system(std::move(systemBus)), m_session(std::move(sessionBus)), m_ownPid(ownPid) {}

// The handlers hold the Gathering and not this object, so it may be destroyed while calls are
// open. `done` still runs then, and whatever it refers to must live long enough.
void DBusInhibitorListing::list(std::function<void(QList<SleepInhibitor>)> done) {
    auto gathering = std::make_shared<Gathering>();
    gathering->done = std::move(done);
    gathering->ownPid = m_ownPid;
    // Held until every listing answered, so that one answering at once cannot report early.
    ++gathering->waiting;
    if (m_system.isConnected()) askLogind(m_system, gathering);
    if (m_session.isConnected()) {
        askGnome(m_session, gathering);
        askKde(m_session, gathering);
    }
    // Releases the count taken above. With neither bus connected it goes from 1 to 0 here, and
    // `done` gets an empty list before list() returns.
    gathering->finishOne();
}

}  // namespace nocturo
