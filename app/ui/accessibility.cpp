/*
 * Feeds Qt's accessibility layer through one factory function: the application object gets a child
 * list extended with popups, tab buttons get a tab interface, and other widgets can take a role
 * from a property. A null answer leaves the choice to Qt. Picker names take a separate way,
 * through hidden buddy labels.
 */
#include "ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace nocturo {

namespace {

// Popups are numbered after Qt's own children: with two of those and one popup shown, the popup is
// child 2. The three overrides must agree on this order. The list is rebuilt on each call, so
// indexes shift as popups show and hide.
class ApplicationWithPopups : public QAccessibleApplication {
public:
    int childCount() const override { return QAccessibleApplication::childCount() + int(shownPopups().size()); }
    QAccessibleInterface *child(int index) const override {
        const int own = QAccessibleApplication::childCount();
        if (index < own) return QAccessibleApplication::child(index);
        const QList<QWidget *> popups = shownPopups();
        // A popup may have closed since the caller counted, so an index past the end gives null.
        return index - own < popups.size() ? QAccessible::queryAccessibleInterface(popups.at(index - own)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        if (const int index = QAccessibleApplication::indexOfChild(child); index >= 0) return index;
        // A null child or an object that is no widget becomes a null pointer, which the list never
        // holds, so the answer is -1.
        const int found = int(shownPopups().indexOf(child ? qobject_cast<QWidget *>(child->object()) : nullptr));
        return found < 0 ? -1 : QAccessibleApplication::childCount() + found;
    }

private:
    static QList<QWidget *> shownPopups() {
        QList<QWidget *> popups;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowType() == Qt::Popup &&
                widget->property("accessibleTopLevel").toBool())
                popups.append(widget);
        return popups;
    }
};

// A tab of the segmented switch: named by its title, selected while it is the one shown.
class TabAccessible : public QAccessibleWidget {
public:
    explicit TabAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::PageTab) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return button()->text();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = button()->isChecked();
        return state;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override {
        if (name == pressAction()) button()->click();
    }

private:
    // The cast holds because interfaceFor creates this class for a TabButton only.
    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }
};

QAccessibleInterface *interfaceFor(const QString &className, QObject *object) {
    if (object == QCoreApplication::instance() && className == QLatin1String("QApplication"))
        return new ApplicationWithPopups;
    // Asked once per class of the object, most derived first: answered for that one only.
    if (!object || !object->isWidgetType() || className != QLatin1String(object->metaObject()->className()))
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (qobject_cast<TabButton *>(widget)) return new TabAccessible(widget);
    // The role is read once, as the interface is created, so set the property before anything asks
    // for the widget's interface.
    const QVariant role = object->property("accessibleRole");
    if (!role.isValid()) return nullptr;
    return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

void installAccessibility() {
    // The static's initializer runs once, so repeated calls do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&interfaceFor);
        return true;
    }();
    (void)installed;
}

// Call this once the control has its final parent: the label is created under that parent, which
// owns it.
void labelForScreenReaders(QWidget *control, const QString &name) {
    // A sibling label whose buddy is the control: Qt reports it as the control's label.
    auto *label = new QLabel(name, control->parentWidget());
    label->setBuddy(control);
    label->hide();
}

}  // namespace nocturo
