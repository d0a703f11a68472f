#pragma once

#include <QObject>

class QSocketNotifier;

namespace nocturo {

// Tells when the wall clock was set (by hand, by a time service stepping it, or on waking from
// suspend), so that a timer armed on the monotonic clock for a wall-clock moment can be armed
// again. This base watches nothing; tests emit stepped() themselves. GUI thread only.
class WallClockSteps : public QObject {
    Q_OBJECT

public:
    explicit WallClockSteps(QObject *parent = nullptr) : QObject(parent) {}

signals:
    void stepped();
};

// A timerfd on the wall clock, armed for a moment that never comes, with TFD_TIMER_CANCEL_ON_SET:
// the kernel makes it readable when the clock is set, so nothing wakes while nothing happens.
// Without timerfd it watches nothing.
class TimerfdWallClockSteps final : public WallClockSteps {
    Q_OBJECT

public:
    explicit TimerfdWallClockSteps(QObject *parent = nullptr);
    ~TimerfdWallClockSteps() override;

    bool isWatching() const { return m_fd >= 0; }

private:
    bool arm();
    void readStep();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

}  // namespace nocturo
