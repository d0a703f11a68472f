#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace nocturo::test {

// A throw-away folder tree standing in for sysfs, procfs or the desktop-entry folders.
class FixtureTree {
public:
    FixtureTree() { EXPECT_TRUE(m_dir.isValid()); }

    QString root() const { return m_dir.path(); }
    QString path(const QString &relative) const { return m_dir.path() + QLatin1Char('/') + relative; }

    // Writes `content` to the file, creating its folders.
    void write(const QString &relative, const QByteArray &content) const {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
        out.write(content);
    }

    // Writes several attribute files in one folder, each with a trailing newline as sysfs has.
    void attributes(const QString &folder, std::initializer_list<std::pair<const char *, const char *>> files) const {
        for (const auto &[name, value] : files) write(folder + QLatin1Char('/') + QLatin1String(name), QByteArray(value) + '\n');
    }

    void mkdir(const QString &relative) const { QDir().mkpath(path(relative)); }

    void symlink(const QString &target, const QString &relative) const {
        QDir().mkpath(QFileInfo(path(relative)).path());
        ASSERT_TRUE(QFile::link(target, path(relative)));
    }

    void remove(const QString &relative) const { QFile::remove(path(relative)); }

private:
    QTemporaryDir m_dir;
};

}  // namespace nocturo::test
