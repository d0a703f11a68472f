#include "ui/app_delegate.h"
#include "ui/ui_log.h"
#include "support/logging.h"

#include "automation/automation_bridge.h"
#include "automation/dbus_scripting.h"
#include "automation/global_shortcuts.h"
#include "notify/dbus_notifications.h"
#include "notify/notification_preferences.h"
#include "session/session_model.h"
#include "support/desktop_integration.h"
#include "support/detached.h"
#include "support/install_layout.h"
#include "support/next_emission.h"
#include "ui/accessibility.h"
#include "ui/logind_wake.h"
#include "ui/popover_window.h"
#include "ui/quit_signals.h"
#include "ui/status_icon.h"
#include "ui/status_item.h"
#include "ui/when_idle.h"
#include "ui/work_popover.h"

#include <QCoro/QCoroTimer>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QTimer>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcUi, "nocturo.ui")

namespace {

int runMessageBox(const Alert &alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Nocturo"));
    box.setText(alert.message);
    box.setInformativeText(alert.informative);
    QList<QAbstractButton *> buttons;
    for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.append(box.addButton(alert.buttons[i], role));
    }
    if (!buttons.isEmpty()) box.setDefaultButton(static_cast<QPushButton *>(buttons.front()));
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

const QString noTrayNote = QStringLiteral(
    "No system tray was found, so Nocturo shows no icon. Open Nocturo again to bring this window back; "
    "on GNOME, the AppIndicator extension adds a tray.");

}  // namespace

QString AppDelegate::busyRefusalText() {
    return QStringLiteral("A change is already in progress. Wait for it to finish, then retry the command.");
}

QString AppDelegate::aboutText() {
    return QStringLiteral(
        "One more render. Then we sleep.\n\n"
        "Timed sessions, app and download monitoring, automatic triggers, a low-battery cutoff, keyboard "
        "shortcuts, scripting, and optional screen and drive activity.\n\n"
        "Sessions end when you stop them or quit. A renewable helper timeout attempts to restore sleep within a "
        "minute if the app stops unexpectedly. Existing sleep settings from outside the app are shown separately.\n\n"
        "Screen activity delays normal idle locking. Manual lock, lid closure, and managed policies can still lock "
        "this computer.\n\n"
        "Approve helper setup once. Uninstall removes it, restores sleep, and moves this app to the Trash.\n\n"
        "Keep this computer ventilated while awake; stop the session before putting it in a bag.");
}

QString AppDelegate::packageUninstallTitle() {
    return QStringLiteral("Nocturo was installed as a package");
}

QString AppDelegate::packageUninstallText() {
    return QStringLiteral(
        "Remove it with your package manager, for example: sudo apt remove nocturo\n\n"
        "Removing the package also removes the helper and restores normal sleep; nothing was changed now.");
}

QString AppDelegate::noBundleExplanation(const std::filesystem::path &prefix) {
    return QStringLiteral(
               "Nocturo runs from %1, which is not a bundle folder of its own (a shared prefix or a "
               "build tree), so nothing was moved.")
        .arg(QString::fromStdString(prefix.string()));
}

std::optional<QString> AppDelegate::moveRunningBundleToTrash() {
    return moveBundleToTrash(InstallLayout::ofRunningProgram().prefix);
}

std::optional<QString> AppDelegate::moveBundleToTrash(const std::filesystem::path &bundle) {
    if (!isOwnBundle(bundle)) return noBundleExplanation(bundle);
    const QString folder = QString::fromStdString(bundle.string());
    // The folder goes as a whole only while it is the installation's alone: one chosen for the
    // bundle may also hold the user's other programs.
    const std::optional<std::vector<std::filesystem::path>> installed = installedBundleFiles(bundle);
    if (!installed)
        return QStringLiteral("The folder %1 has no list of the files Nocturo installed, so nothing in it was removed.")
            .arg(folder);
    const std::vector<std::string> leftOver = removeDesktopIntegration(bundle, desktopDataFolders(), autostartFolder());
    QStringList problems;
    const std::vector<std::filesystem::path> others = filesNotInstalled(bundle, *installed);
    if (others.empty()) {
        if (!QFile::moveToTrash(folder))
            problems.append(QStringLiteral("The folder %1 could not be moved to the Trash.").arg(folder));
    } else {
        for (const std::string &line : removeInstalledFiles(bundle, *installed))
            problems.append(QString::fromStdString(line));
        QStringList named;
        for (std::size_t i = 0; i < others.size() && i < 3; ++i) named.append(QString::fromStdString(others[i].string()));
        if (others.size() > 3) named.append(QStringLiteral("\u2026"));
        problems.append(QStringLiteral("Nocturo's own files were removed from %1. It also holds %2 other item(s), "
                                       "which were left in place: %3.")
                            .arg(folder)
                            .arg(others.size())
                            .arg(named.join(QStringLiteral(", "))));
    }
    for (const std::string &line : leftOver) problems.append(QString::fromStdString(line));
    if (problems.isEmpty()) return std::nullopt;
    return problems.join(QLatin1Char('\n'));
}

AppDelegate::AppDelegate() : AppDelegate(Parts{}) {}

AppDelegate::AppDelegate(Parts parts, QObject *parent)
    : QObject(parent),
      m_model(parts.model ? std::move(parts.model) : std::make_unique<SessionModel>()),
      m_shortcuts(parts.shortcuts ? std::move(parts.shortcuts) : std::make_unique<GlobalShortcuts>()),
      m_sessionBus(std::move(parts.sessionBus)),
      m_runAlert(parts.runAlert ? std::move(parts.runAlert) : &runMessageBox),
      m_beep(parts.beep ? std::move(parts.beep) : [] { QApplication::beep(); }),
      m_moveBundleToTrash(parts.moveBundleToTrash ? std::move(parts.moveBundleToTrash)
                                                  : &AppDelegate::moveRunningBundleToTrash),
      m_isPackageInstall(parts.isPackageInstall ? std::move(parts.isPackageInstall)
                                                : [] { return InstallLayout::ofRunningProgram().isPackage(); }),
      m_exit(parts.exit ? std::move(parts.exit) : [](int status) { QCoreApplication::exit(status); }),
      m_handleQuitSignals(parts.handleQuitSignals),
      m_observeWake(parts.observeWake),
      m_notifier(parts.notifier ? std::move(parts.notifier)
                                : std::make_unique<DBusNotifications>(m_sessionBus.value_or(QDBusConnection::sessionBus()))) {}

AppDelegate::~AppDelegate() {
    for (const auto &connection : m_observations) disconnect(connection);
    if (m_model) m_model->setDidChange({});
    // The script hooks stay: they hold the delegate weakly, so a script asking now is told
    // "unavailable" rather than finding no hook.
    if (!m_cleanedUp && m_shortcuts) m_shortcuts->stop();
    delete m_popoverWindow;
    delete m_menu;
}

void AppDelegate::applicationDidFinishLaunching() {
    installAccessibility();
    QApplication::setQuitOnLastWindowClosed(false);
    const QDBusConnection bus = m_sessionBus.value_or(QDBusConnection::sessionBus());

    // 1. One instance per user session: the scripting name is the instance's identity. A second
    // launch asks the first to show itself and ends without a tray item or a quit conversation.
    m_scripting = new DBusScriptingObject(this);
    m_scripting->exportOn(bus);
    const ScriptingNameRegistration registration = registerScriptingName(bus);
    if (registration.outcome == ScriptingNameRegistration::Outcome::anotherInstance) {
        m_duplicateInstance = true;
        m_scripting->unexport();
        activateRunningInstance(bus);
        requestTermination();
        return;
    }
    m_ownsBusName = registration.outcome == ScriptingNameRegistration::Outcome::owned;
    connect(
        m_scripting, &DBusScriptingObject::activateRequested, this,
        [this](const QVariantMap &platformData) {
            // A Wayland compositor raises and focuses the window only with the launch's token.
            if (const QString token = platformData.value(QStringLiteral("activation-token")).toString();
                !token.isEmpty())
                qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
            applicationShouldHandleReopen();
        },
        Qt::QueuedConnection);
    // The desktop entry's actions, which launchers and keyboard settings call like the shortcuts.
    connect(
        m_scripting, &DBusScriptingObject::actionRequested, this,
        [this](const QString &name) {
            if (name == QLatin1String(toggleSessionActionName))
                toggle();
            else if (name == QLatin1String(toggleScreenActionName))
                toggleScreen();
            else if (name == QLatin1String(stopSessionActionName))
                stopAll();
        },
        Qt::QueuedConnection);

    // 2. Accessory: a popup has no taskbar entry, and closing any window never quits.
    // 3. The tray item.
    // On the bus the scripting name is served on: the test's private bus, or the session's.
    m_statusItem = new StatusItem(m_sessionBus.value_or(QDBusConnection::sessionBus()), this);
    m_labelShown = trayHostShowsLabel();
    connect(m_statusItem, &StatusItem::activated, this, &AppDelegate::statusClicked);
    connect(m_statusItem, &StatusItem::menuOpened, this, &AppDelegate::closePopover);
    m_menu = new QMenu;
    if (trayHostOpensMenuOnClick()) {
        // A single click there opens this menu; the popover is a double click nobody guesses.
        m_menu->addAction(QStringLiteral("Open Nocturo"), this, &AppDelegate::showPopover);
        m_menu->addSeparator();
    }
    m_toggleAction = m_menu->addAction(QString(), this, &AppDelegate::toggle);
    m_quickHourAction = m_menu->addAction(QStringLiteral("Stay Awake for 1 Hour"), this, &AppDelegate::quickHour);
    m_screenAction = m_menu->addAction(QString(), this, &AppDelegate::toggleScreen);
    m_menu->addSeparator();
    m_aboutAction = m_menu->addAction(QStringLiteral("About Nocturo"), this, &AppDelegate::showAbout);
    m_uninstallAction = m_menu->addAction(QStringLiteral("Uninstall Nocturo…"), this, &AppDelegate::uninstall);
    m_quitAction = m_menu->addAction(QStringLiteral("Quit Nocturo"), this, &AppDelegate::quit);
    connect(m_menu, &QMenu::aboutToShow, this, &AppDelegate::rebuildMenu);
    rebuildMenu();
    m_statusItem->setContextMenu(m_menu);

    // 4. The popover, built once.
    const QPointer<AppDelegate> self(this);
    m_popover = new WorkPopover(
        *m_model, m_model->monitor(), m_model->screen(), m_model->drives(),
        [self] {
            if (self) self->showAbout();
        },
        [self] {
            if (self) self->uninstall();
        },
        [self] {
            if (self) self->requestTermination();
        });
    m_popoverWindow = new PopoverWindow(m_popover);
    // The engine ticks each second and refreshes the monitor only while someone looks.
    connect(m_popoverWindow, &PopoverWindow::closed, this, [this] { m_model->setPopoverShown(false); });

    // 5. Change announcements refresh the tray item.
    m_model->setDidChange([self] {
        if (self) self->updateStatus();
    });
    m_observations.append(
        connect(m_model.get(), &SessionModel::changed, this, &AppDelegate::updateStatus, Qt::QueuedConnection));
    m_observations.append(connect(
        m_model.get(), &SessionModel::changed, this,
        [this] {
            if (m_quitWhenIdle && !refused()) {
                m_quitWhenIdle = false;
                requestTermination();
            }
        },
        Qt::QueuedConnection));

    // Things the user did not just do and would otherwise miss go to the desktop's notifications.
    m_observations.append(connect(m_model.get(), &SessionModel::sessionEndedByItself, this, [this](const QString &notice) {
        if (notifiesSessionEnds(m_model->defaults())) notify(QStringLiteral("Session ended"), notice);
    }));
    m_observations.append(connect(m_model.get(), &SessionModel::sleepRestoredAfterUnexpectedEnd, this, [this] {
        notify(QStringLiteral("Normal sleep restored"),
               QStringLiteral("Nocturo stopped while it kept this computer awake; the helper has given normal sleep "
                              "back."));
    }));

    // 6., 7. Script hooks and shortcuts.
    configureAutomation();
    // A desktop portal may refuse the shortcuts after start() returned; told like a refusal at once.
    m_shortcuts->setLateFailureHandler([self](const QString &message) {
        if (!self) return;
        self->model().setShortcutMessage(message);
        self->notify(QStringLiteral("Keyboard shortcuts unavailable"), message);
    });
    m_model->setShortcutMessage(m_shortcuts->start(
        [self] {
            if (self) self->toggle();
        },
        [self] {
            if (self) self->toggleScreen();
        },
        [self] {
            if (self) self->stopAll();
        }));
    if (const auto &message = m_model->shortcutMessage())
        notify(QStringLiteral("Keyboard shortcuts unavailable"), *message);

    // 8.
    updateStatus();
    m_statusItem->show();
    updateTrayAvailability();
    connect(m_statusItem, &StatusItem::trayChanged, this, [this] {
        updateTrayAvailability();
        if (m_trayWatch && !traySettled()) m_trayWatch->start();
    });
    m_trayWatch = new QTimer(this);
    m_trayWatch->setInterval(5000);
    connect(m_trayWatch, &QTimer::timeout, this, &AppDelegate::pollTrayAvailability);
    m_trayWatch->start();

    // 9. The popover opens by itself once the first state has been read, unless the desktop
    // started the program at login (where a window nobody asked for would be in the way).
    const bool opensPopover = opensPopoverAtLaunch();
    startDetached([self, opensPopover]() -> QCoro::Task<void> {
        if (!self) co_return;
        co_await self->model().startMonitoring();
        if (self && opensPopover) self->showPopover();
    });

    // 10. Wake from sleep, and every other way of asking the program to quit.
    if (m_observeWake) {
        m_wake = new LogindWake(QDBusConnection::systemBus(), this);
        connect(m_wake, &LogindWake::woke, this, &AppDelegate::didWake);
    }
    if (m_handleQuitSignals) {
        m_quitSignals = new QuitSignals(this);
        connect(m_quitSignals, &QuitSignals::quitRequested, this, &AppDelegate::quitFromSignal);
    }
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            if (m_terminated) return;
            const TerminateReply reply = applicationShouldTerminate();
            if (reply == TerminateReply::now) {
                QTimer::singleShot(0, this, &AppDelegate::terminate);
            } else if (reply == TerminateReply::cancel) {
                // Only a client given interaction may cancel the logout.
                if (manager.allowsInteraction()) manager.cancel();
            } else {
                // The session manager waits for this answer: run the loop here until the quit
                // preparation has answered one way or the other.
                m_terminateLater = true;
                QEventLoop loop;
                QTimer poll;
                connect(&poll, &QTimer::timeout, &loop, [&] {
                    if (m_terminated || !m_isQuitting) loop.quit();
                });
                poll.start(20);
                loop.exec();
                if (!m_terminated && manager.allowsInteraction()) manager.cancel();
            }
        });
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            // Quit by a path that bypassed the protocol (the display went away): still clean up.
            applicationWillTerminate();
        });
    }
}

void AppDelegate::pollTrayAvailability() {
    // Only an XEmbed tray needs looking for: while the item is registered with a panel's watcher,
    // the watcher's comings and goings are reported, and they start the poll again.
    if (!traySettled()) updateTrayAvailability();
    if (traySettled()) m_trayWatch->stop();
}

bool AppDelegate::traySettled() const {
    return m_statusItem && m_statusItem->usesStatusNotifier() && m_trayAvailable == true;
}

void AppDelegate::updateTrayAvailability() {
    if (!m_popoverWindow) return;
    const bool available = m_statusItem && m_statusItem->isSystemTrayAvailable();
    if (m_trayAvailable == available) return;
    m_trayAvailable = available;
    if (available)
        qCInfo(lcUi) << "A system tray is available: the icon shows there.";
    else
        qCWarning(lcUi) << "No system tray was found: the window shows on its own.";
    m_popoverWindow->setTrayAvailable(available);
    m_popover->setTrayNote(available ? std::nullopt : std::optional<QString>(noTrayNote));
}

void AppDelegate::configureAutomation() {
    const QPointer<AppDelegate> self(this);
    AutomationBridge &bridge = AutomationBridge::shared();
    bridge.startSession = [self](std::optional<double> minutes) {
        if (!self) return;
        if (self->refused()) return self->refuse(false);
        startDetached([self, minutes]() -> QCoro::Task<void> {
            if (!self || !co_await whenIdle(&self->model())) co_return;
            if (minutes)
                co_await self->model().startSession(SessionMode::duration, *minutes);
            else
                co_await self->model().startSession(SessionMode::indefinite, 60);
        });
    };
    bridge.stopSession = [self] {
        if (!self) return;
        // A script is refused while anything is in progress, as every script command is.
        if (self->refused()) return self->refuse(true);
        self->stopAll();
    };
    bridge.status = [self] { return self ? self->model().scriptStatus() : QStringLiteral("unavailable"); };
    bridge.setScreen = [self](bool on) {
        if (!self) return;
        if (self->refused()) return self->refuse(false);
        WorkPreferences preferences = self->model().preferences();
        preferences.keepScreenActive = on;
        self->model().setPreferences(std::move(preferences));
    };
    bridge.setDrives = [self](bool on) {
        if (!self) return;
        if (self->refused()) return self->refuse(false);
        WorkPreferences preferences = self->model().preferences();
        preferences.keepDrivesActive = on;
        self->model().setPreferences(std::move(preferences));
    };
    bridge.setAutomatic = [self](bool on) {
        if (!self) return;
        if (self->refused()) return self->refuse(false);
        startDetached([self, on]() -> QCoro::Task<void> {
            if (self && co_await whenIdle(&self->model())) co_await self->model().setAutomatic(on);
        });
    };
    // The first two shortcuts, for desktops where only a command can be bound to a key.
    bridge.toggleSession = [self] {
        if (self) self->toggle();
    };
    bridge.toggleScreen = [self] {
        if (self) self->toggleScreen();
    };
    bridge.inhibitors = [self](std::function<void(QString)> reply) {
        if (!self) return reply(QString());
        self->model().monitor().refreshInhibitors(
            [reply](const QList<SleepInhibitor> &found) { reply(inhibitorTable(found)); });
    };
    bridge.startProcessSession = [self](std::shared_ptr<ProcessHandle> process, QString name,
                                        std::optional<double> minutes) {
        if (!self) return;
        if (self->refused()) return self->refuse(false);
        startDetached([self, process, name, minutes]() -> QCoro::Task<void> {
            if (self) co_await self->model().startProcessSession(process, name, minutes);
        });
    };
}

QByteArray AppDelegate::installationStamp() {
    QFile stamp(QString::fromStdString((InstallLayout::ofRunningProgram().prefix / "share" / "nocturo" / "installed").string()));
    if (!stamp.open(QIODevice::ReadOnly)) return {};
    return stamp.read(256).trimmed();
}

bool AppDelegate::opensPopoverAtLaunch() {
    DefaultsStoring &defaults = m_model->state();
    const QString key = QString::fromLatin1(launchedInstallationKey);
    const QByteArray stamp = installationStamp();
    const std::optional<QByteArray> launched = defaults.data(key);
    const bool firstSinceInstall = !launched || *launched != stamp;
    if (firstSinceInstall) defaults.setData(key, stamp);
    return !m_startedAtLogin || firstSinceInstall;
}

void AppDelegate::notify(const QString &summary, const QString &body) {
    if (m_notifier) m_notifier->notify({summary, body, Notification::Urgency::normal, {}});
}

bool AppDelegate::refused() const {
    return m_isQuitting || m_isUninstalling || m_model->showsBusy();
}

void AppDelegate::refuse(bool withBeep) {
    m_model->setMessage(busyRefusalText());
    if (withBeep) beep();
}

void AppDelegate::beep() {
    if (m_beep) m_beep();
}

int AppDelegate::runAlert(const Alert &alert) {
    return m_runAlert ? m_runAlert(alert) : -1;
}

QString AppDelegate::statusToolTip() const {
    if (m_statusTitle.isEmpty()) return m_statusLabel;
    return m_statusLabel + QStringLiteral(", ") + toolTipCountdownText(m_statusTitle);
}

void AppDelegate::updateStatus() {
    const QString label = QStringLiteral("Nocturo: ") + m_model->title();
    const QString symbol = m_model->isActive() ? QStringLiteral("pill.fill") : QStringLiteral("pill");
    const std::optional<QString> countdown = m_model->countdown();
    const bool showCountdown = m_model->preferences().showCountdown && countdown.has_value();
    const QString title = showCountdown ? QStringLiteral(" ") + *countdown : QString();
    // Where the host writes the countdown beside the icon, the picture is the bare symbol; "59m"
    // there stays for a minute while the title ticks, as it does drawn into the picture elsewhere.
    const bool drawCountdown = showCountdown && !m_labelShown;
    const QString drawn = drawCountdown ? iconCountdownText(*countdown) : QString();
    const QString written = showCountdown && m_labelShown ? labelCountdownText(*countdown) : QString();
    const bool pictureChanged = symbol != m_statusSymbol || drawn != m_statusDrawn;
    m_statusLabel = label;
    m_statusSymbol = symbol;
    m_statusTitle = title;
    m_statusDrawn = drawn;
    m_statusCountdownLabel = written;
    if (!m_statusItem) return;
    // Only a new picture or text is sent: each goes over the bus and the panel redraws the item.
    if (pictureChanged || m_statusItem->icon().isNull()) {
        const QIcon icon = statusIcon(symbol, drawCountdown ? countdown : std::nullopt);
        m_statusItem->setIcon(icon, symbolicIconThemePath(icon.name()));
    }
    if (const QString toolTip = statusToolTip(); m_statusItem->toolTip() != toolTip) m_statusItem->setToolTip(toolTip);
    // Elsewhere the label stays empty: no host there draws it, and each change would be a signal.
    if (m_statusItem->label() != written) m_statusItem->setLabel(written, labelGuideText(written));
    // A panel draws the menu from what it was last told, and not every panel asks before it opens
    // it: the entries follow the model as it changes (an unchanged entry sends nothing).
    rebuildMenu();
}

void AppDelegate::rebuildMenu() {
    if (!m_menu) return;
    const bool frozen = m_isQuitting || m_isUninstalling;
    const bool idle = !m_model->showsBusy() && !frozen;
    m_toggleAction->setText(m_model->isActive() ? QStringLiteral("Stop All Sessions")
                                                : QStringLiteral("Start Indefinitely"));
    m_toggleAction->setEnabled(idle);
    m_quickHourAction->setEnabled(idle);
    m_screenAction->setText(m_model->preferences().keepScreenActive ? QStringLiteral("Turn Screen Option Off")
                                                                    : QStringLiteral("Turn Screen Option On"));
    m_screenAction->setEnabled(idle);
    // While quitting or uninstalling the item ignores clicks; a menu a panel opens anyway offers
    // nothing.
    m_aboutAction->setEnabled(!frozen);
    m_uninstallAction->setEnabled(idle);
    m_quitAction->setEnabled(idle);
}

bool AppDelegate::isPopoverShown() const {
    return m_popoverWindow && m_popoverWindow->isVisible();
}

void AppDelegate::closePopover() {
    if (m_popoverWindow) m_popoverWindow->hide();
}

void AppDelegate::statusClicked() {
    if (m_isUninstalling || m_isQuitting) return;
    if (isPopoverShown())
        closePopover();
    else if (!m_popoverWindow || !m_popoverWindow->justClosedByPress())
        showPopover();
}

void AppDelegate::showPopover() {
    if (m_isQuitting || m_isUninstalling || !m_statusItem || !m_popoverWindow) return;
    m_popover->refresh();
    m_popoverWindow->showAt(m_statusItem->geometry());
    m_model->setPopoverShown(m_popoverWindow->isVisible());
}

bool AppDelegate::refusedForUser() const {
    return m_isQuitting || m_isUninstalling || m_model->showsBusy();
}

void AppDelegate::toggle() {
    if (refusedForUser()) return refuse(true);
    runAction(m_toggleAction->text(), [](SessionModel &model) { return model.toggleSession(); });
}

void AppDelegate::quickHour() {
    if (refusedForUser()) return refuse(false);
    runAction(m_quickHourAction->text(),
              [](SessionModel &model) { return model.startSession(SessionMode::duration, 60); });
}

void AppDelegate::toggleScreen() {
    if (refusedForUser()) return refuse(true);
    runAction(m_screenAction->text(), [](SessionModel &model) -> QCoro::Task<void> {
        WorkPreferences preferences = model.preferences();
        preferences.keepScreenActive = !preferences.keepScreenActive;
        model.setPreferences(std::move(preferences));
        co_return;
    });
}

void AppDelegate::stopAll() {
    if (refusedForUser()) return refuse(true);
    runAction(QStringLiteral("Stop All Sessions"), [](SessionModel &model) { return model.stopAll(); });
}

void AppDelegate::runAction(const QString &label, std::function<QCoro::Task<void>(SessionModel &)> action) {
    startDetached([self = QPointer<AppDelegate>(this), model = QPointer<SessionModel>(m_model.get()), label,
                   action = std::move(action)]() -> QCoro::Task<void> {
        if (!co_await whenIdle(model)) co_return;
        const std::uint64_t before = model->messagesSet();
        // The screen option switches itself off, with its reason, when the desktop refuses it.
        std::optional<QString> screenFailure;
        const QMetaObject::Connection watch =
            connect(&model->screen(), &ScreenAwakeController::changed, model, [&screenFailure, model] {
                if (!model->screen().isEnabled() && model->screen().message()) screenFailure = model->screen().message();
            });
        co_await action(*model);
        disconnect(watch);
        if (!self || !model) co_return;
        if (model->messagesSet() != before && model->message())
            self->tellFailure(label, *model->message());
        else if (screenFailure)
            self->tellFailure(label, *screenFailure);
    });
}

void AppDelegate::tellFailure(const QString &label, const QString &reason) {
    // Someone looking at the popover already reads the message there.
    if (isPopoverShown()) return;
    const QPointer<AppDelegate> self(this);
    Notification notification{QStringLiteral("Not done: ") + label, reason, Notification::Urgency::normal, {}};
    // Without a notification service the popover opens on its message instead.
    notification.ifNotShown = [self] {
        if (self && !self->isPopoverShown()) self->showPopover();
    };
    if (m_notifier)
        m_notifier->notify(notification);
    else
        showPopover();
}

void AppDelegate::quit() {
    requestTermination();
}

void AppDelegate::didWake() {
    startDetached([model = QPointer<SessionModel>(m_model.get())]() -> QCoro::Task<void> {
        if (model) co_await model->tick();
    });
}

void AppDelegate::showAbout() {
    closePopover();
    const QString release = QStringLiteral(NOCTURO_VERSION).section(QLatin1Char('.'), 0, 1);
    runAlert({QStringLiteral("Nocturo ") + release, aboutText(), {QStringLiteral("Done")}});
}

void AppDelegate::uninstall() {
    if (m_model->showsBusy() || m_isQuitting || m_isUninstalling) return;
    m_isUninstalling = true;
    closePopover();
    // The package manager owns a package's files; removing the package also removes the helper.
    if (m_isPackageInstall()) {
        runAlert({packageUninstallTitle(), packageUninstallText(), {QStringLiteral("OK")}});
        m_isUninstalling = false;
        showPopover();
        return;
    }
    const int answer = runAlert({QStringLiteral("Uninstall Nocturo?"),
                                 QStringLiteral("This ends sessions, restores normal sleep, removes the helper and "
                                                "saved rules, and moves this app to the Trash. You will be asked "
                                                "for administrator approval."),
                                 {QStringLiteral("Uninstall"), QStringLiteral("Cancel")}});
    if (answer != 0) {
        m_isUninstalling = false;
        showPopover();
        return;
    }
    startDetached([self = QPointer<AppDelegate>(this)] { return uninstallTask(self); });
}

QCoro::Task<void> AppDelegate::uninstallTask(QPointer<AppDelegate> self) {
    bool removed = false;
    try {
        removed = co_await self->m_model->uninstall();
    } catch (...) {
        removed = false;
    }
    if (!self) co_return;
    if (!removed) {
        self->m_isUninstalling = false;
        self->showPopover();
        co_return;
    }
    // The small values beside the preferences go with them: nothing of the user's is left behind.
    self->m_model->state().removeObject(QString::fromLatin1(launchedInstallationKey));
    self->m_model->defaults().removeObject(QString::fromLatin1(notifySessionEndsKey));
    self->showCleanupWarningIfNeeded();
    if (const std::optional<QString> failure = self->m_moveBundleToTrash()) {
        self->runAlert({QStringLiteral("Helper removed; normal sleep restored"),
                        QStringLiteral("Move the Nocturo folder to the Trash manually.\n\n") + *failure,
                        {QStringLiteral("Quit")}});
    }
    if (!self) co_return;
    self->m_removalComplete = true;
    self->requestTermination();
}

void AppDelegate::showCleanupWarningIfNeeded() {
    if (const auto &warning = m_model->cleanupWarning())
        runAlert({QStringLiteral("Drive cleanup is unfinished"), *warning, {QStringLiteral("Quit")}});
}

void AppDelegate::quitFromSignal() {
    // A signal cannot be asked again the way a menu item can: one that arrives during a change
    // waits for the change to end instead of being dropped, so the lease is still given back.
    if (!m_isQuitting && m_statusItem && refused()) {
        m_quitWhenIdle = true;
        return;
    }
    requestTermination();
}

void AppDelegate::requestTermination() {
    if (m_terminated) return;
    switch (applicationShouldTerminate()) {
        case TerminateReply::now:
            terminate();
            break;
        case TerminateReply::later:
            m_terminateLater = true;
            break;
        case TerminateReply::cancel:
            break;
    }
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (m_removalComplete || !m_statusItem) return TerminateReply::now;
    if (m_model->showsBusy() || m_isQuitting || m_isUninstalling) {
        beep();
        return TerminateReply::cancel;
    }
    m_isQuitting = true;
    closePopover();
    startDetached([self = QPointer<AppDelegate>(this)] { return prepareToQuitTask(self); });
    return TerminateReply::later;
}

QCoro::Task<void> AppDelegate::prepareToQuitTask(QPointer<AppDelegate> self) {
    // Let the caller see "later" before the answer can arrive.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self) co_return;
    // The quit is accepted: a change that began meanwhile (a tick's renewal) is waited for, since
    // the model would refuse to prepare during it, and a quit from a signal cannot be asked again.
    while (self->m_model->isBusy()) {
        co_await nextEmission(self->m_model.get(), &SessionModel::changed);
        if (!self) co_return;
    }
    bool mayQuit = false;
    try {
        mayQuit = co_await self->m_model->prepareToQuit();
    } catch (...) {
        mayQuit = false;
    }
    if (!self) co_return;
    if (mayQuit) {
        self->showCleanupWarningIfNeeded();
        self->replyToTerminate(true);
    } else {
        self->m_isQuitting = false;
        self->replyToTerminate(false);
        self->showPopover();
    }
}

void AppDelegate::replyToTerminate(bool allow) {
    if (!m_terminateLater) return;
    m_terminateLater = false;
    if (allow) terminate();
}

void AppDelegate::terminate() {
    if (m_terminated) return;
    applicationWillTerminate();
    m_terminated = true;
    emit didTerminate(0);
    if (m_exit) m_exit(0);
}

void AppDelegate::applicationWillTerminate() {
    if (m_cleanedUp) return;
    m_cleanedUp = true;
    m_model->stopMonitoring();
    m_shortcuts->stop();
    AutomationBridge::shared().reset();
    delete m_wake;
    m_wake = nullptr;
    if (m_scripting) m_scripting->unexport();
    if (m_ownsBusName) {
        m_sessionBus.value_or(QDBusConnection::sessionBus())
            .unregisterService(QString::fromLatin1(scriptingServiceName));
        m_ownsBusName = false;
    }
}

bool AppDelegate::applicationShouldHandleReopen() {
    showPopover();
    return true;
}

}  // namespace nocturo
