#pragma once

#include "session/download_tracker.h"
#include "support/process_handle.h"
#include "support/wall_clock.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <variant>

namespace nocturo {

// What ends a manual session.
struct SessionCondition {
    // Ends when the current time reaches the date.
    struct Deadline {
        WallTime date;
        bool operator==(const Deadline &) const = default;
    };
    // Ends when no running application has the bundle identifier.
    struct Application {
        QString bundleID;
        QString name;
        bool operator==(const Application &) const = default;
    };
    // Ends when the tracker reports an ending.
    struct Download {
        QUrl target;
        DownloadTracker tracker;
        bool operator==(const Download &) const = default;
    };
    // Ends when the process ends, or at the deadline when there is one. The handle holds the
    // process itself, not its pid, so a reused pid never keeps the session going.
    struct Process {
        std::shared_ptr<ProcessHandle> handle;
        QString name;
        std::optional<WallTime> deadline;
        bool operator==(const Process &) const = default;
    };
    // Never ends by itself.
    struct Indefinite {
        bool operator==(const Indefinite &) const = default;
    };

    std::variant<Deadline, Application, Download, Process, Indefinite> value;

    SessionCondition(Deadline deadline) : value(std::move(deadline)) {}
    SessionCondition(Application application) : value(std::move(application)) {}
    SessionCondition(Download download) : value(std::move(download)) {}
    SessionCondition(Process process) : value(std::move(process)) {}
    SessionCondition(Indefinite indefinite) : value(indefinite) {}

    static SessionCondition deadline(WallTime date) { return Deadline{date}; }
    static SessionCondition application(QString bundleID, QString name) {
        return Application{std::move(bundleID), std::move(name)};
    }
    static SessionCondition download(QUrl target, DownloadTracker tracker) {
        return Download{std::move(target), std::move(tracker)};
    }
    static SessionCondition process(std::shared_ptr<ProcessHandle> handle, QString name,
                                    std::optional<WallTime> deadline) {
        return Process{std::move(handle), std::move(name), deadline};
    }
    static SessionCondition indefinite() { return Indefinite{}; }

    template <typename Case>
    const Case *as() const { return std::get_if<Case>(&value); }
    template <typename Case>
    Case *as() { return std::get_if<Case>(&value); }

    bool operator==(const SessionCondition &) const = default;
};

}  // namespace nocturo
