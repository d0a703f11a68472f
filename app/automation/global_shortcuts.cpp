/*
 * Ties three key combinations to three callbacks through a replaceable registration backend.
 * start() installs one press handler, registers the keys and only then fills the action table; a
 * press looks up its identifier there. The backend's callbacks hold the table weakly, so they can
 * tell when this object is gone.
 */
#include "automation/global_shortcuts.h"

#include "automation/automation_interface_error.h"
#include "automation/portal_hot_key_registration.h"
#include "automation/x11_hot_key_registration.h"
#include "support/wayland_session.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace nocturo {

namespace {

std::shared_ptr<HotKeyRegistering> systemRegistration() {
    if (isWaylandSession()) return std::make_shared<PortalHotKeyRegistration>();
    return std::make_shared<X11HotKeyRegistration>();
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(std::shared_ptr<HotKeyRegistering> registration)
    : m_registration(registration ? std::move(registration) : systemRegistration()) {
    m_registration->setLateFailureHandler([this, alive = std::weak_ptr<Actions>(m_actions)](
                                              const AutomationInterfaceError &error) {
        // Has to come before any use of `this`, which may already be destroyed.
        if (alive.expired()) return;
        // Stopping first means that the handler sees isRegistered() as false and may call start()
        // again.
        stop();
        if (m_lateFailure) m_lateFailure(error.message());
    });
}

GlobalShortcuts::~GlobalShortcuts() {
    // The registration outlives this object until the queued call has run.
    std::shared_ptr<HotKeyRegistering> registration = std::move(m_registration);
    // The registration lives on for a while, so it must drop the callback that points to this
    // object.
    registration->setLateFailureHandler({});
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application object there is no event loop to run a queued call.
    if (app == nullptr) {
        registration->removeAll();
        return;
    }
    QMetaObject::invokeMethod(
        app, [registration] { registration->removeAll(); }, Qt::QueuedConnection);
}

std::optional<QString> GlobalShortcuts::start(std::function<void()> toggleSession, std::function<void()> toggleScreen,
                                              std::function<void()> stopAll) {
    m_actions->clear();
    m_registration->removeAll();
    m_isRegistered = false;
    try {
        m_registration->install([actions = std::weak_ptr<Actions>(m_actions)](std::uint32_t identifier) {
            const std::shared_ptr<Actions> table = actions.lock();
            if (!table) return;
            const auto found = table->find(identifier);
            if (found == table->end() || !found->second) return;
            // A copy: the action may stop the shortcuts, which empties the table.
            const std::function<void()> action = found->second;
            action();
        });
        for (const ShortcutDefinition &definition : ShortcutDefinition::defaults())
            m_registration->registerHotKey(definition);
    } catch (const AutomationInterfaceError &error) {
        // Also undoes partial success: if the third key is refused, the first two are released.
        stop();
        return error.message();
    }
    // Actions are matched by position, so reordering defaults() would swap what the keys do.
    const auto shortcuts = ShortcutDefinition::defaults();
    *m_actions = {{shortcuts[0].identifier, std::move(toggleSession)},
                  {shortcuts[1].identifier, std::move(toggleScreen)},
                  {shortcuts[2].identifier, std::move(stopAll)}};
    m_isRegistered = true;
    return std::nullopt;
}

void GlobalShortcuts::stop() {
    m_actions->clear();
    m_registration->removeAll();
    m_isRegistered = false;
}

}  // namespace nocturo
