#include "ui/popover_window.h"

#include "ui/popover_style.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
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

}  // namespace

PopoverWindow::PopoverWindow(QWidget *content, QWidget *parent) : QWidget(parent), m_content(content) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    setFixedSize(popoverSize);
    setWindowTitle(QStringLiteral("Nocturo"));
    setAttribute(Qt::WA_QuitOnClose, false);
    applyWindowKind();
    qApp->installEventFilter(this);
}

void PopoverWindow::setTrayAvailable(bool available) {
    if (m_trayAvailable == available) return;
    m_trayAvailable = available;
    const bool wasVisible = isVisible();
    if (wasVisible) hide();
    applyWindowKind();
}

void PopoverWindow::applyWindowKind() {
    if (m_trayAvailable) {
        setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    } else {
        setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    }
}

void PopoverWindow::showAt(const QRect &trayGeometry) {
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

void PopoverWindow::hideEvent(QHideEvent *event) {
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
