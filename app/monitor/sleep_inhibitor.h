#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace nocturo {

// Another program holding off sleep, idle or the lid: a logind inhibitor lock, or one the desktop
// keeps of its own.
struct SleepInhibitor {
    QString who;
    QString what;  // logind's words, colon-separated: "sleep:idle", "handle-lid-switch"
    QString why;
    QString mode;  // "block" or "delay"
    std::optional<std::uint32_t> uid;  // absent where the desktop does not tell
    std::optional<std::uint32_t> pid;

    bool operator==(const SleepInhibitor &) const = default;
};

// Lists them. The answer comes on the caller's thread, once, later; nothing is listed twice.
class InhibitorListing {
public:
    virtual ~InhibitorListing() = default;
    virtual void list(std::function<void(QList<SleepInhibitor>)> done) = 0;
};

}  // namespace nocturo

namespace nocturo {

// One line each, fields separated by tabs: who, what, why, mode, uid, pid (an unknown number is
// empty). Tabs and line breaks inside a field become spaces, so every line keeps six fields.
QString inhibitorTable(const QList<SleepInhibitor> &inhibitors);

}  // namespace nocturo
