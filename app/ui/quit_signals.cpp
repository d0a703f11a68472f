/*
 * Moves termination signals out of the signal handler and into the Qt event loop through a pipe.
 * The pipe and the saved handlers are process-wide, since a signal handler receives no object
 * pointer.
 */
#include "ui/quit_signals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace nocturo {

namespace {

constexpr std::array<int, 3> quitSignals{SIGTERM, SIGINT, SIGHUP};
int pipeFds[2] = {-1, -1};
struct sigaction previous[3];

void onSignal(int number) {
    // write() may change errno while the interrupted code is about to read its own, so the old
    // value is put back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe means quit requests are already waiting; dropping one more loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject *parent) : QObject(parent) {
    if (pipeFds[0] >= 0) return;  // another instance is installed
    // O_NONBLOCK keeps the handler from hanging on a full pipe and ends the loop in readPending()
    // once the pipe is empty.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::readPending);

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_installed = true;
    for (std::size_t i = 0; i < quitSignals.size(); ++i)
        if (::sigaction(quitSignals[i], &action, &previous[i]) != 0) m_installed = false;
}

QuitSignals::~QuitSignals() {
    if (!m_notifier) return;
    // The handlers go back before the pipe closes; otherwise a late signal would write to a closed
    // descriptor.
    for (std::size_t i = 0; i < quitSignals.size(); ++i) ::sigaction(quitSignals[i], &previous[i], nullptr);
    delete m_notifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void QuitSignals::readPending() {
    unsigned char byte = 0;
    while (::read(pipeFds[0], &byte, 1) == 1) emit quitRequested(byte);
}

}  // namespace nocturo
