#pragma once

#include "drives/drive_heartbeat_io.h"

#include <QString>

#include <functional>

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
    bool hasSameMount(const AwakeVolume &volume);

    SystemVolumeSources m_sources;
    std::function<QString()> m_makeUuid;
};

}  // namespace nocturo
