/*
 * Builds the settings page once, in the constructor, and from then on only updates it: refresh()
 * copies the model's preferences, the monitor's battery snapshot, the drive lists and the
 * autostart state into the existing widgets. User edits run the other way, mostly by copying the
 * whole WorkPreferences, changing the copy and handing it back through setPreferences. The cutoff
 * and drive handlers leave the widgets alone, so a new value shows at the next refresh(). The
 * login and notification switches keep their state outside WorkPreferences, and their handlers
 * call refresh() themselves. Only the drive rows are created and destroyed during the page's life,
 * and refreshDrives() does both.
 */
#include "ui/settings_tab.h"

#include "drives/drive_awake_controller.h"
#include "monitor/system_monitor.h"
#include "notify/notification_preferences.h"
#include "session/session_model.h"
#include "support/desktop_integration.h"
#include "support/install_layout.h"
#include "ui/popover_style.h"
#include "ui/tab_controls.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace nocturo {

namespace {

// The shortcut keys as the shortcut registration defines them.
struct ShortcutText {
    const char *title;
    const char *keys;
};
// Display text only: buildShortcutsSection() turns each entry into a row, so an edit here changes
// what the user reads and not which keys respond. Keep it in step with the registration by hand.
constexpr ShortcutText shortcutTexts[] = {
    {"Toggle session", "Ctrl+Alt+Super+A"},
    {"Toggle screen option", "Ctrl+Alt+Super+D"},
    {"Stop everything", "Ctrl+Alt+Super+S"},
};

// Returns a row without a parent; the layout the caller adds it to takes it over. The stretch
// between the two labels pushes the keys to the right edge.
QWidget *shortcutRow(const QString &title, const QString &keys) {
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("shortcutRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textLabel(title, 12));
    layout->addStretch(1);
    auto *keyText = new QLabel(keys);
    keyText->setObjectName(QStringLiteral("shortcutKeys"));
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    keyText->setFont(font);
    layout->addWidget(keyText);
    return row;
}

// The widest a drive's name may draw before it is cut with an ellipsis, beside the checkbox's box
// or the "Remove" button.
constexpr int driveNameWidth = 330;
constexpr int disconnectedNameWidth = 280;

const QString scriptExample = QStringLiteral(
    "nocturoctl start session for minutes 60\n"
    "nocturoctl session status\n"
    "nocturoctl stop session");

}  // namespace

// Both readings are optional and each has its own wording when absent. A level of 80 with AC power
// gives "Battery 80% • Plugged in"; with neither known the line reads "Battery level unavailable •
// Power source unknown".
QString SettingsTab::batteryLine(const SystemSnapshot &snapshot) {
    const QString battery = snapshot.batteryPercent ? QStringLiteral("Battery %1%").arg(*snapshot.batteryPercent)
                                                    : QStringLiteral("Battery level unavailable");
    // Whether the power source is known must be tested first, because the second condition
    // dereferences the optional.
    const QString power = !snapshot.isOnACPower   ? QStringLiteral("Power source unknown")
                          : *snapshot.isOnACPower ? QStringLiteral("Plugged in")
                                                  : QStringLiteral("On battery");
    return battery + QStringLiteral(" • ") + power;
}

// A drive counts as checked only if its path is remembered and the identifier stored for that path
// equals the mounted volume's. A different volume mounted at a remembered path therefore appears
// unchecked, as does a path that has no stored identifier.
bool SettingsTab::isDriveChecked(const WorkPreferences &preferences, const AwakeVolume &volume) {
    if (!preferences.drivePaths.contains(volume.path)) return false;
    const auto stored = preferences.driveIdentifiers.constFind(volume.path);
    return stored != preferences.driveIdentifiers.constEnd() && *stored == volume.volumeIdentifier;
}

// Gives the remembered paths at which nothing is mounted now, in their stored order and each once.
// With /media/a, /media/b and /media/b remembered and only /media/a mounted, the result is just
// /media/b. Only paths are compared: a different volume at a remembered path is not listed here
// but gets an unchecked checkbox.
QStringList SettingsTab::disconnectedDrives(const WorkPreferences &preferences,
                                            const std::vector<AwakeVolume> &volumes) {
    QStringList paths;
    for (const QString &path : preferences.drivePaths) {
        const bool available =
            std::any_of(volumes.begin(), volumes.end(), [&path](const AwakeVolume &v) { return v.path == path; });
        if (!available && !paths.contains(path)) paths.append(path);
    }
    return paths;
}

// Drops trailing slashes before taking the text after the last remaining one: "/media/usb/"
// becomes "/media/usb", whose last slash is at index 6, so mid(7) gives "usb". The loop stops at
// one character, which keeps "/" whole. Without a slash lastIndexOf gives -1, and mid(0) returns
// the full text.
QString SettingsTab::lastPathComponent(const QString &path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    if (trimmed == QLatin1String("/")) return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

// The model, monitor and drive controller are held by reference and not owned, so they must
// outlive the tab. The closing refresh() has to come after all the sections are built, since it
// dereferences the widgets they store in members.
SettingsTab::SettingsTab(SessionModel &model, SystemMonitor &monitor, DriveAwakeController &drives, QWidget *parent)
    : PopoverPage(parent), m_model(model), m_monitor(monitor), m_drives(drives) {
    setObjectName(QStringLiteral("settingsTab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    column->addWidget(buildBatterySection());
    column->addWidget(divider());
    m_countdown = new QCheckBox(QStringLiteral("Show countdown in the panel"));
    m_countdown->setObjectName(QStringLiteral("showCountdown"));
    m_countdown->setFont(popoverFont(12));
    // clicked comes from user action and not from setChecked(), so refresh() can set the box
    // without writing the preference back.
    connect(m_countdown, &QCheckBox::clicked, this,
            [this](bool on) { setPreference(m_model, &WorkPreferences::showCountdown, on); });
    column->addWidget(m_countdown);

    m_startAtLogin = new LabelledSwitch(textLabel(QStringLiteral("Start at login"), 12), QStringLiteral("Start at login"));
    m_startAtLogin->setObjectName(QStringLiteral("startAtLoginSwitch"));
    connect(m_startAtLogin, &LabelledSwitch::toggled, this, [this](bool on) { setStartAtLogin(on); });
    column->addWidget(m_startAtLogin);
    m_notifySessionEnds = new LabelledSwitch(textLabel(QStringLiteral("Notify when a session ends by itself"), 12),
                                             QStringLiteral("Notify when a session ends by itself"));
    m_notifySessionEnds->setObjectName(QStringLiteral("notifySessionEndsSwitch"));
    // This choice goes to the model's defaults rather than through setPreferences, so the handler
    // refreshes the page itself.
    connect(m_notifySessionEnds, &LabelledSwitch::toggled, this, [this](bool on) {
        setNotifiesSessionEnds(m_model.defaults(), on);
        refresh();
    });
    column->addWidget(m_notifySessionEnds);
    column->addWidget(divider());
    column->addWidget(buildDrivesSection());
    column->addWidget(divider());
    column->addWidget(buildShortcutsSection());
    column->addWidget(divider());
    column->addWidget(buildScriptingSection());

    refresh();
}

// Creates the widgets that refresh() later fills; the cutoff label and battery line start without
// text for that reason.
QWidget *SettingsTab::buildBatterySection() {
    auto *section = new QWidget;
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(caption(QStringLiteral("BATTERY SAFEGUARD")));

    m_cutoffSwitch = new LabelledSwitch(textLabel(QStringLiteral("Stop sessions on low battery"), 12),
                                        QStringLiteral("Stop sessions on low battery"));
    m_cutoffSwitch->setObjectName(QStringLiteral("batteryCutoffSwitch"));
    connect(m_cutoffSwitch, &LabelledSwitch::toggled, this,
            [this](bool on) { setPreference(m_model, &WorkPreferences::batteryCutoffEnabled, on); });
    column->addWidget(m_cutoffSwitch);

    // A stepper: the value, then a pair of small arrows that move it by one step.
    m_stepper = new QWidget;
    m_stepper->setObjectName(QStringLiteral("cutoffStepper"));
    auto *stepperRow = new QHBoxLayout(m_stepper);
    stepperRow->setContentsMargins(0, 0, 0, 0);
    stepperRow->setSpacing(6);
    m_cutoffLabel = textLabel(QString(), 12);
    m_cutoffLabel->setObjectName(QStringLiteral("cutoffLabel"));
    stepperRow->addWidget(m_cutoffLabel);
    auto *arrows = new QVBoxLayout;
    arrows->setSpacing(0);
    // Both arrows share this builder and differ in the sign of steps, which the click handler
    // captures by value because the parameter is gone by the time of a click.
    auto makeArrow = [this](Qt::ArrowType type, const QString &name, const QString &accessible, int steps) {
        auto *arrow = new QToolButton;
        arrow->setObjectName(name);
        arrow->setArrowType(type);
        arrow->setAccessibleName(accessible);
        arrow->setFixedSize(18, 11);
        // While an arrow is held down, clicked is emitted again and again, so stepCutoff() has to
        // cope with repeated calls at the end of the range.
        arrow->setAutoRepeat(true);
        connect(arrow, &QToolButton::clicked, this, [this, steps] { stepCutoff(steps); });
        return arrow;
    };
    m_cutoffUp = makeArrow(Qt::UpArrow, QStringLiteral("cutoffUp"), QStringLiteral("Raise cutoff"), 1);
    m_cutoffDown = makeArrow(Qt::DownArrow, QStringLiteral("cutoffDown"), QStringLiteral("Lower cutoff"), -1);
    arrows->addWidget(m_cutoffUp);
    arrows->addWidget(m_cutoffDown);
    stepperRow->addLayout(arrows);
    stepperRow->addStretch(1);
    column->addWidget(m_stepper);

    m_batteryLine = note(QString(), 11);
    m_batteryLine->setObjectName(QStringLiteral("batteryLine"));
    column->addWidget(m_batteryLine);
    column->addWidget(note(QStringLiteral("Manual sessions end at the cutoff. Automatic rules resume on AC power or "
                                          "after the battery recovers more than 5% above the cutoff."),
                           11));
    return section;
}

// Lays out the fixed parts and leaves m_driveLayout empty; refreshDrives() puts the rows in it and
// may replace them later.
QWidget *SettingsTab::buildDrivesSection() {
    auto *section = new QWidget;
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *top = new QHBoxLayout;
    top->addWidget(caption(QStringLiteral("EXTERNAL DRIVES")));
    top->addStretch(1);
    auto *refresh = smallButton(QStringLiteral("Refresh"), QStringLiteral("refreshDrives"));
    // Only asks the controller to look again; the rows change when refreshDrives() next reads its
    // list.
    connect(refresh, &QToolButton::clicked, this, [this] { m_drives.refreshVolumes(); });
    top->addWidget(refresh);
    column->addLayout(top);
    column->addWidget(note(QStringLiteral("When Keep drives awake is on, selected drives get a tiny heartbeat file "
                                          "every 30 seconds. It is removed when the session ends."),
                           11));
    m_noDrives = note(QStringLiteral("No supported writable external drives are currently mounted."), 11);
    m_noDrives->setObjectName(QStringLiteral("noDrives"));
    column->addWidget(m_noDrives);
    m_driveLayout = new QVBoxLayout;
    m_driveLayout->setContentsMargins(0, 0, 0, 0);
    m_driveLayout->setSpacing(8);
    column->addLayout(m_driveLayout);
    return section;
}

QWidget *SettingsTab::buildShortcutsSection() {
    auto *section = new QWidget;
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(caption(QStringLiteral("KEYBOARD SHORTCUTS")));
    for (const ShortcutText &shortcut : shortcutTexts)
        column->addWidget(shortcutRow(QString::fromUtf8(shortcut.title), QString::fromUtf8(shortcut.keys)));
    // Starts without text. refresh() shows the card only while the model holds a shortcut message.
    m_shortcutMessage = messageCard(QString(), QStringLiteral("keyboard"), orangeColor());
    m_shortcutMessage->setObjectName(QStringLiteral("shortcutMessage"));
    column->addWidget(m_shortcutMessage);
    return section;
}

// The text here is fixed, so no widget is kept in a member and refresh() has nothing to update.
QWidget *SettingsTab::buildScriptingSection() {
    auto *section = new QWidget;
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(caption(QStringLiteral("SCRIPTING")));

    QFrame *box = cardFrame(QStringLiteral("scriptBox"), quaternaryFillCss(0.35), 8);
    auto *inside = new QVBoxLayout(box);
    inside->setContentsMargins(12, 12, 12, 12);
    auto *script = new QLabel(scriptExample);
    script->setObjectName(QStringLiteral("scriptExample"));
    // Keeps the label from guessing at rich text, so the line breaks of the example are shown as
    // written.
    script->setTextFormat(Qt::PlainText);
    script->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(10);
    script->setFont(mono);
    inside->addWidget(script);
    column->addWidget(box);

    auto *reference = note(QStringLiteral("Also supports set screen awake, set drives awake, and set automatic "
                                          "triggers. Commands acknowledge the request; check session status for the "
                                          "result. See nocturoctl --help, or call the D-Bus interface "
                                          "local.plenor.Nocturo.Scripting on the session bus."),
                           11);
    reference->setObjectName(QStringLiteral("scriptingNote"));
    reference->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(reference);
    return section;
}

// Gives the path under the install prefix, for example /usr/bin/nocturo for the prefix /usr.
// setStartAtLogin() and refresh() both use it, so the entry is written and looked up for the same
// program.
std::filesystem::path SettingsTab::runningProgram() {
    return InstallLayout::ofRunningProgram().prefix / "bin" / "nocturo";
}

// A missing autostart folder is treated as a failure like one reported by setAutostartEnabled();
// an empty optional means the change went through. refresh() runs in both cases, so the switch
// ends up showing the state that is actually found, not the one asked for.
void SettingsTab::setStartAtLogin(bool on) {
    const std::optional<std::filesystem::path> folder = autostartFolder();
    const std::optional<std::string> failure =
        folder ? setAutostartEnabled(*folder, runningProgram(), on, systemAutostartFolders())
               : std::optional<std::string>("there is no home folder to keep the autostart entry in");
    // The full stop is added here, so failure texts should come without one.
    if (failure)
        m_model.setMessage(QStringLiteral("Start at login could not be changed: ") + QString::fromStdString(*failure) +
                           QStringLiteral("."));
    refresh();
}

// Moves the cutoff by whole steps and keeps it between cutoffMinimum and cutoffMaximum. A stored
// value outside that range is brought back into it by a step in either direction.
void SettingsTab::stepCutoff(int steps) {
    WorkPreferences preferences = m_model.preferences();
    const std::int64_t stepped = preferences.batteryCutoffPercent + std::int64_t{steps} * cutoffStep;
    const std::int64_t clamped = std::clamp<std::int64_t>(stepped, cutoffMinimum, cutoffMaximum);
    // At a limit, a further step clamps to the same value, and the model is not given an unchanged
    // set of preferences.
    if (clamped == preferences.batteryCutoffPercent) return;
    preferences.batteryCutoffPercent = clamped;
    m_model.setPreferences(std::move(preferences));
}

// Keeps drivePaths and driveIdentifiers in step, since isDriveChecked() needs both.
void SettingsTab::setDriveChecked(const AwakeVolume &volume, bool checked) {
    WorkPreferences preferences = m_model.preferences();
    // Removing the path first, even when checking, leaves it in the list once at most. Checking
    // again also overwrites the identifier, which is how a new volume at an old path gets
    // accepted.
    preferences.drivePaths.removeAll(volume.path);
    if (checked) {
        preferences.drivePaths.append(volume.path);
        preferences.driveIdentifiers.insert(volume.path, volume.volumeIdentifier);
    } else {
        preferences.driveIdentifiers.remove(volume.path);
    }
    m_model.setPreferences(std::move(preferences));
}

// Forgets a drive by path alone, because a disconnected one has no AwakeVolume to pass to
// setDriveChecked().
void SettingsTab::removeDrive(const QString &path) {
    WorkPreferences preferences = m_model.preferences();
    preferences.drivePaths.removeAll(path);
    preferences.driveIdentifiers.remove(path);
    m_model.setPreferences(std::move(preferences));
}

// Works in two stages: the rows are rebuilt if the drives have changed, then the ticks are set on
// every call.
void SettingsTab::refreshDrives() {
    const WorkPreferences &preferences = m_model.preferences();
    const std::vector<AwakeVolume> &volumes = m_drives.availableVolumes();
    const QStringList disconnected = disconnectedDrives(preferences, volumes);
    m_noDrives->setVisible(volumes.empty());

    // The lists are compared with those the current rows were made from. Ticking a mounted drive
    // changes neither, so its checkbox stays in place and keeps the keyboard focus.
    if (!m_drivesListed || volumes != m_listedVolumes || disconnected != m_listedDisconnected) {
        m_drivesListed = true;
        m_listedVolumes = volumes;
        m_listedDisconnected = disconnected;
        // The clicked checkbox or "Remove" button may be among the old rows, so they go later.
        while (QLayoutItem *item = m_driveLayout->takeAt(0)) {
            // takeAt() hands over the layout item, but deleting that item does not delete its
            // widget, so the two are disposed of separately. Hiding makes the row vanish at once,
            // as deleteLater() waits for the event loop.
            if (QWidget *widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
        // These lists would otherwise keep pointers to widgets about to be deleted, and the
        // checkbox indexes would no longer match the volumes.
        m_driveCheckboxes.clear();
        m_disconnectedRows.clear();
        for (const AwakeVolume &volume : volumes) {
            auto *box = new QCheckBox;
            box->setObjectName(QStringLiteral("driveCheckbox"));
            box->setFont(popoverFont(12));
            box->setProperty("path", volume.path);
            setElidedText(box, volume.name, driveNameWidth);
            // The handler holds its own copy of the volume, as the controller's list may have
            // changed by the time of the click.
            connect(box, &QCheckBox::clicked, this, [this, volume](bool on) { setDriveChecked(volume, on); });
            m_driveLayout->addWidget(box);
            m_driveCheckboxes.append(box);
        }
        // A disconnected drive can only be removed. Once its path has left the preferences, the
        // next comparison above differs and the rows are rebuilt without it.
        for (const QString &path : disconnected) {
            auto *row = new QWidget;
            row->setObjectName(QStringLiteral("disconnectedDrive"));
            row->setProperty("path", path);
            auto *layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            auto *name = note(QString(), 11);
            name->setObjectName(QStringLiteral("disconnectedName"));
            name->setWordWrap(false);
            setElidedText(name, lastPathComponent(path) + QStringLiteral(" (not connected)"), disconnectedNameWidth);
            layout->addWidget(name, 1);
            auto *remove = smallButton(QStringLiteral("Remove"), QStringLiteral("removeDrive"));
            connect(remove, &QToolButton::clicked, this, [this, path] { removeDrive(path); });
            layout->addWidget(remove);
            m_driveLayout->addWidget(row);
            m_disconnectedRows.append(row);
        }
    }
    // Checkbox i belongs to volumes[i], which relies on the rows being appended in list order.
    // setChecked() does not emit clicked, so setDriveChecked() is not called from here.
    for (std::size_t i = 0; i < volumes.size(); ++i)
        m_driveCheckboxes[static_cast<int>(i)]->setChecked(isDriveChecked(preferences, volumes[i]));
}

// Reads all state anew and can be called any number of times once the constructor has built the
// sections.
void SettingsTab::refresh() {
    const WorkPreferences &preferences = m_model.preferences();
    m_cutoffSwitch->setValue(preferences.batteryCutoffEnabled);
    m_cutoffLabel->setText(QStringLiteral("Cutoff: %1%").arg(preferences.batteryCutoffPercent));
    // Disabling the stepper also disables the arrows inside it, so the range checks on them matter
    // only while the safeguard is on.
    m_stepper->setEnabled(preferences.batteryCutoffEnabled);
    m_cutoffUp->setEnabled(preferences.batteryCutoffPercent < cutoffMaximum);
    m_cutoffDown->setEnabled(preferences.batteryCutoffPercent > cutoffMinimum);
    m_batteryLine->setText(batteryLine(m_monitor.snapshot()));
    m_countdown->setChecked(preferences.showCountdown);
    const std::optional<std::filesystem::path> folder = autostartFolder();
    // Without an autostart folder the switch shows off, and isAutostartEnabled() is not called.
    m_startAtLogin->setValue(folder && isAutostartEnabled(*folder, runningProgram(), systemAutostartFolders()));
    m_notifySessionEnds->setValue(notifiesSessionEnds(m_model.defaults()));

    refreshDrives();

    // The text is replaced only when there is a message; otherwise the card is hidden with its
    // former text.
    m_shortcutMessage->setVisible(m_model.shortcutMessage().has_value());
    if (m_model.shortcutMessage()) m_shortcutMessage->setText(*m_model.shortcutMessage());
}

}  // namespace nocturo
