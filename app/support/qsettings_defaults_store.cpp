#include "support/qsettings_defaults_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

namespace nocturo {

namespace {

// The directory must take a temporary file beside the target; without that QSettings would
// otherwise fall back to rewriting the file in place, which a crash can leave half-written.
void requireAtomicWrites(QSettings &settings) {
    settings.setAtomicSyncRequired(true);
}

}  // namespace

QSettingsDefaultsStore::QSettingsDefaultsStore() : QSettingsDefaultsStore(standardFilePath(), true) {}

QSettingsDefaultsStore::QSettingsDefaultsStore(const QString &filePath) : QSettingsDefaultsStore(filePath, false) {}

QSettingsDefaultsStore::QSettingsDefaultsStore(const QString &filePath, bool ownsFolder)
    : m_filePath(filePath), m_ownsFolder(ownsFolder) {}

QString QSettingsDefaultsStore::standardFilePath() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("local.plenor"),
                     QStringLiteral("Nocturo"))
        .fileName();
}

QString QSettingsDefaultsStore::stateFilePath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/local.plenor/Nocturo.conf");
}

QSettingsDefaultsStore QSettingsDefaultsStore::stateStore() {
    return QSettingsDefaultsStore(stateFilePath(), true);
}

std::optional<QByteArray> QSettingsDefaultsStore::data(const QString &key) const {
    QSettings settings(m_filePath, QSettings::NativeFormat);
    const QVariant value = settings.value(key);
    if (value.typeId() != QMetaType::QByteArray) return std::nullopt;
    return value.toByteArray();
}

bool QSettingsDefaultsStore::setData(const QString &key, const QByteArray &value) {
    const QFileInfo file(m_filePath);
    if (!QDir().mkpath(file.absolutePath())) return false;
    QSettings settings(m_filePath, QSettings::NativeFormat);
    requireAtomicWrites(settings);
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool QSettingsDefaultsStore::removeObject(const QString &key) {
    if (!QFileInfo::exists(m_filePath)) return true;
    bool empty = false;
    {
        QSettings settings(m_filePath, QSettings::NativeFormat);
        requireAtomicWrites(settings);
        if (!settings.contains(key)) return true;
        settings.remove(key);
        settings.sync();
        if (settings.status() != QSettings::NoError) return false;
        empty = settings.allKeys().isEmpty();
    }
    // Uninstalling leaves nothing behind: a file that holds no value any more goes, and so does
    // the application's own folder when nothing else is in it.
    if (empty) {
        QFile::remove(m_filePath);
        if (m_ownsFolder) QDir().rmdir(QFileInfo(m_filePath).absolutePath());
    }
    return true;
}

}  // namespace nocturo
