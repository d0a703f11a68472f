// Prints what DBusInhibitorListing finds on the buses of its environment, as `nocturoctl
// inhibitors` shows it; for tests that run it where a real logind is (the systemd container).
#include "monitor/dbus_inhibitor_listing.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    nocturo::DBusInhibitorListing listing;
    int status = 1;
    listing.list([&](QList<nocturo::SleepInhibitor> found) {
        std::fputs(nocturo::inhibitorTable(found).toLocal8Bit().constData(), stdout);
        status = 0;
        app.quit();
    });
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    app.exec();
    return status;
}
