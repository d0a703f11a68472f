#pragma once

// The tray item as a panel sees it, over the session bus: the items the stand-in watcher
// (fake_status_notifier_watcher.py) or a real shell's watcher lists, an item's
// org.kde.StatusNotifierItem properties, its Activate call, and its com.canonical.dbusmenu menu.
// Qt test programs only (QtDBus); the waits run the event loop.
//
//   StatusNotifierView tray;                       // the session bus of this process
//   ASSERT_TRUE(tray.waitForItem());
//   EXPECT_TRUE(tray.waitForToolTip("Nocturo: Ready for the long haul."));
//   tray.activate();                               // a left click on the icon
//   auto entries = tray.menu();                    // AboutToShow, then the layout
//   tray.clickMenuEntry("Quit Nocturo");

#include <QDBusConnection>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::test {

class StatusNotifierView {
public:
    struct MenuEntry {
        int id = 0;
        QString label;  // without the mnemonic marks
        bool enabled = true;
        bool visible = true;
        bool separator = false;
    };

    explicit StatusNotifierView(QDBusConnection bus = QDBusConnection::sessionBus());
    // On a connection of its own to the bus at `address` (DesktopSession::bus().address()), so
    // several sessions in one test program each get their own.
    static StatusNotifierView onBus(const std::string &address);

    // The watcher's RegisteredStatusNotifierItems ("<bus name>/<object path>").
    QStringList registeredItems() const;
    // Waits until an item is registered and remembers the first one.
    bool waitForItem(std::chrono::milliseconds limit = std::chrono::seconds(20));
    const QString &service() const { return m_service; }
    const QString &path() const { return m_path; }

    // One property of org.kde.StatusNotifierItem (invalid when it cannot be read).
    QVariant property(const QString &name) const;
    // A picture of the IconPixmap property (what a panel draws): the largest, or with a width the
    // one closest to it; a null image when there is none.
    QImage iconImage(int width = 0) const;
    // The tooltip's title (the ToolTip property's third field).
    QString toolTipTitle() const;
    // Waits until the tooltip's title satisfies `match` (or equals `text`).
    bool waitForToolTip(const std::function<bool(const QString &)> &match,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForToolTip(const QString &text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Activate(x, y): what a panel sends on a left click. Returns "" or the call's error.
    QString activate(int x = 0, int y = 0) const;

    // The menu as a panel opens it: AboutToShow on the root, then GetLayout. Entries in order.
    std::vector<MenuEntry> menu() const;
    // The menu as a panel shows it on a click: the "opened" event, AboutToShow, the layout.
    std::vector<MenuEntry> openMenu() const;
    // Waits until the menu has an enabled entry with this label (a change in progress disables
    // the entries for a moment).
    bool waitForEnabledEntry(const QString &label, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Sends the "clicked" event to the enabled entry with this label, as a panel does (Qt ignores
    // clicks on disabled entries). Returns "" or what went wrong.
    QString clickMenuEntry(const QString &label) const;

private:
    QString menuPath() const;

    QDBusConnection m_bus;
    QString m_service;
    QString m_path;
};

}  // namespace nocturo::test
