#pragma once

// Small pieces the popover and its tabs share: the round indicator dots, dividers, the translucent card backgrounds,
// the running-application pickers, and the switches that write one field of the preferences.

#include "monitor/system_snapshot.h"
#include "session/work_preferences.h"
#include "ui/popover_style.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QComboBox;

namespace nocturo {

class SessionModel;

// A label of `pixelSize` in the popover's font.
QLabel *textLabel(const QString &text, int pixelSize, QFont::Weight weight = QFont::Normal, bool rounded = false);
// The quaternary fill of the card backgrounds at `opacity`.
QString quaternaryFillCss(qreal opacity);
// A card: a frame named `name` on `background`, with rounded corners of `radius`.
QFrame *cardFrame(const QString &name, const QString &background, int radius, QWidget *parent = nullptr);
// The same with a background worked out from the palette, again at each light/dark change.
QFrame *cardFrame(const QString &name, std::function<QString()> background, int radius, QWidget *parent = nullptr);
// A thin horizontal rule in the secondary colour.
QFrame *divider(QWidget *parent = nullptr);
// Shows `text` on a checkbox or label cut with an ellipsis to `width`, with the whole text as its
// tooltip when cut and in its "fullText" property: a long name must not widen the popover.
void setElidedText(QWidget *widget, const QString &text, int width);
// A small bordered button with an 11-high title, as narrow as its title allows.
QToolButton *smallButton(const QString &title, const QString &name, QWidget *parent = nullptr);
// Lists `apps` in `picker` after `placeholder` (each item's data is the application's identifier)
// and selects `selected`, without emitting the picker's signals. The items are rebuilt only when
// the applications differ from `listed`, the identifiers listed last time, which it updates.
void showRunningApps(QComboBox *picker, QList<QString> &listed, const QList<RunningApp> &apps,
                     const QString &placeholder, const QString &selected);
// Sets one switch of the model's preferences; the model stores and applies it at once.
void setPreference(SessionModel &model, bool WorkPreferences::*field, bool value);

// A filled circle; its colour is also readable as the "dotColor" property.
class IndicatorDot : public QWidget {
    Q_OBJECT

public:
    explicit IndicatorDot(int diameter, QWidget *parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

protected:
    void paintEvent(class QPaintEvent *event) override;

private:
    QColor m_color;
};

}  // namespace nocturo
