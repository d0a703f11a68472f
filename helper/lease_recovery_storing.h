#pragma once

namespace nocturo {

// The marker that records "sleep was disabled under a lease", so a restarted helper still gives
// normal sleep back. Every operation may throw HelperFailure.
class LeaseRecoveryStoring {
public:
    virtual ~LeaseRecoveryStoring() = default;
    virtual bool isPresent() = 0;
    virtual void mark() = 0;
    virtual void clear() = 0;
};

}  // namespace nocturo
