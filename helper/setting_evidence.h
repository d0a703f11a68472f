#pragma once

#include <optional>
#include <string>

namespace nocturo {

// What the power tool keeps for a disabled setting, as a fingerprint that changes whenever the
// tool (or anyone) changes it: the holder record with the identity of the file, and the holder
// process named in it still running with the recorded start time; or the state file with the
// identity of the file. The lease controller compares it with the one taken when the tool last
// proved the setting, so that renewing a lease starts no process while nothing has changed.
//
// Nothing when neither file exists, when one cannot be read, or when the recorded holder has
// ended: the tool must then look for itself.
std::optional<std::string> settingEvidence(const std::string &holderRecord, const std::string &stateFile);

}  // namespace nocturo
