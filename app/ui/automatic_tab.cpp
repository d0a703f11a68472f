/*
 * Builds a popover page where the user edits the model's trigger rules and composes a new one. The
 * constructor creates the fixed widgets once; from then on refresh() copies the model's
 * preferences and the monitor's snapshot into them. Edits to stored rules go the other way: a
 * handler copies the preferences, changes the copy and hands it back to the model. The rule being
 * composed lives in m_triggerKind, m_triggerValue and m_cpuThreshold, and the Wi-Fi and
 * application editors share the one m_triggerValue. Widget signals are chosen or blocked so that a
 * redraw does not come back as a user edit.
 */
#include "ui/automatic_tab.h"

#include "monitor/system_monitor.h"
#include "session/awake_trigger.h"
#include "session/session_model.h"
#include "support/detached.h"
#include "ui/popover_style.h"
#include "ui/tab_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace nocturo {

namespace {

// The widest a rule's title may draw before it is cut with an ellipsis.
constexpr int ruleTitleWidth = 285;

QString cpuNote(const SystemSnapshot &snapshot) {
    QString reading = QStringLiteral("measuring…");
    // A reading that is not a number says as little as no reading.
    if (snapshot.cpuUsagePercent && std::isfinite(*snapshot.cpuUsagePercent)) {
        // The fraction is cut, not rounded, so 42.9 reads "42%". Adding 0.0 turns the negative
        // zero that trunc() gives for a value such as -0.4 into plain zero, which would otherwise
        // print as "-0".
        const double whole = std::trunc(*snapshot.cpuUsagePercent) + 0.0;
        reading = QString::number(whole, 'f', 0) + QStringLiteral("%");
    }
    return QStringLiteral("Current CPU: ") + reading + QStringLiteral(". Sampled every 5 seconds.");
}

}  // namespace

// Creates the widgets from top to bottom and ends with refresh(). That call follows nearly every
// widget pointer of the page, so it has to stay after the last of them is set.
AutomaticTab::AutomaticTab(SessionModel &model, SystemMonitor &monitor, QWidget *parent)
    : PopoverPage(parent), m_model(model), m_monitor(monitor) {
    setObjectName(QStringLiteral("automaticTab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    // The switch only asks the model; it shows what the model stored, so a refusal springs back.
    auto *texts = new QWidget;
    auto *textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    textColumn->addWidget(textLabel(QStringLiteral("Automatic sessions"), 14, QFont::DemiBold));
    textColumn->addWidget(note(QStringLiteral("Stay awake while any enabled rule matches."), 11));
    m_automatic = new LabelledSwitch(texts, QStringLiteral("Automatic sessions"));
    m_automatic->setObjectName(QStringLiteral("automaticSwitch"));
    connect(m_automatic, &LabelledSwitch::toggled, this, &AutomaticTab::automaticToggled);
    column->addWidget(m_automatic);

    // Starts out as part of the column; refreshRules() shows it while the rule list is empty and
    // hides it otherwise.
    m_emptyState = cardFrame(QStringLiteral("emptyState"), cssColor(workPurple(), 0.06), 12);
    auto *empty = new QVBoxLayout(m_emptyState);
    empty->setContentsMargins(20, 20, 20, 20);
    empty->setSpacing(9);
    empty->addWidget(symbolLabel(QStringLiteral("bolt.badge.clock"), workPurple(), 28), 0, Qt::AlignHCenter);
    auto *emptyTitle = textLabel(QStringLiteral("Let your setup start the session."), 13, QFont::Medium);
    emptyTitle->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyTitle);
    auto *emptyDetail = note(QStringLiteral("Add a charger, display, Wi-Fi, CPU, app, media, or full-screen rule below."), 11);
    emptyDetail->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyDetail);
    column->addWidget(m_emptyState);

    // Stays empty here. refreshRules() adds and removes the rows, and because they have a layout
    // of their own they keep their place between the empty state and the divider.
    m_rulesLayout = new QVBoxLayout;
    m_rulesLayout->setContentsMargins(0, 0, 0, 0);
    m_rulesLayout->setSpacing(8);
    column->addLayout(m_rulesLayout);

    column->addWidget(divider());

    auto *composer = new QVBoxLayout;
    composer->setSpacing(12);
    composer->addWidget(caption(QStringLiteral("ADD A RULE")));
    auto *kindRow = new QHBoxLayout;
    kindRow->setSpacing(8);
    kindRow->addWidget(textLabel(QStringLiteral("When"), 12));
    m_kindPicker = new QComboBox;
    m_kindPicker->setObjectName(QStringLiteral("kindPicker"));
    m_kindPicker->setAccessibleName(QStringLiteral("When"));
    m_kindPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The items follow allTriggerKinds, while refreshEditors() selects an item by the kind's
    // numeric value. The array's order and the enumerators' values therefore have to agree.
    for (const TriggerKind kind : allTriggerKinds) m_kindPicker->addItem(title(kind));
    // activated is emitted for a choice by the user, not for setCurrentIndex(), so
    // refreshEditors() can move the picker without coming back here.
    connect(m_kindPicker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(allTriggerKinds.size()))
            setTriggerKind(allTriggerKinds[static_cast<std::size_t>(index)]);
    });
    kindRow->addWidget(m_kindPicker, 1);
    composer->addLayout(kindRow);
    // Runs before m_addRule exists. The handlers connected inside may use that pointer because
    // they answer to user input, which cannot arrive until the constructor is done.
    composer->addWidget(buildEditors());

    m_addRule = new QPushButton(QStringLiteral("Add Rule"));
    m_addRule->setObjectName(QStringLiteral("addRule"));
    m_addRule->setFont(popoverFont(12));
    connect(m_addRule, &QPushButton::clicked, this, &AutomaticTab::addRulePressed);
    composer->addWidget(m_addRule, 0, Qt::AlignLeft);
    column->addLayout(composer);

    column->addWidget(
        note(QStringLiteral(
                 "Triggers use the screen and drive options in Session. Low battery takes priority over every rule."),
             11));

    refresh();
}

// Returns the container with every page in it; which page is visible is left to refreshEditors().
// The container owns the pages through its layout, and m_editors merely points at them.
QWidget *AutomaticTab::buildEditors() {
    // All editors in one column with only the chosen one shown: a hidden editor takes no room,
    // where a stacked widget would stay as tall as its tallest page of wrapping text.
    auto *editors = new QWidget;
    editors->setObjectName(QStringLiteral("ruleEditors"));
    auto *column = new QVBoxLayout(editors);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // For kinds that need no input: the page just says when the rule runs.
    auto notePage = [](const QString &text) {
        auto *page = new QWidget;
        auto *layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(note(text, 11));
        return page;
    };
    // One editor per kind, in the kinds' order.
    m_editors = {notePage(QStringLiteral("Runs while connected to an external power source.")), buildWiFiEditor(),
                 notePage(QStringLiteral("Runs while at least one external display is connected.")), buildCpuEditor(),
                 buildApplicationEditor(),
                 notePage(QStringLiteral("Runs while a media player is playing, in a browser or an app.")),
                 notePage(QStringLiteral("Runs while the active window is full screen, such as a video or a slide show."))};
    for (QWidget *editor : m_editors) column->addWidget(editor);
    return editors;
}

// Creates both the button that takes over the current network and the line explaining why there is
// none. refreshEditors() shows one of the two, depending on whether the snapshot has a network
// name.
QWidget *AutomaticTab::buildWiFiEditor() {
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_wifiName = new QLineEdit;
    m_wifiName->setObjectName(QStringLiteral("wifiName"));
    m_wifiName->setPlaceholderText(QStringLiteral("Exact Wi-Fi network name"));
    m_wifiName->setFont(popoverFont(12));
    // textEdited is emitted for typing but not for setText(), so a refresh may write the field
    // without ending up here. The value is stored directly, not through setTriggerValue(), because
    // a keystroke can change nothing but the state of the add button.
    connect(m_wifiName, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_triggerValue = text;
        m_addRule->setEnabled(canAddRule());
    });
    column->addWidget(m_wifiName);

    m_useCurrentNetwork = new QPushButton;
    m_useCurrentNetwork->setObjectName(QStringLiteral("useCurrentNetwork"));
    m_useCurrentNetwork->setFont(popoverFont(11));
    connect(m_useCurrentNetwork, &QPushButton::clicked, this, [this] {
        // The name is read at the click, not taken from the button's text, which may be older. If
        // the network has gone since the last refresh, the typed value stays as it is.
        if (const auto &ssid = m_monitor.snapshot().wifiSSID) setTriggerValue(*ssid);
    });
    column->addWidget(m_useCurrentNetwork, 0, Qt::AlignLeft);

    m_wifiUnavailable = new QWidget;
    auto *unavailable = new QHBoxLayout(m_wifiUnavailable);
    unavailable->setContentsMargins(0, 0, 0, 0);
    unavailable->setSpacing(8);
    m_wifiReason = note(QString(), 11);
    m_wifiReason->setObjectName(QStringLiteral("wifiUnavailableReason"));
    unavailable->addWidget(m_wifiReason, 1);
    // Reading the network name needs no permission here, so there is no access to ask for: the
    // reason alone says what to check, and the open popover samples again every few seconds.
    column->addWidget(m_wifiUnavailable);
    return page;
}

QWidget *AutomaticTab::buildCpuEditor() {
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    // The slider counts steps, so every position it can take is a multiple of the step.
    m_cpuSlider = new QSlider(Qt::Horizontal);
    m_cpuSlider->setObjectName(QStringLiteral("cpuSlider"));
    m_cpuSlider->setAccessibleName(QStringLiteral("CPU threshold"));
    // With a step of 5 the positions run from 5 / 5 = 1 to 95 / 5 = 19, and position 5 stands for
    // 25%. The range must be set before valueChanged is connected: it moves the slider from 0 to
    // 1, which would otherwise overwrite the initial threshold and refresh labels that do not
    // exist yet.
    m_cpuSlider->setRange(cpuMinimum / cpuStep, cpuMaximum / cpuStep);
    m_cpuSlider->setSingleStep(1);
    m_cpuSlider->setPageStep(1);
    connect(m_cpuSlider, &QSlider::valueChanged, this, [this](int steps) { setCpuThreshold(steps * cpuStep); });
    row->addWidget(m_cpuSlider, 1);
    m_cpuValue = textLabel(QString(), 12);
    m_cpuValue->setObjectName(QStringLiteral("cpuValue"));
    // A fixed width keeps the slider from changing length when the reading goes from "5%" to
    // "10%".
    m_cpuValue->setFixedWidth(38);
    m_cpuValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(m_cpuValue);
    column->addLayout(row);
    m_cpuNote = note(QString(), 11);
    m_cpuNote->setObjectName(QStringLiteral("cpuNote"));
    column->addWidget(m_cpuNote);
    return page;
}

QWidget *AutomaticTab::buildApplicationEditor() {
    auto *page = new QWidget;
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(textLabel(QStringLiteral("App"), 12));
    m_appPicker = new QComboBox;
    m_appPicker->setObjectName(QStringLiteral("ruleAppPicker"));
    m_appPicker->setAccessibleName(QStringLiteral("App"));
    m_appPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Sized by the room it gets, not by the longest application name.
    m_appPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_appPicker->setMinimumContentsLength(12);
    // The item's data, not its visible text, becomes the value, and addRulePressed() compares it
    // with the application ids. An item without data gives an empty string, with which
    // canAddRule() refuses an application rule.
    connect(m_appPicker, &QComboBox::activated, this,
            [this](int index) { setTriggerValue(m_appPicker->itemData(index).toString()); });
    row->addWidget(m_appPicker, 1);
    return page;
}

// Makes a row that is not tied to a rule. refreshRules() writes the rule's position and id into
// the row's properties and may later give the same row another rule, so the handlers read the
// properties instead of capturing a rule.
QFrame *AutomaticTab::makeRuleRow() {
    auto *row = cardFrame(QStringLiteral("ruleRow"), quaternaryFillCss(0.35), 9);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(11, 11, 11, 11);
    layout->setSpacing(9);
    auto *dot = new IndicatorDot(6);
    dot->setObjectName(QStringLiteral("ruleDot"));
    layout->addWidget(dot, 0, Qt::AlignVCenter);
    // The handler below listens to clicked, which setChecked() does not emit. refreshRules() can
    // therefore set the box without writing the rule back to the model.
    auto *enabled = new QCheckBox;
    enabled->setObjectName(QStringLiteral("ruleEnabled"));
    enabled->setFont(popoverFont(12));
    // The row acts on the rule it shows at the moment of the click.
    connect(enabled, &QCheckBox::clicked, this, [this, row](bool on) {
        setRuleEnabled(row->property("ruleIndex").toInt(), row->property("ruleId").toUuid(), on);
    });
    layout->addWidget(enabled);
    layout->addStretch(1);
    auto *remove = new QToolButton;
    remove->setObjectName(QStringLiteral("deleteRule"));
    remove->setAutoRaise(true);
    remove->setIcon(QIcon(symbolPixmap(QStringLiteral("trash"), secondaryColor(), 14, devicePixelRatioF())));
    remove->setIconSize(QSize(14, 14));
    remove->setToolTip(QStringLiteral("Delete this trigger"));
    remove->setAccessibleName(QStringLiteral("Delete this trigger"));
    remove->setCursor(Qt::PointingHandCursor);
    connect(remove, &QToolButton::clicked, this, [this, row] { deleteRule(row->property("ruleId").toUuid()); });
    layout->addWidget(remove, 0, Qt::AlignVCenter);
    return row;
}

// Leaves the value and the threshold alone, so a look at another kind's editor and back loses
// nothing. The full refresh() also redraws the rules.
void AutomaticTab::setTriggerKind(TriggerKind kind) {
    m_triggerKind = kind;
    refresh();
}

// Unlike typing, this goes through refreshEditors(), so the text field, the application picker and
// the add button all take up the new value.
void AutomaticTab::setTriggerValue(const QString &value) {
    m_triggerValue = value;
    refreshEditors();
}

// The slider passes multiples of the step, but a caller may pass a value in between. It is stored
// as given: 27 shows as "27%" while the slider stands at its nearest position, 5.
void AutomaticTab::setCpuThreshold(double threshold) {
    m_cpuThreshold = threshold;
    refreshEditors();
}

bool AutomaticTab::canAddRule() const {
    // The other kinds pass with an empty value. For these two, a value of nothing but spaces
    // counts as empty, because addRulePressed() stores it trimmed.
    const bool needsValue = m_triggerKind == TriggerKind::wifi || m_triggerKind == TriggerKind::application;
    return !needsValue || !m_triggerValue.trimmed().isEmpty();
}

void AutomaticTab::automaticToggled(bool on) {
    // Back to what the model holds until it stores the new position.
    m_automatic->setValue(m_model.preferences().automaticEnabled);
    // The task captures no pointer to this page, so it does not depend on the page staying alive.
    // The QPointer becomes null if the model is destroyed before the task looks at it.
    startDetached([model = QPointer<SessionModel>(&m_model), on]() -> QCoro::Task<void> {
        if (model) co_await model->setAutomatic(on);
    });
}

void AutomaticTab::addRulePressed() {
    // The method is public and can be called without the button, so the button's disabled state is
    // not enough.
    if (!canAddRule()) return;
    std::optional<QString> displayName;
    // Looks up a readable name for the chosen id. Without a match, such as for an application that
    // has quit since it was picked, the rule gets no display name.
    for (const RunningApp &app : m_monitor.snapshot().runningApps) {
        if (app.id() == m_triggerValue) {
            displayName = app.name;
            break;
        }
    }
    // Whatever the kind, the rule carries the slider's threshold; only CPU rules read it.
    m_model.addTrigger(AwakeTrigger(m_triggerKind, m_triggerValue.trimmed(), m_cpuThreshold, displayName, true));
    // Emptied after the rule has taken its copy. For Wi-Fi and application rules this disables the
    // button again, so a second press does not add the same rule twice; kind and threshold stay
    // for the next rule.
    m_triggerValue.clear();
    refresh();
}

// Goes by id alone, so it does not matter whether the row's position is still current. An unknown
// id removes nothing.
void AutomaticTab::deleteRule(const QUuid &id) {
    WorkPreferences preferences = m_model.preferences();
    preferences.triggers.removeIf([&id](const AwakeTrigger &rule) { return rule.id == id; });
    m_model.setPreferences(std::move(preferences));
}

void AutomaticTab::setRuleEnabled(int index, const QUuid &id, bool enabled) {
    WorkPreferences preferences = m_model.preferences();
    QList<AwakeTrigger> &rules = preferences.triggers;
    // The row's own position first; should the list have moved under it, the rule with its id.
    if (index < 0 || index >= rules.size() || rules[index].id != id) {
        // For example, the row holds index 1, but the rule at 0 has been deleted: the list now has
        // one entry, index 1 is out of range, and the search finds the rule at 0.
        const auto found =
            std::find_if(rules.begin(), rules.end(), [&id](const AwakeTrigger &r) { return r.id == id; });
        // The rule was deleted in the meantime, so the click has no effect and nothing is written
        // to the model.
        if (found == rules.end()) return;
        index = static_cast<int>(found - rules.begin());
    }
    rules[index].isEnabled = enabled;
    m_model.setPreferences(std::move(preferences));
}

// Rows belong to positions, not to rules. When the first of three rules is deleted, the last row
// goes and the two that remain are rewritten with the rules now at 0 and 1.
void AutomaticTab::refreshRules() {
    const QList<AwakeTrigger> &rules = m_model.preferences().triggers;
    const SystemSnapshot &snapshot = m_monitor.snapshot();
    m_emptyState->setVisible(rules.isEmpty());

    while (m_rows.size() < rules.size()) {
        QFrame *row = makeRuleRow();
        m_rulesLayout->addWidget(row);
        m_rows.append(row);
    }
    // A row may be the sender of the click that removed its rule, so it goes later.
    while (m_rows.size() > rules.size()) {
        QFrame *row = m_rows.takeLast();
        m_rulesLayout->removeWidget(row);
        // Hidden at once, since deleteLater() waits for the event loop and the row would otherwise
        // stay visible outside the layout until then.
        row->hide();
        row->deleteLater();
    }
    for (int i = 0; i < rules.size(); ++i) {
        const AwakeTrigger &rule = rules[i];
        QFrame *row = m_rows[i];
        // Index and id are written together, because setRuleEnabled() trusts the index only while
        // the rule there has this id.
        row->setProperty("ruleIndex", i);
        row->setProperty("ruleId", rule.id);
        // The dot and the check box are found by type, which works as long as a row has one of
        // each. A second check box in makeRuleRow() would have to be told apart by its object
        // name.
        row->findChild<IndicatorDot *>()->setColor(rule.matches(snapshot) ? greenColor() : secondaryColor(0.3));
        auto *enabled = row->findChild<QCheckBox *>();
        setElidedText(enabled, rule.title(), ruleTitleWidth);
        enabled->setChecked(rule.isEnabled);
    }
}

// Can run at any time, even while the user is typing: it writes state into the widgets and must
// not change the rule being composed.
void AutomaticTab::refreshEditors() {
    const SystemSnapshot &snapshot = m_monitor.snapshot();
    const int kindIndex = static_cast<int>(m_triggerKind);
    if (m_kindPicker->currentIndex() != kindIndex) m_kindPicker->setCurrentIndex(kindIndex);
    for (int i = 0; i < m_editors.size(); ++i) m_editors[i]->setVisible(i == kindIndex);

    // setText() moves the cursor to the end even if the text is the same, so without this
    // comparison a periodic refresh would disturb someone editing in the middle of the name.
    if (m_wifiName->text() != m_triggerValue) m_wifiName->setText(m_triggerValue);
    m_useCurrentNetwork->setVisible(snapshot.wifiSSID.has_value());
    m_wifiUnavailable->setVisible(!snapshot.wifiSSID.has_value());
    if (snapshot.wifiSSID) m_useCurrentNetwork->setText(QStringLiteral("Use current network: ") + *snapshot.wifiSSID);
    m_wifiReason->setText(
        snapshot.wifiUnavailableReason.value_or(QStringLiteral("No Wi-Fi network name is available. Check that Wi-Fi is connected.")));

    {
        // setValue() emits valueChanged, unlike the signals used for the other editors. Unblocked,
        // a threshold of 27 would put the slider at 5, come back through setCpuThreshold() and be
        // stored as 25.
        const QSignalBlocker blocker(m_cpuSlider);
        m_cpuSlider->setValue(static_cast<int>(std::lround(m_cpuThreshold / cpuStep)));
    }
    // Shows the stored threshold rather than the slider's position, with the same cut and zero
    // handling as in cpuNote().
    m_cpuValue->setText(QString::number(std::trunc(m_cpuThreshold) + 0.0, 'f', 0) + QStringLiteral("%"));
    m_cpuNote->setText(cpuNote(snapshot));

    showRunningApps(m_appPicker, m_listedApps, snapshot.runningApps, QStringLiteral("Choose a running app…"),
                    m_triggerValue);
    m_addRule->setEnabled(canAddRule());
}

void AutomaticTab::refresh() {
    m_automatic->setValue(m_model.preferences().automaticEnabled);
    // While the model is busy the switch takes no further request; the rules and the composer stay
    // usable.
    m_automatic->setEnabled(!m_model.showsBusy());
    refreshRules();
    refreshEditors();
}

}  // namespace nocturo
