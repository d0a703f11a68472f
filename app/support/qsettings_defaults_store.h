#pragma once

#include "support/defaults_storing.h"

#include <QString>

namespace nocturo {

// The user defaults kept by QSettings in one file of the user's configuration folder.
// Every change is written at once through a temporary file that replaces the old one, so the
// file on disk is always either the previous or the new complete version.
class QSettingsDefaultsStore final : public DefaultsStoring {
public:
    // The application's own file in the user's configuration folder.
    QSettingsDefaultsStore();
    // A file of the caller's choosing; its folder is never removed.
    explicit QSettingsDefaultsStore(const QString &filePath);

    static QString standardFilePath();
    // The application's small records of its own running (not the user's settings), in
    // $XDG_STATE_HOME (default ~/.local/state)/local.plenor/Nocturo.conf; the folder is its own.
    // Kept apart from the preferences so that writing them never rewrites a preferences file the
    // application could not read.
    static QSettingsDefaultsStore stateStore();
    static QString stateFilePath();

    QString filePath() const { return m_filePath; }

    std::optional<QByteArray> data(const QString &key) const override;
    bool setData(const QString &key, const QByteArray &value) override;
    bool removeObject(const QString &key) override;

private:
    QSettingsDefaultsStore(const QString &filePath, bool ownsFolder);

    QString m_filePath;
    bool m_ownsFolder;  // the folder is the application's own and goes with its last value
};

}  // namespace nocturo
