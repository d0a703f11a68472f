#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace nocturo::kernelfiles {

// Small attribute files of sysfs and procfs. Their reported size is meaningless (sysfs says
// 4096, procfs 0), so they are read until end of file, up to `limit` bytes.
std::optional<QByteArray> read(const QString &path, qsizetype limit = 64 * 1024);

// The file's first line without surrounding whitespace; absent when the file cannot be read.
std::optional<QString> readLine(const QString &path);

// Names in a folder (no "." or ".."), sorted; empty when it cannot be listed.
QStringList entries(const QString &folder);

bool exists(const QString &path);

}  // namespace nocturo::kernelfiles
