/*
 * Thin helpers for reading small kernel attribute files, listing folders and testing paths, which
 * report failure as an absent, empty or false result instead of an error.
 */
#include "monitor/kernel_files.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo::kernelfiles {

std::optional<QByteArray> read(const QString &path, qsizetype limit) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    QByteArray data;
    char buffer[4096];
    while (data.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the call before any data arrives; that is retried, not treated as
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Cuts the last block to fit: with a limit of 5000 and a full first block of 4096, at most
        // 904 bytes are added.
        data.append(buffer, std::min<qsizetype>(n, limit - data.size()));
    }
    ::close(fd);
    return data;
}

std::optional<QString> readLine(const QString &path) {
    auto data = read(path, 4096);
    if (!data) return std::nullopt;
    const qsizetype end = data->indexOf('\n');
    return QString::fromUtf8(end < 0 ? *data : data->left(end)).trimmed();
}

QStringList entries(const QString &folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    names.sort();
    return names;
}

bool exists(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

}  // namespace nocturo::kernelfiles
