#pragma once

#include <QWidget>

namespace nocturo {

// One page of the popover's tab switch (Session, Automatic, Settings). The popover is built once
// and redrawn from its observed objects: on every changed() of the model, the monitor, the screen
// controller or the drive controller it calls refresh() on each page, which re-reads what it shows
// and writes it into its widgets without emitting the widgets' user signals.
//
// A page gets what it observes through its constructor and keeps its own view state (the user's
// choices before they reach the model) for the whole run; it is shown and hidden, never rebuilt.
class PopoverPage : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    virtual void refresh() = 0;
};

}  // namespace nocturo
