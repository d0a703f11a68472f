/*
 * Builds the session page of the popover and fills it from the model, the system monitor and the
 * screen and drive controllers. The constructor lays out the widgets once; refresh() then rewrites
 * what they show from those sources and from the page's own choices, such as mode, minutes and end
 * date. Input handlers store a choice in a member, and nothing of it reaches the model until Start
 * passes them all on in a detached coroutine. The two switches are different: they write their
 * preference to the model at once. The page polls for other inhibitors only while it is shown.
 */
#include "ui/session_tab.h"

#include "drives/drive_awake_controller.h"
#include "monitor/system_monitor.h"
#include "screen/screen_awake_controller.h"
#include "session/session_model.h"
#include "support/detached.h"
#include "ui/accessibility.h"
#include "ui/popover_style.h"
#include "ui/tab_controls.h"
#include "ui/when_idle.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <chrono>

namespace nocturo {

namespace {

// Gives the fewest digits that read back as the same number, in the default locale's notation: 90
// becomes "90", and half a minute "0.5" or "0,5". The edit handler of the custom field parses with
// the same locale, so the text written here can be read again there.
QString formatMinutes(double minutes) {
    return QLocale().toString(minutes, 'g', QLocale::FloatingPointShortest);
}

// Anything finer than a millisecond is cut off here, so a time that goes through the picker and
// back can differ slightly from the one it started as.
QDateTime toDateTime(WallTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// The milliseconds convert to WallTime's own tick implicitly, which compiles only while that tick
// loses nothing; a WallTime counted in whole seconds would need an explicit cast.
WallTime fromDateTime(const QDateTime &dateTime) {
    return WallTime(std::chrono::milliseconds(dateTime.toMSecsSinceEpoch()));
}

// A small bordered button tinted in `color`: the preset buttons and "Choose…".
void tintSmallButton(QPushButton *button, ColorSource source) {
    // The callback holds the colour's source rather than a colour, so each run of it asks for the
    // colour that applies at that moment. A QColor captured here would stay as it was when the
    // button was built.
    followPalette(button, QStringLiteral("tint"), [button, source = std::move(source)] {
    const QColor color = source();
    // One colour serves four roles through its opacity: 15% for the background, full for the text,
    // 30% while pressed and 45% for disabled text. The text size goes in with a second arg(),
    // which fills the lowest marker still open, %5.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                       "border-radius: 6px; padding: 3px 10px; font-size: %5px; }"
                       "QPushButton:pressed { background-color: %3; }"
                       "QPushButton:disabled { color: %4; }")
            .arg(cssColor(color, 0.15), cssColor(color, 1.0), cssColor(color, 0.3), cssColor(color, 0.45))
            .arg(scaledTextSize(12)));
    });
}

// The file dialog lets a folder be chosen as well as a file: the confirm button takes whatever is
// selected, while a double click on a folder still opens it.
class DownloadFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // In ExistingFile mode the base class answers a selected folder by entering it instead of
    // finishing. A single path that exists therefore goes straight to QDialog::accept(), which
    // just closes the dialog with Accepted. No selection, several, or a name that does not exist
    // still gets the base class's checks.
    void accept() override {
        const QStringList files = selectedFiles();
        if (files.size() == 1 && QFileInfo::exists(files.front())) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
};

}  // namespace

QString SessionTab::endPickerFormat(const QLocale &locale) {
    // The locale's own short date and time (12- or 24-hour, its order and separators); an end
    // time is chosen to the minute, so seconds are left out where the short time has them.
    QString time = locale.timeFormat(QLocale::ShortFormat);
    // The separator goes together with the seconds, so none is left dangling: "h:mm:ss AP" becomes
    // "h:mm AP", and "HH.mm.ss" becomes "HH.mm". A format without seconds stays as it is.
    time.remove(QRegularExpression(QStringLiteral("[:.]s+")));
    return locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') + time;
}

// 45 gives "45 min" and 120 gives "2 hr". The casts drop fractions, so from 60 upwards a preset
// has to be a whole number of hours for its label to be exact.
QString SessionTab::presetLabel(double minutes) {
    if (minutes < 60) return QStringLiteral("%1 min").arg(static_cast<long long>(minutes));
    return QStringLiteral("%1 hr").arg(static_cast<long long>(minutes / 60));
}

// The result has three cases that chooseDownload() tells apart: nullopt when the dialog was
// cancelled, an empty URL when it was accepted with nothing selected, and otherwise the first
// selected URL. exec() runs its own event loop, so other events are handled before this returns.
std::optional<QUrl> SessionTab::chooseWithFileDialog(QWidget *parent) {
    DownloadFileDialog dialog(parent, QStringLiteral("Choose a file being downloaded"));
    // The accept() override decides what the confirm button does to a selected folder only in Qt's
    // own dialog; a native one would apply the platform's rules first.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Watch Download"));
    const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    // The standard location is a path by convention and need not exist. If it is not a folder, the
    // dialog keeps its own starting directory.
    if (!downloads.isEmpty() && QFileInfo(downloads.front()).isDir()) dialog.setDirectory(downloads.front());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QList<QUrl> urls = dialog.selectedUrls();
    if (urls.isEmpty()) return QUrl();
    return urls.front();
}

// The model is kept by reference and must outlive the page. The end date starts one hour after the
// model's clock rather than the system's, so a model with a clock of its own gets a matching
// default.
SessionTab::SessionTab(SessionModel &model, SystemMonitor &monitor, ScreenAwakeController &screen,
                       DriveAwakeController &drives, QWidget *parent)
    : PopoverPage(parent),
      m_model(model),
      m_monitor(monitor),
      m_screen(screen),
      m_drives(drives),
      m_endDate(std::chrono::time_point_cast<WallTime::duration>(model.clock().now() + std::chrono::seconds(3600))) {
    setObjectName(QStringLiteral("sessionTab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    column->addWidget(buildStatusCard());

    // Who else keeps the computer awake: shown only when somebody does.
    m_othersCard = cardFrame(QStringLiteral("otherInhibitorsCard"), [] { return cssColor(secondaryColor(), 0.08); }, 12);
    auto *others = new QVBoxLayout(m_othersCard);
    others->setContentsMargins(14, 12, 14, 12);
    others->setSpacing(6);
    others->addWidget(caption(QStringLiteral("ALSO KEEPING AWAKE")));
    m_othersList = note(QString(), 11);
    m_othersList->setObjectName(QStringLiteral("otherInhibitors"));
    m_othersList->setWordWrap(true);
    // The names and reasons in this list come from other programs. Without PlainText the label
    // would guess the format, and a text that looks like markup would lose its tags or change the
    // layout.
    m_othersList->setTextFormat(Qt::PlainText);
    others->addWidget(m_othersList);
    m_othersCard->setVisible(false);
    column->addWidget(m_othersCard);
    m_othersTimer = new QTimer(this);
    // The timer is only set up here. showEvent() starts it and hideEvent() stops it, so a hidden
    // page causes no polling every five seconds.
    m_othersTimer->setInterval(5000);
    connect(m_othersTimer, &QTimer::timeout, this, [this] { m_monitor.refreshInhibitors(); });

    auto *keepAwake = new QVBoxLayout;
    keepAwake->setSpacing(12);
    keepAwake->addWidget(caption(QStringLiteral("KEEP AWAKE")));
    m_modePicker = new QComboBox;
    m_modePicker->setObjectName(QStringLiteral("modePicker"));
    m_modePicker->setAccessibleName(QStringLiteral("Session type"));
    for (const SessionMode mode : allSessionModes) m_modePicker->addItem(title(mode));
    // activated is emitted for a choice by the user, not for setCurrentIndex(), so refresh() can
    // move the picker without calling setMode() again. The index is looked up in allSessionModes
    // because the entries were added in that order.
    connect(m_modePicker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(allSessionModes.size()))
            setMode(allSessionModes[static_cast<std::size_t>(index)]);
    });
    keepAwake->addWidget(m_modePicker);
    keepAwake->addWidget(buildModeControls());
    column->addLayout(keepAwake);

    column->addWidget(divider());

    m_screenRow = optionRow(QStringLiteral("Keep screen active"), QStringLiteral("Prevent normal idle locking"),
                            QStringLiteral("display"));
    m_screenRow->setObjectName(QStringLiteral("keepScreenActive"));
    // Takes effect without Start, unlike the mode and its settings. The row's displayed value is
    // set again from the model's preferences in refresh().
    connect(m_screenRow, &OptionRow::toggled, this,
            [this](bool on) { setPreference(m_model, &WorkPreferences::keepScreenActive, on); });
    column->addWidget(m_screenRow);
    m_drivesRow = optionRow(QStringLiteral("Keep drives awake"),
                            QStringLiteral("Prevent drive idle spin-down during sessions"), QStringLiteral("externaldrive"));
    m_drivesRow->setObjectName(QStringLiteral("keepDrivesActive"));
    connect(m_drivesRow, &OptionRow::toggled, this,
            [this](bool on) { setPreference(m_model, &WorkPreferences::keepDrivesActive, on); });
    column->addWidget(m_drivesRow);

    m_screenMessage = messageCard(QString(), QStringLiteral("display"), secondarySource());
    m_screenMessage->setObjectName(QStringLiteral("screenMessage"));
    column->addWidget(m_screenMessage);
    m_drivesMessage = messageCard(QString(), QStringLiteral("externaldrive"), secondarySource());
    m_drivesMessage->setObjectName(QStringLiteral("drivesMessage"));
    column->addWidget(m_drivesMessage);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_startButton = new QPushButton(QStringLiteral("Start Session"));
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_startButton->setMinimumHeight(34);
    m_startButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_startButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: none; "
                       "border-radius: 8px; font-size: %4px; font-weight: 600; padding: 0 14px; }"
                       "QPushButton:pressed { background-color: %2; }"
                       "QPushButton:disabled { background-color: %3; }")
            .arg(cssColor(workPurple(), 1.0), workPurple().darker(120).name(), cssColor(workPurple(), 0.4))
            .arg(scaledTextSize(13)));
    connect(m_startButton, &QPushButton::clicked, this, &SessionTab::startPressed);
    m_stopButton = new QPushButton(QStringLiteral("Stop All"));
    m_stopButton->setObjectName(QStringLiteral("stopAllButton"));
    m_stopButton->setMinimumHeight(34);
    m_stopButton->setFont(popoverFont(13));
    connect(m_stopButton, &QPushButton::clicked, this, &SessionTab::stopAllPressed);
    buttons->addWidget(m_startButton, 1);
    buttons->addWidget(m_stopButton);
    column->addLayout(buttons);

    column->addWidget(note(QStringLiteral("Stop All ends the session and pauses automatic triggers."), 10));

    labelForScreenReaders(m_modePicker, m_modePicker->accessibleName());
    labelForScreenReaders(m_quietPicker, m_quietPicker->accessibleName());
    // Has to come last: refresh() writes to widgets that the builders above create, among them the
    // end picker, the download name, the message cards and both buttons, and checks none of these
    // for null.
    refresh();
}

// Creates the card with empty texts; refresh() fills them in. The spinner and the state symbol
// share the top right corner, and refresh() shows exactly one of them, depending on whether the
// model is busy.
QWidget *SessionTab::buildStatusCard() {
    QFrame *card = cardFrame(QStringLiteral("statusCard"), cssColor(workPurple(), 0.075), 14);
    auto *inside = new QVBoxLayout(card);
    inside->setContentsMargins(17, 17, 17, 17);
    inside->setSpacing(5);

    auto *top = new QHBoxLayout;
    m_caption = new QLabel;
    m_caption->setObjectName(QStringLiteral("statusCaption"));
    QFont captionFont = popoverFont(9, QFont::Bold);
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    m_caption->setFont(captionFont);
    setTextColor(m_caption, workPurple());
    top->addWidget(m_caption);
    top->addStretch(1);
    m_spinner = new Spinner;
    m_spinner->setObjectName(QStringLiteral("busyIndicator"));
    top->addWidget(m_spinner);
    m_stateSymbol = new QLabel;
    m_stateSymbol->setObjectName(QStringLiteral("stateSymbol"));
    top->addWidget(m_stateSymbol);
    inside->addLayout(top);

    m_title = textLabel(QString(), 22, QFont::DemiBold, true);
    m_title->setObjectName(QStringLiteral("statusTitle"));
    m_title->setWordWrap(true);
    inside->addWidget(m_title);
    m_detail = textLabel(QString(), 12);
    m_detail->setObjectName(QStringLiteral("statusDetail"));
    m_detail->setWordWrap(true);
    setTextColor(m_detail, secondarySource());
    inside->addWidget(m_detail);
    m_alsoHeldBy = note(QString(), 10);
    m_alsoHeldBy->setObjectName(QStringLiteral("alsoHeldBy"));
    inside->addWidget(m_alsoHeldBy);
    return card;
}

QWidget *SessionTab::buildModeControls() {
    // Only the chosen mode's controls are shown, and the column is as tall as they are.
    m_modeControls = new QWidget;
    m_modeControls->setObjectName(QStringLiteral("modeControls"));
    auto *pages = new QVBoxLayout(m_modeControls);
    pages->setContentsMargins(0, 0, 0, 0);
    pages->setSpacing(0);
    auto *indefinite = new QWidget;
    auto *indefiniteLayout = new QVBoxLayout(indefinite);
    indefiniteLayout->setContentsMargins(0, 0, 0, 0);
    indefiniteLayout->addWidget(note(QStringLiteral("Ends when you stop it or quit the app."), 11));
    // The order matters: refresh() shows the page whose position equals the numeric value of the
    // mode. A new mode needs its page at the matching position here, or the picker would show one
    // mode and the controls of another.
    m_modePages = {indefinite, buildDurationControls(), buildUntilControls(), buildApplicationControls(),
                   buildDownloadControls()};
    for (QWidget *page : m_modePages) pages->addWidget(page);
    return m_modeControls;
}

QWidget *SessionTab::buildDurationControls() {
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *presets = new QHBoxLayout;
    presets->setSpacing(8);
    for (const double preset : durationPresets) {
        auto *button = new QPushButton(presetLabel(preset));
        button->setObjectName(QStringLiteral("preset%1").arg(static_cast<int>(preset)));
        // Kept as the exact double, since refreshPresets() compares it with m_minutes by ==. That
        // works because a click stores this same value, and it also tints the button when its
        // number is typed into the custom field.
        button->setProperty("minutes", preset);
        connect(button, &QPushButton::clicked, this, [this, preset] { setMinutes(preset); });
        m_presetButtons.append(button);
        presets->addWidget(button);
    }
    presets->addStretch(1);
    column->addLayout(presets);

    auto *custom = new QHBoxLayout;
    custom->setSpacing(8);
    custom->addWidget(textLabel(QStringLiteral("Custom"), 12));
    m_customMinutes = new QLineEdit;
    m_customMinutes->setObjectName(QStringLiteral("customMinutes"));
    m_customMinutes->setPlaceholderText(QStringLiteral("Minutes"));
    m_customMinutes->setFixedWidth(75);
    m_customMinutes->setFont(popoverFont(12));
    // Any number is taken as typed; the model judges it when the session starts.
    connect(m_customMinutes, &QLineEdit::textEdited, this, [this](const QString &text) {
        // Text that is not a number leaves m_minutes at the last value that was. Deleting "90"
        // with backspace passes through "9", which is stored, and then the empty text, which is
        // not; m_minutes stays 9.
        bool ok = false;
        const double value = QLocale().toDouble(text.trimmed(), &ok);
        if (!ok) return;
        m_minutes = value;
        // Only the tint follows a keystroke: rewriting the text would eat a trailing separator.
        refreshPresets(false);
    });
    // Runs on Enter or when the field loses the focus, and replaces whatever was typed with the
    // value in use. An emptied field thus shows the last accepted number again, and unusual
    // spellings such as "090" become "90".
    connect(m_customMinutes, &QLineEdit::editingFinished, this,
            [this] { m_customMinutes->setText(formatMinutes(m_minutes)); });
    custom->addWidget(m_customMinutes);
    auto *unit = textLabel(QStringLiteral("minutes"), 12);
    setTextColor(unit, secondarySource());
    custom->addWidget(unit);
    custom->addStretch(1);
    column->addLayout(custom);
    return page;
}

QWidget *SessionTab::buildUntilControls() {
    auto *page = new QWidget;
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(textLabel(QStringLiteral("End"), 12));
    m_endPicker = new QDateTimeEdit;
    m_endPicker->setObjectName(QStringLiteral("endPicker"));
    m_endPicker->setFont(popoverFont(12));
    m_endPicker->setDisplayFormat(endPickerFormat(QLocale()));
    m_endPicker->setCalendarPopup(true);
    // Set before the value, which it bounds. refresh() moves this minimum forward later while the
    // "until" mode is chosen.
    m_endPicker->setMinimumDateTime(toDateTime(m_model.clock().now()));
    m_endPicker->setDateTime(toDateTime(m_endDate));
    // Connected after the first setDateTime(), so filling the picker does not write the value back
    // to m_endDate.
    connect(m_endPicker, &QDateTimeEdit::dateTimeChanged, this,
            [this](const QDateTime &value) { m_endDate = fromDateTime(value); });
    row->addWidget(m_endPicker);
    row->addStretch(1);
    return page;
}

QWidget *SessionTab::buildApplicationControls() {
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(textLabel(QStringLiteral("Running app"), 12));
    m_appPicker = new QComboBox;
    m_appPicker->setObjectName(QStringLiteral("appPicker"));
    m_appPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The ID is taken from the entry's data, as the visible text is only a label. An entry without
    // data gives an empty ID.
    connect(m_appPicker, &QComboBox::activated, this,
            [this](int index) { m_appID = m_appPicker->itemData(index).toString(); });
    row->addWidget(m_appPicker, 1);
    column->addLayout(row);
    column->addWidget(note(QStringLiteral("Ends when the selected app closes."), 11));
    return page;
}

QWidget *SessionTab::buildDownloadControls() {
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto *file = new QHBoxLayout;
    file->setSpacing(8);
    file->addWidget(symbolLabel(QStringLiteral("arrow.down.document"), workPurple(), 16));
    m_downloadName = textLabel(QString(), 12);
    m_downloadName->setObjectName(QStringLiteral("downloadName"));
    // Ignored means the name's length does not count in the layout: a long file name cannot widen
    // the page or push the button out. refresh() shortens the text to the width the label has.
    m_downloadName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    file->addWidget(m_downloadName, 1);
    auto *choose = new QPushButton(QStringLiteral("Choose…"));
    choose->setObjectName(QStringLiteral("chooseDownload"));
    tintSmallButton(choose, [] { return QApplication::palette().color(QPalette::WindowText); });
    connect(choose, &QPushButton::clicked, this, &SessionTab::chooseDownload);
    file->addWidget(choose);
    column->addLayout(file);

    auto *quiet = new QHBoxLayout;
    quiet->setSpacing(8);
    quiet->addWidget(textLabel(QStringLiteral("End after no changes for"), 11));
    m_quietPicker = new QComboBox;
    m_quietPicker->setObjectName(QStringLiteral("quietPicker"));
    m_quietPicker->setAccessibleName(QStringLiteral("Quiet period"));
    m_quietPicker->setFixedWidth(85);
    // The period is stored as the entry's data besides its label, so the handler below reads back
    // the exact double and refresh() can find the entry for m_quietMinutes.
    for (const double period : quietPeriods)
        m_quietPicker->addItem(QStringLiteral("%1 min").arg(static_cast<int>(period)), period);
    connect(m_quietPicker, &QComboBox::activated, this,
            [this](int index) { m_quietMinutes = m_quietPicker->itemData(index).toDouble(); });
    quiet->addWidget(m_quietPicker);
    quiet->addStretch(1);
    column->addLayout(quiet);
    column->addWidget(note(QStringLiteral("Also ends if the file is renamed or removed. Paused downloads can look "
                                          "finished; choose a longer interval for slow connections."),
                           10));
    return page;
}

void SessionTab::setMode(SessionMode mode) {
    m_mode = mode;
    refresh();
}

// Writes the field even while it has the focus, which refreshPresets() by itself would not do. A
// click on a preset therefore replaces a number that is still being typed.
void SessionTab::setMinutes(double minutes) {
    m_minutes = minutes;
    if (m_customMinutes) m_customMinutes->setText(formatMinutes(minutes));
    refreshPresets();
}

void SessionTab::setEndDate(WallTime endDate) {
    m_endDate = endDate;
    // Without the blocker the picker's handler would overwrite m_endDate with the picker's version
    // of it, which is cut to milliseconds and held at the picker's minimum.
    const QSignalBlocker blocker(m_endPicker);
    m_endPicker->setDateTime(toDateTime(endDate));
}

void SessionTab::setAppID(const QString &appID) {
    m_appID = appID;
    // Only the application picker depends on m_appID, so the rest of the page needs no update.
    refreshApplications();
}

void SessionTab::setDownloadURL(std::optional<QUrl> url) {
    m_downloadURL = std::move(url);
    refresh();
}

void SessionTab::setQuietMinutes(double minutes) {
    m_quietMinutes = minutes;
    refresh();
}

// The chooser's answer is handled in two steps: first the window is brought back, even after a
// cancelled dialog, and only then is the choice stored.
void SessionTab::chooseDownload() {
    // The popup closes when the dialog takes the keyboard; it comes back where it was, so the
    // choice can be seen and a session started.
    QWidget *popup = window();
    const bool wasShown = popup->isVisible();
    const std::optional<QUrl> chosen = m_chooser(popup);
    // Shown again only if it was visible before and got hidden meanwhile. window() returns the
    // page itself when it has no parent window, and a page standing alone is left as it is.
    if (wasShown && !popup->isVisible() && popup != this) {
        popup->show();
        popup->raise();
        popup->activateWindow();
    }
    // Cancelling keeps the earlier choice, while an accepted but empty answer clears it.
    if (!chosen) return;
    if (chosen->isEmpty())
        m_downloadURL.reset();
    else
        m_downloadURL = *chosen;
    refresh();
}

// The choices are copied into the closure at the moment of the click, so changing a control while
// the coroutine waits does not alter the session being started. The coroutine reads them from the
// closure, not from its own frame, so the closure must live until the task ends.
void SessionTab::startPressed() {
    // Every choice is passed, whatever the mode; the model takes those its mode needs.
    startDetached([model = QPointer<SessionModel>(&m_model), mode = m_mode, minutes = m_minutes, until = m_endDate,
                   appID = m_appID, download = m_downloadURL, quiet = m_quietMinutes]() -> QCoro::Task<void> {
        // The model may be destroyed during the wait, which is why it is held in a QPointer rather
        // than as a plain pointer or through this page. A false answer from whenIdle() skips the
        // start.
        if (co_await whenIdle(model)) co_await model->startSession(mode, minutes, until, appID, download, quiet);
    });
}

void SessionTab::stopAllPressed() {
    // Nothing of the page is captured, so the request can still be waiting after the page is gone.
    startDetached([model = QPointer<SessionModel>(&m_model)]() -> QCoro::Task<void> {
        if (co_await whenIdle(model)) co_await model->stopAll();
    });
}

// Tints the preset equal to m_minutes and, if updateField is set, brings the custom field in line.
// The property "tint" remembers which style a button has; it is unset at first, so the first call
// styles every button.
void SessionTab::refreshPresets(bool updateField) {
    for (QPushButton *button : m_presetButtons) {
        const bool chosen = button->property("minutes").toDouble() == m_minutes;
        const QString tint = chosen ? QStringLiteral("workPurple") : QStringLiteral("secondary");
        // A new style sheet re-polishes the button: only when the tint changes.
        if (button->property("tint").toString() == tint) continue;
        button->setProperty("tint", tint);
        tintSmallButton(button, chosen ? ColorSource(workPurple) : secondarySource());
    }
    // A field with the focus is left alone, because refresh() may run while the user is typing and
    // would replace a half-finished number.
    if (updateField && m_customMinutes && !m_customMinutes->hasFocus()) {
        const QString text = formatMinutes(m_minutes);
        if (m_customMinutes->text() != text) m_customMinutes->setText(text);
    }
}

void SessionTab::refreshApplications() {
    showRunningApps(m_appPicker, m_listedApps, m_monitor.snapshot().runningApps, QStringLiteral("Choose an app…"),
                    m_appID);
}

// Turns one inhibitor into a line of text. With who "Player", why "Playing", what
// "sleep:idle:shutdown" and mode "block" it gives "Player: Playing (blocks sleep, idle)": parts
// other than the three known ones are left out, and a mode other than "delay" reads as "blocks".
QString SessionTab::inhibitorLine(const SleepInhibitor &inhibitor) {
    QStringList held;
    for (const QString &what : inhibitor.what.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (what == QStringLiteral("sleep")) held.append(QStringLiteral("sleep"));
        if (what == QStringLiteral("idle")) held.append(QStringLiteral("idle"));
        if (what == QStringLiteral("handle-lid-switch")) held.append(QStringLiteral("lid"));
    }
    const QString verb = inhibitor.mode == QStringLiteral("delay") ? QStringLiteral("delays ") : QStringLiteral("blocks ");
    QString line = inhibitor.who.isEmpty() ? QStringLiteral("A program") : inhibitor.who;
    if (!inhibitor.why.isEmpty()) line += QStringLiteral(": ") + inhibitor.why;
    return line + QStringLiteral(" (") + verb + held.join(QStringLiteral(", ")) + QStringLiteral(")");
}

void SessionTab::showEvent(QShowEvent *event) {
    PopoverPage::showEvent(event);
    // Asked for right away, as the timer's first tick comes only after a full interval.
    m_monitor.refreshInhibitors();
    m_othersTimer->start();
}

void SessionTab::hideEvent(QHideEvent *event) {
    m_othersTimer->stop();
    PopoverPage::hideEvent(event);
}

// Rewrites the page from current state and keeps no record of what changed, so calling it again is
// harmless. The busy state is read once at the top, so that the spinner, the switches and the
// buttons agree with each other.
void SessionTab::refresh() {
    const bool busy = m_model.showsBusy();
    const QList<SleepInhibitor> &others = m_monitor.otherInhibitors();
    m_othersCard->setVisible(!others.isEmpty());
    QStringList otherLines;
    for (const SleepInhibitor &inhibitor : others) otherLines.append(inhibitorLine(inhibitor));
    m_othersList->setText(otherLines.join(QLatin1Char('\n')));
    const bool active = m_model.isActive();

    // An active session comes first: the battery caption appears only when the model is not
    // active.
    m_caption->setText(active                     ? QStringLiteral("ON THE CLOCK")
                       : m_model.batteryBlocked() ? QStringLiteral("TAKING A BREAK")
                                                  : QStringLiteral("YOUR WORK SESSION"));
    m_spinner->setVisible(busy);
    m_stateSymbol->setVisible(!busy);
    const QString symbol = active ? QStringLiteral("sun.max.fill") : QStringLiteral("moon.zzz");
    // The label remembers the name of the symbol it shows, so the pixmap is drawn again only when
    // the name changes and not on every refresh.
    if (m_stateSymbol->property("symbol").toString() != symbol) {
        m_stateSymbol->setPixmap(symbolPixmap(symbol, workPurple(), 16, devicePixelRatioF()));
        m_stateSymbol->setProperty("symbol", symbol);
    }
    m_title->setText(m_model.title());
    m_detail->setText(m_model.detail());
    // "Also" needs something to add to, so the line appears only when a manual session and at
    // least one trigger are present together.
    const bool alsoHeld = active && m_model.manualSession().has_value() && !m_model.activeTriggers().isEmpty();
    m_alsoHeldBy->setVisible(alsoHeld);
    if (alsoHeld) m_alsoHeldBy->setText(QStringLiteral("Also held by: ") + m_model.activeTriggers().join(", "));

    if (m_mode == SessionMode::until) {
        // No end in the past: the earliest choice is now, not the moment the popover was built.
        const QDateTime now = toDateTime(m_model.clock().now());
        // Compared in whole seconds, so refreshes within the same second leave the picker alone.
        // If the chosen end has passed, raising the minimum pulls the picker up to now, and its
        // handler stores that in m_endDate.
        if (m_endPicker->minimumDateTime().secsTo(now) != 0) m_endPicker->setMinimumDateTime(now);
    }

    // The numeric value of the mode serves as an index twice, so SessionMode, allSessionModes and
    // m_modePages must keep one order. Value 2, for example, selects the third entry and shows the
    // page from buildUntilControls().
    const int modeIndex = static_cast<int>(m_mode);
    if (m_modePicker->currentIndex() != modeIndex) m_modePicker->setCurrentIndex(modeIndex);
    for (int i = 0; i < static_cast<int>(m_modePages.size()); ++i)
        m_modePages[static_cast<std::size_t>(i)]->setVisible(i == modeIndex);

    refreshPresets();
    refreshApplications();
    const QString downloadText = m_downloadURL && !m_downloadURL->isEmpty()
                                     ? QFileInfo(m_downloadURL->toLocalFile()).fileName()
                                     : QStringLiteral("Choose a file that is downloading");
    // Keeps the whole name, since the label's own text may be shortened by the next step.
    m_downloadName->setProperty("fullText", downloadText);
    // Eliding in the middle keeps the start of the name and its extension readable. The label's
    // width sets the limit, with 250 standing in for a width of 0 and 80 as the least: a label 60
    // wide is elided as if it were 80.
    m_downloadName->setText(m_downloadName->fontMetrics().elidedText(
        downloadText, Qt::ElideMiddle, qMax(80, m_downloadName->width() > 0 ? m_downloadName->width() : 250)));
    m_downloadName->setToolTip(downloadText);
    {
        const QSignalBlocker blocker(m_quietPicker);
        // findData() gives -1 for a period that is not in the list. The box then shows no
        // selection, while m_quietMinutes keeps its value and is still what Start passes on.
        m_quietPicker->setCurrentIndex(m_quietPicker->findData(m_quietMinutes));
    }

    const WorkPreferences &preferences = m_model.preferences();
    m_screenRow->setValue(preferences.keepScreenActive);
    m_screenRow->setEnabled(!busy);
    m_drivesRow->setValue(preferences.keepDrivesActive);
    m_drivesRow->setEnabled(!busy);

    // The cards take up room only while their controller has something to say; an absent message
    // hides the card and leaves its old text unseen.
    m_screenMessage->setVisible(m_screen.message().has_value());
    if (m_screen.message()) m_screenMessage->setText(*m_screen.message());
    m_drivesMessage->setVisible(m_drives.message().has_value());
    if (m_drives.message()) m_drivesMessage->setText(*m_drives.message());

    // Goes by the manual session, not by the active state: when triggers alone keep the computer
    // awake there is no session to replace, and the button still says "Start Session".
    m_startButton->setText(m_model.manualSession() ? QStringLiteral("Replace Session")
                                                   : QStringLiteral("Start Session"));
    m_startButton->setEnabled(!busy);
    // Stop All also pauses the automatic triggers, so it stays available when they are enabled but
    // nothing is running. It is offered too while the system state is still awake although the
    // model is no longer active.
    const bool somethingToStop = active || m_model.systemState() == SleepState::awake || preferences.automaticEnabled;
    m_stopButton->setEnabled(!busy && somethingToStop);
}

}  // namespace nocturo
