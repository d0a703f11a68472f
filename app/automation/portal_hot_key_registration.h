#pragma once

#include "automation/hot_key_registering.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace nocturo {

// Global shortcuts in a Wayland session, where no client may grab keys: the XDG GlobalShortcuts
// portal (org.freedesktop.portal.GlobalShortcuts, KDE Plasma 5.27 for one) binds them for us.
// install() checks that the desktop's portal offers the interface; each registerHotKey() adds one
// shortcut to a single binding made once the current registration pass has returned (the portal
// binds a session's shortcuts together, and may ask the user first): CreateSession, then
// BindShortcuts, each answered by its Request's Response. A refusal that comes then goes to the
// late failure handler. Presses arrive as the portal's Activated signal.
//
// Without the portal install() fails with noGlobalShortcuts, whose message tells the user which
// commands to bind in the desktop's keyboard settings. GUI thread only.
class PortalHotKeyRegistration final : public QObject, public HotKeyRegistering {
    Q_OBJECT

public:
    explicit PortalHotKeyRegistration(std::optional<QDBusConnection> bus = std::nullopt);
    ~PortalHotKeyRegistration() override;

    void install(std::function<void(std::uint32_t identifier)> action) override;
    void registerHotKey(const ShortcutDefinition &definition) override;
    void removeAll() noexcept override;
    void setLateFailureHandler(std::function<void(const AutomationInterfaceError &)> handler) override;

    // The portal's names of the shortcuts ("toggle-session", "toggle-screen", "stop-all"), what it
    // shows the user for each, and the keys it is asked to prefer ("CTRL+ALT+LOGO+a"), as the XDG
    // shortcuts format writes them.
    static QString shortcutId(std::uint32_t identifier);
    static QString shortcutDescription(std::uint32_t identifier);
    static QString preferredTrigger(const ShortcutDefinition &definition);

    // Whether the portal's binding has been answered with success.
    bool isBound() const { return m_stage == Stage::bound; }

private slots:
    void requestAnswered(const QDBusMessage &message);
    void shortcutActivated(const QDBusMessage &message);
    void sessionClosed(const QDBusMessage &message);

private:
    enum class Stage { idle, creatingSession, binding, bound };

    QDBusConnection bus() const;
    void bindRegistered();
    void sendRequest(const QString &method, QList<QVariant> arguments, QVariantMap options);
    void watchRequest(const QString &path);
    void unwatchRequest();
    void fail();

    std::optional<QDBusConnection> m_bus;
    bool m_handlerInstalled = false;
    std::function<void(std::uint32_t)> m_action;
    std::function<void(const AutomationInterfaceError &)> m_lateFailure;
    std::vector<ShortcutDefinition> m_registered;
    bool m_bindQueued = false;
    Stage m_stage = Stage::idle;
    QString m_requestPath;  // the Request awaited now
    QString m_sessionPath;  // the portal session, once created
    // Counts removeAll(): a queued binding or an answer from before the last one is stale.
    std::uint64_t m_generation = 0;
};

}  // namespace nocturo
