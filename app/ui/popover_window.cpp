#include "ui/popover_window.h"

#include "ui/popover_style.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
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

PopoverWindow::PopoverWindow(QWidget *content, QWidget *parent) : QWidget(parent), m_content(content) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    setFixedSize(popoverSize);
    setWindowTitle(QStringLiteral("Nocturo"));
    setAttribute(Qt::WA_QuitOnClose, false);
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
    move(popoverOrigin(m_trayAvailable ? trayGeometry : QRect(), pointer, available, size()));
    show();
    raise();
    activateWindow();
}

void PopoverWindow::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    emit closed();
}

void PopoverWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace nocturo
