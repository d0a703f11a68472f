/*
 * Exercises SystemMonitor's refresh cycle from fake or fixture-backed parts through to the
 * published snapshot. Most tests build a Rig, which hands the fakes to a monitor and keeps raw
 * pointers to steer them, then await a refresh and compare the snapshot or count the changed
 * signals. Tick sampling can be held partway, which makes overlap, stop and destruction during a
 * refresh repeatable. Parameterized cases cover Wi-Fi authorization and display connectors through
 * the same path. The last tests use the system readers, so they check construction rules and value
 * ranges instead of exact readings.
 */
#include "harness/await.h"
#include "monitor/drm_displays.h"
#include "monitor/fixture_tree.h"
#include "monitor/printers.h"
#include "monitor/monitor_fakes.h"
#include "monitor/proc_stat_cpu_ticks.h"
#include "monitor/system_monitor.h"
#include "fakes/manual_clock.h"

#include <gtest/gtest.h>

#include <QSet>

#include <functional>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// Applications are covered with their own fixtures; here there are none.
class NoApplications final : public RunningApplicationListing {
public:
    QList<RunningApplicationInfo> runningApplications() override { return {}; }
};

// Returns whatever was put in list beforehand. A test fills it before handing ownership to the
// Rig, which keeps no pointer to the listing.
class ListedApplications final : public RunningApplicationListing {
public:
    QList<RunningApplicationInfo> runningApplications() override { return list; }
    QList<RunningApplicationInfo> list;
};

// Builds a monitor whose reader, displays, location and clock are all under the test's control.
// The defaults are an authorized location and no applications, so a test overrides just what it is
// about.
struct Rig {
    // These three point into objects the monitor's parts own. They dangle once the monitor is
    // reset, so a test must finish steering the fakes before that.
    SteppingTicks *ticks = nullptr;
    FakeWiFi *wifi = nullptr;
    FakeLocation *location = nullptr;
    ManualClock clock;
    FixtureTree sysfs;
    // Declared last so that it is destroyed first: the monitor was given the address of clock, and
    // its display reader works on the sysfs tree, so both have to outlive it.
    std::unique_ptr<SystemMonitor> monitor;

    explicit Rig(LocationAuthorizationStatus status = LocationAuthorizationStatus::authorizedAlways,
                 std::unique_ptr<RunningApplicationListing> applications = std::make_unique<NoApplications>()) {
        // Each fake's raw pointer is taken before its unique_ptr is moved into the parts;
        // afterwards the local pointer is null and get() would yield nothing.
        auto stepping = std::make_unique<SteppingTicks>();
        ticks = stepping.get();
        auto fakeWiFi = std::make_unique<FakeWiFi>();
        wifi = fakeWiFi.get();
        auto fakeLocation = std::make_unique<FakeLocation>(status);
        location = fakeLocation.get();
        // A battery at 40 of a maximum of 50 gives 40 / 50 = 80 percent, which tests that the
        // percentage is scaled by the maximum instead of copied from the current value. The
        // Battery Power source is what makes isOnACPower false.
        PowerSourcesInfo power{{{{QStringLiteral("Type"), QStringLiteral("InternalBattery")},
                                 {QStringLiteral("Current Capacity"), 40},
                                 {QStringLiteral("Max Capacity"), 50}}},
                               QStringLiteral("Battery Power")};
        SystemMonitor::Parts parts;
        parts.reader = std::make_unique<HardwareReader>(std::make_unique<FixedPowerSources>(power), std::move(stepping),
                                                        std::move(fakeWiFi));
        parts.applications = std::move(applications);
        parts.displays = std::make_unique<DrmDisplays>(sysfs.root());
        parts.location = std::move(fakeLocation);
        parts.clock = &clock;
        monitor = std::make_unique<SystemMonitor>(std::move(parts));
    }
};

TEST(SystemMonitor, StartsWithTheInitialSnapshotAndTheFirstSampleHasNoProcessorUsage) {
    Rig rig;
    // Before any refresh the snapshot equals a default-constructed one, with the earliest possible
    // time as its timestamp, so it cannot be mistaken for a real reading.
    EXPECT_EQ(rig.monitor->snapshot(), SystemSnapshot{});
    EXPECT_EQ(rig.monitor->snapshot().timestamp, WallTime::min());
    EXPECT_FALSE(rig.monitor->refreshing());
    EXPECT_EQ(rig.monitor->observationGeneration(), 0);

    await(rig.monitor->refresh());
    // A copy, so the checks below describe the first sample whatever the monitor publishes later.
    const SystemSnapshot first = rig.monitor->snapshot();
    EXPECT_EQ(first.timestamp, rig.clock.now());
    EXPECT_EQ(first.isOnACPower, false);
    EXPECT_EQ(first.batteryPercent, 80);
    // Usage comes from the difference between two tick samples, and the first refresh has no
    // earlier one to compare with.
    EXPECT_EQ(first.cpuUsagePercent, std::nullopt);
    EXPECT_EQ(first.wifiUnavailableReason, QStringLiteral("No Wi-Fi interface is available."));
    EXPECT_EQ(first.externalDisplayCount, 0);

    // Moving the clock makes the second timestamp differ from the first, so the check below shows
    // that each refresh stamps its own time.
    rig.clock.advance(std::chrono::seconds(5));
    await(rig.monitor->refresh());
    EXPECT_EQ(rig.monitor->snapshot().cpuUsagePercent, 25.0);
    EXPECT_EQ(rig.monitor->snapshot().timestamp, rig.clock.now());
}

TEST(SystemMonitor, ARefreshWhileAnotherRunsIsDropped) {
    Rig rig;
    int changes = 0;
    QObject::connect(rig.monitor.get(), &SystemMonitor::changed, [&] { ++changes; });
    // Holding the tick source parks the first refresh in the middle of its reading; waiting until
    // it is held guarantees the second call really overlaps it.
    rig.ticks->hold();
    auto first = rig.monitor->refresh();
    rig.ticks->waitUntilHeld();
    EXPECT_TRUE(rig.monitor->refreshing());

    await(rig.monitor->refresh());  // returns at once, without sampling or publishing
    EXPECT_EQ(changes, 0);

    rig.ticks->release();
    await(std::move(first));
    EXPECT_EQ(changes, 1);
    // One sample for two calls shows that the second refresh was dropped, not queued to run after
    // the first.
    EXPECT_EQ(rig.ticks->samples.load(), 1);
    EXPECT_FALSE(rig.monitor->refreshing());
}

TEST(SystemMonitor, AStopDuringARefreshDiscardsItsReading) {
    Rig rig;
    int changes = 0;
    QObject::connect(rig.monitor.get(), &SystemMonitor::changed, [&] { ++changes; });
    rig.ticks->hold();
    auto inFlight = rig.monitor->refresh();
    rig.ticks->waitUntilHeld();
    // Stopping raises the generation from 0 to 1 but does not end the reading in flight. That
    // refresh still counts as running, so a new one is dropped until it finishes, and its result
    // is then thrown away instead of being published.
    rig.monitor->stop();
    EXPECT_EQ(rig.monitor->observationGeneration(), 1);
    await(rig.monitor->refresh());  // still in flight: dropped
    rig.ticks->release();
    await(std::move(inFlight));

    // The discarded reading leaves no trace: no signal, the initial snapshot intact, and the
    // refreshing flag cleared so that the next call can run.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(rig.monitor->snapshot(), SystemSnapshot{});
    EXPECT_FALSE(rig.monitor->refreshing());

    await(rig.monitor->refresh());  // after a stop, refreshes publish again
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(rig.monitor->snapshot().batteryPercent, 80);
}

// Two refreshes over identical inputs must give two signals and equal snapshots. The clock is
// never advanced, so even the timestamp stays the same.
TEST(SystemMonitor, EveryAssignmentIsAnnouncedEvenWhenNothingChanged) {
    FixtureTree proc;
    // With the same counters in both samples there is no elapsed tick time to take a share of, so
    // the second snapshot has no usage either and can equal the first.
    proc.write(QStringLiteral("stat"), "cpu 1 2 3 4\n");  // counters that never move
    ManualClock clock;
    SystemMonitor::Parts parts;
    parts.reader = std::make_unique<HardwareReader>(std::make_unique<FixedPowerSources>(),
                                                    std::make_unique<ProcStatCPUTicks>(proc.root()),
                                                    std::make_unique<FakeWiFi>());
    parts.applications = std::make_unique<NoApplications>();
    // The proc fixture has no class/drm folder, so this tree yields the same display result on
    // both refreshes.
    parts.displays = std::make_unique<DrmDisplays>(proc.root());
    parts.location = std::make_unique<FakeLocation>(LocationAuthorizationStatus::authorizedAlways);
    parts.clock = &clock;
    SystemMonitor monitor(std::move(parts));
    int changes = 0;
    QObject::connect(&monitor, &SystemMonitor::changed, [&] { ++changes; });
    await(monitor.refresh());
    const SystemSnapshot first = monitor.snapshot();
    await(monitor.refresh());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(monitor.snapshot(), first);
}

TEST(SystemMonitor, ARefreshOutlivingItsMonitorEndsQuietly) {
    auto rig = std::make_unique<Rig>();
    rig->ticks->hold();
    auto inFlight = rig->monitor->refresh();
    rig->ticks->waitUntilHeld();
    // The release has to come before the reset: the monitor's destruction waits for the reading,
    // and a reading still held would never finish.
    rig->ticks->release();
    rig->monitor.reset();  // waits for the reading already taken, then goes
    // The task is awaited after its monitor is gone. The test has no value to compare; it fails by
    // crashing or by never completing.
    await(std::move(inFlight));
    SUCCEED();
}

TEST(SystemMonitor, RequestingWiFiAccessAsksAndRefreshes) {
    Rig rig(LocationAuthorizationStatus::notDetermined);
    int changes = 0;
    QObject::connect(rig.monitor.get(), &SystemMonitor::changed, [&] { ++changes; });
    // This call gives the test nothing to await, so the refresh it starts is observed by running
    // the event loop until the signal arrives.
    rig.monitor->requestWiFiAccess();
    EXPECT_EQ(rig.location->requests, 1);
    EXPECT_TRUE(processEventsUntil([&] { return changes == 1; }));

    // An authorization change refreshes too. The first refresh has already been published by now,
    // so this one is not dropped as an overlap.
    rig.monitor->locationManagerDidChangeAuthorization();
    EXPECT_TRUE(processEventsUntil([&] { return changes == 2; }));
}

TEST(SystemMonitor, ApplicationsWithoutIdentifierOrNameOrThatEndedAreLeftOut) {
    auto listing = std::make_unique<ListedApplications>();
    // The fields are ended, identifier and name. Of the eight entries, the first four fall out:
    // one has ended, one has no identifier, one has an empty identifier and one has no name. The
    // two b.desktop entries collapse into the one listed first, leaving three.
    listing->list = {
        {true, QStringLiteral("ended.desktop"), QStringLiteral("Ended")},
        {false, std::nullopt, QStringLiteral("tool")},
        {false, QString(), QStringLiteral("Empty identifier")},
        {false, QStringLiteral("nameless.desktop"), std::nullopt},
        {false, QStringLiteral("b.desktop"), QStringLiteral("beta")},
        {false, QStringLiteral("a.desktop"), QStringLiteral("Alpha 2")},
        {false, QStringLiteral("b.desktop"), QStringLiteral("Beta second")},
        {false, QStringLiteral("c.desktop"), QStringLiteral("alpha 10")},
    };
    Rig rig(LocationAuthorizationStatus::authorizedAlways, std::move(listing));
    await(rig.monitor->refresh());
    // The order follows the names, not the identifiers: c.desktop comes before b.desktop because
    // "alpha 10" sorts before "beta".
    const QList<RunningApp> expected{{QStringLiteral("a.desktop"), QStringLiteral("Alpha 2")},
                                     {QStringLiteral("c.desktop"), QStringLiteral("alpha 10")},
                                     {QStringLiteral("b.desktop"), QStringLiteral("beta")}};
    EXPECT_EQ(rig.monitor->snapshot().runningApps, expected);
}

// ---- Wi-Fi reason by authorization ----------------------------------------------------------

struct ReasonCase {
    const char *name;
    LocationAuthorizationStatus status;
    std::optional<QString> ssid;
    std::optional<QString> reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name when it describes
// the parameter, instead of dumping the struct's bytes.
void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

class WiFiReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(WiFiReason, FollowsTheAuthorization) {
    Rig rig(GetParam().status);
    // The interface is powered and joined to a network in every case, so the authorization status
    // alone decides between the name and the reason.
    rig.wifi->list = {{QStringLiteral("wlan0"), true}};
    rig.wifi->names = {{QStringLiteral("wlan0"), QStringLiteral("Home")}};
    await(rig.monitor->refresh());
    EXPECT_EQ(rig.monitor->snapshot().wifiSSID, GetParam().ssid);
    EXPECT_EQ(rig.monitor->snapshot().wifiUnavailableReason, GetParam().reason);
}

// Each status other than authorizedAlways hides the network name and gives the same general
// reason, including a value outside the known ones. When authorized, the name appears and the
// reason is empty.
INSTANTIATE_TEST_SUITE_P(
    SystemMonitor, WiFiReason,
    testing::Values(
        ReasonCase{"NotDetermined", LocationAuthorizationStatus::notDetermined, std::nullopt,
                   QStringLiteral("Wi-Fi network access is unavailable on this computer.")},
        ReasonCase{"Restricted", LocationAuthorizationStatus::restricted, std::nullopt,
                   QStringLiteral("Wi-Fi network access is unavailable on this computer.")},
        ReasonCase{"Denied", LocationAuthorizationStatus::denied, std::nullopt,
                   QStringLiteral("Wi-Fi network access is unavailable on this computer.")},
        ReasonCase{"OtherValue", LocationAuthorizationStatus::other, std::nullopt,
                   QStringLiteral("Wi-Fi network access is unavailable on this computer.")},
        ReasonCase{"AuthorizedAlways", LocationAuthorizationStatus::authorizedAlways, QStringLiteral("Home"),
                   std::nullopt}));

TEST(SystemMonitor, AuthorizedWithTheRadioOffGivesTheReadingsReason) {
    Rig rig;
    // The second field is the radio's power state. Since location access is granted, the reason
    // has to come from the Wi-Fi reading and not from the authorization.
    rig.wifi->list = {{QStringLiteral("wlan0"), false}};
    await(rig.monitor->refresh());
    EXPECT_EQ(rig.monitor->snapshot().wifiSSID, std::nullopt);
    EXPECT_EQ(rig.monitor->snapshot().wifiUnavailableReason, QStringLiteral("Wi-Fi is turned off."));
}

// ---- External displays from DRM connectors --------------------------------------------------

struct DisplayCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> connectors;  // folder, status
    int expected;
};

void PrintTo(const DisplayCase &c, std::ostream *os) { *os << c.name; }

class ExternalDisplays : public testing::TestWithParam<DisplayCase> {};

TEST_P(ExternalDisplays, CountsConnectedDisplaysThatAreNotBuiltIn) {
    Rig rig;
    // A plain file, the card itself and a render node sit beside the connectors, and none has a
    // status file, so the count must pass over them. The tree is filled after the Rig is built, so
    // this also relies on displays being read at refresh time.
    rig.sysfs.write(QStringLiteral("class/drm/version"), "drm 1.1.0 20060810\n");
    rig.sysfs.mkdir(QStringLiteral("class/drm/card0"));
    rig.sysfs.mkdir(QStringLiteral("class/drm/renderD128"));
    for (const auto &[connector, status] : GetParam().connectors) {
        rig.sysfs.write(QStringLiteral("class/drm/") + QLatin1String(connector) + QStringLiteral("/status"),
                        QByteArray(status) + '\n');
    }
    await(rig.monitor->refresh());
    EXPECT_EQ(rig.monitor->snapshot().externalDisplayCount, GetParam().expected);
}

// An entry counts when its status is exactly connected and its type is neither a built-in panel
// (eDP, LVDS, DSI) nor Virtual or Writeback. Counting goes by whole folder name, so HDMI-A-1 on
// card0 and on card1 make two.
INSTANTIATE_TEST_SUITE_P(
    SystemMonitor, ExternalDisplays,
    testing::Values(
        DisplayCase{"PanelAndOneExternal",
                    {{"card0-eDP-1", "connected"}, {"card0-HDMI-A-1", "connected"}, {"card0-DP-1", "disconnected"}}, 1},
        DisplayCase{"LidClosedTwoExternals",
                    {{"card0-eDP-1", "disconnected"}, {"card0-DP-1", "connected"}, {"card0-DP-2", "connected"}}, 2},
        DisplayCase{"OlderPanels", {{"card0-LVDS-1", "connected"}, {"card1-DSI-1", "connected"}}, 0},
        DisplayCase{"TwoCardsSameConnectorName", {{"card0-HDMI-A-1", "connected"}, {"card1-HDMI-A-1", "connected"}}, 2},
        DisplayCase{"VirtualAndWritebackAreNoScreens",
                    {{"card0-Virtual-1", "connected"}, {"card0-Writeback-1", "connected"}}, 0},
        DisplayCase{"UnknownStatus", {{"card0-DP-1", "unknown"}}, 0},
        DisplayCase{"NoConnectors", {}, 0}));

}  // namespace

namespace {

// A part left out is a programming error caught at construction, never quietly replaced by a
// reader of this machine.
TEST(SystemMonitorDeathTest, AMissingPartStopsTheProgram) {
    // The threadsafe style re-executes the test binary for each death check instead of only
    // forking, so threads already running in this process cannot leave the child with locks held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::function<void(SystemMonitor::Parts &)> leaveOut[] = {
        [](SystemMonitor::Parts &parts) { parts.reader.reset(); },
        [](SystemMonitor::Parts &parts) { parts.applications.reset(); },
        [](SystemMonitor::Parts &parts) { parts.displays.reset(); },
        [](SystemMonitor::Parts &parts) { parts.location.reset(); },
        [](SystemMonitor::Parts &parts) { parts.clock = nullptr; },
    };
    for (const auto &change : leaveOut) {
        // The whole block runs in the child process, so the system parts are built and one is
        // removed there. The check passes only if the child dies and its error output matches the
        // message.
        EXPECT_DEATH(
            {
                SystemMonitor::Parts parts = SystemMonitor::systemParts();
                change(parts);
                SystemMonitor monitor(std::move(parts));
            },
            "a part is missing");
    }
}

TEST(SystemMonitor, WithSystemReadersFillsOnlyTheEmptyParts) {
    ManualClock clock;
    SystemMonitor::Parts given;
    auto location = std::make_unique<FakeLocation>(LocationAuthorizationStatus::denied);
    // The address is noted before ownership moves, so the test can tell that the very same object
    // comes back and not an equivalent replacement.
    const LocationAuthorizing *fake = location.get();
    given.location = std::move(location);
    given.clock = &clock;
    const SystemMonitor::Parts parts = SystemMonitor::withSystemReaders(std::move(given));
    EXPECT_EQ(parts.location.get(), fake);
    EXPECT_EQ(parts.clock, &clock);
    EXPECT_NE(parts.reader, nullptr);
    EXPECT_NE(parts.applications, nullptr);
    EXPECT_NE(parts.displays, nullptr);
}

// The real readers on this machine: whatever it has, the snapshot keeps its invariants.
TEST(SystemMonitor, RefreshesWithThisMachinesReaders) {
    SystemMonitor monitor;
    const auto before = std::chrono::system_clock::now();
    await(monitor.refresh());
    // Used only up to the second refresh, which may publish new values.
    const SystemSnapshot &snapshot = monitor.snapshot();
    EXPECT_GE(snapshot.timestamp, before);
    EXPECT_EQ(snapshot.cpuUsagePercent, std::nullopt);
    if (snapshot.batteryPercent) {
        EXPECT_GE(*snapshot.batteryPercent, 0);
        EXPECT_LE(*snapshot.batteryPercent, 100);
    }
    // Exactly one of the two is present: either a network name or a reason for its absence, never
    // both and never neither.
    EXPECT_NE(snapshot.wifiSSID.has_value(), snapshot.wifiUnavailableReason.has_value());
    EXPECT_GE(snapshot.externalDisplayCount, 0);
    QSet<QString> identifiers;
    for (const auto &app : snapshot.runningApps) {
        EXPECT_FALSE(app.bundleIdentifier.isEmpty());
        EXPECT_FALSE(identifiers.contains(app.bundleIdentifier)) << app.bundleIdentifier.toStdString();
        identifiers.insert(app.bundleIdentifier);
    }
    await(monitor.refresh());
    // The second refresh follows at once, so the counters may not have moved and usage can still
    // be empty; the range is checked only when there is a value.
    if (const auto usage = monitor.snapshot().cpuUsagePercent) {
        EXPECT_GE(*usage, 0.0);
        EXPECT_LE(*usage, 100.0);
    }
}

}  // namespace
