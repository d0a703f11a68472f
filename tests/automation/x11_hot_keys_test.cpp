// GlobalShortcuts with the real X11 registration on a private Xvfb; key presses come from xdotool
// and competing grabs from a second X client.

#include "automation/automation_interface_error.h"
#include "automation/global_shortcuts.h"
#include "automation/x11_hot_key_registration.h"
#include "harness/await.h"
#include "harness/private_bus.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace nocturo {
namespace {

constexpr std::uint16_t controlOptionCommand = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
constexpr std::array<std::uint16_t, 4> lockVariants{0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK,
                                                    XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};

// Another application on the same display.
class OtherClient {
public:
    OtherClient() : connection(xcb_connect(nullptr, nullptr)) {
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~OtherClient() { xcb_disconnect(connection); }

    std::uint8_t keycode(xcb_keysym_t keysym) const {
        const xcb_setup_t *setup = xcb_get_setup(connection);
        auto *reply = xcb_get_keyboard_mapping_reply(
            connection,
            xcb_get_keyboard_mapping(connection, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        std::uint8_t found = 0;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply); ++i) {
            if (syms[i] == keysym) {
                found = static_cast<std::uint8_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
                break;
            }
        }
        std::free(reply);
        return found;
    }

    // Grabs Control-Alt-Super + the key with every lock variant; the X error code of the first
    // refusal, or 0.
    int grab(xcb_keysym_t keysym) {
        int refusal = 0;
        for (const std::uint16_t variant : lockVariants) {
            xcb_generic_error_t *error = xcb_request_check(
                connection, xcb_grab_key_checked(connection, 0, root, controlOptionCommand | variant, keycode(keysym),
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            if (error && refusal == 0) refusal = error->error_code;
            std::free(error);
        }
        return refusal;
    }

    void ungrab(xcb_keysym_t keysym) {
        for (const std::uint16_t variant : lockVariants)
            xcb_ungrab_key(connection, keycode(keysym), root, controlOptionCommand | variant);
        xcb_flush(connection);
    }

    // The modifier and lock state of the keyboard as the server has it.
    std::uint16_t keyboardState() {
        auto *reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
        const std::uint16_t mask = reply ? reply->mask : 0;
        std::free(reply);
        return mask;
    }

    xcb_connection_t *connection;
    xcb_window_t root = 0;
};

constexpr xcb_keysym_t keyA = 0x61, keyS = 0x73, keyD = 0x64;

bool xdotool(const QStringList &arguments) {
    QProcess process;
    process.setChildProcessModifier(test::dieWithTestProcess);
    process.start(QStringLiteral("/usr/bin/xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class X11HotKeysTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("offscreen")); }

    std::optional<QString> start(GlobalShortcuts &shortcuts) {
        return shortcuts.start([this] { ++toggleSession; }, [this] { ++toggleScreen; }, [this] { ++stopAll; });
    }

    // Presses the keys and waits until `counter` has moved.
    bool press(const char *keys, const int &counter) {
        const int before = counter;
        if (!xdotool({QStringLiteral("key"), QString::fromLatin1(keys)})) return false;
        return test::processEventsUntil([&] { return counter != before; }, std::chrono::seconds(10));
    }

    int toggleSession = 0;
    int toggleScreen = 0;
    int stopAll = 0;
};

TEST_F(X11HotKeysTest, EachShortcutCallsItsActionOnceAlsoWithNumLockOn) {
    GlobalShortcuts shortcuts;
    ASSERT_EQ(start(shortcuts), std::nullopt);
    ASSERT_TRUE(shortcuts.isRegistered());

    ASSERT_TRUE(press("ctrl+alt+super+a", toggleSession));
    // Presses arrive in order: once the next shortcut's action ran, a repeated call of the first
    // one would have been seen.
    ASSERT_TRUE(press("ctrl+alt+super+d", toggleScreen));
    ASSERT_TRUE(press("ctrl+alt+super+s", stopAll));
    EXPECT_EQ(toggleSession, 1);
    EXPECT_EQ(toggleScreen, 1);
    EXPECT_EQ(stopAll, 1);

    OtherClient observer;
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}));
    ASSERT_NE(observer.keyboardState() & XCB_MOD_MASK_2, 0) << "NumLock did not come on";
    ASSERT_TRUE(press("ctrl+alt+super+a", toggleSession));
    ASSERT_TRUE(press("ctrl+alt+super+s", stopAll));
    EXPECT_EQ(toggleSession, 2);
    EXPECT_EQ(toggleScreen, 1);
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}));
}

TEST_F(X11HotKeysTest, ACombinationAnotherClientHoldsFailsTheStartAndLeavesNothingGrabbed) {
    OtherClient other;
    ASSERT_EQ(other.grab(keyD), 0);
    GlobalShortcuts shortcuts;
    EXPECT_EQ(start(shortcuts),
              "The keyboard shortcuts could not be registered (X11 error 10). Another app may already use them.");
    EXPECT_FALSE(shortcuts.isRegistered());
    EXPECT_EQ(shortcuts.actionCount(), 0u);
    // A, grabbed before D was refused, was given back; S was never taken.
    EXPECT_EQ(other.grab(keyA), 0);
    EXPECT_EQ(other.grab(keyS), 0);
    other.ungrab(keyA);
    other.ungrab(keyS);
    // The other client's own grab of D is untouched.
    EXPECT_EQ(OtherClient().grab(keyD), XCB_ACCESS);
}

TEST_F(X11HotKeysTest, StopAndDestructionGiveTheKeysBack) {
    OtherClient other;
    {
        GlobalShortcuts shortcuts;
        ASSERT_EQ(start(shortcuts), std::nullopt);
        EXPECT_EQ(other.grab(keyA), XCB_ACCESS);
        shortcuts.stop();
        EXPECT_EQ(other.grab(keyA), 0);
        other.ungrab(keyA);
        ASSERT_EQ(start(shortcuts), std::nullopt);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(other.grab(keyS), 0);
}

TEST_F(X11HotKeysTest, PressesThatAreNotThisObjectsGrabsArePassedOn) {
    X11HotKeyRegistration registration;
    std::vector<std::uint32_t> pressed;
    registration.install([&](std::uint32_t identifier) { pressed.push_back(identifier); });
    registration.registerHotKey(ShortcutDefinition::defaults()[0]);

    OtherClient other;
    xcb_key_press_event_t event{};
    event.response_type = XCB_KEY_PRESS;
    event.root = other.root;
    event.event = other.root;
    event.detail = other.keycode(keyA);
    event.state = controlOptionCommand | XCB_MOD_MASK_2;
    const QByteArray type = QByteArrayLiteral("xcb_generic_event_t");
    qintptr result = 0;

    xcb_key_press_event_t otherKey = event;
    otherKey.detail = other.keycode(keyS);
    xcb_key_press_event_t otherModifiers = event;
    otherModifiers.state = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    // A press under another root window (another screen) is not one of the grabs.
    xcb_key_press_event_t otherWindow = event;
    otherWindow.root = other.root + 1;
    xcb_key_release_event_t release = event;
    release.response_type = XCB_KEY_RELEASE;
    for (xcb_key_press_event_t *passedOn : {&otherKey, &otherModifiers, &otherWindow, &release})
        EXPECT_FALSE(registration.nativeEventFilter(type, passedOn, &result));
    EXPECT_FALSE(registration.nativeEventFilter(QByteArrayLiteral("windows_generic_MSG"), &event, &result));
    EXPECT_TRUE(pressed.empty());

    EXPECT_TRUE(registration.nativeEventFilter(type, &event, &result));
    EXPECT_EQ(pressed, std::vector<std::uint32_t>{1});
    // Held down, the key repeats: as presses alone, or as release and press at the same server
    // time. Still one press.
    EXPECT_TRUE(registration.nativeEventFilter(type, &event, &result));
    release.time = event.time = 1000;
    EXPECT_FALSE(registration.nativeEventFilter(type, &release, &result));
    EXPECT_TRUE(registration.nativeEventFilter(type, &event, &result));
    EXPECT_EQ(pressed, std::vector<std::uint32_t>{1});
    // Released, then pressed again later: a second press.
    release.time = 2000;
    EXPECT_FALSE(registration.nativeEventFilter(type, &release, &result));
    event.time = 2500;
    EXPECT_TRUE(registration.nativeEventFilter(type, &event, &result));
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{1, 1}));
    // Sent to a popup of ours that holds the keyboard, under the grab's root: still the shortcut.
    release.time = 3000;
    EXPECT_FALSE(registration.nativeEventFilter(type, &release, &result));
    xcb_key_press_event_t toPopup = event;
    toPopup.event = other.root + 1;
    toPopup.time = 3500;
    EXPECT_TRUE(registration.nativeEventFilter(type, &toPopup, &result));
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{1, 1, 1}));

    registration.removeAll();
    EXPECT_FALSE(registration.nativeEventFilter(type, &event, &result));
    EXPECT_THROW(registration.registerHotKey(ShortcutDefinition::defaults()[1]), AutomationInterfaceError);
}

}  // namespace
}  // namespace nocturo
