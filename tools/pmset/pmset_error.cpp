/*
 * Builds failure sentences from errno, so call it before errno changes.
 */
#include "pmset_error.h"

#include <cerrno>
#include <cstring>

namespace nocturo::pmset {

std::string systemFailure(const std::string &phrase) { return phrase + ": " + std::strerror(errno) + "."; }

}  // namespace nocturo::pmset
