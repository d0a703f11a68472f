#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

namespace nocturo {

// The tray item's picture. Panels show no text beside a tray icon, so a countdown is drawn into
// the icon itself: the symbol shrinks to the upper part and the time fills the lower part in bold
// digits, large enough to read at panel size. Times of an hour or more are drawn as "1h05" (hours
// and minutes), because seven characters cannot be read in 22 pixels; the tooltip keeps the full
// text.
//
// `symbol` is "pill" or "pill.fill"; `countdown` is the model's countdown ("0:42", "1:05:09").
QImage statusIconImage(const QString &symbol, const std::optional<QString> &countdown, int size);
// The icon at the sizes panels ask for (16 to 64 pixels).
QIcon statusIcon(const QString &symbol, const std::optional<QString> &countdown);
// What the icon shows of a countdown: "0:42" stays, "1:05:09" becomes "1h05".
QString iconCountdownText(const QString &countdown);

}  // namespace nocturo
