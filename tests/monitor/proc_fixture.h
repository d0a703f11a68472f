/*
 * Writes the parts of a proc file system that a process listing reads into a fixture tree, and
 * composes the text of desktop entries. A test fills a FixtureProcess and passes it to
 * addProcess(); doing so again with the same pid rewrites its files, so a process can change
 * between two readings. Start times and the uptime both count from boot, which together gives a
 * process its age.
 */
#pragma once

#include "monitor/fixture_tree.h"

#include <QStringList>

#include <cstdint>

namespace nocturo::test {

struct FixtureProcess {
    int pid = 0;
    QString name = {};       // the kernel's process name (comm)
    QStringList argv = {};
    QString executable = {};  // the target of /proc/<pid>/exe
    QString cgroup = QStringLiteral("/user.slice/user-1000.slice/session-2.scope");
    char state = 'S';
    unsigned long flags = 0;
    std::uint64_t startTime = 100;  // clock ticks after boot
};

// Lays out /proc/<pid>/{stat,cmdline,cgroup,exe} as the kernel does.
inline void addProcess(const FixtureTree &tree, const QString &procFolder, const FixtureProcess &p) {
    const QString folder = procFolder + QLatin1Char('/') + QString::number(p.pid) + QLatin1Char('/');
    // Readers go by position: the flags must stay the 9th field and the start time the 22nd.
    const QByteArray stat = QByteArray::number(p.pid) + " (" + p.name.toUtf8() + ") " + p.state +
                            " 1 " + QByteArray::number(p.pid) + " " + QByteArray::number(p.pid) + " 0 -1 " +
                            QByteArray::number(qulonglong(p.flags)) + " 0 0 0 0 1 1 0 0 20 0 1 0 " +
                            QByteArray::number(qulonglong(p.startTime)) + " 1000 10 0\n";
    tree.write(folder + QStringLiteral("stat"), stat);
    QByteArray cmdline;
    // Each argument ends in a null byte, the last one too, so an empty argv gives an empty file.
    for (const QString &arg : p.argv) cmdline += arg.toUtf8() + '\0';
    tree.write(folder + QStringLiteral("cmdline"), cmdline);
    tree.write(folder + QStringLiteral("cgroup"), "0::" + p.cgroup.toUtf8() + '\n');
    // A link left by an earlier call would stand in the way of the new one, or remain when the
    // process no longer has an executable.
    tree.remove(folder + QStringLiteral("exe"));
    if (!p.executable.isEmpty()) tree.symlink(p.executable, folder + QStringLiteral("exe"));
}

// /proc/uptime at `seconds` after boot.
inline void setUptime(const FixtureTree &tree, const QString &procFolder, double seconds) {
    tree.write(procFolder + QStringLiteral("/uptime"), QByteArray::number(seconds, 'f', 2) + " 100.00\n");
}

inline QByteArray desktopEntry(const QString &name, const QString &exec, const QByteArray &extra = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=" + exec.toUtf8() + "\n" + extra;
}

}  // namespace nocturo::test
