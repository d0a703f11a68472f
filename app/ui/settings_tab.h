#pragma once

#include "drives/awake_volume.h"
#include "monitor/system_snapshot.h"
#include "session/work_preferences.h"
#include "ui/popover_page.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <vector>

class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace nocturo {

class DriveAwakeController;
class LabelledSwitch;
class MessageCard;
class SessionModel;
class SystemMonitor;

// The Settings tab: the battery safeguard, the countdown in the panel, start at login and the
// session-end notifications, the drives kept awake, and
// two reference sections (the global shortcuts and scripting). Every control edits a field of
// the model's preferences; the model stores and applies each change at once.
class SettingsTab : public PopoverPage {
    Q_OBJECT

public:
    // The battery cutoff stepper's range and step, in percent.
    static constexpr int cutoffMinimum = 5;
    static constexpr int cutoffMaximum = 50;
    static constexpr int cutoffStep = 5;

    // "Battery 80% • Plugged in" and the like.
    static QString batteryLine(const SystemSnapshot &snapshot);
    // A drive shows checked only when both its path and its volume identifier were selected.
    static bool isDriveChecked(const WorkPreferences &preferences, const AwakeVolume &volume);
    // The paths selected earlier whose drive is not among `volumes`, each once, in stored order.
    static QStringList disconnectedDrives(const WorkPreferences &preferences, const std::vector<AwakeVolume> &volumes);
    // The last component of a file path ("/media/me/Backup/" gives "Backup").
    static QString lastPathComponent(const QString &path);

    SettingsTab(SessionModel &model, SystemMonitor &monitor, DriveAwakeController &drives, QWidget *parent = nullptr);

    void refresh() override;

    // The controls' actions.
    void stepCutoff(int steps);
    void setDriveChecked(const AwakeVolume &volume, bool checked);
    void removeDrive(const QString &path);
    // Writes or removes the autostart entry of the running program.
    void setStartAtLogin(bool on);
    // The program the autostart entry starts: this installation's nocturo.
    static std::filesystem::path runningProgram();

    // The drive rows shown: one checkbox per available volume, one row per drive not connected.
    const QList<QCheckBox *> &driveCheckboxes() const { return m_driveCheckboxes; }
    const QList<QWidget *> &disconnectedRows() const { return m_disconnectedRows; }

private:
    QWidget *buildBatterySection();
    QWidget *buildDrivesSection();
    QWidget *buildShortcutsSection();
    QWidget *buildScriptingSection();
    void refreshDrives();

    SessionModel &m_model;
    SystemMonitor &m_monitor;
    DriveAwakeController &m_drives;

    LabelledSwitch *m_cutoffSwitch = nullptr;
    QWidget *m_stepper = nullptr;
    QLabel *m_cutoffLabel = nullptr;
    QToolButton *m_cutoffUp = nullptr;
    QToolButton *m_cutoffDown = nullptr;
    QLabel *m_batteryLine = nullptr;
    QCheckBox *m_countdown = nullptr;
    LabelledSwitch *m_startAtLogin = nullptr;
    LabelledSwitch *m_notifySessionEnds = nullptr;
    QLabel *m_noDrives = nullptr;
    QVBoxLayout *m_driveLayout = nullptr;
    QList<QCheckBox *> m_driveCheckboxes;
    QList<QWidget *> m_disconnectedRows;
    std::vector<AwakeVolume> m_listedVolumes;
    QStringList m_listedDisconnected;
    bool m_drivesListed = false;
    MessageCard *m_shortcutMessage = nullptr;
};

}  // namespace nocturo
