#pragma once

#include "drives/awake_volume.h"
#include "drives/drive_heartbeat_file.h"

#include <memory>
#include <vector>

namespace nocturo {

// Volume listing and heartbeat file creation. Blocking file-system work: never on the GUI thread.
class DriveHeartbeatIO {
public:
    virtual ~DriveHeartbeatIO() = default;

    // The eligible volumes in the file browser's order. Never fails; problems leave volumes out.
    virtual std::vector<AwakeVolume> mountedVolumes() = 0;

    // A new open heartbeat file in the root of `volume`; throws HeartbeatError.
    virtual std::unique_ptr<DriveHeartbeatFile> createFile(const AwakeVolume &volume) = 0;
};

}  // namespace nocturo
