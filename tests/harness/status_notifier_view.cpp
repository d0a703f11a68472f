/*
 * Reads and drives a tray item through D-Bus calls, the way a panel would. waitForItem() asks the
 * watcher for its list and stores the first item's bus name and path, which the property,
 * activation and menu calls then use as their target, so it has to succeed before them. Nothing
 * else is cached: each query is a new round trip, and the waits repeat such queries while events
 * are processed. Menu calls first read the item's Menu property to find the menu object, then turn
 * its nested layout into a flat list of entries.
 */
#include "harness/status_notifier_view.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QEventLoop>

#include <cstdlib>
#include <vector>

namespace nocturo::test {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Every call waits with the event loop running, so that the item may live in this very process
// (the unit tests of the item): a plain blocking call would wait for an answer that only this
// thread's event loop can give.
QVariant getProperty(const QDBusConnection &bus, const QString &service, const QString &path, const QString &interface,
                     const QString &name) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, propertiesInterface, QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage answer = bus.call(call, QDBus::BlockWithGui, 5000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return {};
    // Get answers with a variant that holds the value, so one layer is unwrapped here; structures
    // come out as a QDBusArgument that the caller still has to read.
    return answer.arguments().front().value<QDBusVariant>().variant();
}

// Tests `pred` before looking at the clock, so even a zero limit gives it one try. A predicate
// that makes D-Bus calls can block for up to 5 s a call, and the wait can overrun `limit` by that
// much.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // The 50 ms cap one round of pending events; with nothing pending the call returns at once
        // and `pred` is asked again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// One entry of an a(iiay) icon list: width, height and ARGB32 words in network byte order.
struct IconPixmap {
    int width = 0, height = 0;
    QByteArray bytes;
};

// Reads one whole array and leaves the argument just behind it. Reading moves the position even
// through a const reference, which toolTipTitle() uses to step over the icons it does not need.
std::vector<IconPixmap> readIconPixmaps(const QDBusArgument &argument) {
    std::vector<IconPixmap> pixmaps;
    argument.beginArray();
    while (!argument.atEnd()) {
        IconPixmap pixmap;
        argument.beginStructure();
        argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
        argument.endStructure();
        pixmaps.push_back(std::move(pixmap));
    }
    argument.endArray();
    return pixmaps;
}

// One (ia{sv}av) node of a dbusmenu layout, children flattened after their parent.
void readLayout(const QDBusArgument &argument, std::vector<StatusNotifierView::MenuEntry> &entries, bool isRoot) {
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id;
    argument >> properties;
    StatusNotifierView::MenuEntry entry;
    entry.id = id;
    // Mnemonic marks are dropped so that tests can compare plain text: "_Quit" becomes "Quit".
    entry.label = properties.value(QStringLiteral("label")).toString().remove(QLatin1Char('_'));
    // A menu may leave out properties that have their default value, so a missing "enabled" or
    // "visible" has to count as true.
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    entry.visible = properties.value(QStringLiteral("visible"), true).toBool();
    entry.separator = properties.value(QStringLiteral("type")).toString() == QLatin1String("separator");
    // The root node is just the container of the menu. It is read like any other node, since its
    // children follow in the same structure, but adds no entry.
    if (!isRoot) entries.push_back(entry);
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // Each child is a variant around another node of the same shape. A root holding A (with a
        // child B) and C gives A, B, C; the depth is not recorded.
        readLayout(child.variant().value<QDBusArgument>(), entries, false);
    }
    argument.endArray();
    argument.endStructure();
}

}  // namespace

StatusNotifierView::StatusNotifierView(QDBusConnection bus) : m_bus(std::move(bus)) {}

StatusNotifierView StatusNotifierView::onBus(const std::string &address) {
    // Qt hands back the existing connection when a name is used again, whatever the address, so
    // each call needs a new name to reach its own bus.
    static int connections = 0;
    return StatusNotifierView(QDBusConnection::connectToBus(
        QString::fromStdString(address), QStringLiteral("status-notifier-view-%1").arg(++connections)));
}

// A watcher that is absent or does not answer gives an invalid value, which turns into an empty
// list; waitForItem() then simply keeps asking.
QStringList StatusNotifierView::registeredItems() const {
    return getProperty(m_bus, watcherService, watcherPath, watcherService,
                       QStringLiteral("RegisteredStatusNotifierItems"))
        .toStringList();
}

bool StatusNotifierView::waitForItem(std::chrono::milliseconds limit) {
    return eventually(
        [this] {
            const QStringList items = registeredItems();
            if (items.isEmpty()) return false;
            const QString &item = items.front();
            // "<bus name>/<path>", or as GNOME's AppIndicator extension lists them "<bus name>@<path>".
            const qsizetype at = item.indexOf(QLatin1String("@/"));
            const qsizetype slash = at >= 0 ? at + 1 : item.indexOf(QLatin1Char('/'));
            // For ":1.7@/a" the "@/" is at 4 and the slash at 5, giving ":1.7" and "/a"; for
            // ":1.7/a" both cuts are at 4. An entry without any slash is a bare bus name and gets
            // the default path.
            m_service = slash < 0 ? item : item.left(at >= 0 ? at : slash);
            m_path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
            return true;
        },
        limit);
}

QVariant StatusNotifierView::property(const QString &name) const {
    return getProperty(m_bus, m_service, m_path, itemInterface, name);
}

QImage StatusNotifierView::iconImage(int wanted) const {
    const QVariant value = property(QStringLiteral("IconPixmap"));
    if (!value.canConvert<QDBusArgument>()) return {};
    QImage best;
    for (const auto &[width, height, bytes] : readIconPixmaps(value.value<QDBusArgument>())) {
        // Entries with no area or with fewer bytes than their size needs are skipped, so the pixel
        // loop stays inside the array. The product is computed in qsizetype because these sizes
        // come from another program and could overflow an int.
        if (width <= 0 || height <= 0 || bytes.size() < qsizetype(width) * height * 4) continue;
        // The comparison is strict, so the earlier picture wins a tie: with widths 16 and 32 and
        // 24 wanted, 16 stays. Without a wanted width the widest wins.
        const bool better = best.isNull() || (wanted > 0 ? std::abs(width - wanted) < std::abs(best.width() - wanted)
                                                         : width > best.width());
        if (!better) continue;
        // ARGB32 in network byte order, one 32-bit word a pixel.
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The bytes are picked one by one as A, R, G, B, so the result does not depend on
                // this machine's byte order.
                const auto *p = reinterpret_cast<const uchar *>(bytes.constData()) + (qsizetype(y) * width + x) * 4;
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
        }
        best = image;
    }
    return best;
}

QString StatusNotifierView::toolTipTitle() const {
    const QVariant value = property(QStringLiteral("ToolTip"));
    if (!value.canConvert<QDBusArgument>()) return {};
    const QDBusArgument argument = value.value<QDBusArgument>();
    QString iconName, title, subtitle;
    argument.beginStructure();
    argument >> iconName;
    // The structure has to be read in order, so the icon list is consumed and dropped to get to
    // the title behind it.
    readIconPixmaps(argument);
    argument >> title >> subtitle;
    argument.endStructure();
    return title;
}

bool StatusNotifierView::waitForToolTip(const std::function<bool(const QString &)> &match,
                                        std::chrono::milliseconds limit) const {
    // The title is fetched again for each try; a tooltip that cannot be read reaches `match` as an
    // empty string.
    return eventually([&] { return match(toolTipTitle()); }, limit);
}

bool StatusNotifierView::waitForToolTip(const QString &text, std::chrono::milliseconds limit) const {
    return waitForToolTip([&](const QString &title) { return title == text; }, limit);
}

// A call that times out also comes back as an error message, so an item that hangs is reported
// like one that refuses.
QString StatusNotifierView::activate(int x, int y) const {
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, m_path, itemInterface, QStringLiteral("Activate"));
    call << x << y;
    const QDBusMessage answer = m_bus.call(call, QDBus::BlockWithGui, 5000);
    return answer.type() == QDBusMessage::ErrorMessage ? answer.errorMessage() : QString();
}

// An item without a readable Menu property gives an empty path, which menu() and openMenu() take
// as having no menu.
QString StatusNotifierView::menuPath() const {
    const QVariant value = property(QStringLiteral("Menu"));
    return value.value<QDBusObjectPath>().path();
}

std::vector<StatusNotifierView::MenuEntry> StatusNotifierView::menu() const {
    std::vector<MenuEntry> entries;
    const QString path = menuPath();
    if (path.isEmpty()) return entries;
    QDBusMessage aboutToShow =
        QDBusMessage::createMethodCall(m_service, path, menuInterface, QStringLiteral("AboutToShow"));
    aboutToShow << 0;
    // The answer is ignored: the call is made so that the application can update its menu before
    // the layout is read.
    m_bus.call(aboutToShow, QDBus::BlockWithGui, 5000);
    QDBusMessage layout = QDBusMessage::createMethodCall(m_service, path, menuInterface, QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
    // properties.
    layout << 0 << -1 << QStringList();
    const QDBusMessage answer = m_bus.call(layout, QDBus::BlockWithGui, 5000);
    // The reply holds a revision number and then the layout, hence the second argument.
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() < 2) return entries;
    readLayout(answer.arguments().at(1).value<QDBusArgument>(), entries, true);
    return entries;
}

// The "opened" event is sent and answered before menu() reads the layout, so entries filled in by
// that event's handler can already be there.
std::vector<StatusNotifierView::MenuEntry> StatusNotifierView::openMenu() const {
    const QString path = menuPath();
    if (!path.isEmpty()) {
        QDBusMessage event = QDBusMessage::createMethodCall(m_service, path, menuInterface, QStringLiteral("Event"));
        event << 0 << QStringLiteral("opened") << QVariant::fromValue(QDBusVariant(0))
              << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
        m_bus.call(event, QDBus::BlockWithGui, 5000);
    }
    return menu();
}

bool StatusNotifierView::waitForEnabledEntry(const QString &label, std::chrono::milliseconds limit) const {
    return eventually(
        [&] {
            for (const MenuEntry &entry : menu())
                if (entry.label == label && entry.enabled) return true;
            return false;
        },
        limit);
}

QString StatusNotifierView::clickMenuEntry(const QString &label) const {
    // The id comes from a layout read just now, since an id kept from an earlier menu() may no
    // longer exist. The first entry with the label decides, even when it is disabled.
    for (const MenuEntry &entry : menu()) {
        if (entry.label != label) continue;
        if (!entry.enabled) return QStringLiteral("the menu entry \"%1\" is disabled").arg(label);
        QDBusMessage event =
            QDBusMessage::createMethodCall(m_service, menuPath(), menuInterface, QStringLiteral("Event"));
        event << entry.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
              << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
        const QDBusMessage answer = m_bus.call(event, QDBus::BlockWithGui, 5000);
        return answer.type() == QDBusMessage::ErrorMessage ? answer.errorMessage() : QString();
    }
    return QStringLiteral("no menu entry \"%1\"").arg(label);
}

}  // namespace nocturo::test
