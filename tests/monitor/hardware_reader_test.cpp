/*
 * Tests how hardware readings are built from kernel files and answers. FixtureTree stands in for
 * sysfs, procfs and rfkill, so a row writes files, a source reads them and the result is compared.
 * Power supplies and processor ticks are first checked at their sources; the HardwareReader tests
 * then cover what depends on order, such as usage between two samples and the baseline lost after
 * a failed one. The Wi-Fi part checks the choice between a network name and a reason, the parsing
 * of nl80211 messages, and the fallback from nl80211 to the wireless ioctl.
 */
#include "monitor/hardware_reader.h"
#include "harness/await.h"
#include "monitor/fixture_tree.h"
#include "monitor/linux_power_sources.h"
#include "monitor/linux_wifi_interfaces.h"
#include "monitor/monitor_fakes.h"
#include "monitor/nl80211_network_names.h"
#include "monitor/printers.h"
#include "monitor/proc_stat_cpu_ticks.h"
#include "monitor/wireless_extensions.h"

#include <gtest/gtest.h>

#include <functional>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

using namespace nocturo;
using nocturo::test::FixtureTree;

namespace {

// ---- Power supplies -------------------------------------------------------------------------

struct SupplyCase {
    const char *name;
    std::function<void(const FixtureTree &)> lay;
    // First whether the machine runs on external power, then the battery percentage; an empty
    // optional means unknown.
    PowerReading expected;
};

// Names the row in test listings.
void PrintTo(const SupplyCase &c, std::ostream *os) { *os << c.name; }

// Adds one supply under class/power_supply, the folder the source searches below its root.
void supply(const FixtureTree &tree, const char *name, std::initializer_list<std::pair<const char *, const char *>> files) {
    tree.attributes(QStringLiteral("class/power_supply/") + QLatin1String(name), files);
}

class PowerSupplies : public testing::TestWithParam<SupplyCase> {};

// Covers two stages together: LinuxPowerSources describes the supplies, and SystemReadings::power
// condenses the descriptions. When the source has no information, the reading has both fields
// unknown.
TEST_P(PowerSupplies, ReadAsTheReadingRulesExpect) {
    FixtureTree sysfs;
    GetParam().lay(sysfs);
    LinuxPowerSources sources(sysfs.root());
    const auto info = sources.copyPowerSourcesInfo();
    const PowerReading reading = info ? SystemReadings::power(info->descriptions, info->providingType) : PowerReading{};
    EXPECT_EQ(reading, GetParam().expected);
}

// Missing data and missing hardware are kept apart: an empty power_supply folder means a desktop
// on external power, whereas no folder at all leaves both fields unknown.
INSTANTIATE_TEST_SUITE_P(
    Linux, PowerSupplies,
    testing::Values(
        SupplyCase{"LaptopOnBattery",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
                       // The energy counters win over the capacity file: 25000000 / 50000000 gives
                       // 50, not the 49 beside it.
                       supply(t, "BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Discharging"},
                                          {"energy_now", "25000000"}, {"energy_full", "50000000"}, {"capacity", "49"}});
                   },
                   {false, 50}},
        SupplyCase{"LaptopOnAC",
                   [](const FixtureTree &t) {
                       supply(t, "ADP1", {{"type", "Mains"}, {"online", "1"}});
                       // A battery that reports charge instead of energy works the same way:
                       // 3000000 / 4000000 gives 75.
                       supply(t, "BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Charging"},
                                          {"charge_now", "3000000"}, {"charge_full", "4000000"}});
                   },
                   {true, 75}},
        SupplyCase{"LaptopOnUSBCCharger",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
                       supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "90"}, {"status", "Charging"}});
                       // One online source is enough for external power, even while the Mains
                       // adapter is offline.
                       supply(t, "ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}});
                   },
                   {true, 90}},
        SupplyCase{"BatteryWithOnlyCapacityAndNoAdapter",
                   [](const FixtureTree &t) {
                       // No adapter is listed, so the battery's status has to answer: discharging
                       // means no external power.
                       supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "42"}, {"status", "Discharging"}});
                   },
                   {false, 42}},
        SupplyCase{"BatteryWithUnknownStatusAndNoAdapter",
                   [](const FixtureTree &t) {
                       // With neither an adapter nor a telling status, the power source stays
                       // unknown instead of being guessed.
                       supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "42"}, {"status", "Unknown"}});
                   },
                   {std::nullopt, 42}},
        SupplyCase{"FirstBatteryNotPresent",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
                       // An empty battery bay must not end the search; the percentage comes from
                       // BAT1.
                       supply(t, "BAT0", {{"type", "Battery"}, {"present", "0"}});
                       supply(t, "BAT1", {{"type", "Battery"}, {"present", "1"}, {"capacity", "60"}});
                   },
                   {false, 60}},
        SupplyCase{"DesktopWithoutBattery",
                   [](const FixtureTree &t) { t.mkdir(QStringLiteral("class/power_supply")); },
                   {true, std::nullopt}},
        SupplyCase{"DesktopWithIdleUSBCPort",
                   [](const FixtureTree &t) {
                       // An offline USB port would suggest missing external power, but a machine
                       // without a battery must be running from it.
                       supply(t, "ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "0"}});
                   },
                   {true, std::nullopt}},
        SupplyCase{"MouseBatteryIsNotTheMachines",
                   [](const FixtureTree &t) {
                       // Scope Device marks the battery of a peripheral. Its 80 percent and its
                       // discharging status must both be left out, so this reads as a desktop.
                       supply(t, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "80"},
                                                     {"status", "Discharging"}});
                   },
                   {true, std::nullopt}},
        SupplyCase{"LaptopWithMouseBattery",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "55"}});
                       supply(t, "hid-mouse-battery", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}});
                   },
                   {true, 55}},
        SupplyCase{"UPSOnMains",
                   [](const FixtureTree &t) {
                       // A UPS tells whether mains power is there, but its own charge is not
                       // reported as the machine's battery.
                       supply(t, "ups", {{"type", "UPS"}, {"online", "1"}, {"status", "Charging"}, {"capacity", "100"}});
                   },
                   {true, std::nullopt}},
        SupplyCase{"UPSOnItsBattery",
                   [](const FixtureTree &t) {
                       supply(t, "ups", {{"type", "UPS"}, {"online", "0"}, {"status", "Discharging"}, {"capacity", "70"}});
                   },
                   {false, std::nullopt}},
        SupplyCase{"UnreadableCapacities",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       // An unreadable counter leaves nothing to divide and there is no capacity
                       // file to fall back on, so the percentage is unknown while the adapter
                       // still counts.
                       supply(t, "BAT0", {{"type", "Battery"}, {"energy_now", "n/a"}, {"energy_full", "1"}});
                   },
                   {true, std::nullopt}},
        SupplyCase{"ZeroFullEnergyFallsBackToTheCapacity",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
                       // A full value of 0 cannot be divided by, so the capacity file's 64 is
                       // used.
                       supply(
                           t, "BAT0",
                           {{"type", "Battery"}, {"energy_now", "20000000"}, {"energy_full", "0"}, {"capacity", "64"}});
                   },
                   {false, 64}},
        SupplyCase{
            "ZeroFullChargeFallsBackToTheCapacity",
            [](const FixtureTree &t) {
                supply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                supply(t, "BAT0", {{"type", "Battery"}, {"charge_now", "0"}, {"charge_full", "0"}, {"capacity", "3"}});
            },
            {true, 3}},
        SupplyCase{
            "NoFullChargeFallsBackToTheCapacity",
            [](const FixtureTree &t) {
                // charge_now says nothing without charge_full, so capacity gives 71; with no
                // adapter listed, the status supplies the rest.
                supply(t, "BAT0",
                       {{"type", "Battery"}, {"charge_now", "1500000"}, {"capacity", "71"}, {"status", "Discharging"}});
            },
            {false, 71}},
        SupplyCase{"WirelessChargerIsExternalPower",
                   [](const FixtureTree &t) {
                       supply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
                       supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Charging"}});
                       supply(t, "wireless-charger", {{"type", "Wireless"}, {"online", "1"}});
                   },
                   {true, 80}},
        SupplyCase{"OfflineWirelessChargerOnly",
                   [](const FixtureTree &t) {
                       supply(t, "BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Unknown"}});
                       // Unlike an unknown status with no adapter, a listed adapter that is
                       // offline settles the question: no external power.
                       supply(t, "wireless-charger", {{"type", "Wireless"}, {"online", "0"}});
                   },
                   {false, 80}},
        SupplyCase{"NoPowerSupplyClass", [](const FixtureTree &) {}, {}}));

// ---- Processor ticks ------------------------------------------------------------------------

struct StatCase {
    const char *name;
    // A null array means that no file is written; an empty text would still create one.
    QByteArray stat;
    std::optional<CPUTicks> expected;
};

// Names the row in test listings.
void PrintTo(const StatCase &c, std::ostream *os) { *os << c.name; }

class ProcStat : public testing::TestWithParam<StatCase> {};

TEST_P(ProcStat, FoldsTheCpuLine) {
    FixtureTree proc;
    if (!GetParam().stat.isNull()) proc.write(QStringLiteral("stat"), GetParam().stat);
    EXPECT_EQ(ProcStatCPUTicks(proc.root()).sample(), GetParam().expected);
}

// The fields of CPUTicks are user, system, idle and nice. In the first row system is 50 + 3 + 2 +
// 1 = 56, adding irq, softirq and steal, and idle is 800 + 20 = 820 with iowait. The guest columns
// are left out because Linux already counts them in user and nice. The counters wrap at 32 bits:
// 4294967301 - 4294967296 = 5. Fewer than four numbers, or text in their place, give no sample.
INSTANTIATE_TEST_SUITE_P(
    Linux, ProcStat,
    testing::Values(
        // user nice system idle iowait irq softirq steal guest guest_nice
        StatCase{"AllTenFields", "cpu  100 5 50 800 20 3 2 1 7 1\ncpu0 1 2 3 4\nintr 5\n", CPUTicks{100, 56, 820, 5}},
        StatCase{"OnlyFourFields", "cpu 100 5 50 800\n", CPUTicks{100, 50, 800, 5}},
        StatCase{"CountersBeyond32BitsWrap", "cpu  4294967301 0 0 10\n", CPUTicks{5, 0, 10, 0}},
        StatCase{"TooFewFields", "cpu 1 2 3\n", std::nullopt},
        StatCase{"NotNumbers", "cpu a b c d\n", std::nullopt},
        StatCase{"NoCpuLine", "intr 5\n", std::nullopt},
        StatCase{"NoFile", QByteArray(), std::nullopt}));

// ---- The reader -----------------------------------------------------------------------------

TEST(HardwareReader, ComputesUsageBetweenProcStatSamplesAndStartsUnknown) {
    FixtureTree proc;
    proc.write(QStringLiteral("stat"), "cpu 100 0 50 850 0 0 0 0 0 0\n");
    HardwareReader reader(std::make_unique<test::FixedPowerSources>(), std::make_unique<ProcStatCPUTicks>(proc.root()),
                          std::make_unique<test::FakeWiFi>());
    // A first sample has nothing to be compared with, so usage is unknown.
    EXPECT_EQ(test::await(reader.read(false)).cpuUsage, std::nullopt);
    proc.write(QStringLiteral("stat"), "cpu 200 0 100 1650 0 0 0 0 0 0\n");
    const auto usage = test::await(reader.read(false)).cpuUsage;
    ASSERT_TRUE(usage.has_value());
    // Between the samples user grows by 100, system by 50 and idle by 800, so usage is 150 / 950 =
    // 15.789 percent.
    EXPECT_NEAR(*usage, 15.789, 0.001);
}

// Linux can report a smaller iowait than before. Subtracting it in unsigned 32-bit numbers would
// give a huge idle time and a usage near 0, so a falling iowait must count as no growth.
TEST(HardwareReader, AnIowaitCountThatGoesDownIsNotReadAsAnIdleProcessor) {
    struct Step {
        const char *stat;  // user nice system idle iowait ...
        double usage;
    };
    FixtureTree proc;
    proc.write(QStringLiteral("stat"), "cpu 100 0 50 800 500 0 0 0 0 0\n");
    HardwareReader reader(std::make_unique<test::FixedPowerSources>(), std::make_unique<ProcStatCPUTicks>(proc.root()),
                          std::make_unique<test::FakeWiFi>());
    EXPECT_EQ(test::await(reader.read(false)).cpuUsage, std::nullopt);
    // Step one: user +10, idle +10, iowait falls, so 10 / 20. Step two: iowait grows again by 10
    // from its lowered value 400, so 10 / 30. Step three: user and system +10 each, idle +10,
    // iowait drops to 0, so 20 / 30.
    for (const Step step :
         {Step{"cpu 110 0 50 810 400 0 0 0 0 0\n", 50.0},  // iowait down by 100
          Step{"cpu 120 0 50 820 410 0 0 0 0 0\n", 100.0 / 3}, Step{"cpu 130 0 60 830 0 0 0 0 0 0\n", 200.0 / 3}}) {
        proc.write(QStringLiteral("stat"), step.stat);
        const auto usage = test::await(reader.read(false)).cpuUsage;
        ASSERT_TRUE(usage.has_value()) << step.stat;
        EXPECT_NEAR(*usage, step.usage, 0.001) << step.stat;
    }
}

TEST(HardwareReader, AFailedSampleResetsTheBaselineAndReadsOffTheCallingThread) {
    auto ticks = std::make_unique<test::SteppingTicks>();
    // The reader takes ownership of the ticks; this pointer stays valid as long as the reader
    // lives.
    auto *sampler = ticks.get();
    HardwareReader reader(std::make_unique<test::FixedPowerSources>(), std::move(ticks), std::make_unique<test::FakeWiFi>());
    EXPECT_FALSE(test::await(reader.read(false)).cpuUsage.has_value());
    // Sampling has to happen on another thread, so slow reads cannot block the caller.
    EXPECT_NE(sampler->sampledOn.load(), QThread::currentThread());
    EXPECT_EQ(test::await(reader.read(false)).cpuUsage, 25.0);
    // A failed sample drops the stored baseline. The next good one merely sets a new baseline, so
    // two reads in a row have no usage and the third gives 25 again.
    sampler->failNext = true;
    EXPECT_FALSE(test::await(reader.read(false)).cpuUsage.has_value());
    EXPECT_FALSE(test::await(reader.read(false)).cpuUsage.has_value());  // the first after a failure
    EXPECT_EQ(test::await(reader.read(false)).cpuUsage, 25.0);
}

TEST(HardwareReader, WithoutPowerInformationBothFieldsAreUnknown) {
    HardwareReader reader(std::make_unique<test::FixedPowerSources>(std::nullopt), std::make_unique<test::SteppingTicks>(),
                          std::make_unique<test::FakeWiFi>());
    EXPECT_EQ(test::await(reader.read(false)).power, PowerReading{});
}

TEST(HardwareReader, UnauthorizedMakesNoWiFiCall) {
    auto wifi = std::make_unique<test::FakeWiFi>();
    auto *fake = wifi.get();
    // The fake has a named network ready, so an empty result comes from the false passed to read,
    // not from missing data.
    fake->list = {{QStringLiteral("wlan0"), true}};
    fake->names = {{QStringLiteral("wlan0"), QStringLiteral("Home")}};
    HardwareReader reader(std::make_unique<test::FixedPowerSources>(), std::make_unique<test::SteppingTicks>(), std::move(wifi));
    const HardwareReading reading = test::await(reader.read(false));
    EXPECT_EQ(fake->calls.load(), 0);
    EXPECT_EQ(reading.ssid, std::nullopt);
    EXPECT_EQ(reading.wifiReason, std::nullopt);
}

// ---- Wi-Fi from sysfs and rfkill ------------------------------------------------------------

struct WiFiCase {
    const char *name;
    std::function<void(const FixtureTree &)> lay;
    // A missing key means the kernel cannot tell; an empty value means it knows of no connection.
    QHash<QString, QString> networkNames;  // what the kernel would answer per interface
    std::optional<QString> ssid;
    std::optional<QString> reason;
};

// Names the row in test listings.
void PrintTo(const WiFiCase &c, std::ostream *os) { *os << c.name; }

void wireless(const FixtureTree &t, const QString &interface, const QString &rfkill, const char *soft, const char *hard) {
    t.write(QStringLiteral("sys/class/net/") + interface + QStringLiteral("/phy80211/name"), "phy\n");
    // The rfkill folder below phy80211 ties the interface to its switch; the state of the switch
    // is read from the separate rfkill tree.
    t.mkdir(QStringLiteral("sys/class/net/") + interface + QStringLiteral("/phy80211/") + rfkill);
    t.attributes(QStringLiteral("rfkill/") + rfkill, {{"type", "wlan"}, {"soft", soft}, {"hard", hard}});
}

// Without a phy80211 or wireless folder the interface does not count as Wi-Fi.
void wired(const FixtureTree &t, const QString &interface) {
    t.write(QStringLiteral("sys/class/net/") + interface + QStringLiteral("/operstate"), "up\n");
}

const QString offReason = QStringLiteral("Wi-Fi is turned off.");
const QString noNameReason =
    QStringLiteral("No Wi-Fi network name is available. Check that Wi-Fi is connected.");

class WiFi : public testing::TestWithParam<WiFiCase> {};

TEST_P(WiFi, ReportsTheNameOrTheReason) {
    FixtureTree tree;
    GetParam().lay(tree);
    const auto names = GetParam().networkNames;
    // Keeps the two kinds of no name apart: nullopt for an interface the table lacks, an empty
    // string for one without a network. The table is captured by value, so the function does not
    // depend on a local of this test.
    const LinuxWiFiInterfaces::NetworkNameQuery kernel = [names](const QString &interface) -> std::optional<QString> {
        if (!names.contains(interface)) return std::nullopt;
        return names.value(interface);
    };
    // The same function serves as nl80211 and as ioctl query, so these rows do not depend on which
    // is asked; a later test checks the order.
    auto interfaces = std::make_unique<LinuxWiFiInterfaces>(tree.path(QStringLiteral("sys")),
                                                            tree.path(QStringLiteral("rfkill")), kernel, kernel);
    HardwareReader reader(std::make_unique<test::FixedPowerSources>(), std::make_unique<test::SteppingTicks>(),
                          std::move(interfaces));
    const HardwareReading reading = test::await(reader.read(true));
    EXPECT_EQ(reading.ssid, GetParam().ssid);
    EXPECT_EQ(reading.wifiReason, GetParam().reason);
}

// The rows settle a precedence of reasons: no interface, then radio off, then no name. A reason is
// expected exactly when there is no name.
INSTANTIATE_TEST_SUITE_P(
    Linux, WiFi,
    testing::Values(
        WiFiCase{"NoWirelessInterface", [](const FixtureTree &t) { wired(t, QStringLiteral("eth0")); }, {}, std::nullopt,
                 QStringLiteral("No Wi-Fi interface is available.")},
        WiFiCase{"RadioSoftBlocked",
                 [](const FixtureTree &t) { wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "1", "0"); },
                 {{QStringLiteral("wlan0"), QString()}}, std::nullopt, offReason},
        WiFiCase{"MachineSwitchHardBlocked",
                 [](const FixtureTree &t) {
                     wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill1"), "0", "0");
                     // This switch belongs to no interface of the tree, yet a hard block on a wlan
                     // switch turns Wi-Fi off; the known name Home must not be reported.
                     t.attributes(QStringLiteral("rfkill/rfkill0"), {{"type", "wlan"}, {"soft", "0"}, {"hard", "1"}});
                 },
                 {{QStringLiteral("wlan0"), QStringLiteral("Home")}}, std::nullopt, offReason},
        WiFiCase{"BluetoothSwitchDoesNotMatter",
                 [](const FixtureTree &t) {
                     wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "0", "0");
                     // Blocked as well, but of type bluetooth, so it is ignored.
                     t.attributes(QStringLiteral("rfkill/rfkill1"), {{"type", "bluetooth"}, {"soft", "1"}, {"hard", "1"}});
                 },
                 {{QStringLiteral("wlan0"), QStringLiteral("Home")}}, QStringLiteral("Home"), std::nullopt},
        WiFiCase{"OnWithoutNetwork",
                 [](const FixtureTree &t) { wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "0", "0"); },
                 {{QStringLiteral("wlan0"), QString()}}, std::nullopt, noNameReason},
        WiFiCase{"OnButKernelCannotTell",
                 [](const FixtureTree &t) { wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "0", "0"); },
                 {}, std::nullopt, noNameReason},
        WiFiCase{"OnWithName",
                 [](const FixtureTree &t) {
                     wired(t, QStringLiteral("eth0"));
                     wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "0", "0");
                 },
                 {{QStringLiteral("wlan0"), QStringLiteral("Café Fünf")}}, QStringLiteral("Café Fünf"), std::nullopt},
        WiFiCase{"WithoutRfkillTheRadioIsOn",
                 [](const FixtureTree &t) { t.mkdir(QStringLiteral("sys/class/net/wlan0/wireless")); },
                 {{QStringLiteral("wlan0"), QStringLiteral("Home")}}, QStringLiteral("Home"), std::nullopt},
        WiFiCase{"FirstEmptySecondNamed",
                 [](const FixtureTree &t) {
                     // An empty answer for wlan0 does not end the search; wlan1 still gets its
                     // turn.
                     wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "0", "0");
                     wireless(t, QStringLiteral("wlan1"), QStringLiteral("rfkill1"), "0", "0");
                 },
                 {{QStringLiteral("wlan0"), QString()}, {QStringLiteral("wlan1"), QStringLiteral("Office")}},
                 QStringLiteral("Office"), std::nullopt},
        WiFiCase{"OnlyTheRadioThatIsOnIsAsked",
                 [](const FixtureTree &t) {
                     // wlan0 is soft-blocked, so its name Stale must not win, and its block must
                     // not count against wlan1.
                     wireless(t, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "1", "0");
                     wireless(t, QStringLiteral("wlan1"), QStringLiteral("rfkill1"), "0", "0");
                 },
                 {{QStringLiteral("wlan0"), QStringLiteral("Stale")}, {QStringLiteral("wlan1"), QStringLiteral("Office")}},
                 QStringLiteral("Office"), std::nullopt}));

// Three ways to have no name: lo exists but is not wireless, the second interface does not exist,
// and the third name exceeds the 16 bytes, NUL included, that Linux allows for an interface name.
TEST(WirelessExtensions, AnInterfaceThatIsNotWirelessHasNoName) {
    EXPECT_EQ(wirelessExtensionsNetworkName(QStringLiteral("lo")), std::nullopt);
    EXPECT_EQ(wirelessExtensionsNetworkName(QStringLiteral("nocturo-none0")), std::nullopt);
    EXPECT_EQ(wirelessExtensionsNetworkName(QStringLiteral("an-interface-name-too-long")), std::nullopt);
}

// ---- Wi-Fi names from nl80211 -----------------------------------------------------------------

// An interface description as the kernel sends it: a generic-netlink message with the interface's
// index and, when it is associated, the SSID.
QByteArray interfaceReply(const std::optional<QByteArray> &ssid, std::uint8_t command = NL80211_CMD_NEW_INTERFACE) {
    nl_msg *message = nlmsg_alloc();
    genlmsg_put(message, 0, 1, 0x1c, 0, 0, command, 1);
    nla_put_u32(message, NL80211_ATTR_IFINDEX, 3);
    nla_put_string(message, NL80211_ATTR_IFNAME, "wlan0");
    // The SSID is written as raw bytes with an explicit length, without a terminating NUL.
    if (ssid) nla_put(message, NL80211_ATTR_SSID, static_cast<int>(ssid->size()), ssid->constData());
    const nlmsghdr *header = nlmsg_hdr(message);
    // nlmsg_len covers the headers and the attributes. The bytes are copied, because the message
    // is freed on the next line.
    const QByteArray bytes(reinterpret_cast<const char *>(header), static_cast<qsizetype>(header->nlmsg_len));
    nlmsg_free(message);
    return bytes;
}

TEST(Nl80211, ReadsTheSsidOfAnInterfaceReply) {
    struct Row {
        const char *name;
        QByteArray message;
        std::optional<QString> expected;
    };
    const QByteArray longest(32, 'x');
    // An interface without an SSID gives an empty string, while a message of another kind or a
    // broken one gives nullopt. 40 bytes are cut to the 32 an SSID can have. The short message
    // ends after 18 bytes, inside the headers: netlink takes 16 and generic netlink 4.
    const std::vector<Row> rows{
        {"associated", interfaceReply(QByteArray("Home")), QStringLiteral("Home")},
        {"not associated", interfaceReply(std::nullopt), QString()},
        {"utf-8 name", interfaceReply(QStringLiteral("Café Fünf").toUtf8()), QStringLiteral("Café Fünf")},
        {"longest name", interfaceReply(longest), QString::fromLatin1(longest)},
        {"longer than an SSID can be", interfaceReply(QByteArray(40, 'y')), QString(32, QLatin1Char('y'))},
        {"another command", interfaceReply(QByteArray("Home"), NL80211_CMD_GET_WIPHY), std::nullopt},
        {"cut short", interfaceReply(QByteArray("Home")).left(18), std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const Row &row : rows) EXPECT_EQ(nl80211NetworkNameFromReply(row.message), row.expected) << row.name;
}

TEST(Nl80211, AnInterfaceItDoesNotServeCannotBeAsked) {
    Nl80211NetworkNames names;
    // lo is no cfg80211 interface (and this kernel may have no nl80211 at all).
    EXPECT_EQ(names.networkName(QStringLiteral("lo")), std::nullopt);
    EXPECT_EQ(names.networkName(QStringLiteral("lo")), std::nullopt) << "asked again on the same socket";
    EXPECT_EQ(names.networkName(QStringLiteral("nocturo-none0")), std::nullopt);
    EXPECT_EQ(names.networkName(QString()), std::nullopt);
}

// An empty answer from nl80211 is final: not connected, so the ioctl is not asked. For wlan0 only
// nullopt leads on to the ioctl, which says Old. eth1 has a wireless folder but no phy80211, so it
// goes straight to the ioctl whatever the row says.
TEST(LinuxWiFiNames, Cfg80211InterfacesAskNl80211FirstAndTheOthersOnlyTheIoctl) {
    struct Row {
        const char *name;
        std::optional<QString> nl80211;  // its answer for wlan0
        std::optional<QString> expected;
        QStringList ioctlAsked;
    };
    for (const Row &row :
         {Row{"nl80211 names it", QStringLiteral("Home"), QStringLiteral("Home"), {}},
          Row{"nl80211 says no network", QString(), QString(), {}},
          Row{"nl80211 cannot tell", std::nullopt, QStringLiteral("Old"), {QStringLiteral("wlan0")}}}) {
        FixtureTree tree;
        wireless(tree, QStringLiteral("wlan0"), QStringLiteral("rfkill0"), "0", "0");
        tree.mkdir(QStringLiteral("sys/class/net/eth1/wireless"));  // a driver from before cfg80211
        // Both lists outlive the interfaces object, which is declared after them and whose
        // functions hold references to them.
        QStringList nl80211Asked;
        QStringList ioctlAsked;
        LinuxWiFiInterfaces interfaces(
            tree.path(QStringLiteral("sys")), tree.path(QStringLiteral("rfkill")),
            [&](const QString &interface) {
                nl80211Asked << interface;
                return row.nl80211;
            },
            [&](const QString &interface) -> std::optional<QString> {
                ioctlAsked << interface;
                return QStringLiteral("Old");
            });
        ASSERT_EQ(interfaces.interfaces().size(), 2) << row.name;
        EXPECT_EQ(interfaces.networkName(QStringLiteral("wlan0")), row.expected) << row.name;
        EXPECT_EQ(interfaces.networkName(QStringLiteral("eth1")), QStringLiteral("Old")) << row.name;
        EXPECT_EQ(nl80211Asked, QStringList{QStringLiteral("wlan0")}) << row.name;
        EXPECT_EQ(ioctlAsked, row.ioctlAsked + QStringList{QStringLiteral("eth1")}) << row.name;
    }
    // The machine's own reader, on an interface neither nl80211 nor the ioctl serves.
    EXPECT_EQ(LinuxWiFiInterfaces().networkName(QStringLiteral("lo")), std::nullopt);
}

}  // namespace
