#include "ui/popover_window.h"

#include "ui/popover_style.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace nocturo {

QPoint popoverOrigin(const QRect &trayGeometry, const QPoint &pointer, const QRect &availableArea, const QSize &size) {
    QPoint origin;
    if (trayGeometry.isValid() && !trayGeometry.isEmpty()) {
        origin = {trayGeometry.center().x() - size.width() / 2, trayGeometry.bottom() + 1};
        // A panel at the bottom of the screen: open upwards rather than off the screen.
        if (origin.y() + size.height() > availableArea.bottom() + 1 &&
            trayGeometry.top() - size.height() >= availableArea.top())
            origin.setY(trayGeometry.top() - size.height());
    } else {
        origin = {pointer.x() - size.width() / 2, pointer.y()};
    }
    if (availableArea.isValid()) {
        // The left and top edges win when the area is smaller than the popover.
        origin.setX(std::max(availableArea.left(), std::min(origin.x(), availableArea.right() + 1 - size.width())));
        origin.setY(std::max(availableArea.top(), std::min(origin.y(), availableArea.bottom() + 1 - size.height())));
    }
    return origin;
}

int popoverHeightFor(int availableHeight) {
    return availableHeight > 0 ? std::min(popoverHeight, availableHeight) : popoverHeight;
}

namespace {

// How long after a press outside closed the popup an activation still counts as that click: the
// panel reports it on the button's release, which follows the press within a few hundred ms.
constexpr auto sameClick = std::chrono::milliseconds(400);
// How long a lost focus may take to come back before the plain window of a Wayland session closes.
constexpr int focusSettleMs = 250;

}  // namespace

PopoverWindow::PopoverWindow(QWidget *content, QWidget *parent) : QWidget(parent), m_content(content) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    setFixedSize(popoverSize);
    setWindowTitle(QStringLiteral("Nocturo"));
    setAttribute(Qt::WA_QuitOnClose, false);
    m_plainWindow = QGuiApplication::platformName() == QLatin1String("wayland");
    m_focusSettle = new QTimer(this);
    m_focusSettle->setSingleShot(true);
    m_focusSettle->setInterval(focusSettleMs);
    connect(m_focusSettle, &QTimer::timeout, this, &PopoverWindow::closeUnlessStillActive);
    applyWindowKind();
    qApp->installEventFilter(this);
    // Listed to screen readers as a window of the application, popup or not.
    setProperty("accessibleTopLevel", true);
}

void PopoverWindow::setPlainWindow(bool plain) {
    if (m_plainWindow == plain) return;
    m_plainWindow = plain;
    if (isVisible()) hide();
    applyWindowKind();
}

void PopoverWindow::setTrayAvailable(bool available) {
    if (m_trayAvailable == available) return;
    m_trayAvailable = available;
    const bool wasVisible = isVisible();
    if (wasVisible) hide();
    applyWindowKind();
}

void PopoverWindow::applyWindowKind() {
    if (m_plainWindow) {
        // A title bar where the compositor draws one: the window must be movable and closable
        // there, as the compositor, not we, chose where it sits.
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    } else if (m_trayAvailable) {
        setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    } else {
        setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    }
}

void PopoverWindow::showAt(const QRect &trayGeometry) {
    if (m_plainWindow) {
        // A fixed size the compositor keeps (a tiling one floats such a window), inside the
        // screen, and no position of our own.
        const QScreen *screen = QGuiApplication::primaryScreen();
        const QSize available = screen ? screen->availableGeometry().size() : QSize();
        setFixedSize(available.width() > 0 ? std::min(popoverWidth, available.width()) : popoverWidth,
                     popoverHeightFor(available.height()));
        show();
        raise();
        activateWindow();
        return;
    }
    const QPoint pointer = QCursor::pos();
    QScreen *screen = nullptr;
    if (trayGeometry.isValid() && !trayGeometry.isEmpty()) screen = QGuiApplication::screenAt(trayGeometry.center());
    if (!screen) screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    setFixedHeight(popoverHeightFor(available.height()));
    const QPoint origin = popoverOrigin(m_trayAvailable ? trayGeometry : QRect(), pointer, available, size());
    // A popup has no frame: its client area goes exactly there. move() would take away the frame
    // offsets the window manager gave the window while it was an ordinary one (before a tray
    // appeared), and those stay with the widget after it becomes a popup.
    if (m_trayAvailable)
        setGeometry(QRect(origin, size()));
    else
        move(origin);
    m_closedByPress.reset();
    show();
    raise();
    // A popup takes the keyboard with its grab. Asking the window manager to activate it is
    // refused for a window it does not manage, and some (xfwm4) then move the focus away from
    // the application, which closes every popup it has open.
    if (!m_trayAvailable) activateWindow();
}

bool PopoverWindow::event(QEvent *event) {
    // Checked once the focus has settled: the window that took it may be one of our own dialogs,
    // and a compositor takes the keyboard away and gives it back at once when a keyboard device
    // comes or goes, which is no reason to close.
    if (m_plainWindow && event->type() == QEvent::WindowDeactivate && m_activeSinceShown) m_focusSettle->start();
    if (event->type() == QEvent::WindowActivate) {
        m_activeSinceShown = true;
        m_focusSettle->stop();
    }
    if (event->type() == QEvent::Show) m_activeSinceShown = isActiveWindow();
    // A light/dark change while running.
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange) {
        const bool handled = QWidget::event(event);
        recolour(this);
        return handled;
    }
    return QWidget::event(event);
}

void PopoverWindow::closeUnlessStillActive() {
    if (!isVisible() || isActiveWindow()) return;
    // A file dialog, message box or the session picker's list opened from the popover leaves it
    // open; it closes when the focus goes elsewhere from there.
    for (QWidget *window : {QApplication::activeModalWidget(), QApplication::activePopupWidget(),
                            QApplication::activeWindow()}) {
        for (QWidget *w = window; w != nullptr; w = w->parentWidget())
            if (w == this) return;
    }
    // The focus may have gone to the panel whose icon is being clicked: the activation that
    // follows is that same click, as after a popup's press outside.
    m_closedByPress = m_clock();
    hide();
}

void PopoverWindow::hideEvent(QHideEvent *event) {
    m_focusSettle->stop();
    m_activeSinceShown = false;
    QWidget::hideEvent(event);
    emit closed();
}

bool PopoverWindow::justClosedByPress() const {
    return m_closedByPress && !isVisible() && m_clock() - *m_closedByPress < sameClick;
}

void PopoverWindow::mousePressEvent(QMouseEvent *event) {
    // A popup closes on a press outside it (in the base class); remember when, for the
    // activation the same click may bring.
    if (m_trayAvailable && !rect().contains(event->position().toPoint())) m_closedByPress = m_clock();
    QWidget::mousePressEvent(event);
}

bool PopoverWindow::eventFilter(QObject *watched, QEvent *event) {
    // A picker's list is a popup of its own inside this one. On X11 the list closes on the
    // Escape's shortcut check, and the press itself then comes to this window, the next popup
    // in line: the key seen by the list is remembered, so that it closes only the list.
    if ((event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) && watched->isWidgetType()) {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *widget = static_cast<QWidget *>(watched);
        QWidget *popup = widget->window();
        if (key->key() == Qt::Key_Escape && popup != this && popup->windowType() == Qt::Popup) {
            // isAncestorOf() stops at the list's own window.
            for (QWidget *above = popup->parentWidget(); above; above = above->parentWidget())
                if (above == this) m_listEscape = key->timestamp();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PopoverWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        if (m_listEscape && *m_listEscape == event->timestamp()) return;
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace nocturo
