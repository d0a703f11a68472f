#pragma once

// The tray item as a StatusNotifierItem of our own (org.kde.StatusNotifierItem on the session
// bus, with its menu as com.canonical.dbusmenu), registered with the panel's
// org.kde.StatusNotifierWatcher and registered again whenever the watcher's owner changes (a
// panel restarted) or a host appears. Qt's own tray item cannot carry the text label some hosts
// draw beside the icon (XAyatanaLabel, which GNOME's AppIndicator extension shows), so the item
// is exported here through QtDBus.
//
// Each property is sent only when what it shows changes: a new icon, tooltip or label is one
// signal (NewIcon, NewToolTip, XAyatanaNewLabel) and the panel reads the property again.
// GUI thread only.

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

class QDBusServiceWatcher;
class QMenu;

namespace nocturo {

class DBusMenuExporter;

// One picture of an a(iiay) list: ARGB32 pixels, each a 32-bit word in network byte order.
struct StatusNotifierPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
    bool operator==(const StatusNotifierPixmap &) const = default;
};
using StatusNotifierPixmapList = QList<StatusNotifierPixmap>;
// The tooltip, (sa(iiay)ss): icon name, pictures, title, description.
struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierPixmapList pixmaps;
    QString title;
    QString description;
};

QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierPixmap &pixmap);
const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierPixmap &pixmap);
QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierToolTip &toolTip);
const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierToolTip &toolTip);

// The pictures of an icon at the sizes it holds, as a panel reads them.
StatusNotifierPixmapList statusNotifierPixmaps(const QIcon &icon);

class StatusNotifierItem : public QObject {
    Q_OBJECT

public:
    static constexpr const char *objectPath = "/StatusNotifierItem";
    static constexpr const char *menuObjectPath = "/MenuBar";
    static constexpr const char *watcherService = "org.kde.StatusNotifierWatcher";

    // Exported on `bus` under a name of its own ("org.kde.StatusNotifierItem-<pid>-<n>") at once;
    // registered with the watcher when there is one (waiting for its answer then, so the caller
    // knows at once whether a panel shows the item).
    StatusNotifierItem(QDBusConnection bus, QString id, QString title, QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    // `themePath` is the icon theme folder that holds the icon's name, for hosts that do not
    // look in the user's data folders; a picture without a name is sent as pixels only.
    void setIcon(const QIcon &icon, const QString &themePath = {});
    void setToolTip(const QString &title);
    void setLabel(const QString &label, const QString &guide);
    // The menu stays the caller's; it is served until this item ends.
    void setContextMenu(QMenu *menu);

    const QString &serviceName() const { return m_serviceName; }
    bool isExported() const { return m_exported; }
    // The panel's watcher is on the bus.
    bool watcherPresent() const { return m_watcherPresent; }
    // Registered with a watcher that has a host: some panel shows the item.
    bool isRegistered() const { return m_registered; }
    // The watcher answered that no host is registered with it (a watcher of its own, kded's say,
    // beside a panel that shows only XEmbed icons): nothing shows the item until a host comes.
    bool watcherHasNoHost() const { return m_watcherHasNoHost; }

    // --- What the adaptor serves ---
    const QString &id() const { return m_id; }
    const QString &title() const { return m_title; }
    const QString &iconName() const { return m_iconName; }
    const QString &iconThemePath() const { return m_iconThemePath; }
    const StatusNotifierPixmapList &iconPixmaps() const { return m_iconPixmaps; }
    const QString &toolTip() const { return m_toolTip; }
    const QString &label() const { return m_label; }
    const QString &labelGuide() const { return m_labelGuide; }
    bool hasMenu() const { return m_menuExporter != nullptr; }
    void showContextMenu(QPoint at);

signals:
    // Activate(x, y): a left click on the icon (the coordinates are the panel's, often zero).
    void activated(QPoint at);
    // The watcher came or went, or the registration with it changed.
    void trayChanged();
    // The panel has shown the item's menu.
    void menuOpened();

    // Relayed to the bus by the adaptor.
    void iconChanged();
    void toolTipChanged();
    void labelChanged(const QString &label, const QString &guide);

private slots:
    void hostRegistered();

private:
    void watcherOwnerChanged(const QString &owner);
    void registerWithWatcher(bool wait);
    void registrationAnswered(quint64 generation, bool accepted, bool hostRegistered);
    void setRegistered(bool registered);

    QDBusConnection m_bus;
    QString m_serviceName;
    bool m_exported = false;
    QString m_id;
    QString m_title;
    QString m_iconName;
    QString m_iconThemePath;
    StatusNotifierPixmapList m_iconPixmaps;
    QString m_toolTip;
    QString m_label;
    QString m_labelGuide;
    QPointer<QMenu> m_menu;
    DBusMenuExporter *m_menuExporter = nullptr;
    QDBusServiceWatcher *m_watcherWatch = nullptr;
    bool m_watcherPresent = false;
    bool m_registered = false;
    bool m_watcherHasNoHost = false;
    // Answers to an older registration are ignored: the watcher may have changed since.
    quint64 m_registration = 0;
};

}  // namespace nocturo

Q_DECLARE_METATYPE(nocturo::StatusNotifierPixmap)
Q_DECLARE_METATYPE(nocturo::StatusNotifierToolTip)
