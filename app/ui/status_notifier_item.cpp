/*
 * Puts a tray item on the session bus and keeps it registered with the panel of the moment.
 * StatusNotifierItem holds the icon, tooltip, label and menu, and its adaptor serves them as D-Bus
 * properties; the setters for the first three store before they signal, so a panel that reads back
 * gets the new value. Registration asks two questions in turn, whether the watcher accepts the
 * item and whether a host is there to draw it, and both must be answered yes. m_registration
 * numbers the attempts, so that an answer to an older one is dropped.
 */
#include "ui/status_notifier_item.h"

#include "ui/dbus_menu_exporter.h"
#include "ui/ui_log.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QtEndian>

#include <unistd.h>

#include <algorithm>

namespace nocturo {

// The order of the fields is the wire format: two ints and a byte array make the (iiay) announced
// in the introspection text. The reading operator must keep the same order.
QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierPixmap &pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierPixmap &pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}

// Gives (sa(iiay)ss), which needs the pixmap operators above for its second field.
QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierToolTip &toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierToolTip &toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

// Turns each size of the icon into the raw pixels that IconPixmap carries, smallest width first. A
// null icon gives an empty list, and a size that yields no image is left out.
StatusNotifierPixmapList statusNotifierPixmaps(const QIcon &icon) {
    StatusNotifierPixmapList pixmaps;
    if (icon.isNull()) return pixmaps;
    QList<QSize> sizes = icon.availableSizes();
    // An icon may name no sizes of its own; these four are then rendered from it.
    if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(22, 22), QSize(32, 32), QSize(48, 48)};
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    for (const QSize size : sizes) {
        // At one device pixel a pixel: the panel scales for its own screen.
        const QImage image = icon.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        StatusNotifierPixmap pixmap{image.width(), image.height(), QByteArray()};
        // Four bytes a pixel with no gap between rows, so a 16 by 16 picture takes 1024 bytes.
        pixmap.bytes.resize(qsizetype(image.width()) * image.height() * 4);
        auto *out = reinterpret_cast<quint32 *>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            // The protocol wants ARGB in network byte order, while QImage keeps each pixel as a
            // native 32-bit number. The pixel 0xFF1C1C22 must go out as FF 1C 1C 22; copied
            // unswapped on a little-endian machine it would arrive as 22 1C 1C FF, with alpha and
            // blue exchanged.
            for (int x = 0; x < image.width(); ++x) *out++ = qToBigEndian<quint32>(line[x]);
        }
        pixmaps.append(std::move(pixmap));
    }
    return pixmaps;
}

namespace {

const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
// A watcher that answers slowly must not hold up the program's start for long.
constexpr int startRegistrationTimeout = 3000;

// QtDBus can only marshal the custom property types once they are registered. The static's
// initializer runs on the first call alone, so further items cost nothing.
void registerItemTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<StatusNotifierPixmap>();
        qDBusRegisterMetaType<StatusNotifierPixmapList>();
        qDBusRegisterMetaType<StatusNotifierToolTip>();
        return true;
    }();
    (void)registered;
}

// The process id keeps programs apart and the counter keeps items within one program apart:
// process 4242 gets org.kde.StatusNotifierItem-4242-1, then org.kde.StatusNotifierItem-4242-2.
QString nextServiceName() {
    static int items = 0;
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++items);
}

}  // namespace

// The bus face of a StatusNotifierItem. It keeps no copy of the state: the getters ask the item at
// the moment a panel reads, and the slots turn panel calls into the item's signals and methods.
// The introspection text, the Q_PROPERTY list and the slots describe the same interface and must
// be changed together.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"org.kde.StatusNotifierItem\">\n"
                "    <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
                "    <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
                "    <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
                "    <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
                "    <property name=\"XAyatanaLabel\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"XAyatanaLabelGuide\" type=\"s\" access=\"read\"/>\n"
                "    <method name=\"ContextMenu\">\n"
                "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Activate\">\n"
                "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"SecondaryActivate\">\n"
                "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Scroll\">\n"
                "      <arg name=\"delta\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"orientation\" type=\"s\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <signal name=\"NewTitle\"/>\n"
                "    <signal name=\"NewIcon\"/>\n"
                "    <signal name=\"NewAttentionIcon\"/>\n"
                "    <signal name=\"NewOverlayIcon\"/>\n"
                "    <signal name=\"NewToolTip\"/>\n"
                "    <signal name=\"NewStatus\">\n"
                "      <arg name=\"status\" type=\"s\"/>\n"
                "    </signal>\n"
                "    <signal name=\"XAyatanaNewLabel\">\n"
                "      <arg name=\"label\" type=\"s\"/>\n"
                "      <arg name=\"guide\" type=\"s\"/>\n"
                "    </signal>\n"
                "  </interface>\n")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(nocturo::StatusNotifierPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ noName)
    Q_PROPERTY(nocturo::StatusNotifierPixmapList OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ noName)
    Q_PROPERTY(nocturo::StatusNotifierPixmapList AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ noName)
    Q_PROPERTY(nocturo::StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(QString XAyatanaLabel READ label)
    Q_PROPERTY(QString XAyatanaLabelGuide READ labelGuide)

public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem *item) : QDBusAbstractAdaptor(item), m_item(item) {
        setAutoRelaySignals(false);
        // The item's signals have other names than those on the bus, so they are tied together by
        // hand. NewIcon and NewToolTip carry no data and the panel reads the properties again; the
        // label signal carries both texts with it.
        connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
        connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
        connect(item, &StatusNotifierItem::labelChanged, this, &StatusNotifierItemAdaptor::XAyatanaNewLabel);
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return m_item->id(); }
    QString title() const { return m_item->title(); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString iconName() const { return m_item->iconName(); }
    QString iconThemePath() const { return m_item->iconThemePath(); }
    StatusNotifierPixmapList iconPixmap() const { return m_item->iconPixmaps(); }
    // Shared by the overlay and attention properties: an empty name and an empty list say that
    // there is no such picture.
    QString noName() const { return {}; }
    StatusNotifierPixmapList noPixmaps() const { return {}; }
    // The text travels in the title field; icon name, pixmaps and description stay empty.
    StatusNotifierToolTip toolTip() const { return {QString(), {}, m_item->toolTip(), QString()}; }
    // A left click is the item's own (the popover); the menu is the right click's.
    bool itemIsMenu() const { return false; }
    // An object path on D-Bus cannot be empty, so the absence of a menu needs a path of its own.
    QDBusObjectPath menu() const {
        return QDBusObjectPath(m_item->hasMenu() ? QString::fromLatin1(StatusNotifierItem::menuObjectPath)
                                                 : QStringLiteral("/NO_DBUSMENU"));
    }
    QString label() const { return m_item->label(); }
    QString labelGuide() const { return m_item->labelGuide(); }

public slots:
    void ContextMenu(int x, int y) { m_item->showContextMenu(QPoint(x, y)); }
    void Activate(int x, int y) { emit m_item->activated(QPoint(x, y)); }
    // Nothing happens on a middle click or on scrolling, but the slots must exist: without them
    // QtDBus would answer the panel's call with an unknown-method error.
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString &) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);
    void XAyatanaNewLabel(const QString &label, const QString &guide);

private:
    StatusNotifierItem *m_item;
};

// Exports the item, then looks for a watcher and registers with it before returning, so the owner
// can choose a tray from a settled state. If the bus is not connected or the export fails, it
// stops early; the setters still work on the stored values.
StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString id, QString title, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_serviceName(nextServiceName()), m_id(std::move(id)),
      m_title(std::move(title)) {
    registerItemTypes();
    // The adaptor must be there before registerObject, because ExportAdaptors publishes the
    // adaptors attached to the object. As a child of the item it is deleted with it.
    new StatusNotifierItemAdaptor(this);
    if (!m_bus.isConnected()) return;
    const QString path = QString::fromLatin1(objectPath);
    m_exported = m_bus.registerObject(path, this, QDBusConnection::ExportAdaptors);
    // The name is taken after the object is in place, so whoever sees the name can already read
    // the item. If the name is not granted, the object is withdrawn again and the item counts as
    // not exported.
    if (m_exported && !m_bus.registerService(m_serviceName)) {
        m_bus.unregisterObject(path);
        m_exported = false;
    }
    if (!m_exported) {
        qCWarning(lcUi) << "The tray item could not be put on the session bus:" << m_bus.lastError().message();
        return;
    }
    const QString watcher = QString::fromLatin1(watcherService);
    // Reports a watcher that comes, goes or is replaced by another; the new owner is an empty
    // string when it is gone.
    m_watcherWatch = new QDBusServiceWatcher(watcher, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcherWatch, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &owner) { watcherOwnerChanged(owner); });
    // A panel whose watcher started before its host (waybar's tray, say) says when the host comes.
    m_bus.connect(watcher, watcherPath, watcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                  SLOT(hostRegistered()));
    // Asked only after both subscriptions are made: a watcher or host that turns up in between is
    // then still reported by its signal, where the opposite order could miss it.
    m_watcherPresent = m_bus.interface() && m_bus.interface()->isServiceRegistered(watcher);
    // This attempt blocks. It makes at most two calls with a limit of 3000 ms each, so a silent
    // watcher holds up the start by 6 seconds at worst.
    if (m_watcherPresent) registerWithWatcher(true);
}

// Undone in reverse: the name goes first, so that it is not left pointing at a missing object.
StatusNotifierItem::~StatusNotifierItem() {
    if (!m_exported) return;
    m_bus.unregisterService(m_serviceName);
    m_bus.unregisterObject(QString::fromLatin1(objectPath));
}

// Reached by name through SLOT(), so a renamed method would fail at run time and not in the build.
// A further host changes nothing for an item already registered.
void StatusNotifierItem::hostRegistered() {
    if (m_watcherPresent && !m_registered) registerWithWatcher(false);
}

// One panel may take over directly from another, with no empty owner in between; that too leads to
// a new registration. Until its answer is in, m_registered keeps its former value and no signal is
// sent.
void StatusNotifierItem::watcherOwnerChanged(const QString &owner) {
    const bool present = !owner.isEmpty();
    const bool was = m_watcherPresent;
    m_watcherPresent = present;
    if (present) {
        // A new panel knows nothing of the item: it is registered again with the new owner.
        registerWithWatcher(false);
        return;
    }
    // Makes any answer still on its way from the departed watcher outdated; otherwise it could
    // mark the item registered with no panel there.
    ++m_registration;
    m_watcherHasNoHost = false;
    // One trayChanged either way: setRegistered sends it itself, and the other branch covers a
    // watcher that was present without the item being registered.
    if (m_registered)
        setRegistered(false);
    else if (was)
        emit trayChanged();
}

// Asks the watcher to take the item and then whether a host is registered, since a watcher can
// accept items that nobody draws. With `wait` both calls block; without it the second is sent from
// the answer to the first. Both ways end in registrationAnswered, unless a newer attempt has
// begun.
void StatusNotifierItem::registerWithWatcher(bool wait) {
    // If attempt 5 starts while attempt 4 is waiting, the late answer compares 4 with 5 and is
    // ignored.
    const quint64 generation = ++m_registration;
    const QString watcher = QString::fromLatin1(watcherService);
    QDBusMessage registration =
        QDBusMessage::createMethodCall(watcher, watcherPath, watcher, QStringLiteral("RegisterStatusNotifierItem"));
    registration << m_serviceName;
    QDBusMessage host = QDBusMessage::createMethodCall(watcher, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    host << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Properties.Get wraps its value in a D-Bus variant, hence the two steps down to the bool. An
    // error or an empty reply counts as no host.
    const auto hostAnswer = [](const QDBusMessage &answer) {
        return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
               answer.arguments().front().value<QDBusVariant>().variant().toBool();
    };
    if (wait) {
        const QDBusMessage registered = m_bus.call(registration, QDBus::Block, startRegistrationTimeout);
        const bool accepted = registered.type() == QDBusMessage::ReplyMessage;
        // The second call is made only after acceptance, which also spares a refused or timed-out
        // start another wait.
        const bool hosted = accepted && hostAnswer(m_bus.call(host, QDBus::Block, startRegistrationTimeout));
        if (!accepted) qCWarning(lcUi) << "The panel's watcher refused the tray item:" << registered.errorMessage();
        registrationAnswered(generation, accepted, hosted);
        return;
    }
    // The call watcher is a child of the item and the item is the connection's context, so no
    // handler runs after the item is gone.
    auto *registering = new QDBusPendingCallWatcher(m_bus.asyncCall(registration), this);
    connect(registering, &QDBusPendingCallWatcher::finished, this,
            [this, generation, host, hostAnswer](QDBusPendingCallWatcher *call) {
                // Deferred, because the object is still emitting the signal being handled. It
                // stands before the checks so that outdated and failed calls are freed too.
                call->deleteLater();
                // An outdated attempt must not go on to ask its second question.
                if (generation != m_registration) return;
                if (call->isError()) {
                    qCWarning(lcUi) << "The panel's watcher refused the tray item:" << call->error().message();
                    registrationAnswered(generation, false, false);
                    return;
                }
                auto *asking = new QDBusPendingCallWatcher(m_bus.asyncCall(host), this);
                connect(asking, &QDBusPendingCallWatcher::finished, this,
                        [this, generation, hostAnswer](QDBusPendingCallWatcher *answer) {
                            answer->deleteLater();
                            // The number goes along and is compared again, since the watcher may
                            // have changed during this second wait. A failed question counts as
                            // accepted without a host.
                            registrationAnswered(generation, true, hostAnswer(answer->reply()));
                        });
            });
}

// Settles an attempt. Accepted with a host means registered; accepted without one sets
// m_watcherHasNoHost, which lets StatusItem show its XEmbed icon; a refusal leaves both false.
void StatusNotifierItem::registrationAnswered(quint64 generation, bool accepted, bool hostRegistered) {
    if (generation != m_registration) return;
    const bool registered = accepted && hostRegistered;
    m_watcherHasNoHost = accepted && !hostRegistered;
    // trayChanged goes out once even when the registered state stays the same, because
    // m_watcherHasNoHost may have changed and the choice of tray depends on it too.
    if (registered != m_registered)
        setRegistered(registered);
    else
        emit trayChanged();
}

// The state is stored before the signal, as listeners ask isRegistered() while handling it.
void StatusNotifierItem::setRegistered(bool registered) {
    m_registered = registered;
    if (registered)
        qCInfo(lcUi) << "The tray item is registered with the panel as" << m_serviceName;
    emit trayChanged();
}

// Compares what the panel would read and not the QIcon, which may be a new object with the same
// picture. A countdown going from 59:59 to 59:58 still draws "59m", so no NewIcon is sent. The
// theme path is dropped when the icon has no theme name to look up.
void StatusNotifierItem::setIcon(const QIcon &icon, const QString &themePath) {
    const QString name = icon.name();
    const QString path = name.isEmpty() ? QString() : themePath;
    StatusNotifierPixmapList pixmaps = statusNotifierPixmaps(icon);
    if (name == m_iconName && path == m_iconThemePath && pixmaps == m_iconPixmaps) return;
    m_iconName = name;
    m_iconThemePath = path;
    m_iconPixmaps = std::move(pixmaps);
    emit iconChanged();
}

void StatusNotifierItem::setToolTip(const QString &title) {
    if (title == m_toolTip) return;
    m_toolTip = title;
    emit toolTipChanged();
}

// A change of the guide alone is announced too, since the host sizes the label by it.
void StatusNotifierItem::setLabel(const QString &label, const QString &guide) {
    if (label == m_label && guide == m_labelGuide) return;
    m_label = label;
    m_labelGuide = guide;
    emit labelChanged(m_label, m_labelGuide);
}

void StatusNotifierItem::setContextMenu(QMenu *menu) {
    if (menu == m_menu) return;
    // The old exporter goes before the new one is made, because both use the same object path.
    // With a null menu or no bus, none takes its place.
    delete m_menuExporter;
    m_menuExporter = nullptr;
    m_menu = menu;
    if (menu && m_bus.isConnected())
    {
        m_menuExporter = new DBusMenuExporter(m_bus, QString::fromLatin1(menuObjectPath), menu, this);
        connect(m_menuExporter, &DBusMenuExporter::opened, this, &StatusNotifierItem::menuOpened);
    }
}

// popup() returns at once, so the panel's D-Bus call is not held until the menu closes. The
// QMenu's own show event then tells StatusItem that the menu is open.
void StatusNotifierItem::showContextMenu(QPoint at) {
    // For hosts that do not draw menus themselves.
    if (m_menu) m_menu->popup(at);
}

}  // namespace nocturo

#include "status_notifier_item.moc"
