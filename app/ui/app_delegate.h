#pragma once

// AppDelegate: the application shell. It owns the engine (SessionModel), the global shortcuts,
// the tray item with its menu and the popover, installs the script hooks and serves the
// application's bus name, and runs the quit and uninstall conversations.
//
// A quit request from anywhere (the menu, the footer, Ctrl+Q, SIGTERM/SIGINT/SIGHUP, the session
// manager) goes through requestTermination(), which asks applicationShouldTerminate():
//   now     the program ends at once (applicationWillTerminate, then the event loop's exit);
//   cancel  nothing happens (a beep where the reason is a change in progress);
//   later   the event loop runs on until prepareToQuit() answers: then it ends, or stays with
//           the popover showing the model's message.
// GUI thread only.

#include "notify/notifying.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QTimer;

namespace nocturo {

class DBusScriptingObject;

class GlobalShortcuts;
class LogindWake;
class PopoverWindow;
class QuitSignals;
class SessionModel;
class StatusItem;
class WorkPopover;

// One modal alert: the message text, the informative text and the buttons, first button first.
struct Alert {
    QString message;
    QString informative;
    QStringList buttons;
};

class AppDelegate : public QObject {
    Q_OBJECT

public:
    // The busy refusal, used by every action that refuses to start a change.
    static QString busyRefusalText();
    static QString aboutText();

    enum class TerminateReply { now, cancel, later };

    // What the delegate works through. Empty members are the real ones.
    struct Parts {
        std::unique_ptr<SessionModel> model;         // a model with all default arguments
        std::unique_ptr<GlobalShortcuts> shortcuts;  // the X11 hot keys
        // The session bus for the bus name, the scripting object and the reopen call.
        std::optional<QDBusConnection> sessionBus;
        // Runs a modal alert and gives the index of the button chosen (-1: closed).
        std::function<int(const Alert &)> runAlert;
        std::function<void()> beep;  // QApplication::beep
        // Moves the application's bundle to the Trash; gives nothing on success, else the reason.
        std::function<std::optional<QString>()> moveBundleToTrash;
        // Whether the running program is the Debian package's install (the package manager
        // removes it); by default read from the program's install folder.
        std::function<bool()> isPackageInstall;
        // Ends the program with this exit status once the quit is granted (QCoreApplication::exit).
        std::function<void(int)> exit;
        // Listen for SIGTERM, SIGINT and SIGHUP (one delegate per process may).
        bool handleQuitSignals = true;
        // Listen for logind's wake signal on the system bus.
        bool observeWake = true;
        // Desktop notifications (org.freedesktop.Notifications on the session bus above).
        std::unique_ptr<Notifying> notifier;
    };

    AppDelegate();
    explicit AppDelegate(Parts parts, QObject *parent = nullptr);
    ~AppDelegate() override;

    // Started by the autostart entry (`--at-login`): the popover then opens by itself only on the
    // first launch since the installation. Set before applicationDidFinishLaunching().
    void setStartedAtLogin(bool atLogin) { m_startedAtLogin = atLogin; }
    // The defaults key that holds the installation last launched (see installationStamp()).
    static constexpr const char *launchedInstallationKey = "launchedInstallation";
    // What tells one installation of the running program from the next: the stamp the install
    // writes into the bundle (share/nocturo/installed), or empty without one (the build tree).
    static QByteArray installationStamp();

    // --- Application callbacks ---
    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    bool applicationShouldHandleReopen();
    // Asks the application to terminate (the quit protocol above).
    void requestTermination();
    // SIGTERM, SIGINT, SIGHUP: as requestTermination, but one that arrives while a change is in
    // progress is kept and made once the change has ended.
    void quitFromSignal();

    // --- Actions ---
    void statusClicked();
    void toggle();
    void quickHour();
    void toggleScreen();
    void stopAll();
    void showAbout();
    void uninstall();
    void quit();
    void didWake();

    // --- Internal steps, public for the tests ---
    void showPopover();
    void updateStatus();
    void configureAutomation();
    void showCleanupWarningIfNeeded();
    // Rebuilds the context menu from the model's current state (also on every aboutToShow).
    void rebuildMenu();

    // --- State ---
    SessionModel &model() const { return *m_model; }
    bool isQuitting() const { return m_isQuitting; }
    bool isUninstalling() const { return m_isUninstalling; }
    bool removalComplete() const { return m_removalComplete; }
    bool isDuplicateInstance() const { return m_duplicateInstance; }
    bool terminated() const { return m_terminated; }
    StatusItem *statusItem() const { return m_statusItem; }
    QMenu *menu() const { return m_menu; }
    PopoverWindow *popoverWindow() const { return m_popoverWindow; }
    WorkPopover *popover() const { return m_popover; }
    bool isPopoverShown() const;

    // What the tray item shows: the label ("Nocturo: " and the title), the countdown title
    // (" 0:42", or empty), the symbol name, and the tooltip: the label, then with a countdown
    // shown the time left to the minute (", 59 min left"), to the second in the last minute.
    const QString &statusLabel() const { return m_statusLabel; }
    const QString &statusTitle() const { return m_statusTitle; }
    const QString &statusSymbol() const { return m_statusSymbol; }
    QString statusToolTip() const;
    // The countdown written beside the icon where the tray host draws such a label ("59m"),
    // empty elsewhere and without a countdown.
    const QString &statusCountdownLabel() const { return m_statusCountdownLabel; }

    // Why the bundle cannot be moved when the program has no bundle folder of its own.
    static QString noBundleExplanation(const std::filesystem::path &prefix);
    // What "Uninstall Nocturo…" says in a package install, where it changes nothing.
    static QString packageUninstallTitle();
    static QString packageUninstallText();
    // The uninstall's last step for the running program: removes the desktop files that point
    // into its bundle and moves the bundle folder to the Trash. Nothing is moved for a program
    // without a bundle of its own (a shared prefix, the build tree): the explanation is returned.
    static std::optional<QString> moveRunningBundleToTrash();
    // The same for a given bundle folder: moved as a whole only while it holds nothing but what
    // its installation listed; otherwise only those files go, and the answer says what was left.
    static std::optional<QString> moveBundleToTrash(const std::filesystem::path &bundle);

signals:
    // The program is ending with this status (after applicationWillTerminate).
    void didTerminate(int status);

private:
    // Scripts are refused while the model is busy at all; the user's own commands only while a
    // change they can see is in progress (they wait out a background read).
    bool refused() const;
    bool refusedForUser() const;
    void refuse(bool withBeep);
    void replyToTerminate(bool allow);
    void terminate();
    void closePopover();
    int runAlert(const Alert &alert);
    void beep();
    void updateTrayAvailability();
    void pollTrayAvailability();
    // The tray's answer can only change with the panel's watcher (see pollTrayAvailability).
    bool traySettled() const;
    // Whether the popover opens by itself once the first state is read; records this launch.
    bool opensPopoverAtLaunch();
    void notify(const QString &summary, const QString &body);
    // A menu item, shortcut or desktop action: runs it once the model is idle and tells the user
    // where they look if it failed.
    void runAction(const QString &label, std::function<QCoro::Task<void>(SessionModel &)> action);
    // A desktop notification with the reason, or the popover on its message where none shows.
    void tellFailure(const QString &label, const QString &reason);

    static QCoro::Task<void> prepareToQuitTask(QPointer<AppDelegate> self);
    static QCoro::Task<void> uninstallTask(QPointer<AppDelegate> self);

    // Fields in the order the application shell declares them.
    std::unique_ptr<SessionModel> m_model;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    StatusItem *m_statusItem = nullptr;
    PopoverWindow *m_popoverWindow = nullptr;
    QList<QMetaObject::Connection> m_observations;
    bool m_isQuitting = false;
    bool m_isUninstalling = false;
    bool m_removalComplete = false;

    // The platform around them.
    std::optional<QDBusConnection> m_sessionBus;
    std::function<int(const Alert &)> m_runAlert;
    std::function<void()> m_beep;
    std::function<std::optional<QString>()> m_moveBundleToTrash;
    std::function<bool()> m_isPackageInstall;
    std::function<void(int)> m_exit;
    bool m_handleQuitSignals = true;
    bool m_observeWake = true;
    std::unique_ptr<Notifying> m_notifier;
    bool m_startedAtLogin = false;

    WorkPopover *m_popover = nullptr;
    QMenu *m_menu = nullptr;
    QAction *m_toggleAction = nullptr;
    QAction *m_quickHourAction = nullptr;
    QAction *m_screenAction = nullptr;
    QAction *m_aboutAction = nullptr;
    QAction *m_uninstallAction = nullptr;
    QAction *m_quitAction = nullptr;
    DBusScriptingObject *m_scripting = nullptr;
    bool m_ownsBusName = false;
    QuitSignals *m_quitSignals = nullptr;
    LogindWake *m_wake = nullptr;
    QTimer *m_trayWatch = nullptr;
    bool m_duplicateInstance = false;
    bool m_terminateLater = false;
    bool m_terminated = false;
    bool m_cleanedUp = false;
    bool m_quitWhenIdle = false;
    std::optional<bool> m_trayAvailable;  // as last seen; nothing before the first look

    QString m_statusLabel;
    QString m_statusTitle;
    QString m_statusSymbol;
    QString m_statusDrawn;  // the countdown as the picture shows it
    QString m_statusCountdownLabel;
    bool m_labelShown = false;  // the tray host writes the label beside the icon
};

}  // namespace nocturo
