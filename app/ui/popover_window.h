#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace nocturo {

// Where a popover of `size` goes: centred below the tray item when its geometry is known (above
// it when the item sits at the bottom of the screen), otherwise at the pointer; either way kept
// inside the screen's available area.
QPoint popoverOrigin(const QRect &trayGeometry, const QPoint &pointer, const QRect &availableArea, const QSize &size);

// The popover's height on a screen whose available area is `availableHeight` high: its own
// height, or all there is when that is less (the scrolling area gives up the difference).
int popoverHeightFor(int availableHeight);

// The popover's window: a frameless popup of the popover's size that closes on a click elsewhere,
// holding one content widget. Without a tray to open it from, it is an ordinary small window
// instead, so it neither vanishes at the first click nor leaves the user without a way back.
//
// On Wayland no client can place its own window, and a panel's Activate passes only coordinates
// local to its own widget, so there the popover is a small plain window on purpose, placed by the
// compositor: titled "Nocturo" (its app_id is the desktop file name, local.plenor.Nocturo), never
// larger than the screen, closed by Escape and as soon as it loses the focus (to anything but a
// dialog of its own). Nothing there relies on move() or the pointer.
class PopoverWindow : public QWidget {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit PopoverWindow(QWidget *content, QWidget *parent = nullptr);

    // The plain window of a Wayland session (Qt's platform "wayland"); decided once, at
    // construction, unless a test says otherwise.
    bool isPlainWindow() const { return m_plainWindow; }
    void setPlainWindow(bool plain);

    QWidget *content() const { return m_content; }

    // Popup (true) or ordinary window (false); takes effect at the next showAt().
    void setTrayAvailable(bool available);
    bool trayAvailable() const { return m_trayAvailable; }

    // Shows the window at popoverOrigin() on the screen of the tray item or the pointer, raises it
    // and gives it the keyboard.
    void showAt(const QRect &trayGeometry);

    // A click on the tray icon while the popup is open reaches the popup first: its press closes
    // the popup, and the panel then reports the same click as an activation. True while an
    // activation now is that click (shortly after a press outside closed the popup, or the plain
    // window of a Wayland session closed because the focus went elsewhere).
    bool justClosedByPress() const;
    // The time source of justClosedByPress(); tests move it by hand.
    void setClock(Clock clock) { m_clock = std::move(clock); }

signals:
    // Hidden by any means: a click elsewhere, Escape, or hide().
    void closed();

protected:
    bool event(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyWindowKind();

    void closeUnlessStillActive();

    QWidget *m_content;
    bool m_trayAvailable = true;
    Clock m_clock = [] { return std::chrono::steady_clock::now(); };
    std::optional<std::chrono::steady_clock::time_point> m_closedByPress;
    bool m_plainWindow = false;
    QTimer *m_focusSettle = nullptr;
    // Whether this showing has had the focus: a deactivation the compositor reports late for the
    // previous showing (closed and opened again at once) is no reason to close this one.
    bool m_activeSinceShown = false;
    std::optional<quint64> m_listEscape;  // the time of the Escape that closed a picker's list
};

}  // namespace nocturo
