#pragma once

// What a screen reader (through AT-SPI) needs beyond Qt's own interfaces:
// - The application's windows are listed from the application object, and Qt leaves popups out
//   of that list; the popover is one, so without this it cannot be reached at all. A window with
//   the property "accessibleTopLevel" set is listed while it is shown.
// - A TabButton is read as a tab (named by its title, selected while shown), and a widget of a
//   class of its own with the property "accessibleRole" (a QAccessible::Role) in that role.
// - Qt on Linux names a picker by its value and expects a label to name it: labelForScreenReaders
//   gives it one that is never shown.

#include <QPushButton>
#include <QString>

class QWidget;

namespace nocturo {

// A tab of the segmented switch. A class of its own, since Qt's interface for a push button is
// found before any other and reads a checkable one as a check box.
class TabButton : public QPushButton {
    Q_OBJECT

public:
    using QPushButton::QPushButton;
};

void installAccessibility();
void labelForScreenReaders(QWidget *control, const QString &name);

}  // namespace nocturo
