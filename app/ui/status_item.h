#pragma once

// The status item as the application shell knows it: one icon, tooltip, label and menu, shown
// by whatever tray the session has. Where a panel serves org.kde.StatusNotifierWatcher (every
// current panel: GNOME's AppIndicator extension, Plasma, Xfce, LXQt, waybar) it is our own
// StatusNotifierItem; with no watcher on the bus, or a watcher that no host uses, it is a
// QSystemTrayIcon, which then docks into an XEmbed tray (tint2, stalonetray, older panels).
//
// Qt decides once per process, when its first tray icon is made, whether its tray icons are
// StatusNotifierItems (Qt 6.4: whether a host is registered); so the QSystemTrayIcon is made only
// while no panel would show our item (it is then XEmbed for good) and hidden whenever our item is
// registered, and no panel ever shows two icons. GUI thread only.

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace nocturo {

class StatusNotifierItem;

class StatusItem : public QObject {
    Q_OBJECT

public:
    StatusItem(QDBusConnection bus, QObject *parent = nullptr);
    ~StatusItem() override;

    void setIcon(const QIcon &icon, const QString &themePath = {});
    const QIcon &icon() const { return m_icon; }
    void setToolTip(const QString &toolTip);
    const QString &toolTip() const { return m_toolTip; }
    // The text beside the icon where the host draws one (XAyatanaLabel); XEmbed trays have none.
    void setLabel(const QString &label, const QString &guide);
    const QString &label() const { return m_label; }
    void setContextMenu(QMenu *menu);
    void show();

    // The icon's place on the screen where the tray tells it (XEmbed); empty otherwise.
    QRect geometry() const;
    // A panel shows the item: our StatusNotifierItem is registered with a host, or an XEmbed
    // tray is on the screen.
    bool isSystemTrayAvailable() const;
    // Shown as a StatusNotifierItem: the watcher tells every change, nothing needs a poll.
    bool usesStatusNotifier() const;

    StatusNotifierItem &statusNotifierItem() const { return *m_item; }

signals:
    // A left click on the icon.
    void activated();
    // The tray the item is shown in may have changed.
    void trayChanged();
    // The menu is on the screen: drawn by the panel (it said "opened") or our own QMenu shown
    // (an XEmbed tray, a host that asks for ContextMenu). Not each time the menu is brought up to
    // date: a panel may ask for that without showing it.
    void menuOpened();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void chooseTray();

    StatusNotifierItem *m_item;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QPointer<QMenu> m_menu;
    QIcon m_icon;
    QString m_toolTip;
    QString m_label;
    bool m_shown = false;
};

}  // namespace nocturo
