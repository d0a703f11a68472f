// The program: the application object, one AppDelegate, the event loop.
#include "support/wayland_session.h"
#include "ui/app_delegate.h"

#include <QApplication>

int main(int argc, char **argv) {
    // Natively on Wayland in a Wayland session, whatever Qt's own default there, and through
    // XWayland only where Qt's Wayland plugin cannot start. QT_QPA_PLATFORM or -platform still win.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && nocturo::isWaylandSession())
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nocturo"));
    QApplication::setOrganizationDomain(QStringLiteral("plenor.local"));
    QApplication::setDesktopFileName(QStringLiteral("local.plenor.Nocturo"));
    nocturo::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    if (delegate.terminated()) return 0;
    return QApplication::exec();
}
