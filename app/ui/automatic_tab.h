#pragma once

#include "session/trigger_kind.h"
#include "ui/popover_page.h"

#include <QList>
#include <QString>
#include <QUuid>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace nocturo {

class LabelledSwitch;
class SessionModel;
class SystemMonitor;

// The Automatic tab: the automatic-sessions switch, the rules with their live match dots, and the
// composer of a new rule. The rule being composed (its kind, value and CPU threshold) is this
// page's own state; it reaches the model only through "Add Rule".
class AutomaticTab : public PopoverPage {
    Q_OBJECT

public:
    // The CPU threshold slider's range and step, in percent.
    static constexpr int cpuMinimum = 5;
    static constexpr int cpuMaximum = 95;
    static constexpr int cpuStep = 5;

    AutomaticTab(SessionModel &model, SystemMonitor &monitor, QWidget *parent = nullptr);

    void refresh() override;

    // View state of the rule being composed.
    TriggerKind triggerKind() const { return m_triggerKind; }
    void setTriggerKind(TriggerKind kind);
    const QString &triggerValue() const { return m_triggerValue; }
    void setTriggerValue(const QString &value);
    double cpuThreshold() const { return m_cpuThreshold; }
    void setCpuThreshold(double threshold);

    // Whether "Add Rule" may be pressed: Wi-Fi and application rules need a non-blank value.
    bool canAddRule() const;
    // The actions of the switch and the buttons.
    void automaticToggled(bool on);
    void addRulePressed();
    void deleteRule(const QUuid &id);

    // The rule rows shown, in list order.
    const QList<QFrame *> &ruleRows() const { return m_rows; }

private:
    QWidget *buildEditors();
    QWidget *buildWiFiEditor();
    QWidget *buildCpuEditor();
    QWidget *buildApplicationEditor();
    QFrame *makeRuleRow();
    void refreshRules();
    void refreshEditors();
    void setRuleEnabled(int index, const QUuid &id, bool enabled);

    SessionModel &m_model;
    SystemMonitor &m_monitor;

    TriggerKind m_triggerKind = TriggerKind::charger;
    QString m_triggerValue;
    double m_cpuThreshold = 25;

    LabelledSwitch *m_automatic = nullptr;
    QFrame *m_emptyState = nullptr;
    QVBoxLayout *m_rulesLayout = nullptr;
    QList<QFrame *> m_rows;
    QComboBox *m_kindPicker = nullptr;
    QList<QWidget *> m_editors;  // one per kind, in the kinds' order
    QLineEdit *m_wifiName = nullptr;
    QPushButton *m_useCurrentNetwork = nullptr;
    QWidget *m_wifiUnavailable = nullptr;
    QLabel *m_wifiReason = nullptr;
    QSlider *m_cpuSlider = nullptr;
    QLabel *m_cpuValue = nullptr;
    QLabel *m_cpuNote = nullptr;
    QComboBox *m_appPicker = nullptr;
    QList<QString> m_listedApps;
    QPushButton *m_addRule = nullptr;
};

}  // namespace nocturo
