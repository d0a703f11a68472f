/*
 * Pins down the value types behind keep-awake rules: the session modes, trigger kinds, single
 * triggers and the preferences that hold a list of them. Most tests are tables, where a loop runs
 * each row through the same check and prints the row's name or text on failure. Enum tests go from
 * a value to its text and back, while trigger tests build an AwakeTrigger and ask for its title or
 * match it against a SystemSnapshot. No test touches real hardware or system state, because
 * snapshots are filled in by hand.
 */
#include "session/awake_trigger.h"
#include "session/session_mode.h"
#include "session/trigger_kind.h"
#include "session/work_preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace nocturo;

namespace {

// QString in test failure messages.
std::string s(const QString &text) { return text.toStdString(); }

}  // namespace

// The visible title, the id and the raw value are one and the same string here, so rewording a
// title also changes what sessionModeFromRawValue accepts. Any text stored under the old wording
// would no longer convert back.
TEST(SessionMode, TitlesAreRawValuesAndIdsInDeclarationOrder) {
    const std::vector<std::pair<SessionMode, QString>> expected{
        {SessionMode::indefinite, "Until I stop it"},
        {SessionMode::duration, "For a duration"},
        {SessionMode::until, "Until a time"},
        {SessionMode::application, "While an app runs"},
        {SessionMode::download, "While a file downloads"},
    };
    // Must be an ASSERT, since the loop indexes allSessionModes by the size of the expected list.
    // With a shorter array a mere EXPECT would carry on and read past its end.
    ASSERT_EQ(allSessionModes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto &[mode, text] = expected[i];
        EXPECT_EQ(allSessionModes[i], mode) << i;
        EXPECT_EQ(rawValue(mode), text);
        EXPECT_EQ(title(mode), text);
        EXPECT_EQ(id(mode), text);
        // The reverse lookup yields an optional-like result, so a text that isn't recognised fails
        // this comparison instead of passing as some default mode.
        EXPECT_EQ(sessionModeFromRawValue(text), mode) << s(text);
    }
}

// Adding a kind means adding a row here at the same position as in allTriggerKinds, because the
// loop compares by index as well as by text.
TEST(TriggerKind, TitlesAreRawValuesAndIdsInDeclarationOrder) {
    const std::vector<std::pair<TriggerKind, QString>> expected{
        {TriggerKind::charger, "Charger connected"},
        {TriggerKind::wifi, "Wi-Fi network"},
        {TriggerKind::display, "External display"},
        {TriggerKind::cpu, "CPU activity"},
        {TriggerKind::application, "App running"},
        {TriggerKind::media, "Media playing"},
        {TriggerKind::fullScreen, "Full-screen window"},
    };
    ASSERT_EQ(allTriggerKinds.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto &[kind, text] = expected[i];
        EXPECT_EQ(allTriggerKinds[i], kind) << i;
        EXPECT_EQ(rawValue(kind), text);
        EXPECT_EQ(title(kind), text);
        EXPECT_EQ(id(kind), text);
        EXPECT_EQ(triggerKindFromRawValue(text), kind) << s(text);
    }
}

// Parsing does no trimming, case folding or partial matching. Even the enumerator's own name, such
// as "indefinite", is refused, and so is the empty string.
TEST(RawValues, ConstructionAcceptsOnlyTheExactTitles) {
    const std::vector<QString> notModes{"", "indefinite", "until I stop it", "Until I stop it ",
                                        " For a duration", "FOR A DURATION", "While a file downloads."};
    for (const QString &raw : notModes) EXPECT_FALSE(sessionModeFromRawValue(raw)) << s(raw);
    // The fifth entry looks right but holds a non-breaking hyphen in place of the plain one, so it
    // must be refused. Keep that character when editing or reformatting this line, or the entry
    // becomes a valid title and the test fails.
    const std::vector<QString> notKinds{"", "wifi", "charger", "Wi-Fi Network", "Wi‑Fi network",
                                        "CPU activity ", "app running"};
    for (const QString &raw : notKinds) EXPECT_FALSE(triggerKindFromRawValue(raw)) << s(raw);
}

TEST(AwakeTrigger, ConstructedWithoutAnIdGetsAFreshOne) {
    // Both triggers get identical arguments, so the generated id is the only thing that can make
    // them differ.
    const AwakeTrigger a(TriggerKind::wifi, "Home", 50, std::nullopt, true);
    const AwakeTrigger b(TriggerKind::wifi, "Home", 50, std::nullopt, true);
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
    // The constructor that takes an id keeps it as given, which lets a rule be rebuilt equal to
    // the one it came from.
    const AwakeTrigger copy(a.id, TriggerKind::wifi, "Home", 50, std::nullopt, true);
    EXPECT_EQ(copy, a);
}

TEST(AwakeTrigger, EqualityLooksAtEverySixFields) {
    const AwakeTrigger base(QUuid::createUuid(), TriggerKind::application, "org.example.App", 40, "App", true);
    struct Row {
        const char *name;
        std::function<void(AwakeTrigger &)> change;
    };
    // displayName has two rows because it can be absent or present but empty, and both must differ
    // from "App". The threshold row moves 40 by a millionth to show that the comparison has no
    // tolerance that wide, and the value row shows that case counts.
    const std::vector<Row> rows{
        {"another id", [](AwakeTrigger &t) { t.id = QUuid::createUuid(); }},
        {"another kind", [](AwakeTrigger &t) { t.kind = TriggerKind::wifi; }},
        {"value differing in case", [](AwakeTrigger &t) { t.value = "org.example.app"; }},
        {"threshold", [](AwakeTrigger &t) { t.threshold = 40.000001; }},
        {"name absent", [](AwakeTrigger &t) { t.displayName.reset(); }},
        {"name empty", [](AwakeTrigger &t) { t.displayName = QString(); }},
        {"disabled", [](AwakeTrigger &t) { t.isEnabled = false; }},
    };
    for (const Row &row : rows) {
        // Each row starts from a new copy of base, so exactly one field differs when the
        // comparison runs.
        AwakeTrigger changed = base;
        row.change(changed);
        EXPECT_NE(changed, base) << row.name;
    }
    AwakeTrigger same = base;
    same.threshold = 40.0;
    EXPECT_EQ(same, base);
}

TEST(AwakeTrigger, Titles) {
    struct Row {
        const char *name;
        AwakeTrigger trigger;
        QString title;
    };
    // The CPU figure is cut towards zero, not rounded: 80.9 gives 80, and -0.5 gives 0 with no
    // minus sign. 1e20 is beyond the range of a 64-bit integer, so formatting through such a cast
    // would break that row. For applications a present name wins even when empty, giving "App: ",
    // and only an absent one falls back to the value.
    const std::vector<Row> rows{
        {"charger", {TriggerKind::charger, "ignored", 10, "ignored", true}, "Charger connected"},
        {"wifi", {TriggerKind::wifi, "Home Net", 10, std::nullopt, true}, "Wi-Fi: Home Net"},
        {"wifi without a name", {TriggerKind::wifi, "", 10, std::nullopt, true}, "Wi-Fi: "},
        {"display", {TriggerKind::display, "", 10, std::nullopt, false}, "External display"},
        {"cpu whole", {TriggerKind::cpu, "", 80, std::nullopt, true}, "CPU above 80%"},
        {"cpu truncated", {TriggerKind::cpu, "", 80.9, std::nullopt, true}, "CPU above 80%"},
        {"cpu below one", {TriggerKind::cpu, "", 0.5, std::nullopt, true}, "CPU above 0%"},
        {"cpu negative fraction", {TriggerKind::cpu, "", -0.5, std::nullopt, true}, "CPU above 0%"},
        {"cpu large", {TriggerKind::cpu, "", 1e20, std::nullopt, true}, "CPU above 100000000000000000000%"},
        {"application with name", {TriggerKind::application, "org.x.Y", 10, "Why", true}, "App: Why"},
        {"application with empty name", {TriggerKind::application, "org.x.Y", 10, QString(""), true}, "App: "},
        {"application without name", {TriggerKind::application, "org.x.Y", 10, std::nullopt, true}, "App: org.x.Y"},
        {"media", {TriggerKind::media, "ignored", 10, "ignored", true}, "Media playing"},
        {"full screen", {TriggerKind::fullScreen, "", 10, std::nullopt, true}, "Full-screen window"},
    };
    for (const Row &row : rows) EXPECT_EQ(row.trigger.title(), row.title) << row.name;
}

TEST(AwakeTrigger, Matches) {
    SystemSnapshot known;
    known.isOnACPower = true;
    known.batteryPercent = 50;
    known.wifiSSID = "Home";
    known.externalDisplayCount = 1;
    known.cpuUsagePercent = 80;
    known.runningApps = {{"org.example.Editor", "Editor"}};
    known.mediaPlaying = true;
    known.fullScreenWindow = true;
    // Left at its defaults, this stands for a system where no reading is available. Kinds that
    // depend on a missing reading must answer false rather than guess.
    const SystemSnapshot unknown;  // nothing known, nothing running, no display

    // Takes the snapshot by value, so a row can alter one reading while known stays intact for the
    // other rows.
    auto with = [](SystemSnapshot snapshot, const std::function<void(SystemSnapshot &)> &change) {
        change(snapshot);
        return snapshot;
    };
    // The defaults keep each row down to what it tests. The threshold of 50 matters only to the
    // CPU rows, and those pass their own.
    auto rule = [](TriggerKind kind, QString value = {}, double threshold = 50, bool enabled = true) {
        return AwakeTrigger(kind, std::move(value), threshold, std::nullopt, enabled);
    };
    struct Row {
        const char *name;
        AwakeTrigger trigger;
        SystemSnapshot snapshot;
        bool matches;
    };
    // The CPU limit is inclusive: usage of 80 meets a threshold of 80 but not 80.01. Network names
    // and application ids must be equal to the character, including case, and for networks a
    // trailing space on either side prevents a match. An empty network value never matches, even
    // when the sampled name is empty too, so a rule left blank stays inactive.
    const std::vector<Row> rows{
        {"charger on AC", rule(TriggerKind::charger), known, true},
        {"charger on battery", rule(TriggerKind::charger), with(known, [](auto &s) { s.isOnACPower = false; }), false},
        {"charger with power unknown", rule(TriggerKind::charger), unknown, false},
        {"wifi equal", rule(TriggerKind::wifi, "Home"), known, true},
        {"wifi differing in case", rule(TriggerKind::wifi, "home"), known, false},
        {"wifi with trailing space", rule(TriggerKind::wifi, "Home "), known, false},
        {"wifi sample with trailing space", rule(TriggerKind::wifi, "Home"),
         with(known, [](auto &s) { s.wifiSSID = "Home "; }), false},
        {"wifi without a network", rule(TriggerKind::wifi, "Home"), unknown, false},
        {"wifi empty value, empty name", rule(TriggerKind::wifi, ""), with(known, [](auto &s) { s.wifiSSID = ""; }),
         false},
        {"display connected", rule(TriggerKind::display), known, true},
        {"no display", rule(TriggerKind::display), unknown, false},
        {"cpu exactly at threshold", rule(TriggerKind::cpu, {}, 80), known, true},
        {"cpu just below", rule(TriggerKind::cpu, {}, 80.01), known, false},
        {"cpu unknown", rule(TriggerKind::cpu, {}, 1), unknown, false},
        {"application running", rule(TriggerKind::application, "org.example.Editor"), known, true},
        {"application differing in case", rule(TriggerKind::application, "org.example.editor"), known, false},
        {"application none running", rule(TriggerKind::application, "org.example.Editor"), unknown, false},
        {"media playing", rule(TriggerKind::media), known, true},
        {"media paused", rule(TriggerKind::media), with(known, [](auto &s) { s.mediaPlaying = false; }), false},
        {"media not watched", rule(TriggerKind::media), unknown, false},
        {"full screen", rule(TriggerKind::fullScreen), known, true},
        {"windowed", rule(TriggerKind::fullScreen), with(known, [](auto &s) { s.fullScreenWindow = false; }), false},
        {"full screen unknown", rule(TriggerKind::fullScreen), unknown, false},
    };
    for (const Row &row : rows) EXPECT_EQ(row.trigger.matches(row.snapshot), row.matches) << row.name;
}

TEST(AwakeTrigger, ADisabledRuleNeverMatches) {
    SystemSnapshot all;
    all.isOnACPower = true;
    all.wifiSSID = "Home";
    all.externalDisplayCount = 3;
    all.cpuUsagePercent = 100;
    all.runningApps = {{"org.example.Editor", "Editor"}};
    all.mediaPlaying = true;
    all.fullScreenWindow = true;
    const std::vector<std::pair<TriggerKind, QString>> values{{TriggerKind::media, ""},
                                                              {TriggerKind::fullScreen, ""},
                                                              {TriggerKind::charger, ""},
                                                              {TriggerKind::wifi, "Home"},
                                                              {TriggerKind::display, ""},
                                                              {TriggerKind::cpu, ""},
                                                              {TriggerKind::application, "org.example.Editor"}};
    for (const auto &[kind, value] : values) {
        // A threshold of 1 is well under the snapshot's CPU usage of 100, so the CPU rule matches
        // while enabled.
        AwakeTrigger trigger(kind, value, 1, std::nullopt, true);
        // Checked first to prove that the snapshot satisfies the rule. Otherwise the false result
        // below could come from a poor sample rather than from the switch.
        EXPECT_TRUE(trigger.matches(all)) << s(rawValue(kind));
        trigger.isEnabled = false;
        EXPECT_FALSE(trigger.matches(all)) << s(rawValue(kind));
    }
}

TEST(WorkPreferences, DefaultsAndTheConstructorWithFields) {
    const WorkPreferences defaults;
    EXPECT_FALSE(defaults.automaticEnabled);
    EXPECT_TRUE(defaults.triggers.isEmpty());
    EXPECT_TRUE(defaults.batteryCutoffEnabled);
    EXPECT_EQ(defaults.batteryCutoffPercent, 15);
    EXPECT_FALSE(defaults.keepScreenActive);
    EXPECT_FALSE(defaults.keepDrivesActive);
    EXPECT_TRUE(defaults.drivePaths.isEmpty());
    EXPECT_TRUE(defaults.driveIdentifiers.isEmpty());
    EXPECT_TRUE(defaults.showCountdown);

    const QList<AwakeTrigger> rules{AwakeTrigger(TriggerKind::display, "", 1, std::nullopt, true)};
    // This shorter constructor takes neither a cutoff percentage nor drive identifiers, so they
    // stay at 15 and empty even though the cutoff itself is turned off.
    const WorkPreferences given(true, rules, false, true, true, {"/media/a"}, false);
    EXPECT_TRUE(given.automaticEnabled);
    EXPECT_EQ(given.triggers, rules);
    EXPECT_FALSE(given.batteryCutoffEnabled);
    EXPECT_EQ(given.batteryCutoffPercent, 15);
    EXPECT_TRUE(given.keepScreenActive);
    EXPECT_TRUE(given.keepDrivesActive);
    EXPECT_EQ(given.drivePaths, QStringList{"/media/a"});
    EXPECT_TRUE(given.driveIdentifiers.isEmpty());
    EXPECT_FALSE(given.showCountdown);

    // The full constructor takes the percentage right after the cutoff switch and the identifiers,
    // keyed by drive path, right after the paths. It differs from given only in those two values.
    const WorkPreferences all(true, rules, false, 30, true, true, {"/media/a"}, {{"/media/a", "ID"}}, false);
    EXPECT_EQ(all.batteryCutoffPercent, 30);
    EXPECT_EQ(all.driveIdentifiers.value("/media/a"), "ID");
    EXPECT_NE(all, given);
    // Spelling out each default by hand must equal a default-constructed object, so changing a
    // default means updating this line too.
    EXPECT_EQ(WorkPreferences(false, {}, true, 15, false, false, {}, {}, true), defaults);
}

TEST(WorkPreferences, EqualityComparesListsInOrderAndTheMapAsAMap) {
    const AwakeTrigger a(TriggerKind::display, "", 1, std::nullopt, true);
    const AwakeTrigger b(TriggerKind::charger, "", 1, std::nullopt, true);
    WorkPreferences left;
    left.triggers = {a, b};
    left.drivePaths = {"/a", "/b"};
    // Copying keeps the trigger ids, which equality depends on. Triggers built anew with the same
    // arguments would get other ids and compare unequal.
    WorkPreferences right = left;
    EXPECT_EQ(left, right);
    right.triggers = {b, a};
    EXPECT_NE(left, right);
    // Undoes the trigger swap, so the next inequality can come only from the order of the drive
    // paths.
    right = left;
    right.drivePaths = {"/b", "/a"};
    EXPECT_NE(left, right);

    left.driveIdentifiers.insert("/a", "1");
    left.driveIdentifiers.insert("/b", "2");
    right = left;
    // Refilled in the opposite order to left, to show that insertion order has no effect on
    // equality. The last check then changes one value under an existing key, showing that values
    // are compared as well as keys.
    right.driveIdentifiers.clear();
    right.driveIdentifiers.insert("/b", "2");
    right.driveIdentifiers.insert("/a", "1");
    EXPECT_EQ(left, right);
    right.driveIdentifiers["/a"] = "3";
    EXPECT_NE(left, right);
}
