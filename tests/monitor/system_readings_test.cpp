/*
 * Checks two pure calculations with tables of rows: the power reading made from power source
 * descriptions, and the CPU usage made from two tick samples. Each row carries its input and the
 * expected result, and one parameterized test per table feeds the rows to the static functions of
 * SystemReadings. The small builders at the top make a well-formed battery or UPS description,
 * which a row then changes in one key, so that a failing row points to the rule it is named after.
 * An empty optional stands for "unknown" throughout and is kept apart from false and from 0.
 */
#include "monitor/system_readings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace nocturo;

namespace {

namespace Keys = PowerSourceKeys;

// The capacities are QVariant so that rows can pass an int, a double, a text or a boolean and show
// which types are accepted. The state is battery power, so a row without a providing type expects
// false as its first value.
PowerSourceDescription battery(QVariant current, QVariant maximum) {
    return {{Keys::type, QStringLiteral("InternalBattery")},
            {Keys::powerSourceState, QStringLiteral("Battery Power")},
            {Keys::currentCapacity, current},
            {Keys::maxCapacity, maximum}};
}

// Its values differ on purpose from those the rows expect: if this source were picked by mistake,
// the reading would be 10 percent instead of the battery's 50.
PowerSourceDescription ups() {
    return {{Keys::type, QStringLiteral("UPS")},
            {Keys::transportType, QStringLiteral("USB")},
            {Keys::powerSourceState, QStringLiteral("AC Power")},
            {Keys::currentCapacity, 10},
            {Keys::maxCapacity, 100}};
}

// The description is taken by value, so the caller's one stays as it was and calls can be nested.
// A key that is already there gets the new value, which the rows with a wrong type rely on.
PowerSourceDescription with(PowerSourceDescription description, const QString &key, QVariant value) {
    description.insert(key, value);
    return description;
}

// Removing a key differs from giving it a wrong value, and the table has rows for both.
PowerSourceDescription without(PowerSourceDescription description, const QString &key) {
    description.remove(key);
    return description;
}

struct PowerCase {
    const char *name;
    QList<PowerSourceDescription> descriptions;
    // When this is empty the battery's own state decides. When it is set it wins, and an
    // unrecognized text gives unknown instead of falling back to the state.
    std::optional<QString> providing;
    // The first value tells whether the machine runs on AC, the second is the percentage. Either
    // can be unknown while the other is known.
    PowerReading expected;
};

// Names the row in test listings.
void PrintTo(const PowerCase &c, std::ostream *os) { *os << c.name; }

class PowerRule : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerRule, GivesTheExpectedReading) {
    const auto &c = GetParam();
    EXPECT_EQ(SystemReadings::power(c.descriptions, c.providing), c.expected);
}

// Neither value can be caught by a plain range check alone: every ordered comparison with NaN is
// false, and a finite charge divided by infinity is 0, which would look like an empty battery.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Percentages are rounded to the nearest whole number with halves going up, then limited to 100: 2
// of 3 is 66.7 and gives 67, 1 of 200 is 0.5 and gives 1, 101 of 100 gives 100. The huge
// capacities need the division first, since 1e307 times 100 is beyond the range of a double. Text
// and booleans are refused even though QVariant could convert them; otherwise true of 1 would read
// as 100 percent.
INSTANTIATE_TEST_SUITE_P(
    SystemReadings, PowerRule,
    testing::Values(
        PowerCase{"UpsFirstBatterySecond", {ups(), battery(40, 80)}, QStringLiteral("UPS Power"), {false, 50}},
        PowerCase{"AbsentBatterySkipped",
                  {with(battery(10, 100), Keys::isPresent, false), with(battery(70, 100), Keys::isPresent, true)},
                  std::nullopt, {false, 70}},
        PowerCase{"MissingIsPresentCountsAsPresent", {battery(70, 100)}, std::nullopt, {false, 70}},
        PowerCase{"IsPresentOfWrongTypeDoesNotMarkAbsent",
                  {with(battery(70, 100), Keys::isPresent, QStringLiteral("false"))}, std::nullopt, {false, 70}},
        PowerCase{"InternalTransportIsABattery",
                  {with(without(battery(30, 100), Keys::type), Keys::transportType, QStringLiteral("Internal"))},
                  std::nullopt, {false, 30}},
        PowerCase{"TypeOfWrongTypeNeverMatches", {with(battery(30, 100), Keys::type, QByteArray("InternalBattery"))},
                  std::nullopt, {}},
        PowerCase{"EmptyDescriptionSkipped", {PowerSourceDescription{}, battery(30, 100)}, std::nullopt, {false, 30}},
        PowerCase{"NoDescriptionsOnAC", {}, QStringLiteral("AC Power"), {true, std::nullopt}},
        PowerCase{"NothingAtAll", {}, std::nullopt, {}},
        PowerCase{"ProvidingTypeBeatsBatteryState", {battery(30, 100)}, QStringLiteral("AC Power"), {true, 30}},
        PowerCase{"UnknownProvidingTypeIsUnknown", {battery(30, 100)}, QStringLiteral("Off Line"), {std::nullopt, 30}},
        PowerCase{"StateMissingPercentStillComputed", {without(battery(30, 100), Keys::powerSourceState)},
                  std::nullopt, {std::nullopt, 30}},
        PowerCase{"StateOfWrongTypeIsUnknown", {with(battery(30, 100), Keys::powerSourceState, true)}, std::nullopt,
                  {std::nullopt, 30}},
        PowerCase{"UpsStateMeansNotAC", {with(battery(30, 100), Keys::powerSourceState, QStringLiteral("UPS Power"))},
                  std::nullopt, {false, 30}},
        PowerCase{"Capacities50Of200", {battery(50, 200)}, std::nullopt, {false, 25}},
        PowerCase{"Capacities1Of3", {battery(1, 3)}, std::nullopt, {false, 33}},
        PowerCase{"Capacities2Of3", {battery(2, 3)}, std::nullopt, {false, 67}},
        PowerCase{"Capacities101Of100Clamped", {battery(101, 100)}, std::nullopt, {false, 100}},
        PowerCase{"HalfAPointRoundsUp", {battery(1, 200)}, std::nullopt, {false, 1}},
        PowerCase{"FloatingCapacities", {battery(12.5, 50.0)}, std::nullopt, {false, 25}},
        PowerCase{"HugeCapacities", {battery(1e307, 1e308)}, std::nullopt, {false, 10}},
        PowerCase{"MaximumZero", {battery(0, 0)}, std::nullopt, {false, std::nullopt}},
        PowerCase{"NegativeCurrent", {battery(-1, 100)}, std::nullopt, {false, std::nullopt}},
        PowerCase{"ZeroCurrentIsEmpty", {battery(0, 100)}, std::nullopt, {false, 0}},
        PowerCase{"NotANumber", {battery(nan, 100)}, std::nullopt, {false, std::nullopt}},
        PowerCase{"InfiniteMaximum", {battery(10, inf)}, std::nullopt, {false, std::nullopt}},
        PowerCase{"CapacityAsText", {battery(QStringLiteral("50"), 100)}, std::nullopt, {false, std::nullopt}},
        PowerCase{"CapacityAsBoolean", {battery(true, 1)}, std::nullopt, {false, std::nullopt}}));

struct CpuCase {
    const char *name;
    // Usage is a change between two samples, so without an earlier one there is no result, not 0.
    std::optional<CPUTicks> previous;
    // In the rows the third counter is the idle one; the other three count as busy.
    CPUTicks current;
    std::optional<double> expected;
};

// Names the row in test listings.
void PrintTo(const CpuCase &c, std::ostream *os) { *os << c.name; }

class CpuRule : public testing::TestWithParam<CpuCase> {};

TEST_P(CpuRule, GivesTheExpectedUsage) {
    const auto &c = GetParam();
    const auto usage = SystemReadings::cpuUsage(c.previous, c.current);
    // This has to be fatal, because the next step dereferences the expected value whenever a usage
    // was returned.
    ASSERT_EQ(usage.has_value(), c.expected.has_value());
    if (usage) {
        EXPECT_NEAR(*usage, *c.expected, 1e-9);
    }
}

constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();

// Usage is the busy change divided by the change of all four counters. In the tick example the
// changes are 100, 50, 800 and 0, so 150 of 950 are busy. Identical samples change by 0 in total,
// which would be a division by zero, so they give no result. In the last row three of four equal
// changes are busy, hence 75, but the sum of the four does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    SystemReadings, CpuRule,
    testing::Values(
        CpuCase{"NoPreviousSample", std::nullopt, {200, 100, 1650, 0}, std::nullopt},
        CpuCase{"TheTickExample", CPUTicks{100, 50, 850, 0}, {200, 100, 1650, 0}, 150.0 / 950.0 * 100.0},
        CpuCase{"NiceCountsAsBusy", CPUTicks{0, 0, 0, 0}, {0, 0, 50, 50}, 50.0},
        // From six short of the limit to 10 is a change of 16.
        CpuCase{"WrapAroundBy16", CPUTicks{max32 - 5, 0, 0, 0}, {10, 0, 16, 0}, 50.0},
        CpuCase{"WrapAroundOfIdle", CPUTicks{0, 0, max32 - 5, 0}, {16, 0, 10, 0}, 50.0},
        CpuCase{"IdenticalSamples", CPUTicks{5, 6, 7, 8}, {5, 6, 7, 8}, std::nullopt},
        CpuCase{"AllIdle", CPUTicks{5, 6, 7, 8}, {5, 6, 100, 8}, 0.0},
        // Changes near the 32-bit limit add up without overflowing.
        CpuCase{"LargeChangesSumIn64Bits", CPUTicks{0, 0, 0, 0}, {max32, max32, max32, max32}, 75.0}));

}  // namespace
