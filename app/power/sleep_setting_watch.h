#pragma once

#include <QObject>

namespace nocturo {

// Tells the engine when the system-wide sleep setting may have changed, so that it reads the
// setting then instead of running the tool every 20 seconds to find out. This base watches
// nothing (isWatching() is false): the engine then keeps its 20-second reads. GUI thread only.
class SleepSettingWatch : public QObject {
    Q_OBJECT

public:
    explicit SleepSettingWatch(QObject *parent = nullptr) : QObject(parent) {}

    bool isWatching() const { return m_watching; }

signals:
    void mayHaveChanged();

protected:
    void setWatching(bool watching) { m_watching = watching; }

private:
    bool m_watching = false;
};

}  // namespace nocturo
