#pragma once

#include "drives/drive_heartbeat_file.h"
#include "drives/heartbeat_file_identity.h"

#include <QByteArray>

#include <cstdint>

namespace nocturo {

// A heartbeat file opened with POSIX calls. It keeps the volume's root directory open, so every
// later lookup is relative to the mounting it was created on, never to whatever the path shows now.
class POSIXHeartbeatFile final : public DriveHeartbeatFile {
public:
    // Takes ownership of both descriptors.
    POSIXHeartbeatFile(int descriptor, int directory, QByteArray name, HeartbeatFileIdentity identity);
    ~POSIXHeartbeatFile() override;

    POSIXHeartbeatFile(const POSIXHeartbeatFile &) = delete;
    POSIXHeartbeatFile &operator=(const POSIXHeartbeatFile &) = delete;

    void pulse() override;
    void closeAndRemove() noexcept override;

    const QByteArray &name() const { return m_name; }
    const HeartbeatFileIdentity &identity() const { return m_identity; }

private:
    int m_descriptor;
    int m_directory;
    QByteArray m_name;
    HeartbeatFileIdentity m_identity;
    std::uint8_t m_byte = 0;
};

}  // namespace nocturo
