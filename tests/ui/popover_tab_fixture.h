#pragma once

// A popover over a model on fakes, opened on one of its tabs, for the tab tests: the model reads
// the preferences an earlier run stored and takes its first sample of the machine.

#include "fake_session_parts.h"
#include "harness/await.h"
#include "session/session_model.h"
#include "ui/work_popover.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollArea>

#include <memory>

namespace nocturo::test {

// Lets the posted layout requests run, so a grab shows the geometry the user would see.
inline void settleLayouts() {
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();
}

// Whether the page ends inside the popover's scrolling area (its content is never scrolled sideways).
inline bool fitsThePopover(WorkPopover &popover, QWidget &page) {
    settleLayouts();
    QWidget *viewport = popover.findChild<QScrollArea *>(QStringLiteral("contentScroll"))->viewport();
    return page.mapTo(viewport, QPoint(page.width(), 0)).x() <= viewport->width();
}

template <typename Page, WorkPopover::Tab shown>
class PopoverTabFixture : public testing::Test {
protected:
    // Builds the model and the popover on the tab, with `preferences` stored by an earlier run,
    // and takes the first sample of the machine.
    void open(const WorkPreferences &preferences = {}) {
        fakes.storePreferences(preferences);
        model = fakes.makeModel();
        popover = std::make_unique<WorkPopover>(
            *model, model->monitor(), model->screen(), model->drives(), [] {}, [] {}, [] {}, shown);
        popover->show();
        sample();
    }
    void sample() { await(model->monitor().refresh()); }

    Page &tab() const { return *static_cast<Page *>(popover->page(shown)); }
    template <typename T>
    T *child(const char *name) const {
        T *found = tab().template findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    FakeSessionParts fakes;
    std::unique_ptr<SessionModel> model;
    std::unique_ptr<WorkPopover> popover;
};

}  // namespace nocturo::test
