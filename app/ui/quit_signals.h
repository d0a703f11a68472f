#pragma once

#include <QObject>

class QSocketNotifier;

namespace nocturo {

// SIGTERM, SIGINT and SIGHUP are ways the session (or a terminal) asks the program to quit. The
// handlers only write the signal's number into a pipe; the event loop reads it and emits
// quitRequested, so the quit protocol runs on the GUI thread like any other quit request.
// One instance per process; it restores the previous handlers when destroyed.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the pipe or a handler could not be set up (the signals then keep their default
    // action, ending the program).
    bool isInstalled() const { return m_installed; }

signals:
    void quitRequested(int signalNumber);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};

}  // namespace nocturo
