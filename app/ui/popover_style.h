#pragma once

// The popover's shared look: its accent colour, its size, the text styles of captions and notes,
// the bundled symbols, the switch with a label that flips it (LabelledSwitch, and OptionRow built
// on it), and the two row builders every tab uses (optionRow, messageCard).
// Sizes are in device-independent pixels, which play the role of the design's points.
//
//   auto *row = optionRow("Keep screen active", "Prevent normal idle locking", "display");
//   connect(row, &OptionRow::toggled, ...);      // only the user's changes
//   row->setValue(model.preferences().keepScreenActive);   // a refresh pass; emits nothing
//   layout->addWidget(caption("KEEP AWAKE"));
//   layout->addWidget(note("Ends when you stop it or quit the app.", 11));

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

namespace nocturo {

// A colour worked out from the current palette each time it is asked for, so that what is
// painted in it can follow a light/dark change while the program runs.
using ColorSource = std::function<QColor()>;

// The accent colour: sRGB 0.48, 0.35, 0.79, opaque.
const QColor &workPurple();
// The secondary text colour (the window text at reduced opacity) and the same at `opacity`.
QColor secondaryColor(qreal opacity = 1.0);
// Orange and green of the status dot and the engine's message card.
QColor orangeColor();
QColor greenColor();
// A CSS colour for style sheets: `color` at `opacity` times its own alpha.
QString cssColor(const QColor &color, qreal opacity = 1.0);
// The secondary colour as a source: read again from the palette each time.
ColorSource secondarySource(qreal opacity = 1.0);

// Runs `apply` now and again at each recolour() of a window holding `widget`, as long as `widget`
// lives. One `apply` per `key` and widget: a second call with the same key replaces the first (a
// button re-tinted on every refresh keeps one).
void followPalette(QWidget *widget, const QString &key, std::function<void()> apply);
// Applies again what the widgets in `root` follow, where the application palette changed since.
// Called by a window on ApplicationPaletteChange or ThemeChange: a new palette reaches only the
// windows as an event, and widgets with style sheets or colours of their own are not told at all.
void recolour(QWidget *root);

// The popover's content size.
inline constexpr int popoverWidth = 430;
inline constexpr int popoverHeight = 640;
inline constexpr QSize popoverSize{popoverWidth, popoverHeight};
// Horizontal padding of the header, the tab switch and the footer.
inline constexpr int popoverSidePadding = 22;

// A font of `pixelSize` with the given weight; `rounded` asks for the rounded face where the
// system has one (it falls back to the ordinary face).
QFont popoverFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool rounded = false);
// A text size of the design in pixels, scaled with the desktop's font: the sizes are drawn for
// its usual 9 points, and a larger desktop font makes every text larger alike, pickers (which use
// the desktop font) and labels. The screen's DPI is Qt's own scaling of these pixels.
int scaledTextSize(int pixelSize);

// A bundled monochrome symbol (":/icons/<name>.svg") drawn `pixelSize` high in `color`; a null
// pixmap when there is no such symbol.
QPixmap symbolPixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio = 1.0);
bool hasSymbol(const QString &name);
// A label showing the symbol, centred in a box `boxWidth` wide (0: as wide as the symbol).
QLabel *symbolLabel(const QString &name, const QColor &color, int pixelSize, int boxWidth = 0,
                    QWidget *parent = nullptr);

// Colours a label's text; with a source, the colour follows palette changes.
void setTextColor(QWidget *widget, const QColor &color);
void setTextColor(QWidget *widget, ColorSource color);
// A section caption ("KEEP AWAKE"): bold 10, 1 of letter spacing, secondary colour.
QLabel *caption(const QString &text, QWidget *parent = nullptr);
// An explanatory note in the secondary colour, 10 or 11 high, wrapping.
QLabel *note(const QString &text, int pixelSize, QWidget *parent = nullptr);

// An on/off switch painted in the accent colour.
class SwitchButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit SwitchButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A small spinning progress indicator in the accent colour; it turns only while shown.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_timer = 0;
    int m_angle = 0;
};

// A switch tinted in the accent colour at the trailing edge, with `label` before it. A click on
// the label flips the switch too, as a checkbox's label does.
class LabelledSwitch : public QWidget {
    Q_OBJECT

public:
    explicit LabelledSwitch(QWidget *label, const QString &accessibleName, QWidget *parent = nullptr);

    bool value() const;
    // Writes the position without emitting toggled(): the refresh pass shows what the model holds.
    void setValue(bool value);
    SwitchButton *switchButton() const { return m_switch; }
    QWidget *label() const { return m_label; }

signals:
    // The user flipped the switch; `value` is the position asked for.
    void toggled(bool value);

protected:
    void mouseReleaseEvent(class QMouseEvent *event) override;

private:
    QWidget *m_label;
    SwitchButton *m_switch;
};

// A switch row: the symbol in the accent colour in a 22-wide box, the title (semibold 12) over
// the detail (10, secondary), and the switch at the trailing edge.
class OptionRow : public LabelledSwitch {
    Q_OBJECT

public:
    OptionRow(const QString &title, const QString &detail, const QString &symbol, QWidget *parent = nullptr);

    QString title() const;
    QString detail() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_detail;
};

OptionRow *optionRow(const QString &title, const QString &detail, const QString &symbol, QWidget *parent = nullptr);

// A notice card: the symbol and the text, 11 high, in `color`, 11 of padding, as wide as the
// content, on `color` at opacity 0.07 with 10-pixel rounded corners.
class MessageCard : public QFrame {
    Q_OBJECT

public:
    MessageCard(const QString &text, const QString &symbol, const QColor &color, QWidget *parent = nullptr);
    MessageCard(const QString &text, const QString &symbol, ColorSource color, QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    QString symbol() const { return m_symbolName; }
    QColor color() const { return m_color(); }

private:
    QLabel *m_symbol;
    QLabel *m_text;
    QString m_symbolName;
    ColorSource m_color;
};

MessageCard *messageCard(const QString &text, const QString &symbol, const QColor &color, QWidget *parent = nullptr);
MessageCard *messageCard(const QString &text, const QString &symbol, ColorSource color, QWidget *parent = nullptr);

}  // namespace nocturo
