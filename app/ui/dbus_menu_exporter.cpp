/*
 * Publishes a QMenu on D-Bus so that a desktop panel can draw it and report what the user does.
 * DBusMenuExporter numbers the actions, turns them into property maps and layout trees, and passes
 * panel events back to them; DBusMenuAdaptor maps bus calls onto it and turns failures into error
 * replies. Changes travel the other way: an event filter on the menus records them, a zero timer
 * gathers them, and flush() announces either a new layout or changed properties. Id 0 stands for
 * the root menu, which has no action of its own.
 */
#include "ui/dbus_menu_exporter.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QBuffer>
#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

namespace nocturo {

// Writes the signature (ia{sv}av), so the order of the fields is the wire format. Children travel
// as variants because a D-Bus signature cannot contain itself.
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayoutItem &item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    // The element type is named up front so that an entry without children still sends a typed,
    // empty array.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    // Marshalling the variant calls this operator again for the child, which is how the whole tree
    // gets written. It works only once registerMenuTypes() has made the type known to QtDBus.
    for (const DBusMenuLayoutItem &child : item.children) argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayoutItem &item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    // The target may already hold children from an earlier read, and the loop below only appends.
    item.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        DBusMenuLayoutItem node;
        // QtDBus hands over a structure inside a variant as an undecoded QDBusArgument, so the
        // child is read by this same operator, one level of recursion for each level of the menu.
        child.variant().value<QDBusArgument>() >> node;
        item.children.append(node);
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

// Writes (ia{sv}): an entry with its properties but without children, as used in property replies
// and updates.
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItem &item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

// qDBusRegisterMetaType() needs a reader as well as a writer, so the type has both, although the
// exporter itself just sends it.
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItem &item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

// Writes (ias): an entry and the names of the properties it no longer has.
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &keys) {
    argument.beginStructure();
    argument << keys.id << keys.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &keys) {
    argument.beginStructure();
    argument >> keys.id >> keys.names;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

// Reads (isvu), the element type of the list that EventGroup receives. The fields must be taken in
// this order, since the stream carries no names.
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

// Translates Qt's mnemonic marks into those of the menu protocol, where an underscore marks the
// key and a doubled one is a literal underscore. "Save && _Exit &Now" becomes "Save & __Exit
// _Now".
QString dbusMenuLabel(const QString &actionText) {
    QString label;
    label.reserve(actionText.size());
    for (qsizetype i = 0; i < actionText.size(); ++i) {
        const QChar character = actionText[i];
        if (character == QLatin1Char('_')) {
            label += QStringLiteral("__");
        } else if (character == QLatin1Char('&')) {
            // A pair is tested before a single ampersand, since it stands for one literal
            // character. The length test comes first so that an ampersand at the end does not read
            // past the text.
            if (i + 1 < actionText.size() && actionText[i + 1] == QLatin1Char('&')) {
                label += QLatin1Char('&');
                // Skips the second half of the pair. Without this, "&&x" would become "&_x"
                // instead of "&x".
                ++i;
            } else {
                label += QLatin1Char('_');
            }
        } else {
            label += character;
        }
    }
    return label;
}

namespace {

// Has to run before the object is on the bus, because QtDBus can marshal only types it knows. The
// static makes it happen once, however many exporters there are, and the list types need
// registering besides their elements.
void registerMenuTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        return true;
    }();
    (void)registered;
}

// The properties an entry may have or lose again; the rest it always carries.
const QStringList optionalProperties = {QStringLiteral("toggle-type"), QStringLiteral("toggle-state"),
                                        QStringLiteral("children-display"), QStringLiteral("icon-name"),
                                        QStringLiteral("icon-data")};

// An empty list of names asks for everything. Names the entry does not have are left out without
// an error, so the result can be empty.
QVariantMap only(const QVariantMap &properties, const QStringList &names) {
    if (names.isEmpty()) return properties;
    QVariantMap chosen;
    for (const QString &name : names)
        if (auto found = properties.find(name); found != properties.end()) chosen.insert(name, *found);
    return chosen;
}

}  // namespace

// The bus face of the exporter. Version 3 of the protocol, as libdbusmenu speaks it. QtDBus finds
// a method's types by the names written in its signature, so lists are spelled out, not aliased.
class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"com.canonical.dbusmenu\">\n"
                "    <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
                "    <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
                "    <method name=\"GetLayout\">\n"
                "      <arg name=\"parentId\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"recursionDepth\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
                "      <arg name=\"revision\" type=\"u\" direction=\"out\"/>\n"
                "      <arg name=\"layout\" type=\"(ia{sv}av)\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"GetGroupProperties\">\n"
                "      <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
                "      <arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>\n"
                "      <arg name=\"properties\" type=\"a(ia{sv})\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"GetProperty\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"Event\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"eventId\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"data\" type=\"v\" direction=\"in\"/>\n"
                "      <arg name=\"timestamp\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"EventGroup\">\n"
                "      <arg name=\"events\" type=\"a(isvu)\" direction=\"in\"/>\n"
                "      <arg name=\"idErrors\" type=\"ai\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"AboutToShow\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"needUpdate\" type=\"b\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"AboutToShowGroup\">\n"
                "      <arg name=\"ids\" type=\"ai\" direction=\"in\"/>\n"
                "      <arg name=\"updatesNeeded\" type=\"ai\" direction=\"out\"/>\n"
                "      <arg name=\"idErrors\" type=\"ai\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <signal name=\"ItemsPropertiesUpdated\">\n"
                "      <arg name=\"updatedProps\" type=\"a(ia{sv})\" direction=\"out\"/>\n"
                "      <arg name=\"removedProps\" type=\"a(ias)\" direction=\"out\"/>\n"
                "    </signal>\n"
                "    <signal name=\"LayoutUpdated\">\n"
                "      <arg name=\"revision\" type=\"u\" direction=\"out\"/>\n"
                "      <arg name=\"parent\" type=\"i\" direction=\"out\"/>\n"
                "    </signal>\n"
                "    <signal name=\"ItemActivationRequested\">\n"
                "      <arg name=\"id\" type=\"i\" direction=\"out\"/>\n"
                "      <arg name=\"timestamp\" type=\"u\" direction=\"out\"/>\n"
                "    </signal>\n"
                "  </interface>\n")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    // The exporter is the parent, so it owns the adaptor. The signals are connected by hand
    // because the exporter's begin with a lower-case letter, and automatic relaying pairs signals
    // of the same name.
    explicit DBusMenuAdaptor(DBusMenuExporter *exporter) : QDBusAbstractAdaptor(exporter), m_exporter(exporter) {
        setAutoRelaySignals(false);
        connect(exporter, &DBusMenuExporter::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
        connect(exporter, &DBusMenuExporter::itemsPropertiesUpdated, this, &DBusMenuAdaptor::ItemsPropertiesUpdated);
    }

    uint version() const { return 3; }
    QString textDirection() const {
        return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
    }
    QString status() const { return QStringLiteral("normal"); }
    // No extra icon folders are offered, so an icon sent by name has to be found in the panel's
    // own themes.
    QStringList iconThemePath() const { return {}; }

public slots:
    // QtDBus sends the return value as the first output and the reference parameter as the next,
    // which gives the revision and then the layout, as in the introspection data.
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                   nocturo::DBusMenuLayoutItem &layout) {
        const uint revision = m_exporter->getLayout(parentId, recursionDepth, propertyNames, layout);
        // getLayout() uses revision 0 to say that the parent does not exist.
        if (revision == 0) unknown(parentId);
        return revision;
    }
    // Ids that do not exist are missing from the reply instead of failing the call, so a panel
    // that is slightly behind still gets the rest.
    QList<nocturo::DBusMenuItem> GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames) {
        return m_exporter->getGroupProperties(ids, propertyNames);
    }
    QDBusVariant GetProperty(int id, const QString &name) {
        const std::optional<QVariant> value = m_exporter->getProperty(id, name);
        if (!value) {
            m_exporter->sendErrorReply(QDBusError::InvalidArgs,
                                       QStringLiteral("The menu entry %1 has no property \"%2\".").arg(id).arg(name));
            // Not sent, since the error has already answered the call. The slot merely has to
            // return something.
            return QDBusVariant(QVariant(0));
        }
        return QDBusVariant(*value);
    }
    // The data and the timestamp are accepted because the protocol sends them, but they play no
    // part in handling the event.
    void Event(int id, const QString &eventId, const QDBusVariant &, uint) {
        if (!m_exporter->event(id, eventId)) unknown(id);
    }
    // The known entries are handled even if others fail. With entry 3 known and 99 not, events for
    // both return [99], while an event for 99 alone gives an error reply.
    QList<int> EventGroup(const QList<nocturo::DBusMenuEvent> &events) {
        QList<int> errors;
        for (const DBusMenuEvent &event : events)
            if (!m_exporter->event(event.id, event.eventId)) errors.append(event.id);
        // Each failed event adds one id, repeated ids included, so equal sizes mean that none
        // succeeded. An empty request is answered with an empty list, not an error.
        if (!events.isEmpty() && errors.size() == events.size())
            m_exporter->sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("None of the menu entries exist."));
        return errors;
    }
    bool AboutToShow(int id) {
        const std::optional<bool> update = m_exporter->aboutToShow(id);
        if (!update) unknown(id);
        return update.value_or(false);
    }
    // The return value lists the ids whose menus changed, and idErrors the unknown ones. An id in
    // neither list exists and needs no update.
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors) {
        QList<int> updates;
        for (const int id : ids) {
            const std::optional<bool> update = m_exporter->aboutToShow(id);
            if (!update)
                idErrors.append(id);
            else if (*update)
                updates.append(id);
        }
        return updates;
    }

signals:
    void ItemsPropertiesUpdated(const QList<nocturo::DBusMenuItem> &updatedProps,
                                const QList<nocturo::DBusMenuItemKeys> &removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    // The error goes through the exporter because the context of the call belongs to the object
    // registered on the bus, not to its adaptor. Once it is sent, QtDBus ignores what the slot
    // returns, so the callers need not leave early.
    void unknown(int id) {
        m_exporter->sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("There is no menu entry %1.").arg(id));
    }

    DBusMenuExporter *m_exporter;
};

// The order counts: the types must be known and the adaptor must exist before registerObject(),
// which opens the object to calls. The adaptor needs no member, since it is a child of the
// exporter.
DBusMenuExporter::DBusMenuExporter(QDBusConnection bus, QString path, QMenu *menu, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_path(std::move(path)), m_menu(menu) {
    registerMenuTypes();
    new DBusMenuAdaptor(this);
    if (m_menu) watchMenu(m_menu);
    // Fails, for instance, when the path is already taken. The result is kept so that the
    // destructor does not remove a registration that belongs to another object.
    m_exported = m_bus.registerObject(m_path, this, QDBusConnection::ExportAdaptors);
}

DBusMenuExporter::~DBusMenuExporter() {
    if (m_exported) m_bus.unregisterObject(m_path);
}

// Hands out an id on first sight and returns the same one for as long as the action lives. The
// counter just goes up and a freed id is not given out again, so a late click on a deleted entry
// cannot reach a newer one.
int DBusMenuExporter::idOf(QAction *action) {
    if (auto found = m_ids.constFind(action); found != m_ids.constEnd()) return *found;
    const int id = m_nextId++;
    m_ids.insert(action, id);
    m_actions.insert(id, action);
    // The pointer is only a key here: it is never followed once the action is gone.
    connect(action, &QObject::destroyed, this, [this, action, id] {
        // Both maps are cleared together, or actionOf() would return a dangling pointer. An action
        // that is taken out of its menu but not destroyed keeps its id.
        m_ids.remove(action);
        m_actions.remove(id);
    });
    return id;
}

// Null for an unknown id, which the other methods use as their test for existence. They check for
// id 0 separately, because the root has no action.
QAction *DBusMenuExporter::actionOf(int id) const {
    return m_actions.value(id);
}

// Null can mean an unknown id or an entry without a submenu. A caller that has to tell them apart,
// such as aboutToShow(), asks actionOf() as well.
QMenu *DBusMenuExporter::menuOf(int id) const {
    if (id == 0) return m_menu;
    QAction *action = actionOf(id);
    return action ? action->menu() : nullptr;
}

// Builds the map afresh from the action's present state, without remembering what was sent before.
// A property that does not apply is left out, and flush() relies on that to find what an entry has
// lost.
QVariantMap DBusMenuExporter::properties(int id) const {
    QVariantMap properties;
    if (id == 0) {
        properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        return properties;
    }
    QAction *action = actionOf(id);
    if (!action) return properties;
    properties.insert(QStringLiteral("visible"), action->isVisible());
    // A separator is described by its visibility and type alone, so text, check state and icon are
    // not looked at.
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return properties;
    }
    properties.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
    properties.insert(QStringLiteral("enabled"), action->isEnabled());
    if (action->isCheckable()) {
        // Qt has no radio kind of action; belonging to an exclusive group is what makes a
        // checkable entry one. Other checkable entries get a check mark.
        const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
        properties.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
        properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    if (action->menu()) properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    const QIcon icon = action->icon();
    if (!icon.isNull()) {
        // A named icon is sent by name, so the panel can load it from its theme. One without a
        // name exists just in this process, and its pixels have to travel as PNG data.
        if (!icon.name().isEmpty()) {
            properties.insert(QStringLiteral("icon-name"), icon.name());
        } else {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            icon.pixmap(16).save(&buffer, "PNG");
            properties.insert(QStringLiteral("icon-data"), png);
        }
    }
    return properties;
}

// Depth 0 gives the entry alone and 1 adds its direct children. A depth of -1 moves further from 0
// with each level, so the test below never stops it and the whole tree is returned.
DBusMenuLayoutItem DBusMenuExporter::layoutOf(int id, int depth, const QStringList &names) {
    DBusMenuLayoutItem item;
    item.id = id;
    item.properties = only(properties(id), names);
    QMenu *menu = menuOf(id);
    if (!menu || depth == 0) return item;
    // From here on the panel knows these children, so changes to them have to be noticed. The root
    // is watched since construction, and watching a menu again does no harm.
    watchMenu(menu);
    // Hidden actions are included too, with their "visible" property set to false. idOf() numbers
    // those not met before, so every id in the reply can be used in later calls.
    for (QAction *action : menu->actions()) item.children.append(layoutOf(idOf(action), depth - 1, names));
    return item;
}

uint DBusMenuExporter::getLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                 DBusMenuLayoutItem &layout) {
    // Checked first, because layoutOf() would return a bare entry for an unknown id and the panel
    // could not tell it from a real one.
    if (parentId != 0 && !actionOf(parentId)) return 0;
    layout = layoutOf(parentId, recursionDepth, propertyNames);
    return m_revision;
}

DBusMenuItemList DBusMenuExporter::getGroupProperties(const QList<int> &ids, const QStringList &propertyNames) {
    DBusMenuItemList items;
    for (const int id : ids)
        if (id == 0 || actionOf(id)) items.append({id, only(properties(id), propertyNames)});
    return items;
}

// Empty both for an unknown entry and for a property the entry lacks. The root, for instance, has
// "children-display" but no "label".
std::optional<QVariant> DBusMenuExporter::getProperty(int id, const QString &name) {
    if (id != 0 && !actionOf(id)) return std::nullopt;
    const QVariantMap all = properties(id);
    if (auto found = all.find(name); found != all.end()) return *found;
    return std::nullopt;
}

// The result says whether the entry exists, not whether anything happened: an event name not
// handled here still returns true.
bool DBusMenuExporter::event(int id, const QString &eventId) {
    if (id != 0 && !actionOf(id)) return false;
    if (eventId == QLatin1String("clicked")) {
        // Null for the root, so a click on id 0 is accepted and has no effect.
        QAction *action = actionOf(id);
        // As a menu of our own would: a disabled entry or a submenu's title does nothing. The
        // action runs after the reply, since it may open a dialog that waits for the user.
        if (action && action->isEnabled() && !action->menu())
            QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    } else if (eventId == QLatin1String("opened")) {
        if (id == 0) emit opened();
        // The panel draws the menu, so QMenu does not emit this itself. Emitting it here lets code
        // that fills or updates the menu just before it opens work as it would on screen.
        if (QMenu *menu = menuOf(id)) emit menu->aboutToShow();
    } else if (eventId == QLatin1String("closed")) {
        if (QMenu *menu = menuOf(id)) emit menu->aboutToHide();
    }
    return true;
}

std::optional<bool> DBusMenuExporter::aboutToShow(int id) {
    QMenu *menu = menuOf(id);
    // An existing entry without a submenu has nothing to prepare and answers false; an unknown id
    // answers with no value, which the adaptor turns into an error.
    if (!menu) return id == 0 || actionOf(id) ? std::optional<bool>(false) : std::nullopt;
    emit menu->aboutToShow();
    // Qt delivers action events directly, so whatever the slots of aboutToShow() have just changed
    // in a watched menu is already recorded here. Changes still waiting for the timer count as
    // well.
    const bool changed = m_layoutChanged || !m_changedItems.isEmpty();
    // The panel fetches the layout when told to; the signals would only say it again.
    if (changed) flush();
    return changed;
}

// May be called repeatedly for the same menu: installing a filter that is already there does not
// make it receive events twice.
void DBusMenuExporter::watchMenu(QMenu *menu) {
    menu->installEventFilter(this);
}

// Just observes: the base class returns false, so the menu still handles each event itself.
bool DBusMenuExporter::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
            if (qobject_cast<QMenu *>(watched)) {
                // A submenu is watched as soon as its action appears, so changes inside it are
                // noticed even before the panel asks for its layout.
                if (auto *added = static_cast<QActionEvent *>(event)->action(); added && added->menu())
                    watchMenu(added->menu());
                // Counts every addition and removal, while the signal is sent once for all of
                // them. Adding three entries in a row raises the revision by three and announces
                // the last number.
                ++m_revision;
                m_layoutChanged = true;
                scheduleFlush();
            }
            break;
        case QEvent::ActionChanged:
            if (qobject_cast<QMenu *>(watched)) {
                QAction *action = static_cast<QActionEvent *>(event)->action();
                // A submenu set on an action that is already in the menu shows up as a change, not
                // as an addition, so it has to be picked up here too.
                if (action->menu()) watchMenu(action->menu());
                // A set, so several changes to one action before the flush, such as text and then
                // icon, lead to a single update.
                m_changedItems.insert(idOf(action));
                scheduleFlush();
            }
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

// Puts the flush off until control returns to the event loop, so a menu rebuilt in one go causes
// one signal instead of one for each step.
void DBusMenuExporter::scheduleFlush() {
    if (m_flushScheduled) return;
    m_flushScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Reset before flushing, so that a change made by a slot of the emitted signals can
        // schedule the next flush.
        m_flushScheduled = false;
        flush();
    });
}

// Sends one kind of signal at most. A changed layout comes first and drops the single property
// changes, because the panel reads the properties again along with the layout.
void DBusMenuExporter::flush() {
    if (m_layoutChanged) {
        m_layoutChanged = false;
        m_changedItems.clear();
        // Parent 0 declares the whole tree out of date, wherever in it the change was. The flags
        // are cleared before emitting, so changes made by a slot are kept for the next round.
        emit layoutUpdated(m_revision, 0);
        return;
    }
    if (m_changedItems.isEmpty()) return;
    DBusMenuItemList updated;
    DBusMenuItemKeysList removed;
    for (const int id : std::as_const(m_changedItems)) {
        // The action may have been destroyed between its change and this flush.
        if (!actionOf(id)) continue;
        const QVariantMap now = properties(id);
        updated.append({id, now});
        QStringList gone;
        // What the entry had before is not stored, so every optional property it lacks now is
        // named as removed. When a plain entry without an icon gets a new text, all the optional
        // names are listed, which does nothing to those the panel never had.
        for (const QString &name : optionalProperties)
            if (!now.contains(name)) gone.append(name);
        if (!gone.isEmpty()) removed.append({id, gone});
    }
    m_changedItems.clear();
    // An entry gets into the removed list only after it has been put into the updated one, so
    // testing the updated list covers both.
    if (!updated.isEmpty()) emit itemsPropertiesUpdated(updated, removed);
}

}  // namespace nocturo

#include "dbus_menu_exporter.moc"
