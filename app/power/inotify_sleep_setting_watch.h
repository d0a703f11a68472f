#pragma once

#include "power/sleep_setting_watch.h"

#include <QString>

#include <optional>

class QSocketNotifier;

namespace nocturo {

// The power tool keeps the setting in files: with logind, the record of the holder process that
// holds the inhibitor lock (and the lock ends when that process does); without, a state file.
// Both are watched by inotify, and the recorded holder by a pidfd that becomes readable when it
// exits, so any change the tool can report is seen at once and nothing wakes while nothing
// changes. A folder not made yet is watched for in its parent. Without inotify the watch reports
// that it is not watching, and the engine reads on its cadence.
class InotifySleepSettingWatch final : public SleepSettingWatch {
    Q_OBJECT

public:
    // The tool's own folders; tests hand in others.
    static constexpr const char *holderFolder = "/run/local.plenor.vigilum.pmset";
    static constexpr const char *stateFolder = "/var/lib/local.plenor.vigilum";

    explicit InotifySleepSettingWatch(QString holderFolder = QString::fromLatin1(InotifySleepSettingWatch::holderFolder),
                                      QString stateFolder = QString::fromLatin1(InotifySleepSettingWatch::stateFolder),
                                      QObject *parent = nullptr);
    ~InotifySleepSettingWatch() override;

private:
    struct Folder {
        QString path;
        QString file;  // the one entry that matters in it
        int watch = -1;
        int parentWatch = -1;
    };

    void watchFolder(Folder &folder);
    void readEvents();
    void watchHolder();
    void forgetHolder();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    Folder m_holder;
    Folder m_state;
    int m_pidFd = -1;
    QSocketNotifier *m_holderExit = nullptr;
};

}  // namespace nocturo
