#pragma once

#include "drives/drive_awake_assertion_managing.h"
#include "drives/drive_awake_error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace nocturo::test {

struct FakeDriveAwakeAssertionState {
    int created = 0;
    std::vector<std::uint32_t> released;
    std::set<std::uint32_t> held;
    std::optional<std::int32_t> failure;  // createDiskAssertion fails with this code while set
    std::uint32_t next = 7;
};

// Kept apart from the manager so tests can look after the code under test destroyed it.
class FakeDriveAwakeAssertions final : public DriveAwakeAssertionManaging {
public:
    explicit FakeDriveAwakeAssertions(std::shared_ptr<FakeDriveAwakeAssertionState> state) : m_state(std::move(state)) {}

    std::uint32_t createDiskAssertion() override {
        if (m_state->failure) throw DriveAwakeError::assertionFailed(*m_state->failure);
        ++m_state->created;
        const std::uint32_t id = m_state->next++;
        m_state->held.insert(id);
        return id;
    }
    void release(std::uint32_t id) noexcept override {
        m_state->released.push_back(id);
        m_state->held.erase(id);
    }

private:
    std::shared_ptr<FakeDriveAwakeAssertionState> m_state;
};

}  // namespace nocturo::test
