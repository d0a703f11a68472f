/*
 * Lays out the popover and keeps it in step with the session model, the system monitor and the
 * screen and drive controllers. Header, tab switch, message and footer stay in place, while the
 * three pages and the setup card share the scrolling area between them. Change signals lead to one
 * full refresh, which reads the current state afresh instead of taking it from the signal; while
 * the popover is hidden they only mark it stale, and showing it catches up. The current tab is a
 * single number that serves as button id and page index alike. The widgets must all be built
 * before the first refresh, because it touches them without checking.
 */
#include "ui/work_popover.h"

#include "drives/drive_awake_controller.h"
#include "monitor/system_monitor.h"
#include "screen/screen_awake_controller.h"
#include "session/session_model.h"
#include "support/detached.h"
#include "ui/accessibility.h"
#include "ui/automatic_tab.h"
#include "ui/popover_style.h"
#include "ui/session_tab.h"
#include "ui/settings_tab.h"
#include "ui/tab_controls.h"
#include "ui/when_idle.h"

#include <QApplication>
#include <QAccessible>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace nocturo {

// The model, monitor and controllers are kept as references, so they must outlive the popover. An
// `initialTab` outside 0 to 2 opens the session tab: 3 or -1 would otherwise index past the pages.
WorkPopover::WorkPopover(SessionModel &model, SystemMonitor &monitor, ScreenAwakeController &screen,
                         DriveAwakeController &drives, std::function<void()> about, std::function<void()> uninstall,
                         std::function<void()> quit, int initialTab, QWidget *parent)
    : QWidget(parent),
      m_model(model),
      m_monitor(monitor),
      m_screen(screen),
      m_drives(drives),
      m_about(std::move(about)),
      m_uninstall(std::move(uninstall)),
      m_quit(std::move(quit)),
      m_tab(initialTab >= 0 && initialTab <= 2 ? initialTab : sessionTab) {
    setObjectName(QStringLiteral("workPopover"));
    // As tall as the window it sits in: on a small screen the window is shorter than the
    // popover's own height, and the scrolling area gives up the difference.
    setFixedWidth(popoverWidth);
    setAutoFillBackground(true);

    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->addWidget(buildHeader());
    frame->addWidget(buildTabSwitch());

    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("contentScroll"));
    // Lets the content grow to the height of the viewport, so the stretch at its end takes the
    // spare room and the page stays at the top.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tab goes from control to control (the area scrolls to each); the area itself is no stop.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("scrollContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(popoverSidePadding, 2, popoverSidePadding, 16);
    column->setSpacing(14);
    m_pageLayout = new QVBoxLayout;
    m_pageLayout->setContentsMargins(0, 0, 0, 0);
    m_pageLayout->setSpacing(0);
    column->addLayout(m_pageLayout);

    // The array is indexed by tab number and refresh() calls into each slot, so none may be left
    // empty. The pages all sit in one layout, and refresh() shows just the current one.
    m_pages[sessionTab] = new SessionTab(model, monitor, screen, drives);
    m_pages[automaticTab] = new AutomaticTab(model, monitor);
    m_pages[settingsTab] = new SettingsTab(model, monitor, drives);
    for (PopoverPage *page : m_pages) m_pageLayout->addWidget(page);

    // Placed below the pages and outside them, so it appears on whichever tab is open while the
    // helper is not ready.
    column->addWidget(buildSetupCard());
    column->addStretch(1);
    // The text column keeps one width whether or not the scroll bar shows: a bar appearing (a
    // message took room, a tab grew) must not rewrap and move everything. Its strip is kept free
    // at the trailing edge and the padding there is shortened by as much.
    const int barWidth = m_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                        m_scroll->verticalScrollBar());
    // Replaces the margins set above. With a padding of 20 and a bar of 14, for example, the right
    // margin becomes 6: the text ends 14 + 6 = 20 from the popover's edge, the same as on the
    // left. A bar wider than the padding leaves a margin of 0.
    column->setContentsMargins(popoverSidePadding, 2, std::max(0, popoverSidePadding - barWidth), 16);
    content->setFixedWidth(popoverWidth - barWidth);
    m_scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_scroll->setWidget(content);
    // The only stretch in the frame: spare or lacking height goes to the scrolling area, not to
    // the header or footer.
    frame->addWidget(m_scroll, 1);

    // The engine's message sits below the scrolling area, above the footer: seen on every tab
    // without scrolling, and taking its room from the scrolling area, so nothing above it moves.
    m_messageHolder = new QWidget;
    auto *messageRow = new QVBoxLayout(m_messageHolder);
    messageRow->setContentsMargins(popoverSidePadding, 8, popoverSidePadding, 12);
    m_message = messageCard(QString(), QStringLiteral("exclamationmark.circle"), orangeColor());
    m_message->setObjectName(QStringLiteral("engineMessage"));
    messageRow->addWidget(m_message);
    frame->addWidget(m_messageHolder);

    frame->addWidget(divider());
    frame->addWidget(buildFooter());

    connect(&model, &SessionModel::changed, this, &WorkPopover::refreshIfShown);
    connect(&monitor, &SystemMonitor::changed, this, &WorkPopover::refreshIfShown);
    connect(&screen, &ScreenAwakeController::changed, this, &WorkPopover::refreshIfShown);
    connect(&drives, &DriveAwakeController::changed, this, &WorkPopover::refreshIfShown);
    // The status dot and the pages' indicators take their colours at each refresh.
    followPalette(this, QStringLiteral("refresh"), [this] { refreshIfShown(); });
    // Called directly because the popover is not visible yet, so refreshIfShown() would only mark
    // it stale. This gives the widgets their first contents before anyone asks for their size.
    refresh();
}

// The observed objects announce several changes a second while the popover sits closed in the
// tray; laying out texts nobody sees was most of the idle program's CPU time. A closed popover is
// redrawn once, as it opens.
void WorkPopover::refreshIfShown() {
    if (isVisible())
        refresh();
    else
        m_stale = true;
}

void WorkPopover::showEvent(QShowEvent *event) {
    // Done before the base class handles the event, so the popover opens with current contents.
    // Without a change since the last refresh there is nothing to redo.
    if (m_stale) refresh();
    QWidget::showEvent(event);
}

QWidget *WorkPopover::buildHeader() {
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto *column = new QVBoxLayout(header);
    column->setContentsMargins(popoverSidePadding, 20, popoverSidePadding, 16);
    column->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(11);

    auto *badge = new QLabel;
    badge->setObjectName(QStringLiteral("badge"));
    badge->setFixedSize(40, 40);
    badge->setAlignment(Qt::AlignCenter);
    // Drawn at the label's device pixel ratio so the symbol stays sharp on a scaled screen.
    badge->setPixmap(symbolPixmap(QStringLiteral("pills.fill"), workPurple(), 23, badge->devicePixelRatioF()));
    badge->setStyleSheet(
        QStringLiteral("QLabel#badge { background-color: %1; border-radius: 12px; }").arg(cssColor(workPurple(), 0.1)));
    row->addWidget(badge);

    auto *names = new QVBoxLayout;
    names->setSpacing(3);
    auto *name = new QLabel(QStringLiteral("Nocturo"));
    name->setFont(popoverFont(19, QFont::Bold, true));
    names->addWidget(name);
    auto *tagline = new QLabel(QStringLiteral("One more render. Then we sleep."));
    tagline->setFont(popoverFont(11));
    setTextColor(tagline, secondarySource());
    names->addWidget(tagline);
    row->addLayout(names);
    row->addStretch(1);

    // The 8 × 8 status dot: its colour and accessible name say what the engine is doing.
    m_statusDot = new IndicatorDot(8);
    m_statusDot->setObjectName(QStringLiteral("statusDot"));
    row->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    column->addLayout(row);

    m_trayNote = note(QString(), 11);
    m_trayNote->setObjectName(QStringLiteral("trayNote"));
    // Stays hidden, and takes no room in the column, until setTrayNote() is given a text.
    m_trayNote->hide();
    column->addWidget(m_trayNote);
    return header;
}

QWidget *WorkPopover::buildTabSwitch() {
    auto *holder = new QWidget;
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(popoverSidePadding, 0, popoverSidePadding, 16);
    row->setSpacing(0);
    auto *segments = new QFrame;
    segments->setObjectName(QStringLiteral("tabSwitch"));
    segments->setAccessibleName(QStringLiteral("View"));
    segments->setProperty("accessibleRole", int(QAccessible::PageTabList));
    // The style sheet holds a colour worked out in code, which would stay as it was after a
    // light/dark change, so it is built anew then. palette(base) is resolved by Qt itself.
    followPalette(segments, QStringLiteral("look"), [segments] {
    segments->setStyleSheet(QStringLiteral("QFrame#tabSwitch { background-color: %1; border-radius: 7px; }"
                                           "QPushButton { border: none; border-radius: 5px; padding: 4px 0; font-size: "
                                           "%2px; background: transparent; }"
                                           "QPushButton:checked { background-color: palette(base); font-weight: 600; }")
                                .arg(cssColor(secondaryColor(), 0.22))
                                .arg(scaledTextSize(12)));
    });
    auto *inside = new QHBoxLayout(segments);
    inside->setContentsMargins(2, 2, 2, 2);
    inside->setSpacing(2);
    m_tabButtons = new QButtonGroup(this);
    m_tabButtons->setExclusive(true);
    const QString titles[] = {QStringLiteral("Session"), QStringLiteral("Automatic"), QStringLiteral("Settings")};
    for (int i = 0; i < 3; ++i) {
        auto *button = new TabButton(titles[i]);
        button->setObjectName(QStringLiteral("tab%1").arg(i));
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The id is the tab number that setTab() receives and refresh() looks the button up by, so
        // the titles must stand in the order of the pages.
        m_tabButtons->addButton(button, i);
        inside->addWidget(button);
    }
    // idClicked comes from clicks, not from setChecked(), so refresh() can check a button without
    // calling back into setTab().
    connect(m_tabButtons, &QButtonGroup::idClicked, this, &WorkPopover::setTab);
    row->addWidget(segments);
    return holder;
}

QWidget *WorkPopover::buildSetupCard() {
    m_setupCard = cardFrame(QStringLiteral("setupCard"), quaternaryFillCss(0.4), 12);
    auto *row = new QHBoxLayout(m_setupCard);
    row->setContentsMargins(12, 12, 12, 12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto *title = new QLabel(QStringLiteral("One-time setup"));
    title->setFont(popoverFont(12, QFont::DemiBold));
    texts->addWidget(title);
    auto *detail = new QLabel(QStringLiteral("Approve once. Future sessions need no password."));
    detail->setFont(popoverFont(11));
    detail->setWordWrap(true);
    setTextColor(detail, secondarySource());
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    m_setupButton = new QPushButton(QStringLiteral("Set Up Helper"));
    m_setupButton->setObjectName(QStringLiteral("setUpHelper"));
    m_setupButton->setFont(popoverFont(12));
    connect(m_setupButton, &QPushButton::clicked, this, [this] {
        // The click may fall into a background operation that is not shown as busy; whenIdle()
        // waits that out, and gives up when a change the user sees has begun. The QPointer turns
        // null if the model is destroyed during the wait, and the result is false then, so the
        // model is used only while it exists.
        startDetached([model = QPointer<SessionModel>(&m_model)]() -> QCoro::Task<void> {
            if (co_await whenIdle(model)) co_await model->setUpHelper();
        });
    });
    row->addWidget(m_setupButton, 0, Qt::AlignVCenter);
    return m_setupCard;
}

QWidget *WorkPopover::buildFooter() {
    m_footer = new QWidget;
    m_footer->setObjectName(QStringLiteral("footer"));
    auto *row = new QHBoxLayout(m_footer);
    row->setContentsMargins(popoverSidePadding, 13, popoverSidePadding, 13);
    // The table points at the member functions instead of copying them, which also lets the loop
    // below recognise the quit entry by its address.
    const struct {
        const char *name;
        QString title;
        std::function<void()> *action;
    } items[] = {{"aboutButton", QStringLiteral("About"), &m_about},
                 {"uninstallButton", QStringLiteral("Uninstall…"), &m_uninstall},
                 {"quitButton", QStringLiteral("Quit"), &m_quit}};
    bool first = true;
    for (const auto &item : items) {
        // A stretch before each button but the first spreads the three over the width, with the
        // outer two at the edges.
        if (!first) row->addStretch(1);
        first = false;
        auto *button = new QPushButton(item.title);
        button->setObjectName(QString::fromLatin1(item.name));
        button->setFlat(true);
        button->setFont(popoverFont(11));
        button->setCursor(Qt::PointingHandCursor);
        followPalette(button, QStringLiteral("look"), [button] {
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }"
                                             "QPushButton:hover { color: palette(window-text); }"
                                             "QPushButton:disabled { color: %2; }")
                                  .arg(cssColor(secondaryColor(), 1.0), cssColor(secondaryColor(), 0.5)));
        });
        // The table is local to this method and gone by the time of a click, so the handler
        // captures the pointer to the member, which lives as long as the popover.
        std::function<void()> *action = item.action;
        connect(button, &QPushButton::clicked, this, [action] {
            // An empty function is allowed: its button then does nothing, where calling it would
            // throw.
            if (*action) (*action)();
        });
        // The shortcut belongs to the button, so it works only while the button is visible and
        // enabled: not with the popover closed, nor while refresh() has the footer disabled.
        if (action == &m_quit) button->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        row->addWidget(button);
    }
    return m_footer;
}

// Reached from the tab buttons and open to other callers; a number outside 0 to 2 is ignored. Only
// the number is stored here, and refresh() brings the checked button and the visible page into
// line with it, even while the popover is hidden.
void WorkPopover::setTab(int tab) {
    if (tab < 0 || tab > 2) return;
    m_tab = tab;
    refresh();
}

// Puts `page` in the place of the tab's present page and takes it over; the old one is deleted at
// once, so pointers to it must not be kept. A null page or an unknown tab changes nothing, and
// `page` then stays the caller's.
void WorkPopover::setPage(int tab, PopoverPage *page) {
    if (tab < 0 || tab > 2 || !page) return;
    PopoverPage *old = m_pages[static_cast<std::size_t>(tab)];
    m_pageLayout->replaceWidget(old, page);
    // The slot is updated before the refresh below, which would otherwise call into the deleted
    // page.
    m_pages[static_cast<std::size_t>(tab)] = page;
    delete old;
    refresh();
}

SessionTab *WorkPopover::session() const {
    // The cast is unchecked. It holds for the page the constructor puts here; a page given to
    // setPage() for this tab must be a SessionTab as well if this method is used afterwards.
    return static_cast<SessionTab *>(m_pages[sessionTab]);
}

// No value hides the note and empties it, and the header closes up around the gap.
void WorkPopover::setTrayNote(const std::optional<QString> &note) {
    m_trayNote->setVisible(note.has_value());
    m_trayNote->setText(note.value_or(QString()));
}

// Brings each part of the popover in line with the model and m_tab. It can be called at any time
// after construction, and repeating it without a change leaves the same picture.
void WorkPopover::refresh() {
    m_stale = false;
    const bool busy = m_model.showsBusy();
    const bool active = m_model.isActive();
    // Busy wins over active: a running session that is being changed shows orange, not green. The
    // accessible name below tells only whether a session is active.
    m_statusDot->setColor(busy ? orangeColor() : active ? greenColor() : secondaryColor(0.4));
    m_statusDot->setAccessibleName(active ? QStringLiteral("Session active") : QStringLiteral("No active session"));

    // Needed when the tab was set from code or by the constructor; after a click the button is
    // already checked. The group is exclusive, so checking this one releases the other.
    if (auto *button = m_tabButtons->button(m_tab); button && !button->isChecked()) {
        button->setChecked(true);
        m_scroll->setAccessibleName(button->text());
    }
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        m_pages[i]->setVisible(static_cast<int>(i) == m_tab);
        // Hidden pages are refreshed too, so a page is up to date the moment its tab is chosen.
        m_pages[i]->refresh();
    }

    // The holder is hidden, not just the card, so that its margins of 8 and 12 go as well and the
    // scrolling area gets the whole height back.
    m_messageHolder->setVisible(m_model.message().has_value());
    if (m_model.message()) m_message->setText(*m_model.message());
    m_setupCard->setVisible(!m_model.helperReady());
    m_setupButton->setEnabled(!busy);
    // Disabling the footer disables the buttons in it, so none of its actions can start during a
    // change the user sees. Background work that showsBusy() leaves out does not lock them.
    m_footer->setEnabled(!busy);
}

}  // namespace nocturo
