// The program: the application object, one AppDelegate, the event loop.
#include "ui/app_delegate.h"

#include <QApplication>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Nocturo"));
    QApplication::setOrganizationDomain(QStringLiteral("plenor.local"));
    QApplication::setDesktopFileName(QStringLiteral("local.plenor.Nocturo"));
    nocturo::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    if (delegate.terminated()) return 0;
    return QApplication::exec();
}
