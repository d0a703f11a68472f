#include "session/session_model.h"

namespace nocturo {

SessionModel::SessionModel(std::shared_ptr<PowerController> controller, std::shared_ptr<HelperInstaller> installer,
                           std::shared_ptr<DefaultsStoring> defaults, std::unique_ptr<DriveAwakeController> drives,
                           QObject *parent)
    : QObject(parent) {
    Parts parts;
    parts.controller = std::move(controller);
    parts.installer = std::move(installer);
    parts.defaults = std::move(defaults);
    parts.drives = std::move(drives);
    build(std::move(parts));
}

SessionModel::SessionModel(Parts parts, QObject *parent) : QObject(parent) {
    build(std::move(parts));
}

SessionModel::~SessionModel() = default;

void SessionModel::build(Parts) {}

void SessionModel::setPreferences(WorkPreferences preferences) {
    m_preferences = std::move(preferences);
}
void SessionModel::setMessage(std::optional<QString> message) {
    m_message = std::move(message);
}
void SessionModel::setShortcutMessage(std::optional<QString> message) {
    m_shortcutMessage = std::move(message);
}

QString SessionModel::title() const {
    return {};
}
QString SessionModel::detail() const {
    return {};
}
std::optional<QString> SessionModel::countdown() const {
    return std::nullopt;
}
QString SessionModel::scriptStatus() const {
    return {};
}

QCoro::Task<void> SessionModel::startMonitoring() {
    co_return;
}
QCoro::Task<void> SessionModel::tick() {
    co_return;
}
void SessionModel::stopMonitoring() {}

QCoro::Task<void> SessionModel::startSession(SessionMode, double, WallTime, QString, std::optional<QUrl>, double) {
    co_return;
}
QCoro::Task<void> SessionModel::startSession(SessionMode, double) {
    co_return;
}
QCoro::Task<void> SessionModel::stopAll() {
    co_return;
}
QCoro::Task<void> SessionModel::toggleSession() {
    co_return;
}
QCoro::Task<void> SessionModel::setAutomatic(bool) {
    co_return;
}
void SessionModel::addTrigger(AwakeTrigger) {}

QCoro::Task<void> SessionModel::installIfNeeded() {
    co_return;
}
QCoro::Task<void> SessionModel::setUpHelper() {
    co_return;
}
QCoro::Task<bool> SessionModel::prepareToQuit() {
    co_return false;
}
QCoro::Task<bool> SessionModel::uninstall() {
    co_return false;
}

QCoro::Task<void> SessionModel::reconcile() {
    co_return;
}
void SessionModel::applySessionOptions() {}
void SessionModel::updateBatteryAndTriggers() {}
QCoro::Task<void> SessionModel::readStateAfterFailure() {
    co_return;
}
void SessionModel::finishCommand() {}
void SessionModel::callDidChange() {}
bool SessionModel::due(WallTime, std::chrono::seconds) const {
    return false;
}
bool SessionModel::heldBack() const {
    return false;
}

}  // namespace nocturo
