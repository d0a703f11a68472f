#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

namespace nocturo {

// The tray item's picture. Panels show no text beside a tray icon, so a countdown is drawn into
// the icon itself: the symbol shrinks to the upper part and the time fills the lower part in bold
// characters. At most three characters ("2h", "59m", "45s") keep them large enough to read at 16
// and 22 pixels; the tooltip says the time to the minute and the popover keeps the exact one.
//
// `symbol` is "pill" or "pill.fill"; `countdown` is the model's countdown ("0:42", "1:05:09").
QImage statusIconImage(const QString &symbol, const std::optional<QString> &countdown, int size);
// The icon at the sizes panels ask for (16 to 64 pixels). Without a countdown it also carries the
// name of its symbolic theme icon where the installation put one in the icon theme, so that a
// StatusNotifierItem panel can draw it in the panel's own colour; the drawn picture is what
// every other panel shows.
QIcon statusIcon(const QString &symbol, const std::optional<QString> &countdown);
// The theme name of a symbol's symbolic icon ("local.plenor.Nocturo-symbolic" for "pill",
// "local.plenor.Nocturo-active-symbolic" for "pill.fill"), when an icon theme folder among the
// data folders has it; empty otherwise.
QString symbolicIconName(const QString &symbol);
// The icon theme folder ("<data folder>/icons") that holds such a name, for panels that look only
// in their own folders; empty when none does.
QString symbolicIconThemePath(const QString &name);

// The seconds a countdown stands for ("1:05:09" is 3909); nothing when it is not one.
std::optional<int> countdownSeconds(const QString &countdown);
// What the icon shows of a countdown: whole hours from an hour on ("1h" for 1:05:09; "4d" from
// 100 hours on), whole minutes below ("59m" for 59:59), seconds in the last minute ("45s").
QString iconCountdownText(const QString &countdown);
// What the tooltip says of it: "1 h 05 min left", "59 min left", and in the last minute "45 s left".
QString toolTipCountdownText(const QString &countdown);
// What the written label beside the icon says of it: hours and minutes from an hour on ("1h 05m"),
// whole minutes below ("59m"), and in the last minute the countdown itself ("0:42"). Above the
// last minute it changes once a minute, as the icon and the tooltip do.
QString labelCountdownText(const QString &countdown);
// The widest text of the same form (every digit a "0"), so that the host keeps the label's width.
QString labelGuideText(const QString &label);

// Whether the session's tray host opens the menu on a single click and activates the item only on
// a double click (GNOME Shell's AppIndicator extension), told from XDG_CURRENT_DESKTOP's list
// ("ubuntu:GNOME"): there the menu itself must offer the popover.
bool trayHostOpensMenuOnClick(const QString &currentDesktops);
bool trayHostOpensMenuOnClick();
// Whether the tray host draws the item's text label beside its icon: the same host, the only one
// that does.
bool trayHostShowsLabel(const QString &currentDesktops);
bool trayHostShowsLabel();

}  // namespace nocturo
