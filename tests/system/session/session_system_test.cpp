// SessionModel with the application's real power control (process runner, tool, helper client)
// against the real helper and tool in a private mount namespace. The helper runs as root and
// serves `nobody`; the model runs as `nobody` in a forked child. Everything else the model owns
// (monitor readers, screen, drives, clock) is faked, so time moves by hand and nothing on this
// machine is touched.
#include "fakes/fake_session_parts.h"
#include "harness/await.h"
#include "harness/live_helper.h"
#include "power/power_control_error.h"
#include "power/power_controller.h"
#include "power/power_helper_requesting.h"
#include "power/system_power_process_runner.h"
#include "power/unix_power_helper_client.h"
#include "session/session_model.h"
#include "system/application_side_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using namespace nocturo;
using namespace std::chrono_literals;
using test::LiveHelper;

namespace {

// The real client, with a record of every exchange the model made through it.
class RecordingHelperClient final : public PowerHelperRequesting {
public:
    // The record is appended after the co_await, so a request that throws leaves no entry; the
    // list holds answered commands, in the order their answers came.
    QCoro::Task<QString> request(QString command) override {
        const QString answer = co_await m_client.request(command);
        exchanges.append(command + QStringLiteral(" -> ") + answer);
        co_return answer;
    }
    QStringList exchanges;

private:
    UnixPowerHelperClient m_client;
};

// A model wired as the application wires its power control, reading with the built tool.
struct LiveModel {
    test::FakeSessionParts fakes;
    // Shared with the controller, so the test can still read the record after the parts have been
    // moved into the model.
    std::shared_ptr<RecordingHelperClient> client = std::make_shared<RecordingHelperClient>();
    std::unique_ptr<SessionModel> model;

    LiveModel() {
        auto parts = fakes.parts();
        parts.controller = std::make_shared<PowerController>(std::make_shared<SystemPowerProcessRunner>(), client,
                                                             QString::fromStdString(LiveHelper::builtTool()));
        model = std::make_unique<SessionModel>(std::move(parts));
    }

    // What the machine says now, as the application's side sees it.
    std::string machine() const {
        // An empty optional means the tool gave no reading. It gets a text of its own, so a failed
        // reading cannot pass for normal sleep.
        const auto disabled = LiveHelper::sleepDisabled();
        std::string text = !disabled ? "tool unreadable" : (*disabled ? "tool 1" : "tool 0");
        text += std::filesystem::exists(LiveHelper::markerPath) ? ", marker" : ", no marker";
        return text;
    }
    // Takes the record and empties it, so each call returns just the exchanges made since the one
    // before. Call it once and drop the result to leave a step out of the next line.
    std::string exchanges() {
        const std::string text = client->exchanges.join(QStringLiteral(", ")).toStdString();
        client->exchanges.clear();
        return text;
    }
    std::string state() const {
        std::string text = model->isActive() ? "active" : "inactive";
        if (model->message()) text += ", message: " + model->message()->toStdString();
        return text;
    }
};

class SessionWithLiveHelper : public test::ApplicationSideTest {};

}  // namespace

TEST_F(SessionWithLiveHelper, ATimedSessionTakesRenewsAndGivesBackTheLease) {
    // What the body wants checked goes into the returned text, one line for each stage, and the
    // parent compares the whole transcript in one piece.
    const std::string transcript = asApplicationUser([](const std::function<void()> &) {
        LiveModel live;
        std::string out;
        test::await(live.model->tick());
        out += "idle: " + live.state() + "; " + live.machine() + "; [" + live.exchanges() + "]\n";

        test::await(live.model->startSession(SessionMode::duration, 30));
        out += "started: " + live.state() + "; " + live.machine() + "; [" + live.exchanges() + "]\n";

        // The fake clock jumps, so no real time passes. 20 s is enough for the next tick to renew:
        // the expected line shows one lease request and no ping before it.
        live.fakes.clock.advance(20s);
        test::await(live.model->tick());
        out += "20 s later: " + live.state() + "; " + live.machine() + "; [" + live.exchanges() + "]\n";

        test::await(live.model->stopAll());
        out += "stopped: " + live.state() + "; " + live.machine() + "; [" + live.exchanges() + "]\n";
        return out;
    });
    EXPECT_EQ(transcript,
              "idle: inactive; tool 0, no marker; []\n"
              "started: active; tool 1, marker; [ping -> OK 2, ping -> OK 2, lease -> OK awake]\n"
              "20 s later: active; tool 1, marker; [lease -> OK awake]\n"
              "stopped: inactive; tool 0, no marker; [ping -> OK 2, normal -> OK normal]\n");
    // Asked once more from the parent, after the child's work is done. An optional without a value
    // does not equal false, so an unreadable tool fails here too.
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

TEST_F(SessionWithLiveHelper, QuitGivesSleepBackBeforeItAllowsTheApplicationToEnd) {
    const std::string transcript = asApplicationUser([](const std::function<void()> &) {
        LiveModel live;
        test::await(live.model->startSession(SessionMode::indefinite));
        std::string out = "started: " + live.state() + "; " + live.machine() + "\n";
        // Drops the exchanges of the start, so the brackets in the second line hold what the quit
        // alone sent.
        live.exchanges();
        // Awaited into a variable of its own first, so that state, machine and exchanges below are
        // read after the quit preparation has finished.
        const bool mayQuit = test::await(live.model->prepareToQuit());
        out += std::string(mayQuit ? "may quit" : "refused") + ": " + live.state() + "; " + live.machine() + "; [" +
               live.exchanges() + "]\n";
        return out;
    });
    EXPECT_EQ(transcript,
              "started: active; tool 1, marker\n"
              "may quit: inactive; tool 0, no marker; [ping -> OK 2, normal -> OK normal]\n");
}

TEST_F(SessionWithLiveHelper, AQuitWithTheHelperGoneIsRefusedAndTheLoopRenewsOnceItIsBack) {
    // The first function is the application's side. The second belongs to the parent and answers
    // each waitForParent(): step 0 kills the helper, step 1 starts it again. The number and order
    // of the waits must therefore match these steps.
    const std::string transcript = asApplicationUser(
        [](const std::function<void()> &waitForParent) {
            LiveModel live;
            test::await(live.model->startSession(SessionMode::indefinite));
            std::string out = "started: " + live.state() + "; " + live.machine() + "\n";
            live.exchanges();

            waitForParent();  // the helper crashes; sleep stays disabled under its lease
            // With no helper to answer, sleep cannot be given back, so the model refuses, stays
            // active and keeps the failure as its message. The tool still reads 1 and the marker
            // is still there.
            const bool mayQuit = test::await(live.model->prepareToQuit());
            out += std::string(mayQuit ? "may quit" : "refused") + ": " + live.state() + "; " + live.machine() + "\n";

            waitForParent();  // the service manager starts it again
            live.fakes.clock.advance(20s);
            test::await(live.model->tick());
            // The record was not emptied after the refused quit, yet the lease is its sole entry,
            // because the failed request added nothing. The renewal has also cleared the message,
            // so the state reads plain "active" again.
            out += "20 s later: " + live.state() + "; " + live.machine() + "; [" + live.exchanges() + "]\n";
            test::await(live.model->stopAll());
            out += "stopped: " + live.state() + "; " + live.machine() + "\n";
            return out;
        },
        [this, step = 0]() mutable {
            if (step++ == 0) {
                helper->kill();
            } else {
                // ASSERT needs a function that returns void, which this lambda is. A failure
                // leaves the lambda, not the test around it.
                ASSERT_TRUE(helper->start()) << helper->standardError();
            }
        });
    EXPECT_EQ(transcript,
              "started: active; tool 1, marker\n"
              "refused: active, message: Could not end the session: " +
                  PowerControlError::helperUnavailable().message().toStdString() +
                  "; tool 1, marker\n"
                  "20 s later: active; tool 1, marker; [lease -> OK awake]\n"
                  "stopped: inactive; tool 0, no marker\n");
}
