#include "support/wall_clock_steps.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

namespace nocturo {

TimerfdWallClockSteps::TimerfdWallClockSteps(QObject *parent) : WallClockSteps(parent) {
    m_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0) return;
    if (!arm()) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TimerfdWallClockSteps::readStep);
}

TimerfdWallClockSteps::~TimerfdWallClockSteps() {
    delete m_notifier;
    if (m_fd >= 0) close(m_fd);
}

bool TimerfdWallClockSteps::arm() {
    // The largest moment the kernel takes: the timer only ever ends by being cancelled.
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    return timerfd_settime(m_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

void TimerfdWallClockSteps::readStep() {
    std::uint64_t expirations = 0;
    ssize_t got;
    while ((got = read(m_fd, &expirations, sizeof expirations)) < 0 && errno == EINTR) {
    }
    // ECANCELED is the step; a cancelled timer stays cancelled until it is armed again.
    if (got < 0 && errno == EAGAIN) return;
    if (!arm()) {
        // Left readable it would wake the loop over and over: better no more news of steps.
        m_notifier->setEnabled(false);
        return;
    }
    emit stepped();
}

}  // namespace nocturo
