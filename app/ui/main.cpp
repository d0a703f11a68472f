// The program: the application object, one AppDelegate, the event loop.
#include "support/wayland_session.h"
#include "ui/app_delegate.h"
#include "ui/program_options.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv) {
    // Answered before the application object exists, so that they need no display.
    const nocturo::ProgramOptions options =
        nocturo::ProgramOptions::parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (options.help || options.version) {
        const std::string text = options.help ? nocturo::programHelpText() : nocturo::programVersionText();
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Natively on Wayland in a Wayland session, whatever Qt's own default there, and through
    // XWayland only where Qt's Wayland plugin cannot start. QT_QPA_PLATFORM or -platform still win.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && nocturo::isWaylandSession())
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nocturo"));
    QApplication::setApplicationVersion(QStringLiteral(NOCTURO_VERSION));
    QApplication::setOrganizationDomain(QStringLiteral("plenor.local"));
    QApplication::setDesktopFileName(QStringLiteral("local.plenor.Nocturo"));
    nocturo::AppDelegate delegate;
    delegate.setStartedAtLogin(options.atLogin);
    delegate.applicationDidFinishLaunching();
    if (delegate.terminated()) return 0;
    return QApplication::exec();
}
