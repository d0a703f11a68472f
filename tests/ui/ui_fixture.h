#pragma once

// A model on fakes and an AppDelegate wired to record what it shows the user: the alerts it ran
// (answered from a script), the beeps, and the exit it asked for. The delegate serves its bus name
// on a private session bus of this test process.

#include "automation/global_shortcuts.h"
#include "fake_hot_key_registration.h"
#include "fake_session_parts.h"
#include "harness/await.h"
#include "harness/private_bus.h"
#include "session/session_model.h"
#include "support/detached.h"
#include "ui/app_delegate.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace nocturo::test {

inline bool settled(SessionModel &model) {
    return processEventsUntil([&] { return !model.isBusy(); });
}

// One private bus for the whole test program: Qt reads the address once.
inline PrivateBus &testSessionBus() {
    static PrivateBus *bus = [] {
        auto *created = new PrivateBus(PrivateBusOptions{.kind = BusKind::session});
        if (const std::string failure = created->start(); !failure.empty())
            ADD_FAILURE() << "private session bus: " << failure;
        return created;
    }();
    return *bus;
}

inline QDBusConnection connectionNamed(const QString &name) {
    return QDBusConnection::connectToBus(QString::fromStdString(testSessionBus().address()), name);
}

struct DelegateRecorder {
    std::vector<Alert> alerts;
    std::deque<int> answers;  // the button chosen for each alert; 0 when none is queued
    int beeps = 0;
    std::optional<int> exitStatus;
    std::vector<Notification> notifications;
};

// Records what would have gone to the desktop's notification service.
class RecordingNotifier final : public Notifying {
public:
    explicit RecordingNotifier(std::shared_ptr<DelegateRecorder> recorder) : m_recorder(std::move(recorder)) {}
    void notify(const Notification &notification) override { m_recorder->notifications.push_back(notification); }

private:
    std::shared_ptr<DelegateRecorder> m_recorder;
};

class DelegateFixture : public testing::Test {
protected:
    // Builds a delegate over `fakes`; `launch` runs applicationDidFinishLaunching and lets the
    // first state be read.
    std::unique_ptr<AppDelegate> makeDelegate(bool launch = true, const QString &connection = QStringLiteral("first")) {
        auto model = fakes.makeModel();
        AppDelegate::Parts parts;
        parts.model = std::move(model);
        hotKeys = std::make_shared<FakeHotKeyRegistration>();
        hotKeys->installFailure = hotKeyInstallFailure;
        parts.shortcuts = std::make_unique<GlobalShortcuts>(hotKeys);
        parts.sessionBus = connectionNamed(connection);
        parts.runAlert = [recorder = recorder](const Alert &alert) {
            recorder->alerts.push_back(alert);
            if (recorder->answers.empty()) return 0;
            const int answer = recorder->answers.front();
            recorder->answers.pop_front();
            return answer;
        };
        parts.beep = [recorder = recorder] { ++recorder->beeps; };
        parts.moveBundleToTrash = [this]() -> std::optional<QString> {
            ++trashMoves;
            return trashFailure;
        };
        parts.isPackageInstall = [this] { return packageInstall; };
        parts.exit = [recorder = recorder](int status) { recorder->exitStatus = status; };
        parts.handleQuitSignals = false;
        parts.observeWake = false;
        parts.notifier = std::make_unique<RecordingNotifier>(recorder);
        auto delegate = std::make_unique<AppDelegate>(std::move(parts));
        delegate->setStartedAtLogin(atLogin);
        if (launch) {
            delegate->applicationDidFinishLaunching();
            EXPECT_TRUE(processEventsUntil([&] {
                return delegate->isPopoverShown() || delegate->terminated() ||
                       (atLogin && delegate->model().helperReady() && !delegate->model().isBusy());
            }));
        }
        return delegate;
    }

    FakeSessionParts fakes;
    bool atLogin = false;  // launched as the autostart entry launches it
    std::optional<AutomationInterfaceError> hotKeyInstallFailure;
    std::shared_ptr<FakeHotKeyRegistration> hotKeys;
    std::shared_ptr<DelegateRecorder> recorder = std::make_shared<DelegateRecorder>();
    int trashMoves = 0;
    std::optional<QString> trashFailure;
    bool packageInstall = false;
};

}  // namespace nocturo::test
