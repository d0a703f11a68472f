// GlobalShortcuts against a recording registration, and the X11 registration where there is no
// X11 connection (these tests run on the offscreen platform).

#include "automation/global_shortcuts.h"
#include "automation/automation_interface_error.h"
#include "automation/x11_hot_key_registration.h"
#include "fakes/fake_hot_key_registration.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

namespace nocturo {
namespace {

using test::FakeHotKeyRegistration;
using Calls = std::vector<std::string>;

// The last line differs from the first default in its third number only, which shows that equality
// takes that number into account.
TEST(ShortcutDefinitionTest, DefaultsAreControlOptionCommandASD) {
    const auto defaults = ShortcutDefinition::defaults();
    EXPECT_EQ(defaults[0], (ShortcutDefinition{1, 0, 0x1900}));
    EXPECT_EQ(defaults[1], (ShortcutDefinition{2, 2, 0x1900}));
    EXPECT_EQ(defaults[2], (ShortcutDefinition{3, 1, 0x1900}));
    EXPECT_NE(defaults[0], (ShortcutDefinition{1, 0, 0x1B00}));
}

// Holds a fake that records what it is told, and a list of the callbacks that ran. One shows what
// GlobalShortcuts asks of the registration, the other where a press ends up.
class GlobalShortcutsTest : public ::testing::Test {
protected:
    // Gives nullopt on success and otherwise the message for the user. The callbacks capture the
    // fixture, so they append to the list of the running test.
    std::optional<QString> start(GlobalShortcuts &shortcuts) {
        return shortcuts.start([this] { pressed.emplace_back("toggle session"); },
                               [this] { pressed.emplace_back("toggle screen"); },
                               [this] { pressed.emplace_back("stop all"); });
    }

    // Shared, so that the fake outlives the GlobalShortcuts under test and its calls can still be
    // read after that object is destroyed.
    std::shared_ptr<FakeHotKeyRegistration> fake = std::make_shared<FakeHotKeyRegistration>();
    Calls pressed;
};

TEST_F(GlobalShortcutsTest, StartRegistersTheThreeDefaultsAndRoutesPresses) {
    GlobalShortcuts shortcuts(fake);
    EXPECT_EQ(start(shortcuts), std::nullopt);
    EXPECT_TRUE(shortcuts.isRegistered());
    EXPECT_EQ(shortcuts.actionCount(), 3u);
    // The order is part of the contract: old hot keys are cleared first, and the handler is
    // installed before the first key is registered, so no press can come without one.
    EXPECT_EQ(fake->calls, (Calls{"removeAll", "install", "register 1", "register 2", "register 3"}));
    const auto defaults = ShortcutDefinition::defaults();
    EXPECT_EQ(fake->registered, std::vector<ShortcutDefinition>(defaults.begin(), defaults.end()));

    fake->press(2);
    EXPECT_EQ(pressed, Calls{"toggle screen"});
    // No shortcut has the number 7, so the press is dropped and the list stays as it was.
    fake->press(7);
    EXPECT_EQ(pressed, Calls{"toggle screen"});
    fake->press(1);
    fake->press(3);
    EXPECT_EQ(pressed, (Calls{"toggle screen", "toggle session", "stop all"}));
}

struct FailureRow {
    const char *name;
    std::optional<AutomationInterfaceError> installFailure;
    // The number of the registration to refuse; 0 refuses none, as in the row where install
    // already fails.
    int failingRegister;
    Calls calls;
    QString message;
};

// A start either succeeds as a whole or is undone. When the second key is refused, the third is
// not tried, and a closing removeAll takes back the first.
TEST_F(GlobalShortcutsTest, AnyFailureLeavesEverythingUnregistered) {
    const std::vector<FailureRow> rows{
        {"second register refused",
         std::nullopt,
         2,
         {"removeAll", "install", "register 1", "register 2", "removeAll"},
         "The keyboard shortcuts could not be registered (X11 error -50). Another app may already use them."},
        {"third register refused",
         std::nullopt,
         3,
         {"removeAll", "install", "register 1", "register 2", "register 3", "removeAll"},
         "The keyboard shortcuts could not be registered (X11 error -50). Another app may already use them."},
        {"install refused",
         AutomationInterfaceError::hotKey(-1),
         0,
         {"removeAll", "install", "removeAll"},
         "The keyboard shortcuts could not be registered (X11 error -1). Another app may already use them."},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A new fake for each row, because its recorded calls would otherwise run on from one row
        // into the next.
        auto registration = std::make_shared<FakeHotKeyRegistration>();
        registration->installFailure = row.installFailure;
        registration->failingRegister = row.failingRegister;
        // Set for all rows, but it matters only where a registration is refused: the install row
        // reports its own -1, not -50.
        registration->registerFailure = AutomationInterfaceError::hotKey(-50);
        GlobalShortcuts shortcuts(registration);
        EXPECT_EQ(start(shortcuts), row.message);
        EXPECT_EQ(registration->calls, row.calls);
        EXPECT_TRUE(registration->registered.empty());
        EXPECT_EQ(shortcuts.actionCount(), 0u);
        EXPECT_FALSE(shortcuts.isRegistered());
        // A press after the failed start must find no callback, although a handler may have been
        // installed on the way.
        registration->press(1);
        EXPECT_TRUE(pressed.empty());
        // Stopping after a failed start is harmless.
        shortcuts.stop();
        EXPECT_FALSE(shortcuts.isRegistered());
    }
}

TEST_F(GlobalShortcutsTest, StopUnregistersAndStartingAgainStartsClean) {
    GlobalShortcuts shortcuts(fake);
    ASSERT_EQ(start(shortcuts), std::nullopt);
    // A copy taken while the shortcuts are running, so the handler can still be called after
    // stop().
    const auto action = fake->action;
    shortcuts.stop();
    EXPECT_FALSE(shortcuts.isRegistered());
    EXPECT_EQ(shortcuts.actionCount(), 0u);
    EXPECT_EQ(fake->calls.back(), "removeAll");
    action(1);  // a press the window system delivered late
    EXPECT_TRUE(pressed.empty());

    fake->calls.clear();
    ASSERT_EQ(start(shortcuts), std::nullopt);
    // Starting twice without a stop must replace the first set: three keys stay registered, not
    // six, and one press runs its callback once.
    ASSERT_EQ(start(shortcuts), std::nullopt);
    EXPECT_EQ(fake->registered.size(), 3u);
    fake->press(3);
    EXPECT_EQ(pressed, Calls{"stop all"});
}

// The callback calls stop(), which clears the stored callbacks while one of them is still running.
// Handling a press must therefore not touch anything that stop() has removed.
TEST_F(GlobalShortcutsTest, AnActionMayStopTheShortcuts) {
    GlobalShortcuts shortcuts(fake);
    ASSERT_EQ(shortcuts.start([&] { shortcuts.stop(); }, [] {}, [] {}), std::nullopt);
    fake->press(1);
    EXPECT_FALSE(shortcuts.isRegistered());
    EXPECT_EQ(fake->calls.back(), "removeAll");
}

TEST_F(GlobalShortcutsTest, DestructionRemovesTheHotKeysThroughAQueuedCall) {
    // Declared outside the block so that the handler outlives the object it reports to.
    std::function<void(std::uint32_t)> action;
    {
        GlobalShortcuts shortcuts(fake);
        ASSERT_EQ(start(shortcuts), std::nullopt);
        action = fake->action;
        fake->calls.clear();
    }
    // The destructor itself has not called the registration yet; it has only queued the removal.
    EXPECT_TRUE(fake->calls.empty());
    // The object is gone: its weak lookup finds nothing.
    action(1);
    EXPECT_TRUE(pressed.empty());
    // Runs the queued call, which must work without the destroyed object.
    QCoreApplication::processEvents();
    EXPECT_EQ(fake->calls, Calls{"removeAll"});
}

// Checks the real registration directly and then through GlobalShortcuts, on a platform that
// offers no X11 connection.
TEST(X11HotKeyRegistrationTest, WithoutAnX11ConnectionInstallFailsWithMinusOne) {
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    X11HotKeyRegistration registration;
    try {
        registration.install([](std::uint32_t) {});
        ADD_FAILURE() << "installed without X11";
    } catch (const AutomationInterfaceError &error) {
        EXPECT_EQ(error, AutomationInterfaceError::hotKey(-1));
    }
    try {
        // A key without an installed handler fails with another error than the missing connection,
        // so callers can tell the two apart.
        registration.registerHotKey(ShortcutDefinition::defaults()[0]);
        ADD_FAILURE() << "registered without a handler";
    } catch (const AutomationInterfaceError &error) {
        EXPECT_EQ(error, AutomationInterfaceError::unavailable());
    }
    // Must not throw although nothing was installed, since a failed start also ends with
    // removeAll.
    registration.removeAll();

    // Built without a fake, so it uses the X11 registration, and the -1 from above reappears in
    // the user's message.
    GlobalShortcuts shortcuts;
    EXPECT_EQ(shortcuts.start([] {}, [] {}, [] {}),
              "The keyboard shortcuts could not be registered (X11 error -1). Another app may already use them.");
    EXPECT_FALSE(shortcuts.isRegistered());
}

}  // namespace
}  // namespace nocturo
