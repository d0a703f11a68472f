#pragma once

// The real tray application in a desktop of its own: a private X server (Xvfb on a free display
// number), a private session bus with a stand-in tray watcher, and the built `nocturo` started as
// `nobody` with a home folder of its own. For end-to-end and fault suites.
//
//   ASSERT_EQ(LiveHelper::prepareInstallation(), "");   // private namespace, tool installed
//   LiveHelper helper(nobodyUid());  ASSERT_TRUE(helper.start());
//   DesktopSession desktop;
//   ASSERT_EQ(desktop.start(), "");                      // X server, bus, tray watcher
//   auto app = desktop.launch();                         // the built nocturo as nobody
//   StatusNotifierView tray;                             // (status_notifier_view.h)
//   ASSERT_TRUE(tray.waitForItem());
//   ... drive it through the tray, the bus or xdotool (desktop.runAsUser) ...
//   app->signal(SIGTERM);
//   EXPECT_EQ(app->waitForExit(), 0);
//   desktop.screenshot(path, rect);
//
// The test process itself joins the private session bus (DBUS_SESSION_BUS_ADDRESS is set in it by
// start(), so Qt's sessionBus() is that bus when first used after it). Everything the session
// starts is ended by its destructor (applications first, then the watcher, the bus, the X
// server), and gets SIGKILL should the test process die. Every wait is bounded.
//
// The application runs with: DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders
// (configuration, data, cache, runtime) inside the session's own folder, QT_QPA_PLATFORM=xcb,
// PATH, LANG=C.UTF-8, plus what the test adds. Under sway WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland
// and SWAYSOCK take the place of DISPLAY and QT_QPA_PLATFORM, so the program picks its platform as
// in a user's Wayland session; under GNOME Shell WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland,
// XDG_CURRENT_DESKTOP=GNOME and the session's system bus (with its logind) do; under Plasma
// XDG_CURRENT_DESKTOP=KDE, KDE_FULL_SESSION and the session's system bus come with DISPLAY. Otherwise
// DBUS_SYSTEM_BUS_ADDRESS is not set: in the private namespace there is no system bus unless a
// test starts one and passes its environmentEntry().

#include "harness/private_bus.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::test {

// What draws the desktop: a private X server, or a real Wayland compositor (sway, headless and
// drawn in software, as an ordinary user: sway refuses root) with a real panel (waybar, whose tray
// serves org.kde.StatusNotifierWatcher itself), or GNOME Shell itself (headless Wayland, with
// Debian's AppIndicator extension enabled, which serves the watcher; see startGnomeShell()), or a
// KDE Plasma session on the private X server (kwin_x11, kded5 with the watcher, ksmserver,
// plasmashell with its panel and tray, PowerDevil; see startPlasma()).
enum class Compositor { xvfb, sway, gnomeShell, plasma };

struct DesktopSessionOptions {
    Compositor compositor = Compositor::xvfb;
    // The stand-in org.kde.StatusNotifierWatcher (tests/harness/fake_status_notifier_watcher.py),
    // or under sway waybar with its tray; off: a desktop with no tray at all.
    bool statusNotifierWatcher = true;
    // Screen size in pixels (24-bit colour).
    int width = 1280;
    int height = 800;
    // A real window manager (xfwm4, with its settings daemon xfconfd), which frames ordinary
    // windows and keeps the panel's strip out of the screen's available area.
    bool windowManager = false;
};

// Where something sits on the screen.
struct ScreenPoint {
    int x = 0, y = 0;
    bool operator==(const ScreenPoint &) const = default;
};

// One started program of the session (the application, say).
class SessionProcess {
public:
    SessionProcess(pid_t pid, std::string logPath) : m_pid(pid), m_logPath(std::move(logPath)) {}
    ~SessionProcess();
    SessionProcess(const SessionProcess &) = delete;
    SessionProcess &operator=(const SessionProcess &) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int number);
    // The exit status once it ended (128 + the signal's number when a signal ended it), or
    // nothing when it still runs after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // What it wrote to standard output and standard error so far.
    std::string output() const;
    // SIGKILL and wait; the destructor does this for a process still running.
    void kill();

private:
    pid_t m_pid;
    std::string m_logPath;
    std::optional<int> m_status;
    // The session's list of what it started; this process leaves it when it goes first.
    std::shared_ptr<std::vector<SessionProcess *>> m_started;
    friend class DesktopSession;
};

// A top-level X window, as x_display_tool lists it (under a window manager, an ordinary window's
// frame is listed, without a name); under sway a window of the compositor's tree, its rectangle
// the client's own area (without the title bar), `mapped` whether it is visible.
struct XWindow {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    bool overrideRedirect = false;  // popups and menus: no window manager frames them
    std::string name;
    std::string appId;     // sway: the Wayland app_id
    bool focused = false;  // sway: it has the keyboard
};

class DesktopSession {
public:
    explicit DesktopSession(DesktopSessionOptions options = {});
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // Starts the X server, the session bus and the watcher. Returns "" or what went wrong.
    std::string start();

    // ":<n>", or under sway "wayland-<n>"
    std::string displayName() const;
    PrivateBus &bus() { return *m_bus; }
    // The session's own folder (root of HOME and the XDG folders), owned by nobody.
    const std::string &folder() const { return m_folder; }
    std::string home() const { return m_folder + "/home"; }
    // The environment programs of the session get ("NAME=value").
    std::vector<std::string> environment() const;

    // The built application (NOCTURO_STAGE_DIR/bin/nocturo).
    static std::string builtApplication();

    // Starts `argv` as nobody in the session (extraEnvironment entries added or replacing);
    // nullptr when it could not be started. Its output goes to a log in the session folder.
    std::unique_ptr<SessionProcess> launchAsUser(const std::vector<std::string> &argv,
                                                 const std::vector<std::string> &extraEnvironment = {});
    // The built application, as launchAsUser.
    std::unique_ptr<SessionProcess> launch(const std::vector<std::string> &arguments = {},
                                           const std::vector<std::string> &extraEnvironment = {});

    // Runs a program as nobody in the session to its end (at most `limit`): exit status and output.
    struct Run {
        int exitStatus = -1;
        std::string output;
    };
    Run runAsUser(const std::vector<std::string> &argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The top-level windows of the display (empty when it cannot be read).
    std::vector<XWindow> windows();
    // Waits until a mapped top-level window satisfies `match`; gives it, or nothing after `limit`.
    template <typename Match>
    std::optional<XWindow> waitForWindow(Match match, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            for (const XWindow &window : windows())
                if (window.mapped && match(window)) return window;
            pauseBriefly();
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }
    // A real panel from Debian: xfce4-panel with only its notification area ("systray", which
    // is the session's org.kde.StatusNotifierWatcher and an XEmbed tray), across the top of the
    // screen, panelHeight high. Waits until the watcher is on the bus. Returns "" or what went
    // wrong. Either before or after the application.
    static constexpr int panelHeight = 32;
    std::string startPanel();
    // A panel whose tray is XEmbed only (tint2, dark, across the top, panelHeight high): no
    // org.kde.StatusNotifierWatcher, so tray programs dock a window of their own into it. Waits
    // until the panel is on the screen. Returns "" or what went wrong.
    std::string startXEmbedPanel();
    // Waits until an icon is drawn in the panel's notification area; gives its centre.
    std::optional<ScreenPoint> waitForTrayIcon(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Whether `name` has an owner on the session bus.
    bool busNameHasOwner(const std::string &name);

    // Saves the screen, or the window's rectangle, as a PNG file. Returns "" or what went wrong.
    // Under GNOME Shell the shell takes them (org.gnome.Shell.Screenshot), and a window's picture
    // is that of the window with the keyboard focus, whichever `window` is named.
    std::string screenshot(const std::string &path);
    std::string screenshot(const std::string &path, const XWindow &window);

    // GNOME Shell and Plasma: the session's system bus (logind's stand-in on it, and UPower's for
    // Plasma), nullptr elsewhere.
    PrivateBus *systemBus() { return m_systemBus.get(); }
    // GNOME Shell: what the shell wrote so far.
    std::string shellLog() const;
    // Plasma: what one of its programs ("plasmashell", "kded5", "powerdevil"...) wrote so far.
    std::string desktopLog(const std::string &program) const;

private:
    Run runTool(const std::vector<std::string> &argv, bool asUser, std::chrono::milliseconds limit);
    std::string startSettingsDaemon();
    static void pauseBriefly();
    std::string startXServer();
    std::string startSway();
    std::vector<XWindow> swayWindows();
    std::string startSystemBus();
    void installDesktopEntry();
    void ownBelowHome(const std::string &path);
    std::string startGnomeShell();
    std::string startPlasma();
    std::vector<XWindow> gnomeShellWindows();
    std::string gnomeShellScreenshot(const std::string &path, bool focusedWindow);
    void stopCompositor();

    DesktopSessionOptions m_options;
    std::string m_folder;
    int m_display = -1;
    pid_t m_xserver = -1;  // or sway
    std::string m_waylandDisplay;
    std::string m_swaySocket;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<PrivateBus> m_systemBus;  // GNOME Shell's, with logind
    // GNOME Shell: a connection of the harness's own, which owns the names the shell lets read
    // windows and take screenshots.
    std::string m_shellConnection;
    // What was started in the session and is still owned by a test, killed when the session ends.
    std::shared_ptr<std::vector<SessionProcess *>> m_processes = std::make_shared<std::vector<SessionProcess *>>();
    std::unique_ptr<SessionProcess> m_panel;     // waybar under sway
    std::unique_ptr<SessionProcess> m_keyboard;  // a virtual keyboard under sway
    int m_launches = 0;
    // The window manager, its settings daemon and the panel, ended with the session.
    std::vector<std::unique_ptr<SessionProcess>> m_desktopProcesses;
    bool m_settingsDaemon = false;
};

}  // namespace nocturo::test
