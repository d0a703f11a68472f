#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace nocturo::test {

// A real file system on a loop device, mounted at a real path. Only for a process that is in a
// private mount namespace (enterPrivateSystemNamespace): the mounts never show outside it, and
// the loop devices detach by themselves once their last mount and descriptor are gone, even if
// the test dies.
class DriveLoopVolume {
public:
    // vfat is not in every kernel (this one may be built without it); btrfs shows an anonymous
    // device number in the mount table, which the reader must see through.
    enum class FileSystem { ext4, vfat, btrfs };

    static bool kernelSupports(FileSystem fileSystem);
    // The file systems this kernel mounts, ext4 first.
    static std::vector<FileSystem> supportedFileSystems();
    static const char *typeName(FileSystem fileSystem);

    struct Options {
        FileSystem fileSystem = FileSystem::ext4;
        QString label;         // none when empty
        QString uuid;          // chosen by mkfs when empty (ext4: a UUID; vfat: an 8-digit hex id)
        bool noUuid = false;   // a file system without a UUID
        bool readOnly = false;
        QString subvolume;  // btrfs: created in the new file system and mounted with subvol=

        static Options of(FileSystem fileSystem, const QString &label = {}) {
            Options options;
            options.fileSystem = fileSystem;
            options.label = label;
            return options;
        }
        Options readOnlyMount() const {
            Options copy = *this;
            copy.readOnly = true;
            return copy;
        }
        Options withoutUuid() const {
            Options copy = *this;
            copy.noUuid = true;
            return copy;
        }
        Options throughSubvolume(const QString &name) const {
            Options copy = *this;
            copy.subvolume = name;
            return copy;
        }
    };

    // Formats an image in `imageDirectory`, attaches it and mounts it at `mountPoint` (created).
    // Throws std::runtime_error saying what failed.
    DriveLoopVolume(const QString &imageDirectory, const QByteArray &mountPoint, Options options);
    ~DriveLoopVolume();

    DriveLoopVolume(const DriveLoopVolume &) = delete;
    DriveLoopVolume &operator=(const DriveLoopVolume &) = delete;

    // Unmounts, then mounts the same image again through another loop device: same path and
    // UUID, a new device number.
    void remount();

    unsigned major() const { return m_major; }
    unsigned minor() const { return m_minor; }
    const QByteArray &mountPoint() const { return m_mountPoint; }
    QString path() const;
    // What blkid reads from the image (the UUID text as the file system reports it).
    QString uuid() const { return m_uuid; }

private:
    void attach();
    void mountNow();
    void unmountNow();

    QByteArray m_image;
    QByteArray m_mountPoint;
    Options m_options;
    QString m_uuid;
    int m_loopFd = -1;
    QByteArray m_node;
    unsigned m_major = 0;
    unsigned m_minor = 0;
    bool m_mounted = false;
    bool m_subvolumeMade = false;
};

// Runs a program with arguments, output discarded; returns its exit status (-1 on failure to run).
int runQuietly(const QString &program, const QStringList &arguments);

}  // namespace nocturo::test
