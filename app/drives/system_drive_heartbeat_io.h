#pragma once

#include "drives/drive_heartbeat_io.h"
#include "drives/mount_table.h"

#include <QString>

#include <functional>
#include <optional>

namespace nocturo {

// Where the volume facts are read from. Only tests point these elsewhere (a fixture sysfs tree
// that says a loop device is on USB, for instance); the mounts always come from this process's
// own mount table.
struct SystemVolumeSources {
    QString sysfsRoot = QStringLiteral("/sys");
    QString udevDataDir = QStringLiteral("/run/udev/data");
};

// Volumes from /proc/self/mountinfo, sysfs and libblkid; heartbeat files with POSIX calls.
class SystemDriveHeartbeatIO final : public DriveHeartbeatIO {
public:
    // `makeUuid` gives the random part of a file name (upper-case UUID text); tests replace it to
    // make names collide.
    explicit SystemDriveHeartbeatIO(SystemVolumeSources sources = {}, std::function<QString()> makeUuid = {});

    std::vector<AwakeVolume> mountedVolumes() override;
    std::unique_ptr<DriveHeartbeatFile> createFile(const AwakeVolume &volume) override;

    // ".nocturo-<pid>-<UUID>.keepawake"
    static QByteArray heartbeatFileName(long processId, const QString &uuid);

private:
    // Whether the mount now visible on the volume's path is the same mounting as `volume`.
    bool hasSameMount(const AwakeVolume &volume);
    // The volume a mount table entry shows, when it is an eligible one.
    std::optional<AwakeVolume> volumeOf(const MountEntry &entry) const;

    SystemVolumeSources m_sources;
    std::function<QString()> m_makeUuid;
};

}  // namespace nocturo
