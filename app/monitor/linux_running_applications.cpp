#include "monitor/linux_running_applications.h"

#include <QFile>
#include <QLocale>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo {

namespace {

// A process younger than this may still be between fork and exec, or not yet moved into its
// app scope by the launcher; it is examined afresh on every refresh until it settles.
constexpr std::uint64_t settleSeconds = 10;

// The kernel's flag for its own threads (PF_KTHREAD).
constexpr unsigned long kernelThreadFlag = 0x00200000;

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

QByteArray readAll(int fd, size_t limit) {
    QByteArray data;
    char buffer[4096];
    while (size_t(data.size()) < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, n);
    }
    return data;
}

QByteArray readAt(int folder, const QByteArray &relative, size_t limit = 64 * 1024) {
    Descriptor fd(::openat(folder, relative.constData(), O_RDONLY | O_CLOEXEC));
    return fd.valid() ? readAll(fd.get(), limit) : QByteArray();
}

struct ProcessStat {
    QByteArray name;
    char state = '?';
    unsigned long flags = 0;
    std::uint64_t startTime = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid ... flags(9) ... starttime(22) ...". The name may
// hold spaces and parentheses, so the fields are counted from its last ')'.
std::optional<ProcessStat> parseStat(const QByteArray &text) {
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open || close + 2 >= text.size()) return std::nullopt;
    ProcessStat stat;
    stat.name = text.mid(open + 1, close - open - 1);
    // Walks the fields in place: this runs for every process on every refresh.
    const char *at = text.constData() + close + 2;
    const char *const end = text.constData() + text.size();
    bool flagsFound = false;
    for (int field = 3; field <= 22 && at < end; ++field) {
        const char *stop = static_cast<const char *>(std::memchr(at, ' ', size_t(end - at)));
        if (stop == nullptr) stop = end;
        if (field == 3) {
            stat.state = *at;
        } else if (field == 9 || field == 22) {
            char *parsed = nullptr;
            const unsigned long long value = std::strtoull(at, &parsed, 10);
            if (parsed != stop) return std::nullopt;
            if (field == 9) {
                stat.flags = static_cast<unsigned long>(value);
                flagsFound = true;
            } else {
                stat.startTime = value;
                return flagsFound ? std::optional(stat) : std::nullopt;
            }
        }
        at = stop + 1;
    }
    return std::nullopt;
}

QString fileName(const QByteArray &path) {
    const qsizetype slash = path.lastIndexOf('/');
    return QString::fromUtf8(slash < 0 ? path : path.mid(slash + 1));
}

// systemd's unit-name escaping: "\x2d" stands for '-'.
QString unescapeUnitName(const QByteArray &text) {
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bool ok = false;
            const int value = text.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(text[i]);
    }
    return QString::fromUtf8(out);
}

bool matchesCommandLine(const DesktopEntry &entry, const QList<QByteArray> &argv) {
    if (qsizetype(argv.size()) < entry.arguments.size() + 1) return false;
    for (qsizetype i = 0; i < entry.arguments.size(); ++i) {
        if (QString::fromUtf8(argv[i + 1]) != entry.arguments[i]) return false;
    }
    return true;
}

}  // namespace

LinuxRunningApplications::LinuxRunningApplications(QString procRoot, QStringList desktopFolders, QString localeName,
                                                   uid_t uid)
    : m_procRoot(std::move(procRoot)),
      m_index(std::move(desktopFolders), std::move(localeName)),
      m_uid(uid),
      m_ticksPerSecond(std::max(1L, ::sysconf(_SC_CLK_TCK))) {}

LinuxRunningApplications::~LinuxRunningApplications() = default;

QStringList LinuxRunningApplications::defaultDesktopFolders() {
    return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

uid_t LinuxRunningApplications::currentUser() {
    return ::getuid();
}

QString LinuxRunningApplications::defaultLocaleName() {
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return QString::fromLocal8Bit(value);
    }
    return QLocale::system().name();
}

QList<RunningApplicationInfo> LinuxRunningApplications::runningApplications() {
    if (m_index.update()) m_known.clear();  // the entries the cache points at are gone

    Descriptor proc(::open(QFile::encodeName(m_procRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) {
        m_known.clear();
        return {};
    }
    std::vector<pid_t> pids;
    if (DIR *listing = ::fdopendir(::dup(proc.get()))) {
        while (const dirent *item = ::readdir(listing)) {
            char *end = nullptr;
            const long pid = std::strtol(item->d_name, &end, 10);
            if (end != item->d_name && *end == '\0' && pid > 0) pids.push_back(pid_t(pid));
        }
        ::closedir(listing);
    }
    std::sort(pids.begin(), pids.end());

    std::optional<std::uint64_t> uptimeTicks;
    if (const QByteArray uptime = readAt(proc.get(), "uptime", 256); !uptime.isEmpty()) {
        bool ok = false;
        const double seconds = uptime.left(uptime.indexOf(' ')).toDouble(&ok);
        if (ok) uptimeTicks = std::uint64_t(seconds * double(m_ticksPerSecond));
    }

    std::unordered_map<pid_t, Known> known;
    known.reserve(m_known.size());
    QList<RunningApplicationInfo> applications;
    for (const pid_t pid : pids) {
        char statPath[32];
        const int folderLength = std::snprintf(statPath, sizeof statPath, "%d", int(pid));
        // The folder's owner is the process's, so other users' processes cost one call, not an
        // open, a read and a close.
        struct stat owner {};
        if (::fstatat(proc.get(), statPath, &owner, 0) != 0 || owner.st_uid != m_uid) continue;
        std::snprintf(statPath + folderLength, sizeof statPath - size_t(folderLength), "/stat");
        Descriptor statFile(::openat(proc.get(), statPath, O_RDONLY | O_CLOEXEC));
        if (!statFile.valid()) continue;  // ended meanwhile
        // The stat line is far shorter than the buffer and procfs hands it over in one read.
        char statText[4096];
        ssize_t statLength = -1;
        do {
            statLength = ::read(statFile.get(), statText, sizeof statText);
        } while (statLength < 0 && errno == EINTR);
        if (statLength <= 0) continue;
        const auto stat = parseStat(QByteArray::fromRawData(statText, statLength));
        if (!stat || (stat->flags & kernelThreadFlag) != 0) continue;

        const DesktopEntry *entry = nullptr;
        const auto cached = m_known.find(pid);
        if (cached != m_known.end() && cached->second.startTime == stat->startTime &&
            cached->second.processName == stat->name) {
            entry = cached->second.entry;
        } else {
            const QByteArray number = QByteArray::number(pid);
            Descriptor folder(::openat(proc.get(), number.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!folder.valid()) continue;
            entry = resolve(folder.get(), stat->name);
        }
        const bool settled = uptimeTicks && *uptimeTicks >= stat->startTime &&
                             *uptimeTicks - stat->startTime >= settleSeconds * std::uint64_t(m_ticksPerSecond);
        if (settled) known.emplace(pid, Known{stat->startTime, stat->name, entry});

        if (entry == nullptr) continue;
        RunningApplicationInfo info;
        info.isTerminated = stat->state == 'Z' || stat->state == 'X';
        info.bundleIdentifier = entry->id;
        if (!entry->name.isEmpty()) info.localizedName = entry->name;
        applications.append(std::move(info));
    }
    m_known = std::move(known);
    return applications;
}

const DesktopEntry *LinuxRunningApplications::resolve(int processFolder, const QByteArray &processName) const {
    if (const DesktopEntry *entry = entryOfScope(readAt(processFolder, "cgroup", 16 * 1024))) return entry;

    const QByteArray commandLine = readAt(processFolder, "cmdline", 64 * 1024);
    if (commandLine.isEmpty()) return nullptr;  // a kernel thread or a process on its way out
    QList<QByteArray> argv = commandLine.split('\0');
    if (argv.size() > 1 && argv.last().isEmpty()) argv.removeLast();

    char target[4096];
    const ssize_t length = ::readlinkat(processFolder, "exe", target, sizeof target - 1);
    QByteArray executable = length > 0 ? QByteArray(target, length) : QByteArray();
    if (executable.endsWith(" (deleted)")) executable.chop(10);  // replaced by an upgrade

    QStringList names;
    for (const QString &name : {fileName(executable), fileName(argv.first()), QString::fromUtf8(processName)}) {
        if (!name.isEmpty() && !names.contains(name)) names.append(name);
    }

    const DesktopEntry *plain = nullptr;
    for (const QString &name : names) {
        for (const DesktopEntry *entry : m_index.entriesForProgram(name)) {
            const bool sameCommandLine = matchesCommandLine(*entry, argv);
            if (entry->genericProgram) {
                // An interpreter's process is the application only when it runs exactly what
                // the entry runs; otherwise every shell would be taken for it.
                const bool nothingElse = entry->takesFiles || qsizetype(argv.size()) == entry->arguments.size() + 1;
                if (sameCommandLine && nothingElse) return entry;
                continue;
            }
            if (sameCommandLine && !entry->arguments.isEmpty()) return entry;
            if (plain == nullptr) plain = entry;
        }
    }
    return plain;
}

const DesktopEntry *LinuxRunningApplications::entryOfScope(const QByteArray &cgroups) const {
    // The unified hierarchy's line; on hybrid and legacy setups systemd keeps its units in the
    // named hierarchy instead, while the unified line may say just "/".
    QByteArray unified;
    QByteArray named;
    for (const QByteArray &line : cgroups.split('\n')) {
        if (line.startsWith("0::")) unified = line.mid(3);
        if (const qsizetype at = line.indexOf(":name=systemd:"); at >= 0) named = line.mid(at + 14);
    }
    for (const QByteArray &path : {unified, named}) {
        if (const auto entry = entryOfUnitPath(path)) return *entry;
    }
    return nullptr;
}

// The innermost app unit on the path decides: its entry, or none when the index has no such
// entry (then nullptr). Absent when the path has no app unit at all.
std::optional<const DesktopEntry *> LinuxRunningApplications::entryOfUnitPath(const QByteArray &path) const {
    const QList<QByteArray> units = path.split('/');
    for (auto unit = units.crbegin(); unit != units.crend(); ++unit) {
        QByteArray name = *unit;
        if (!name.startsWith("app-")) continue;
        name = name.mid(4);
        if (name.endsWith(".scope")) {
            name.chop(6);
            const qsizetype dash = name.lastIndexOf('-');
            if (dash <= 0) continue;
            name.truncate(dash);  // the random part
        } else if (name.endsWith(".service")) {
            name.chop(8);
            if (const qsizetype at = name.indexOf('@'); at >= 0) name.truncate(at);
            if (name.endsWith("-autostart")) name.chop(10);
        } else {
            continue;
        }
        // With the launcher's name in front or without it; dashes inside the ID are escaped.
        QList<QByteArray> candidates{name};
        if (const qsizetype dash = name.indexOf('-'); dash > 0) candidates.append(name.mid(dash + 1));
        for (const QByteArray &candidate : candidates) {
            if (const DesktopEntry *entry = m_index.entry(unescapeUnitName(candidate) + QStringLiteral(".desktop"))) {
                return entry;
            }
        }
        return nullptr;
    }
    return std::nullopt;
}

}  // namespace nocturo
