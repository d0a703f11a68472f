#pragma once

#include "monitor/activity_watching.h"
#include "monitor/display_listing.h"
#include "monitor/hardware_reader.h"
#include "monitor/location_authorizing.h"
#include "monitor/running_application_listing.h"
#include "monitor/system_snapshot.h"
#include "support/wall_clock.h"

#include <QCollator>
#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace nocturo {

// Keeps the latest sample of the machine and publishes a fresh one on every refresh. Lives on
// the GUI thread; only the hardware reading leaves it.
class SystemMonitor : public QObject {
    Q_OBJECT

public:
    // What the monitor reads the machine through. Every part must be there: a missing one is a
    // programming error that stops the program, never silently the machine's own reader.
    struct Parts {
        std::unique_ptr<HardwareReader> reader;
        std::unique_ptr<RunningApplicationListing> applications;
        std::unique_ptr<DisplayListing> displays;
        std::unique_ptr<LocationAuthorizing> location;
        const WallClock *clock = &SystemWallClock::shared();
        // Watched by events, and only while a rule needs them (setWatching); a null one never
        // tells anything.
        std::unique_ptr<ActivityWatching> media;
        std::unique_ptr<ActivityWatching> fullScreen;
    };
    // The machine's own parts. withSystemReaders() is the one place they are built: it fills in
    // each part left empty (and a null clock) and keeps the others, for an owner that replaces
    // only some of them on purpose.
    static Parts systemParts();
    static Parts withSystemReaders(Parts parts);

    // The machine's own parts.
    explicit SystemMonitor(QObject *parent = nullptr);
    // Every part given; see Parts.
    explicit SystemMonitor(Parts parts, QObject *parent = nullptr);
    ~SystemMonitor() override;

    const SystemSnapshot &snapshot() const { return m_snapshot; }
    bool refreshing() const { return m_refreshing; }
    int observationGeneration() const { return m_observationGeneration; }

    // Takes one sample and publishes it; a call while another refresh runs returns at once.
    QCoro::Task<void> refresh();
    // Any refresh in flight publishes nothing.
    void stop();
    // Switches the two event watches on or off; the snapshot carries what they tell.
    void setWatching(bool media, bool fullScreen);
    // Asks for the permission Wi-Fi names need, then refreshes.
    void requestWiFiAccess();
    // The permission changed: refresh if the monitor still exists by then.
    void locationManagerDidChangeAuthorization();

signals:
    void changed();  // on every assignment of the snapshot, equal or not
    // A watch told of a change between refreshes (after changed()).
    void activityChanged();

private:
    QList<RunningApp> runningApps() const;
    int externalDisplayCount() const;
    void takeActivity(SystemSnapshot &snapshot) const;

    Parts m_parts;
    QCollator m_collator;
    SystemSnapshot m_snapshot;
    bool m_refreshing = false;
    int m_observationGeneration = 0;
};

}  // namespace nocturo
