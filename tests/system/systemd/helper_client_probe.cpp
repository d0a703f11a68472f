// The application's own client of the helper's socket, as a command for steps inside the
// container: `helper_client_probe status` prints the helper's answer, or the client's failure
// after "error: " (exit 1).
#include "power/unix_power_helper_client.h"

#include "harness/await.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fputs("usage: helper_client_probe COMMAND\n", stderr);
        return 64;
    }
    nocturo::UnixPowerHelperClient client;
    try {
        const QString answer = nocturo::test::await(client.request(QString::fromUtf8(argv[1])));
        std::printf("%s\n", answer.toUtf8().constData());
        return 0;
    } catch (const std::exception &failure) {
        std::printf("error: %s\n", failure.what());
    } catch (...) {
        std::printf("error: (unknown)\n");
    }
    return 1;
}
