/*
 * Draws and colours the popover's small widgets so that they can follow a palette change without
 * being rebuilt. A colour that depends on the palette is passed as a function; followPalette()
 * runs the code that uses it once and stores it in a hidden child of the widget, and recolour()
 * later walks a window and runs the stored code again. Symbols are rendered from SVG and cached by
 * colour, while the switch and the spinner read their colours at each paint and store nothing.
 * Rows and cards are assembled from these parts.
 */
#include "ui/popover_style.h"

#include <algorithm>

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace nocturo {

namespace {

QString symbolPath(const QString &name) {
    return QStringLiteral(":/icons/%1.svg").arg(name);
}

// A widget's palette-derived looks, applied again by recolour() for a new application palette.
class PaletteFollower : public QObject {
public:
    // The class has no Q_OBJECT, so findChild() and findChildren() can't tell it from another
    // QObject by type: the object name is what selects it. Being a child of the widget, it is
    // destroyed with it, and so are the stored functions that capture the widget.
    explicit PaletteFollower(QWidget *widget) : QObject(widget) { setObjectName(QStringLiteral("paletteFollower")); }

    void set(const QString &key, std::function<void()> apply) {
        m_appliedFor = QApplication::palette().cacheKey();
        apply();
        m_applies.insert(key, std::move(apply));
    }

    // Compares palette cache keys, so a second recolour() for the same palette does no work. A
    // stored function must not add a new key to its own widget, because that would change the hash
    // while this loop walks it.
    void reapply() {
        const qint64 current = QApplication::palette().cacheKey();
        if (current == m_appliedFor) return;
        m_appliedFor = current;
        for (const auto &apply : std::as_const(m_applies)) apply();
    }

private:
    QHash<QString, std::function<void()>> m_applies;
    qint64 m_appliedFor = 0;
};

}  // namespace

const QColor &workPurple() {
    static const QColor color = QColor::fromRgbF(0.48f, 0.35f, 0.79f, 1.0f);
    return color;
}

// The alpha replaces the palette colour's own: an opacity of 0.45 gives 0.55 * 0.45, about 0.25.
QColor secondaryColor(qreal opacity) {
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(static_cast<float>(0.55 * opacity));
    return color;
}

QColor orangeColor() {
    return QColor(255, 149, 0);
}

QColor greenColor() {
    return QColor(52, 199, 89);
}

// The alpha is written with three decimals: orangeColor() at 0.07 gives "rgba(255, 149, 0,
// 0.070)".
QString cssColor(const QColor &color, qreal opacity) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF() * opacity, 0, 'f', 3);
}

ColorSource secondarySource(qreal opacity) {
    return [opacity] { return secondaryColor(opacity); };
}

void followPalette(QWidget *widget, const QString &key, std::function<void()> apply) {
    // Only direct children are searched. A deeper search could find the follower of a widget
    // nested inside this one and store the function there, where it could replace that widget's
    // own entry under the same key.
    auto *follower = widget->findChild<PaletteFollower *>(QStringLiteral("paletteFollower"), Qt::FindDirectChildrenOnly);
    if (!follower) follower = new PaletteFollower(widget);
    follower->set(key, std::move(apply));
}

void recolour(QWidget *root) {
    for (auto *follower : root->findChildren<PaletteFollower *>(QStringLiteral("paletteFollower"))) follower->reapply();
}

// With a 12-point desktop font a size of 10 becomes 10 * 12 / 9, rounded to 13. pointSizeF() is -1
// for a font set in pixels, and the size then stays unscaled; the result is at least 1, as
// setPixelSize() needs a positive size.
int scaledTextSize(int pixelSize) {
    constexpr qreal designPoints = 9.0;
    const qreal points = QApplication::font().pointSizeF();
    return std::max(1, qRound(pixelSize * (points > 0 ? points / designPoints : 1.0)));
}

QFont popoverFont(int pixelSize, QFont::Weight weight, bool rounded) {
    QFont font = QApplication::font();
    if (rounded) {
        // Families with rounded letterforms, best first; the ordinary face when none is there.
        font.setFamilies({QStringLiteral("Nunito"), QStringLiteral("Comfortaa"), QStringLiteral("M PLUS Rounded 1c"),
                          font.family()});
    }
    font.setPixelSize(scaledTextSize(pixelSize));
    font.setWeight(weight);
    return font;
}

bool hasSymbol(const QString &name) {
    return QFile::exists(symbolPath(name));
}

QPixmap symbolPixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio) {
    static QHash<QString, QPixmap> cache;
    // All that shapes the pixels is in the key, alpha included, so a translucent and an opaque
    // tint of one symbol don't share a pixmap. Entries stay for the whole run.
    const QString key =
        QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(pixelSize).arg(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) return *found;

    QSvgRenderer renderer(symbolPath(name));
    // A missing or unreadable symbol is not cached, so each request for it tries the file again.
    if (!renderer.isValid()) return {};
    // The image is made in device pixels: 13 at a ratio of 1.5 gives 19.5, rounded to 20. Setting
    // the ratio on the pixmap below makes it show at about 13 again, but sharp.
    const int side = qMax(1, qRound(pixelSize * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, side, side));
        // The symbols are drawn in black; keep their coverage and paint it in the wanted colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

// The colour is fixed in the pixmap, so this label does not follow the palette by itself; a caller
// that needs that must set a new pixmap, as MessageCard does.
QLabel *symbolLabel(const QString &name, const QColor &color, int pixelSize, int boxWidth, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setPixmap(symbolPixmap(name, color, pixelSize, label->devicePixelRatioF()));
    label->setAlignment(Qt::AlignCenter);
    label->setProperty("symbol", name);
    if (boxWidth > 0) label->setFixedWidth(boxWidth);
    return label;
}

namespace {

// Sets three roles because widgets differ in the one they draw text with: labels use WindowText,
// input fields Text and buttons ButtonText. Each is set for all colour groups, so a disabled
// widget keeps this colour too.
void applyTextColor(QWidget *widget, const QColor &color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

}  // namespace

void setTextColor(QWidget *widget, ColorSource color) {
    followPalette(widget, QStringLiteral("textColor"), [widget, color = std::move(color)] { applyTextColor(widget, color()); });
}

// A fixed colour also goes through the follower, under the same key, so that it replaces an
// earlier source; otherwise the next recolour() would bring the old colour back.
void setTextColor(QWidget *widget, const QColor &color) {
    setTextColor(widget, ColorSource([color] { return color; }));
}

QLabel *caption(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    QFont font = popoverFont(10, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    label->setFont(font);
    setTextColor(label, secondarySource());
    return label;
}

QLabel *note(const QString &text, int pixelSize, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setFont(popoverFont(pixelSize));
    label->setWordWrap(true);
    setTextColor(label, secondarySource());
    return label;
}

SwitchButton::SwitchButton(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Reached with the Tab key only; a click flips the switch without taking the focus from
    // another widget.
    setFocusPolicy(Qt::TabFocus);
}

QSize SwitchButton::sizeHint() const {
    return {34, 20};
}

void SwitchButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 34 by 20 the track is 32 by 18 and the knob 14 wide, with its left edge at x =
    // 3 when off and at 33 - 2 - 14 = 17 when on.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? workPurple() : secondaryColor(0.45);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.45f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(workPurple(), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

Spinner::Spinner(QWidget *parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("In progress"));
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(workPurple(), 2, Qt::SolidLine, Qt::RoundCap));
    // drawArc() counts in sixteenths of a degree, anticlockwise. The negated start angle therefore
    // turns the three-quarter arc clockwise as m_angle grows.
    painter.drawArc(box, -m_angle * 16, 270 * 16);
}

void Spinner::timerEvent(QTimerEvent *) {
    // Twelve steps of 30 degrees, 80 ms apart, make one turn in just under a second.
    m_angle = (m_angle + 30) % 360;
    update();
}

void Spinner::showEvent(QShowEvent *) {
    // Zero means no timer is running. The check keeps a repeated show event from starting a second
    // timer whose id would overwrite the first, which hideEvent() could then no longer stop.
    if (!m_timer) m_timer = startTimer(80);
}

void Spinner::hideEvent(QHideEvent *) {
    if (m_timer) killTimer(m_timer);
    m_timer = 0;
}

LabelledSwitch::LabelledSwitch(QWidget *label, const QString &accessibleName, QWidget *parent)
    : QWidget(parent), m_label(label), m_switch(new SwitchButton) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(label, 1);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    m_switch->setAccessibleName(accessibleName);
    // Uses the button's clicked, not its toggled: setChecked() emits only the latter, so
    // setValue() stays silent while a click by mouse, keyboard or click() is reported with the new
    // position.
    connect(m_switch, &QAbstractButton::clicked, this, &LabelledSwitch::toggled);
}

bool LabelledSwitch::value() const {
    return m_switch->isChecked();
}

void LabelledSwitch::setValue(bool value) {
    if (m_switch->isChecked() != value) m_switch->setChecked(value);
}

// Receives releases that the label and its children leave unhandled; the switch handles its own. A
// release outside the row does nothing, so the user can drag away to cancel. click() flips the
// switch and emits clicked, so this path reports the change just as a click on the switch does.
void LabelledSwitch::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) {
        m_switch->click();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// The empty widget given to the base class becomes the row's label; the body fills it through
// label(), and the layouts take ownership of the texts.
OptionRow::OptionRow(const QString &title, const QString &detail, const QString &symbol, QWidget *parent)
    : LabelledSwitch(new QWidget, title, parent), m_title(new QLabel(title)), m_detail(new QLabel(detail)) {
    auto *row = new QHBoxLayout(label());
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(symbolLabel(symbol, workPurple(), 17, 22));

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_title->setFont(popoverFont(12, QFont::DemiBold));
    m_detail->setFont(popoverFont(10));
    setTextColor(m_detail, secondarySource());
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
}

QString OptionRow::title() const {
    return m_title->text();
}

QString OptionRow::detail() const {
    return m_detail->text();
}

// Dims the title to the detail's colour while the row is disabled. Both branches write the same
// follower key, so the latest state is what a later recolour() applies. The enabled colour is read
// from the Active group explicitly.
void OptionRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::EnabledChange) {
        if (isEnabled())
            setTextColor(m_title, [] { return QApplication::palette().color(QPalette::Active, QPalette::WindowText); });
        else
            setTextColor(m_title, secondarySource());
    }
    QWidget::changeEvent(event);
}

OptionRow *optionRow(const QString &title, const QString &detail, const QString &symbol, QWidget *parent) {
    return new OptionRow(title, detail, symbol, parent);
}

MessageCard::MessageCard(const QString &text, const QString &symbol, const QColor &color, QWidget *parent)
    : MessageCard(text, symbol, ColorSource([color] { return color; }), parent) {}

MessageCard::MessageCard(const QString &text, const QString &symbol, ColorSource color, QWidget *parent)
    : QFrame(parent),
      m_symbol(symbolLabel(symbol, color(), 13)),
      m_text(new QLabel(text)),
      m_symbolName(symbol),
      m_color(std::move(color)) {
    setObjectName(QStringLiteral("messageCard"));
    followPalette(this, QStringLiteral("card"), [this] {
        const QColor shade = m_color();
        // In a style sheet selector "--" stands for the "::" of a namespaced class. Naming the
        // class keeps the background and the corners off the labels inside the card.
        setStyleSheet(QStringLiteral("nocturo--MessageCard { background-color: %1; border-radius: 10px; }")
                          .arg(cssColor(shade, 0.07)));
        // The symbol's colour is part of its pixels, so it has to be rendered again for the new
        // shade.
        m_symbol->setPixmap(symbolPixmap(m_symbolName, shade, 13, m_symbol->devicePixelRatioF()));
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(11, 11, 11, 11);
    row->setSpacing(6);
    m_text->setFont(popoverFont(11));
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(m_text, m_color);
    row->addWidget(m_symbol, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
}

QString MessageCard::text() const {
    return m_text->text();
}

void MessageCard::setText(const QString &text) {
    // Writing the same text again changes nothing, so a repeated refresh leaves the user's
    // selection in the card alone.
    if (m_text->text() != text) m_text->setText(text);
}

MessageCard *messageCard(const QString &text, const QString &symbol, const QColor &color, QWidget *parent) {
    return new MessageCard(text, symbol, color, parent);
}

MessageCard *messageCard(const QString &text, const QString &symbol, ColorSource color, QWidget *parent) {
    return new MessageCard(text, symbol, std::move(color), parent);
}

}  // namespace nocturo
