// libFuzzer target for the stored-preferences reader: whatever the bytes, reading must not crash,
// must give a record within the normalised ranges, and a record it accepts must survive a save
// and a second read unchanged.
#include "session/work_preferences_coding.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace nocturo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const WorkPreferences read = readWorkPreferences(bytes);
    if (read.batteryCutoffPercent < 5 || read.batteryCutoffPercent > 50) std::abort();
    for (const AwakeTrigger &trigger : read.triggers) {
        if (!(trigger.threshold >= 1 && trigger.threshold <= 100)) std::abort();
        (void)trigger.title();
    }

    if (decodeWorkPreferences(bytes)) {
        const auto saved = encodeWorkPreferences(read);
        if (!saved) std::abort();
        const auto again = decodeWorkPreferences(*saved);
        if (!again || normalizedWorkPreferences(*again) != read) std::abort();
    }
    return 0;
}
