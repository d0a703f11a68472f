/*
 * Builds the styled widgets the popover's views are assembled from, and keeps small pieces of
 * shown state in step with the data. The factories return new widgets that belong to the given
 * parent or, without one, to whoever places them in a layout. Card backgrounds are passed on as
 * functions, so they can be worked out again when the palette changes. The update helpers compare
 * before replacing a text, list or colour, which makes repeated calls cheap.
 */
#include "ui/tab_controls.h"

#include "session/session_model.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>

namespace nocturo {

QLabel *textLabel(const QString &text, int pixelSize, QFont::Weight weight, bool rounded) {
    auto *label = new QLabel(text);
    label->setFont(popoverFont(pixelSize, weight, rounded));
    return label;
}

// The alpha comes to 0.36 times `opacity`: 0.5 gives 0.18, and 0.4 gives 0.144.
QString quaternaryFillCss(qreal opacity) {
    // The same grey as the popover's setup card, so all cards read as one family.
    return cssColor(QColor(116, 116, 128), 0.18 * opacity * 2);
}

QFrame *cardFrame(const QString &name, const QString &background, int radius, QWidget *parent) {
    return cardFrame(name, std::function<QString()>([background] { return background; }), radius, parent);
}

QFrame *cardFrame(const QString &name, std::function<QString()> background, int radius, QWidget *parent) {
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    followPalette(frame, QStringLiteral("card"), [frame, name, background = std::move(background), radius] {
        // The selector carries the object name because a QLabel is a QFrame too: a bare QFrame
        // rule would give labels inside the card the same fill and corners.
        frame->setStyleSheet(
            QStringLiteral("QFrame#%1 { background-color: %2; border-radius: %3px; }").arg(name, background()).arg(radius));
    });
    return frame;
}

QFrame *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setTextColor(line, secondarySource(0.35));
    return line;
}

void setElidedText(QWidget *widget, const QString &text, int width) {
    // Measured with the font the widget has now, so the font must be set before this call.
    const QString shown = widget->fontMetrics().elidedText(text, Qt::ElideRight, width);
    widget->setProperty("fullText", text);
    widget->setToolTip(shown != text ? text : QString());
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        if (button->text() != shown) button->setText(shown);
    } else if (auto *label = qobject_cast<QLabel *>(widget)) {
        if (label->text() != shown) label->setText(shown);
    }
}

QToolButton *smallButton(const QString &title, const QString &name, QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(title);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setFont(popoverFont(11));
    return button;
}

void showRunningApps(QComboBox *picker, QList<QString> &listed, const QList<RunningApp> &apps,
                     const QString &placeholder, const QString &selected) {
    QList<QString> ids;
    for (const RunningApp &app : apps) ids.append(app.id());
    const QSignalBlocker blocker(picker);
    // The count covers a first call without applications: both lists are empty and equal then, but
    // the placeholder still has to be added.
    if (ids != listed || picker->count() == 0) {
        listed = ids;
        picker->clear();
        picker->addItem(placeholder, QString());
        for (const RunningApp &app : apps) picker->addItem(app.name, app.id());
    }
    // An identifier that no item carries gives -1, which leaves the picker without a selection.
    picker->setCurrentIndex(picker->findData(selected));
}

void setPreference(SessionModel &model, bool WorkPreferences::*field, bool value) {
    WorkPreferences preferences = model.preferences();
    preferences.*field = value;
    model.setPreferences(std::move(preferences));
}

IndicatorDot::IndicatorDot(int diameter, QWidget *parent) : QWidget(parent) {
    setFixedSize(diameter, diameter);
}

void IndicatorDot::setColor(const QColor &color) {
    // The same colour set again costs no repaint.
    if (m_color == color) return;
    m_color = color;
    setProperty("dotColor", color);
    update();
}

void IndicatorDot::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(rect());
}

}  // namespace nocturo
