#pragma once

// A QMenu served over D-Bus as com.canonical.dbusmenu, the menu protocol of StatusNotifierItem
// panels: the panel asks for the layout, draws the menu itself and reports clicks back. Entries
// carry their label (with "_" mnemonics), enabled and visible state, separators, check marks and
// submenus; AboutToShow lets the menu rebuild itself as QMenu::aboutToShow does for a menu of our
// own, and "clicked" triggers the action. Changes reach the panel as ItemsPropertiesUpdated (an
// entry's texts or state) and LayoutUpdated (entries added or removed), sent once per turn of the
// event loop and only when something changed. GUI thread only.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QAction;
class QMenu;

namespace nocturo {

// One node of a layout: (ia{sv}av), the children as variants of the same structure.
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};
// An entry's properties, (ia{sv}); the names of properties an entry no longer has, (ias).
struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
struct DBusMenuItemKeys {
    int id = 0;
    QStringList names;
};
// One event of EventGroup, (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data = QDBusVariant(QVariant(0));  // a valid value: Qt works out the signature from it
    uint timestamp = 0;
};
using DBusMenuItemList = QList<DBusMenuItem>;
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;
using DBusMenuEventList = QList<DBusMenuEvent>;

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayoutItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayoutItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &keys);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &keys);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event);

// A QAction's text as a dbusmenu label: "&" marks become "_", a literal "_" is doubled and "&&"
// is a plain "&".
QString dbusMenuLabel(const QString &actionText);

// QtDBus gives the call's context to the object an adaptor belongs to: errors are sent from it.
class DBusMenuExporter : public QObject, protected QDBusContext {
    Q_OBJECT
    friend class DBusMenuAdaptor;

public:
    // Serves `menu` at `path` on `bus` until destroyed. The menu stays the caller's.
    DBusMenuExporter(QDBusConnection bus, QString path, QMenu *menu, QObject *parent = nullptr);
    ~DBusMenuExporter() override;

    const QString &path() const { return m_path; }
    bool isExported() const { return m_exported; }
    uint revision() const { return m_revision; }

    // --- The protocol, as the adaptor calls it ---
    uint getLayout(int parentId, int recursionDepth, const QStringList &propertyNames, DBusMenuLayoutItem &layout);
    DBusMenuItemList getGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    // Nothing for an unknown entry or a property it does not have.
    std::optional<QVariant> getProperty(int id, const QString &name);
    // False for an unknown entry.
    bool event(int id, const QString &eventId);
    // Whether the panel should fetch the layout again; nothing for an unknown entry.
    std::optional<bool> aboutToShow(int id);

signals:
    void layoutUpdated(uint revision, int parent);
    // The panel has shown the menu (the "opened" event of the top entry). AboutToShow alone is
    // no sign of it: GNOME's extension asks it once, when it first reads the menu.
    void opened();
    void itemsPropertiesUpdated(const nocturo::DBusMenuItemList &updated, const nocturo::DBusMenuItemKeysList &removed);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int idOf(QAction *action);
    QAction *actionOf(int id) const;
    QMenu *menuOf(int id) const;
    QVariantMap properties(int id) const;
    DBusMenuLayoutItem layoutOf(int id, int depth, const QStringList &names);
    void watchMenu(QMenu *menu);
    void scheduleFlush();
    void flush();

    QDBusConnection m_bus;
    QString m_path;
    QPointer<QMenu> m_menu;
    bool m_exported = false;
    uint m_revision = 1;
    int m_nextId = 1;
    QHash<QAction *, int> m_ids;
    QHash<int, QPointer<QAction>> m_actions;
    // What changed since the panel was last told.
    bool m_layoutChanged = false;
    QSet<int> m_changedItems;
    bool m_flushScheduled = false;
};

}  // namespace nocturo

Q_DECLARE_METATYPE(nocturo::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(nocturo::DBusMenuItem)
Q_DECLARE_METATYPE(nocturo::DBusMenuItemKeys)
Q_DECLARE_METATYPE(nocturo::DBusMenuEvent)
