/*
 * Maps each failure case to a fixed string literal, so the returned text needs no allocation and
 * outlives the exception.
 */
#include "helper_failure.h"

namespace nocturo {

const char *HelperFailure::message() const noexcept {
    switch (m_case) {
    case Case::invalidRequest: return "Invalid request.";
    case Case::unavailable: return "Power control is unavailable.";
    case Case::unreadableState: return "Could not read the sleep setting.";
    case Case::commandFailed: return "The system could not change the sleep setting.";
    case Case::changeNotApplied: return "The system did not apply the sleep setting.";
    }
    // Reached only if m_case holds a value outside the enumerators.
    return "Power control is unavailable.";
}

}  // namespace nocturo
