#pragma once

namespace nocturo {

// One open heartbeat file, owned by whoever holds it.
class DriveHeartbeatFile {
public:
    virtual ~DriveHeartbeatFile() = default;

    // Writes one heartbeat; throws HeartbeatError. After a failure the holder discards the file.
    virtual void pulse() = 0;

    // Closes the file and deletes it while it is still the file that was created. Never fails;
    // a second call does nothing.
    virtual void closeAndRemove() noexcept = 0;
};

}  // namespace nocturo
