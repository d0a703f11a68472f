#pragma once

#include "lease_recovery_storing.h"

#include <string>

namespace nocturo {

// The marker as a file: regular, owned by root, mode 0600, one link. A marker of any other kind
// is reported as unavailable and never repaired or removed, since something other than this
// helper put it there.
class FileLeaseRecoveryStore final : public LeaseRecoveryStoring {
public:
    explicit FileLeaseRecoveryStore(std::string path) : m_path(std::move(path)) {}

    bool isPresent() override;
    void mark() override;
    void clear() override;

    const std::string &path() const { return m_path; }

    static constexpr const char *content = "Nocturo managed sleep lease\n";

private:
    std::string m_path;
};

}  // namespace nocturo
