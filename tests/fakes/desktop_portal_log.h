#pragma once

// What the stand-in desktop portal (tests/fakes/fake_desktop_portal.py) was asked: it writes one
// JSON line per call ({"call": ..., "args": [...]}) to the file given with --log.

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace nocturo::test {

// The arguments of every call named `call` ("Inhibit", "Request.Close", ...), oldest first.
inline QList<QJsonArray> desktopPortalCalls(const QString &logPath, const QString &call) {
    QList<QJsonArray> found;
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly)) return found;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("call")).toString() == call)
            found.append(entry.value(QStringLiteral("args")).toArray());
    }
    return found;
}

}  // namespace nocturo::test
