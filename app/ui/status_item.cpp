/*
 * Presents one item through two possible trays, so that callers need not know which is in use.
 * Icon, tooltip and menu are stored, passed to the StatusNotifierItem and, once it exists, to the
 * QSystemTrayIcon; chooseTray fills a newly made QSystemTrayIcon from the stored values. The
 * choice does nothing before show(), and afterwards runs again on each trayChanged of the
 * StatusNotifierItem.
 */
#include "ui/status_item.h"

#include "ui/status_notifier_item.h"

#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>

namespace nocturo {

namespace {

const QString itemId = QStringLiteral("local.plenor.Nocturo");
const QString itemTitle = QStringLiteral("Nocturo");

}  // namespace

StatusItem::StatusItem(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_item(new StatusNotifierItem(std::move(bus), itemId, itemTitle, this)) {
    connect(m_item, &StatusNotifierItem::activated, this, &StatusItem::activated);
    connect(m_item, &StatusNotifierItem::menuOpened, this, &StatusItem::menuOpened);
    // The choice comes before the signal, so a listener that asks isSystemTrayAvailable() or
    // geometry() sees the new tray. What the StatusNotifierItem emits inside its own constructor
    // is too early to be heard here; show() reads the resulting state instead.
    connect(m_item, &StatusNotifierItem::trayChanged, this, [this] {
        chooseTray();
        emit trayChanged();
    });
}

StatusItem::~StatusItem() = default;

void StatusItem::setIcon(const QIcon &icon, const QString &themePath) {
    m_icon = icon;
    m_item->setIcon(icon, themePath);
    if (m_trayIcon) m_trayIcon->setIcon(icon);
}

void StatusItem::setToolTip(const QString &toolTip) {
    if (toolTip == m_toolTip) return;
    m_toolTip = toolTip;
    m_item->setToolTip(toolTip);
    if (m_trayIcon) m_trayIcon->setToolTip(toolTip);
}

void StatusItem::setLabel(const QString &label, const QString &guide) {
    m_label = label;
    m_item->setLabel(label, guide);
}

// The filter moves with the menu. m_menu is a QPointer, so a menu destroyed elsewhere reads as
// null and is skipped.
void StatusItem::setContextMenu(QMenu *menu) {
    if (m_menu) m_menu->removeEventFilter(this);
    m_menu = menu;
    if (menu) menu->installEventFilter(this);
    m_item->setContextMenu(menu);
    if (m_trayIcon) m_trayIcon->setContextMenu(menu);
}

void StatusItem::show() {
    m_shown = true;
    chooseTray();
}

void StatusItem::chooseTray() {
    if (!m_shown) return;
    // While a registration is under way (the watcher just came) neither shows: it may be either.
    if (m_item->isRegistered() || (m_item->watcherPresent() && !m_item->watcherHasNoHost())) {
        if (m_trayIcon) m_trayIcon->hide();
        return;
    }
    if (!m_trayIcon) {
        m_trayIcon = new QSystemTrayIcon(this);
        connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) emit activated();
        });
        m_trayIcon->setIcon(m_icon);
        m_trayIcon->setToolTip(m_toolTip);
        m_trayIcon->setContextMenu(m_menu);
    }
    m_trayIcon->show();
}

// Only observes: the base result lets the event go on to the menu. A menu the panel draws itself
// is reported through the item's menuOpened instead.
bool StatusItem::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_menu && event->type() == QEvent::Show) emit menuOpened();
    return QObject::eventFilter(watched, event);
}

QRect StatusItem::geometry() const {
    return m_trayIcon && m_trayIcon->isVisible() ? m_trayIcon->geometry() : QRect();
}

bool StatusItem::isSystemTrayAvailable() const {
    if (m_item->isRegistered()) return true;
    // Asked only once the XEmbed icon exists: Qt's first look settles its choice of tray.
    return m_trayIcon && m_trayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool StatusItem::usesStatusNotifier() const {
    return m_item->isRegistered();
}

}  // namespace nocturo
