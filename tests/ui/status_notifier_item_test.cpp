// The tray item as panels read it over a private session bus: registered with the stand-in
// watcher (and again when the watcher comes back), its properties, the label and its signal, and
// its menu over com.canonical.dbusmenu (layout, AboutToShow, "clicked").
#include "harness/await.h"
#include "harness/private_bus.h"
#include "harness/status_notifier_view.h"
#include "ui/dbus_menu_exporter.h"
#include "ui/status_icon.h"
#include "ui/status_notifier_item.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QMenu>
#include <QPainter>

#include <memory>
#include <optional>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// Plays the part of a desktop panel towards the tray item, over real D-Bus connections. One
// private bus serves the whole suite, and each test gets its own watcher process, item and view on
// it. The order matters: the bus must run before a connection is opened, the watcher before the
// item registers, and the item must be registered before the view can find it. Item and tests
// share one thread, so calls and waits have to keep Qt's events running for the item to answer.
const std::string watcherName = "org.kde.StatusNotifierWatcher";
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

// Each call builds new pixmaps, so two icons of one colour match in their pixels without being the
// same icon. The signal test depends on this.
QIcon squareIcon(QColor colour) {
    QIcon icon;
    for (const int size : {16, 22}) {
        QPixmap pixmap(size, size);
        pixmap.fill(colour);
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Counts a signal of the item as a panel receives it, with its last arguments.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    // Not reset between steps, so the tests compare it with the running total.
    int count = 0;
    // Replaced by each signal, so it holds the arguments of the latest one.
    QVariantList arguments;
public slots:
    // Taking the whole message lets this slot connect to signals of different signatures, so one
    // class serves the label, icon, tooltip and menu signals.
    void received(const QDBusMessage &message) {
        ++count;
        arguments = message.arguments();
    }
};

class StatusNotifierItemTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new PrivateBus(PrivateBusOptions{.kind = BusKind::session, .exportAddress = false});
        // An empty string means success and other text is the error, so comparing with "" prints
        // the reason on failure. startWatcher(), activate() and clickMenuEntry() are checked in
        // the same way.
        ASSERT_EQ(bus->start(), "");
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    // The watcher comes first, so the item can register while it is being built. The tests may
    // then use view.service(), since the view has found the item by the end.
    void SetUp() override {
        ASSERT_EQ(startWatcher(), "");
        item = std::make_unique<StatusNotifierItem>(connection("item"), QStringLiteral("local.plenor.Nocturo"),
                                                    QStringLiteral("Nocturo"));
        ASSERT_TRUE(item->isExported());
        ASSERT_TRUE(item->isRegistered()) << "registered at once when the watcher is there";
        ASSERT_TRUE(view.waitForItem());
    }
    // Stops the watcher but leaves the bus running for the next test, which starts a watcher under
    // the same name.
    void TearDown() override { bus->stop(watcherName); }

    static std::string startWatcher(const std::vector<std::string> &options = {}) {
        NameWait wait;
        // Processes Qt events while waiting. When a test restarts the watcher, an item is already
        // alive on this thread and must be able to react.
        wait.until = [](const std::function<bool()> &done, std::chrono::milliseconds limit) {
            return processEventsUntil(done, limit);
        };
        std::vector<std::string> argv{"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/harness/fake_status_notifier_watcher.py"};
        // The options follow the script's path, so the script receives them as its own arguments.
        argv.insert(argv.end(), options.begin(), options.end());
        return bus->startService(argv, watcherName, wait);
    }
    static QDBusConnection connection(const char *name) {
        // Qt hands back the existing connection when a name is used twice. The running number
        // keeps them apart: the first test gets "view-1" for its member and then "item-2" in
        // SetUp, the next one "view-3".
        static int connections = 0;
        return QDBusConnection::connectToBus(QString::fromStdString(bus->address()),
                                             QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(++connections));
    }
    // Counts the item's signal `name` on the view's connection.
    void count(SignalCounter &counter, const QString &interface, const QString &name, const QString &path) {
        // The subscription is tied to the item's bus name, so the view must have found the item
        // before this is called.
        ASSERT_TRUE(viewBus.connect(view.service(), path, interface, name, &counter, SLOT(received(QDBusMessage))));
    }
    QDBusMessage callMenu(const QString &method, const QVariantList &arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(view.service(), QString::fromLatin1(StatusNotifierItem::menuObjectPath),
                                                           menuInterface, method);
        call.setArguments(arguments);
        // The item answers on this same thread. BlockWithGui keeps the event loop turning during
        // the call; a plain blocking call would hold up the very reply it waits for until the 5
        // seconds ran out.
        return viewBus.call(call, QDBus::BlockWithGui, 5000);
    }
    DBusMenuLayoutItem layout() {
        // Entry 0 is the root, depth -1 asks for the whole tree, and the empty list of names asks
        // for all properties.
        const QDBusMessage answer = callMenu(QStringLiteral("GetLayout"), {0, -1, QStringList()});
        EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
        DBusMenuLayoutItem root;
        // The reply carries the revision first and the tree second. If it has another shape, the
        // root stays empty and the caller's checks fail.
        if (answer.arguments().size() == 2) answer.arguments().at(1).value<QDBusArgument>() >> root;
        return root;
    }

    static PrivateBus *bus;
    std::unique_ptr<StatusNotifierItem> item;
    // Opened when the fixture is constructed, before SetUp(), so the suite's bus must already run.
    // It is declared before the view, which is built from it.
    QDBusConnection viewBus = connection("view");
    StatusNotifierView view{viewBus};
};

PrivateBus *StatusNotifierItemTest::bus = nullptr;

}  // namespace

TEST_F(StatusNotifierItemTest, APanelReadsTheItemsPropertiesAndActivatesIt) {
    EXPECT_EQ(view.path(), "/StatusNotifierItem");
    EXPECT_EQ(view.property("Id").toString(), "local.plenor.Nocturo");
    EXPECT_EQ(view.property("Title").toString(), "Nocturo");
    EXPECT_EQ(view.property("Status").toString(), "Active");
    EXPECT_EQ(view.property("Category").toString(), "ApplicationStatus");
    EXPECT_EQ(view.property("ItemIsMenu").toBool(), false) << "a left click is the item's own";
    EXPECT_EQ(view.property("Menu").value<QDBusObjectPath>().path(), "/NO_DBUSMENU") << "no menu yet";

    // Three different channel values, so that swapped colour bytes would show up in the pixel
    // check. The folder passed along must be dropped because this icon has no name.
    item->setIcon(squareIcon(QColor(200, 30, 40)), QStringLiteral("/ignored/without/a/name"));
    item->setToolTip(QStringLiteral("Nocturo: Ready for the long haul."));
    EXPECT_TRUE(view.waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")));
    EXPECT_EQ(view.property("IconName").toString(), "");
    EXPECT_EQ(view.property("IconThemePath").toString(), "") << "a theme folder only for a named icon";
    const QImage picture = view.iconImage(22);
    ASSERT_EQ(picture.size(), QSize(22, 22));
    EXPECT_EQ(picture.pixel(5, 5), qRgba(200, 30, 40, 255)) << "ARGB in network byte order";
    // Without a size the view returns the 22 pixel picture, although the icon also holds one of
    // 16.
    EXPECT_EQ(view.iconImage().width(), 22) << "every size the icon holds";

    // The symbolic icon as an installation puts it into the data folders: its name, its theme
    // folder and still the drawn pixels.
    QTemporaryDir data;
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME");
    // Points the icon lookup at a temporary folder laid out like an installed icon theme.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QDir().mkpath(data.path() + "/icons/hicolor/symbolic/apps");
    QFile svg(data.path() + "/icons/hicolor/symbolic/apps/local.plenor.Nocturo-symbolic.svg");
    ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
    // An empty drawing is enough. The file only has to exist under the right name, as the pixels
    // checked below come from statusIconImage().
    svg.write("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    svg.close();
    const QIcon named = statusIcon("pill", std::nullopt);
    // Both the icon and its theme folder are looked up while the variable still points at the
    // temporary folder. The item keeps the results, so the variable can be put back before the
    // properties are read.
    item->setIcon(named, symbolicIconThemePath(named.name()));
    qputenv("XDG_DATA_HOME", oldHome);
    EXPECT_EQ(view.property("IconName").toString(), "local.plenor.Nocturo-symbolic");
    EXPECT_EQ(view.property("IconThemePath").toString(), data.path() + "/icons");
    // Converted first because images in different formats don't compare equal, even when they look
    // the same.
    EXPECT_EQ(view.iconImage(22), statusIconImage("pill", std::nullopt, 22).convertToFormat(QImage::Format_ARGB32));

    std::optional<QPoint> activated;
    QObject::connect(item.get(), &StatusNotifierItem::activated, [&](QPoint at) { activated = at; });
    EXPECT_EQ(view.activate(12, 34), "");
    // The call's reply and the item's signal are separate events, so the signal is waited for. The
    // coordinates must arrive unchanged.
    ASSERT_TRUE(processEventsUntil([&] { return activated.has_value(); }));
    EXPECT_EQ(*activated, QPoint(12, 34));
}

TEST_F(StatusNotifierItemTest, TheLabelIconAndTooltipAreSignalledOnlyWhenTheyChange) {
    SignalCounter labels, icons, toolTips;
    const QString path = QString::fromLatin1(StatusNotifierItem::objectPath);
    const QString interface = QStringLiteral("org.kde.StatusNotifierItem");
    // Subscribed before the first setter runs, since a signal sent earlier would be lost.
    count(labels, interface, QStringLiteral("XAyatanaNewLabel"), path);
    count(icons, interface, QStringLiteral("NewIcon"), path);
    count(toolTips, interface, QStringLiteral("NewToolTip"), path);

    // Nine calls may cause just three signals, one for each kind. The icon is built anew in each
    // round, so the item has to compare pictures to see that nothing changed.
    for (int i = 0; i < 3; ++i) {
        item->setLabel(QStringLiteral("59m"), QStringLiteral("00m"));
        item->setIcon(squareIcon(Qt::blue));
        item->setToolTip(QStringLiteral("Nocturo: Timed session, 59 min left"));
    }
    ASSERT_TRUE(processEventsUntil([&] { return labels.count && icons.count && toolTips.count; }));
    EXPECT_EQ(view.property("XAyatanaLabel").toString(), "59m");
    EXPECT_EQ(view.property("XAyatanaLabelGuide").toString(), "00m");
    // The signal carries the label and its guide, so a panel can update without reading the
    // properties.
    EXPECT_EQ(labels.arguments, (QVariantList{QStringLiteral("59m"), QStringLiteral("00m")}));

    item->setLabel(QStringLiteral("58m"), QStringLiteral("00m"));
    ASSERT_TRUE(processEventsUntil([&] { return labels.count == 2; }));
    EXPECT_EQ(labels.arguments.value(0).toString(), "58m");
    // A round trip to the bus, so that any further signal would have arrived before it.
    EXPECT_EQ(view.property("XAyatanaLabel").toString(), "58m");
    // Leaves a little more time for a surplus signal to show itself before the totals are
    // compared.
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(labels.count, 2);
    EXPECT_EQ(icons.count, 1) << "the same picture again is no news";
    EXPECT_EQ(toolTips.count, 1);
}

TEST_F(StatusNotifierItemTest, TheMenuIsServedAsThePanelDrawsIt) {
    QMenu menu;
    // The seven entries of the top level keep their order, so the indexes 0 to 6 below follow the
    // lines that add them. Separator and hidden entry count too.
    QAction *start = menu.addAction(QStringLiteral("&Start Indefinitely"));
    menu.addAction(QStringLiteral("Stay_Awake && More"));
    menu.addSeparator();
    QAction *check = menu.addAction(QStringLiteral("Show countdown"));
    check->setCheckable(true);
    check->setChecked(true);
    QAction *disabled = menu.addAction(QStringLiteral("Uninstall Nocturo…"));
    disabled->setEnabled(false);
    QAction *hidden = menu.addAction(QStringLiteral("Hidden"));
    hidden->setVisible(false);
    QMenu *more = menu.addMenu(QStringLiteral("More"));
    QAction *quit = more->addAction(QStringLiteral("Quit Nocturo"));
    item->setContextMenu(&menu);
    EXPECT_EQ(view.property("Menu").value<QDBusObjectPath>().path(), "/MenuBar");
    // Qt marks a shortcut letter with "&", the bus menu with "_". So "_" is doubled to stay
    // literal, "&&" becomes a plain "&", and the single "&" before d becomes "_".
    EXPECT_EQ(dbusMenuLabel(QStringLiteral("a_b&&c&d")), "a__b&c_d");

    const DBusMenuLayoutItem root = layout();
    EXPECT_EQ(root.properties.value("children-display").toString(), "submenu");
    // The hidden entry is served too, marked as not visible, which makes seven. Fatal because the
    // checks below index the entries.
    ASSERT_EQ(root.children.size(), 7);
    const auto property = [&](int index, const char *name) { return root.children[index].properties.value(name); };
    EXPECT_EQ(property(0, "label").toString(), "_Start Indefinitely");
    EXPECT_EQ(property(1, "label").toString(), "Stay__Awake & More");
    EXPECT_EQ(property(2, "type").toString(), "separator");
    EXPECT_EQ(property(3, "toggle-type").toString(), "checkmark");
    EXPECT_EQ(property(3, "toggle-state").toInt(), 1);
    EXPECT_EQ(property(4, "enabled").toBool(), false);
    EXPECT_EQ(property(5, "visible").toBool(), false);
    EXPECT_EQ(property(6, "children-display").toString(), "submenu");
    ASSERT_EQ(root.children[6].children.size(), 1);
    EXPECT_EQ(root.children[6].children[0].properties.value("label").toString(), "Quit Nocturo");

    // Only the names asked for, as GetGroupProperties and GetProperty answer too.
    const QDBusMessage labelsOnly = callMenu(QStringLiteral("GetLayout"), {0, 1, QStringList{QStringLiteral("label")}});
    DBusMenuLayoutItem shallow;
    labelsOnly.arguments().at(1).value<QDBusArgument>() >> shallow;
    EXPECT_EQ(shallow.children[0].properties.keys(), QStringList{QStringLiteral("label")});
    EXPECT_TRUE(shallow.children[6].children.isEmpty()) << "one level deep";
    const QDBusMessage one = callMenu(QStringLiteral("GetProperty"), {root.children[4].id, QStringLiteral("enabled")});
    EXPECT_EQ(one.arguments().value(0).value<QDBusVariant>().variant().toBool(), false);
    // No entry has this id, so the answer must be an error and not an empty value.
    EXPECT_EQ(callMenu(QStringLiteral("GetProperty"), {9999, QStringLiteral("label")}).type(),
              QDBusMessage::ErrorMessage);

    // The view (what the e2e suites use) reads the same menu.
    const auto entries = view.menu();
    // The view returns a flat list: seven entries of the top level and the one inside "More". Its
    // labels come without the shortcut marks.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0].label, "Start Indefinitely");
    EXPECT_TRUE(entries[2].separator);

    // "clicked" triggers the action, after the reply; a disabled entry does nothing.
    int started = 0, quits = 0, uninstalls = 0;
    QObject::connect(start, &QAction::triggered, [&] { ++started; });
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    QObject::connect(disabled, &QAction::triggered, [&] { ++uninstalls; });
    EXPECT_EQ(view.clickMenuEntry(QStringLiteral("Start Indefinitely")), "");
    // The action runs after the reply has gone out, so a finished call doesn't yet mean that it
    // was triggered.
    ASSERT_TRUE(processEventsUntil([&] { return started == 1; }));
    const uint now = uint(QDateTime::currentSecsSinceEpoch());
    // One group mixes an entry of the submenu, a disabled entry and an unknown id. The unknown one
    // must be reported without keeping the others from being handled.
    DBusMenuEventList events{{root.children[6].children[0].id, QStringLiteral("clicked"), QDBusVariant(0), now},
                             {root.children[4].id, QStringLiteral("clicked"), QDBusVariant(0), now},
                             {4242, QStringLiteral("clicked"), QDBusVariant(0), now}};
    const QDBusMessage group = callMenu(QStringLiteral("EventGroup"), {QVariant::fromValue(events)});
    ASSERT_EQ(group.type(), QDBusMessage::ReplyMessage) << group.errorName().toStdString() << ": " << group.errorMessage().toStdString() << " " << group.signature().toStdString();
    EXPECT_EQ(qdbus_cast<QList<int>>(group.arguments().value(0)), QList<int>{4242}) << "the unknown entry";
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
    // The disabled entry would be triggered late as well, so some time passes before its count is
    // checked.
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(uninstalls, 0);
    EXPECT_EQ(started, 1);
}

TEST_F(StatusNotifierItemTest, AboutToShowRebuildsTheMenuAndChangesReachThePanel) {
    QMenu menu;
    QAction *toggle = menu.addAction(QStringLiteral("Start Indefinitely"));
    // Changes the text while the menu is about to open, as a menu that follows the session would.
    // From the second time on the text is already the same.
    QObject::connect(&menu, &QMenu::aboutToShow, [&] { toggle->setText(QStringLiteral("Stop All Sessions")); });
    item->setContextMenu(&menu);
    const QString path = QString::fromLatin1(StatusNotifierItem::menuObjectPath);
    SignalCounter layouts, properties;
    count(layouts, menuInterface, QStringLiteral("LayoutUpdated"), path);
    count(properties, menuInterface, QStringLiteral("ItemsPropertiesUpdated"), path);

    int opened = 0;
    QObject::connect(item.get(), &StatusNotifierItem::menuOpened, [&] { ++opened; });
    // The call makes the menu emit aboutToShow before the answer is formed, so the answer can
    // report the changed text.
    const QDBusMessage first = callMenu(QStringLiteral("AboutToShow"), {0});
    EXPECT_EQ(first.arguments().value(0).toBool(), true) << "the entry's text changed: fetch the layout again";
    EXPECT_EQ(layout().children.value(0).properties.value("label").toString(), "Stop All Sessions");
    EXPECT_EQ(callMenu(QStringLiteral("AboutToShow"), {0}).arguments().value(0).toBool(), false) << "nothing new";
    EXPECT_EQ(callMenu(QStringLiteral("AboutToShow"), {777}).type(), QDBusMessage::ErrorMessage);
    // Only the panel's "opened" says the menu is on the screen; AboutToShow may come without it.
    EXPECT_EQ(opened, 0);
    const auto event = [&](int id, const QString &name) {
        // The event's data travels as a variant and its time as an unsigned number. The wrapping
        // and the "0u" give the arguments those types.
        return callMenu(QStringLiteral("Event"), {id, name, QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    EXPECT_EQ(event(0, QStringLiteral("opened")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(opened, 1);
    // "closed" is another event on the same entry and must not count as an opening.
    event(0, QStringLiteral("closed"));
    EXPECT_EQ(opened, 1);

    // Changed outside AboutToShow: the panel is told once per change, after the change.
    const uint revision = callMenu(QStringLiteral("GetLayout"), {0, 0, QStringList()}).arguments().value(0).toUInt();
    // Enabling or disabling alters a property of an entry that stays in place, while adding an
    // entry alters the layout. The two have separate signals.
    toggle->setEnabled(false);
    ASSERT_TRUE(processEventsUntil([&] { return properties.count > 0; }));
    menu.addAction(QStringLiteral("Quit Nocturo"));
    ASSERT_TRUE(processEventsUntil([&] { return layouts.count > 0; }));
    // The revision must have grown, which tells a panel that the layout it holds is out of date.
    // The second argument, 0, names the root as the part that changed.
    EXPECT_GT(layouts.arguments.value(0).toUInt(), revision);
    EXPECT_EQ(layouts.arguments.value(1).toInt(), 0);
    EXPECT_EQ(layout().children.size(), 2);
}

TEST_F(StatusNotifierItemTest, RegistersAgainWhenTheWatcherComesBack) {
    int changes = 0;
    QObject::connect(item.get(), &StatusNotifierItem::trayChanged, [&] { ++changes; });
    bus->stop(watcherName);
    // Nobody tells the item that the watcher is gone; it has to notice when the name disappears
    // from the bus.
    ASSERT_TRUE(processEventsUntil([&] { return !item->watcherPresent(); }));
    EXPECT_FALSE(item->isRegistered());
    // At least one, since the test doesn't fix how many notices a single loss may cause.
    EXPECT_GE(changes, 1);

    ASSERT_EQ(startWatcher(), "");
    ASSERT_TRUE(processEventsUntil([&] { return item->isRegistered(); })) << "the new panel learns of the item";
    // A new view starts without anything remembered from the first watcher, so what it finds comes
    // from the new one.
    StatusNotifierView again(viewBus);
    ASSERT_TRUE(again.waitForItem());
    // Exactly one entry: coming back must not list the item twice.
    EXPECT_EQ(again.registeredItems().size(), 1);
    EXPECT_EQ(again.property("Title").toString(), "Nocturo");
}

TEST_F(StatusNotifierItemTest, AWatcherWithoutAHostShowsNothingUntilAHostComes) {
    // The watcher started by SetUp() must go first, because the next one takes the same bus name.
    bus->stop(watcherName);
    ASSERT_TRUE(processEventsUntil([&] { return !item->watcherPresent(); }));
    ASSERT_EQ(startWatcher({"--no-host"}), "");
    // A watcher without a host is a state of its own: the watcher is there, yet the item doesn't
    // count as registered.
    ASSERT_TRUE(processEventsUntil([&] { return item->watcherHasNoHost(); }));
    EXPECT_FALSE(item->isRegistered()) << "listed, but no panel shows it";

    // The test acts as the missing host and announces itself to the watcher. The watcher's name
    // serves as both the service and the interface.
    QDBusMessage host = QDBusMessage::createMethodCall(QString::fromStdString(watcherName), "/StatusNotifierWatcher",
                                                       QString::fromStdString(watcherName), "RegisterStatusNotifierHost");
    host << QStringLiteral("org.kde.StatusNotifierHost-1");
    EXPECT_EQ(viewBus.call(host, QDBus::BlockWithGui, 5000).type(), QDBusMessage::ReplyMessage);
    // Neither the watcher nor the item is restarted, so the item must react to the host's arrival
    // by itself.
    ASSERT_TRUE(processEventsUntil([&] { return item->isRegistered(); })) << "the new host shows it";
    EXPECT_FALSE(item->watcherHasNoHost());
}

#include "status_notifier_item_test.moc"
