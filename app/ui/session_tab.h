#pragma once

#include "monitor/sleep_inhibitor.h"
#include "session/session_mode.h"
#include "session/work_preferences.h"
#include "support/wall_clock.h"
#include "ui/popover_page.h"

#include <QLocale>
#include <QString>
#include <QUrl>

#include <array>
#include <functional>
#include <optional>

class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class QFrame;
class QTimer;

namespace nocturo {

class DriveAwakeController;
class MessageCard;
class OptionRow;
class ScreenAwakeController;
class SessionModel;
class Spinner;
class SystemMonitor;

// The Session tab: the status card, the session kind with the controls of each kind, the screen
// and drive options, and the start and stop buttons. The choices made here are the user's input
// only: starting a session copies them into the model, and nothing writes them back.
class SessionTab : public PopoverPage {
    Q_OBJECT

public:
    // Duration presets and quiet periods, in minutes.
    static constexpr double durationPresets[] = {30, 60, 120, 240};
    static constexpr double quietPeriods[] = {1, 2, 5, 10, 30};
    static QString presetLabel(double minutes);
    // How the end-time picker writes a date and time in `locale`.
    static QString endPickerFormat(const QLocale &locale);

    // Runs the download chooser; gives the chosen file or folder, or nothing when cancelled.
    using DownloadChooser = std::function<std::optional<QUrl>(QWidget *parent)>;
    static std::optional<QUrl> chooseWithFileDialog(QWidget *parent);

    SessionTab(SessionModel &model, SystemMonitor &monitor, ScreenAwakeController &screen, DriveAwakeController &drives,
               QWidget *parent = nullptr);

    void refresh() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

public:
    // One line per other program keeping the computer awake, as the card shows it.
    static QString inhibitorLine(const SleepInhibitor &inhibitor);

    // View state.
    SessionMode mode() const { return m_mode; }
    void setMode(SessionMode mode);
    double minutes() const { return m_minutes; }
    void setMinutes(double minutes);
    WallTime endDate() const { return m_endDate; }
    void setEndDate(WallTime endDate);
    const QString &appID() const { return m_appID; }
    void setAppID(const QString &appID);
    const std::optional<QUrl> &downloadURL() const { return m_downloadURL; }
    void setDownloadURL(std::optional<QUrl> url);
    double quietMinutes() const { return m_quietMinutes; }
    void setQuietMinutes(double minutes);

    // Runs the chooser and keeps what was chosen; a cancelled chooser changes nothing.
    void chooseDownload();
    void setDownloadChooser(DownloadChooser chooser) { m_chooser = std::move(chooser); }

    // The buttons' actions: each starts a task on the GUI thread and returns at once.
    void startPressed();
    void stopAllPressed();

private:
    QWidget *buildStatusCard();
    QWidget *buildModeControls();
    QWidget *buildDurationControls();
    QWidget *buildUntilControls();
    QWidget *buildApplicationControls();
    QWidget *buildDownloadControls();
    void refreshApplications();
    void refreshPresets(bool updateField = true);

    SessionModel &m_model;
    SystemMonitor &m_monitor;
    ScreenAwakeController &m_screen;
    DriveAwakeController &m_drives;

    SessionMode m_mode = SessionMode::indefinite;
    double m_minutes = 60;
    WallTime m_endDate;
    QString m_appID;
    std::optional<QUrl> m_downloadURL;
    double m_quietMinutes = 2;
    DownloadChooser m_chooser = &SessionTab::chooseWithFileDialog;

    QLabel *m_caption = nullptr;
    Spinner *m_spinner = nullptr;
    QLabel *m_stateSymbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_detail = nullptr;
    QLabel *m_alsoHeldBy = nullptr;
    QFrame *m_othersCard = nullptr;
    QLabel *m_othersList = nullptr;
    QTimer *m_othersTimer = nullptr;  // lists them anew while the tab is shown
    QComboBox *m_modePicker = nullptr;
    QWidget *m_modeControls = nullptr;
    std::array<QWidget *, 5> m_modePages{};
    QList<QPushButton *> m_presetButtons;
    QLineEdit *m_customMinutes = nullptr;
    QDateTimeEdit *m_endPicker = nullptr;
    QComboBox *m_appPicker = nullptr;
    QList<QString> m_listedApps;
    QLabel *m_downloadName = nullptr;
    QComboBox *m_quietPicker = nullptr;
    OptionRow *m_screenRow = nullptr;
    OptionRow *m_drivesRow = nullptr;
    MessageCard *m_screenMessage = nullptr;
    MessageCard *m_drivesMessage = nullptr;
    QPushButton *m_startButton = nullptr;
    QPushButton *m_stopButton = nullptr;
};

}  // namespace nocturo
