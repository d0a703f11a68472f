/*
 * Tests the path a preferences record takes from memory to JSON bytes, into a key-value store and
 * back. Two samples feed them: validRecord() is JSON that a test edits and hands to the reader,
 * everyKind() is an in-memory record that gets encoded or saved. The strict reader,
 * decodeWorkPreferences, gives nothing when the bytes are unacceptable; readWorkPreferences turns
 * that into the defaults and also brings numbers into range, and loading from a store behaves the
 * same way. Each storage test builds its own in-memory store, whose write counter shows whether
 * stored data was touched.
 */
#include "session/work_preferences_coding.h"
#include "memory_defaults_store.h"
#include "session/work_preferences_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace nocturo;
using Json = nlohmann::json;

namespace {

// Equals the id of the first rule in validRecord(), which is spelled there in upper case. QUuid
// compares values, so the two spellings match after reading.
const QUuid ruleId = QUuid::fromString(QStringLiteral("0f8e9a2c-1b3d-4e5f-8a7b-6c5d4e3f2a1b"));

// A stored record as the application writes it, with one rule of every kind.
Json validRecord() {
    // Tests address these rules by index, so their order matters: 1 is Wi-Fi, 3 is CPU, and 4 is
    // the one rule with a displayName. The percentage 20 and the thresholds 50 and 72.5 are
    // already in range, so normalising leaves an unedited record as it is.
    return Json::parse(R"({
        "automaticEnabled": true,
        "triggers": [
            {"id": "0F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "Charger connected", "value": "", "threshold": 50, "isEnabled": true},
            {"id": "1F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "Wi-Fi network", "value": "Home", "threshold": 50, "isEnabled": false},
            {"id": "2F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "External display", "value": "", "threshold": 50, "isEnabled": true},
            {"id": "3F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "CPU activity", "value": "", "threshold": 72.5, "isEnabled": true},
            {"id": "4F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "App running", "value": "org.example.Editor", "threshold": 50, "displayName": "Editor", "isEnabled": true}
        ],
        "batteryCutoffEnabled": false,
        "batteryCutoffPercent": 20,
        "keepScreenActive": true,
        "keepDrivesActive": true,
        "drivePaths": ["/media/backup", "/media/photos"],
        "driveIdentifiers": {"/media/backup": "UUID-1", "/media/photos": "UUID-2"},
        "showCountdown": false
    })");
}

// dump() without an indent gives compact text with sorted object keys. Later tests depend on that
// when they search the bytes for exact pieces such as "drivePaths":[ with no blank after the
// colon.
QByteArray bytes(const Json &json) {
    return QByteArray::fromStdString(json.dump());
}

std::optional<WorkPreferences> decode(const Json &json) {
    return decodeWorkPreferences(bytes(json));
}

// The encoder must write exactly these keys and the reader must refuse a record that lacks one, so
// a new field has to be added here and to the expected count of nine.
const std::vector<const char *> preferenceKeys{"automaticEnabled",     "triggers",         "batteryCutoffEnabled",
                                               "batteryCutoffPercent", "keepScreenActive", "keepDrivesActive",
                                               "drivePaths",           "driveIdentifiers", "showCountdown"};
// displayName is left out because a rule may lack it; a rule object therefore has five or six
// keys.
const std::vector<const char *> requiredRuleKeys{"id", "kind", "value", "threshold", "isEnabled"};

// Every number is within its limits (thresholds 1 to 100, percentage 5 to 50), so a save and load
// must give back an equal record. The quotes and non-ASCII letters exercise escaping, and 33.3,
// 80.9 and 0.1 + 1 have no exact binary form, so a writer that cut their digits short would be
// noticed. One rule has the null id, one an empty displayName, and /media/ä has no identifier.
WorkPreferences everyKind() {
    return WorkPreferences(
        true,
        {AwakeTrigger(TriggerKind::charger, "", 1, std::nullopt, true),
         AwakeTrigger(TriggerKind::wifi, "Café Wi-Fi \"5G\"", 100, std::nullopt, false),
         AwakeTrigger(TriggerKind::display, "", 33.3, std::nullopt, true),
         AwakeTrigger(TriggerKind::cpu, "", 80.9, std::nullopt, true),
         AwakeTrigger(TriggerKind::application, "org.example.Editor", 50, "Editor ✎", true),
         AwakeTrigger(TriggerKind::application, "org.example.Nameless", 50, QString(""), true),
         AwakeTrigger(QUuid(), TriggerKind::application, "org.example.Other", 0.1 + 1, std::nullopt, true),
         AwakeTrigger(TriggerKind::media, "", 25, std::nullopt, true),
         AwakeTrigger(TriggerKind::fullScreen, "", 25, std::nullopt, false)},
        false, 50, true, true, {"/media/b", "/media/a b", "/media/ä"}, {{"/media/b", "X"}, {"/media/a b", "Y"}}, false);
}

}  // namespace

TEST(PreferencesEncoding, WritesOneObjectWithTheNineKeysAndRuleObjects) {
    WorkPreferences preferences = everyKind();
    // A fixed id replaces the rule's own so that its written text can be compared below.
    preferences.triggers[0].id = ruleId;
    const auto data = encodeWorkPreferences(preferences);
    ASSERT_TRUE(data);
    // The record must be one line of text; a line break inside a string would be escaped and so
    // would not count here.
    EXPECT_FALSE(data->contains('\n'));
    const Json json = Json::parse(data->toStdString());
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 9u);
    for (const char *key : preferenceKeys) EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_TRUE(json["automaticEnabled"].is_boolean());
    // The type matters as much as the value: the reader refuses 15.0 as a percentage, so one
    // written as a float could not be read back.
    EXPECT_TRUE(json["batteryCutoffPercent"].is_number_integer());
    EXPECT_EQ(json["batteryCutoffPercent"], 50);
    EXPECT_EQ(json["drivePaths"], Json::parse(R"(["/media/b", "/media/a b", "/media/ä"])"));
    // The third path has no identifier and gets no entry, neither null nor empty text.
    EXPECT_EQ(json["driveIdentifiers"], Json::parse(R"({"/media/b": "X", "/media/a b": "Y"})"));

    const Json &rules = json["triggers"];
    ASSERT_EQ(rules.size(), 9u);
    EXPECT_EQ(rules[7]["kind"], "Media playing");
    EXPECT_EQ(rules[8]["kind"], "Full-screen window");
    EXPECT_EQ(rules[0]["id"], "0F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B");
    EXPECT_EQ(rules[0]["kind"], "Charger connected");
    EXPECT_EQ(rules[1]["kind"], "Wi-Fi network");
    EXPECT_EQ(rules[1]["value"], "Café Wi-Fi \"5G\"");
    // Exact comparison is intended: the digits written must parse to the same double that was
    // encoded.
    EXPECT_EQ(rules[3]["threshold"], 80.9);
    EXPECT_EQ(rules[4]["displayName"], "Editor ✎");
    // An empty name and no name are different states. Rule 5 holds an empty string and writes the
    // key; rule 0 holds nullopt and leaves the key out, as checked at the end.
    EXPECT_EQ(rules[5]["displayName"], "");
    EXPECT_EQ(rules[6]["id"], "00000000-0000-0000-0000-000000000000");
    for (const Json &rule : rules) {
        EXPECT_EQ(rule.size(), rule.contains("displayName") ? 6u : 5u);
        for (const char *key : requiredRuleKeys) EXPECT_TRUE(rule.contains(key)) << key;
        const std::string id = rule["id"];
        // 32 hex digits and 4 hyphens make 36 characters, so the braces QUuid puts round its text
        // by default would fail here.
        EXPECT_EQ(id.size(), 36u);
        // Upper-casing must change nothing, which proves there is no lower-case hex digit without
        // spelling out each id.
        EXPECT_EQ(QString::fromStdString(id).toUpper().toStdString(), id);
    }
    EXPECT_FALSE(rules[0].contains("displayName"));
}

// JSON has no number for NaN or infinity, and a null in their place would make the reader refuse
// the whole record (threshold_null below). The encoder therefore gives nothing, and saving reports
// false before it reaches the store, which keeps the earlier data.
TEST(PreferencesEncoding, ARecordWithANonFiniteThresholdIsNotSavedAndTheStoredDataStays) {
    test::MemoryDefaultsStore store;
    // Filling the map directly goes past the write counter, so the expected count at the end is
    // zero.
    store.values.insert("workPreferences.v2", "previous");
    for (const double threshold : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()}) {
        WorkPreferences preferences;
        preferences.triggers = {AwakeTrigger(TriggerKind::cpu, "", threshold, std::nullopt, true)};
        EXPECT_FALSE(encodeWorkPreferences(preferences));
        EXPECT_FALSE(saveWorkPreferences(store, preferences));
    }
    EXPECT_EQ(store.values.value("workPreferences.v2"), "previous");
    EXPECT_EQ(store.writes, 0);
}

TEST(PreferencesReading, AValidRecordReadsFieldByField) {
    const auto read = decode(validRecord());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->automaticEnabled);
    EXPECT_FALSE(read->batteryCutoffEnabled);
    EXPECT_EQ(read->batteryCutoffPercent, 20);
    EXPECT_TRUE(read->keepScreenActive);
    EXPECT_TRUE(read->keepDrivesActive);
    EXPECT_EQ(read->drivePaths, QStringList({"/media/backup", "/media/photos"}));
    EXPECT_EQ(read->driveIdentifiers.value("/media/photos"), "UUID-2");
    EXPECT_FALSE(read->showCountdown);
    ASSERT_EQ(read->triggers.size(), 5);
    // The stored text is upper case and ruleId was parsed from lower case; equality here is by
    // value.
    EXPECT_EQ(read->triggers[0].id, ruleId);
    EXPECT_EQ(read->triggers[1].kind, TriggerKind::wifi);
    EXPECT_EQ(read->triggers[1].value, "Home");
    EXPECT_FALSE(read->triggers[1].isEnabled);
    EXPECT_EQ(read->triggers[3].threshold, 72.5);
    EXPECT_EQ(read->triggers[4].displayName, "Editor");
    // A missing displayName is not an error, and it reads as nullopt rather than as an empty
    // string.
    EXPECT_EQ(read->triggers[0].displayName, std::nullopt);
}

// There is no default for a single field: one missing key gives up the record, rules and drives
// included. The strict reader reports this as nothing, and the forgiving one answers with the
// complete defaults.
TEST(PreferencesReading, AnyMissingKeyRejectsTheWholeRecord) {
    for (const char *key : preferenceKeys) {
        Json json = validRecord();
        json.erase(key);
        EXPECT_FALSE(decode(json)) << key;
        EXPECT_EQ(readWorkPreferences(bytes(json)), WorkPreferences{}) << key;
    }
    for (const char *key : requiredRuleKeys) {
        Json json = validRecord();
        // Rule 2 is the display rule, whose value is empty text. The key must be there all the
        // same, and one incomplete rule rejects the record instead of being skipped.
        json["triggers"][2].erase(key);
        EXPECT_FALSE(decode(json)) << key;
    }
}

// One edit to a fresh valid record and whether the result may still be read. The name ends up in
// the test's name, so it must be unique and use letters, digits and underscores only.
struct ReadingCase {
    const char *name;
    std::function<void(Json &)> change;
    bool accepted;
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ReadingCase &row, std::ostream *out) {
    *out << row.name;
}

class PreferencesReadingRules : public testing::TestWithParam<ReadingCase> {};

TEST_P(PreferencesReadingRules, AcceptOrRejectTheWholeRecord) {
    // Each row starts from a new record, so an edit cannot leak into the next case.
    Json json = validRecord();
    GetParam().change(json);
    const auto read = decode(json);
    EXPECT_EQ(read.has_value(), GetParam().accepted);
    // Accepted rows are checked for acceptance alone; the values they read as are covered by other
    // tests.
    if (!GetParam().accepted) {
        EXPECT_EQ(readWorkPreferences(bytes(json)), WorkPreferences{});
    }
}

// The line drawn here is between wrong type and wrong range. A wrong type rejects the record, even
// where conversion looks harmless: 15.0 is refused for the integer percentage, and 1 for a
// boolean. Thresholds are floating point, so the integer 80 is fine. 9223372036854775808 is one
// more than the largest 64-bit signed integer and is refused, not clamped. Kinds must match their
// titles letter for letter, while hex digits in an id may have either case.
const ReadingCase readingCases[] = {
    {"unknown_key_in_record",
     [](Json &j) {
         j["future"] = {{"deep", {1, 2, 3}}};
     },
     true},
    {"unknown_key_in_rule", [](Json &j) { j["triggers"][0]["colour"] = "red"; }, true},
    {"display_name_null", [](Json &j) { j["triggers"][4]["displayName"] = nullptr; }, true},
    {"lower_case_uuid", [](Json &j) { j["triggers"][0]["id"] = "0f8e9a2c-1b3d-4e5f-8a7b-6c5d4e3f2a1b"; }, true},
    {"integer_threshold", [](Json &j) { j["triggers"][3]["threshold"] = 80; }, true},
    {"no_rules_no_drives",
     [](Json &j) {
         // Empty containers are valid as long as they are present with the right type.
         j["triggers"] = Json::array();
         j["drivePaths"] = Json::array();
         j["driveIdentifiers"] = Json::object();
     },
     true},
    {"kind_by_case_name", [](Json &j) { j["triggers"][1]["kind"] = "wifi"; }, false},
    {"kind_in_other_case", [](Json &j) { j["triggers"][1]["kind"] = "Wi-Fi Network"; }, false},
    {"kind_not_a_string", [](Json &j) { j["triggers"][1]["kind"] = 1; }, false},
    {"percent_with_fraction", [](Json &j) { j["batteryCutoffPercent"] = 15.5; }, false},
    {"percent_written_as_float", [](Json &j) { j["batteryCutoffPercent"] = 15.0; }, false},
    {"percent_as_string", [](Json &j) { j["batteryCutoffPercent"] = "15"; }, false},
    {"percent_beyond_int64", [](Json &j) { j["batteryCutoffPercent"] = 9223372036854775808ULL; }, false},
    {"boolean_as_number", [](Json &j) { j["showCountdown"] = 1; }, false},
    {"boolean_as_string", [](Json &j) { j["automaticEnabled"] = "true"; }, false},
    {"boolean_null", [](Json &j) { j["keepScreenActive"] = nullptr; }, false},
    {"triggers_an_object", [](Json &j) { j["triggers"] = Json::object(); }, false},
    {"rule_not_an_object", [](Json &j) { j["triggers"][0] = "Charger connected"; }, false},
    {"threshold_as_string", [](Json &j) { j["triggers"][3]["threshold"] = "80"; }, false},
    {"threshold_null", [](Json &j) { j["triggers"][3]["threshold"] = nullptr; }, false},
    {"value_as_number", [](Json &j) { j["triggers"][1]["value"] = 7; }, false},
    {"is_enabled_as_number", [](Json &j) { j["triggers"][1]["isEnabled"] = 0; }, false},
    {"display_name_as_number", [](Json &j) { j["triggers"][4]["displayName"] = 3; }, false},
    {"uuid_with_braces", [](Json &j) { j["triggers"][0]["id"] = "{0F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B}"; }, false},
    {"uuid_without_hyphens", [](Json &j) { j["triggers"][0]["id"] = "0F8E9A2C1B3D4E5F8A7B6C5D4E3F2A1B"; }, false},
    {"uuid_not_hex", [](Json &j) { j["triggers"][0]["id"] = "0F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1G"; }, false},
    {"uuid_empty", [](Json &j) { j["triggers"][0]["id"] = ""; }, false},
    {"drive_path_not_a_string", [](Json &j) { j["drivePaths"][1] = Json::array(); }, false},
    {"drive_identifier_not_a_string", [](Json &j) { j["driveIdentifiers"]["/media/backup"] = 1; }, false},
    {"drive_identifiers_an_array", [](Json &j) { j["driveIdentifiers"] = Json::array({"a"}); }, false},
    {"record_an_array", [](Json &j) { j = Json::array({j}); }, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PreferencesReadingRules, testing::ValuesIn(readingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Out-of-range numbers of the right type are moved to the nearest limit instead of rejecting the
// record. For the percentage the range is 5 to 50, so 3 becomes 5 and 80 becomes 50. The two
// extreme int64 values still fit the type and are clamped as well, unlike percent_beyond_int64
// above.
TEST(PreferencesReading, NormalisesThePercentageAndThresholds) {
    struct Row {
        std::int64_t stored;
        std::int64_t read;
    };
    for (const Row row :
         {Row{3, 5}, Row{80, 50}, Row{5, 5}, Row{50, 50}, Row{15, 15}, Row{std::numeric_limits<std::int64_t>::min(), 5},
          Row{std::numeric_limits<std::int64_t>::max(), 50}}) {
        Json json = validRecord();
        json["batteryCutoffPercent"] = row.stored;
        EXPECT_EQ(readWorkPreferences(bytes(json)).batteryCutoffPercent, row.read) << row.stored;
    }

    struct Threshold {
        int rule;  // index into the valid record's rules: 1 wifi, 3 cpu
        double stored;
        double read;
    };
    // The limits are 1 and 100 and apply to the Wi-Fi rule as to the CPU rule. 0.5 becomes 1
    // because it is below the lower limit, and 1e300 is huge but finite, so it is clamped to 100
    // and its rule stays.
    for (const Threshold row :
         {Threshold{3, 0, 1}, Threshold{3, 250, 100}, Threshold{1, 0, 1}, Threshold{3, -40, 1}, Threshold{3, 1, 1},
          Threshold{3, 100, 100}, Threshold{3, 0.5, 1}, Threshold{1, 1e300, 100}}) {
        Json json = validRecord();
        json["triggers"][row.rule]["threshold"] = row.stored;
        const WorkPreferences read = readWorkPreferences(bytes(json));
        // Clamping must not drop a rule, and the index below needs all five to be there.
        ASSERT_EQ(read.triggers.size(), 5);
        EXPECT_EQ(read.triggers[row.rule].threshold, row.read) << row.stored;
    }
}

TEST(PreferencesReading, RulesWithoutAFiniteThresholdAreDroppedInOrder) {
    // JSON text cannot carry these, so the normalising step is fed them directly.
    WorkPreferences preferences;
    // Below the lower limit of 5, so the same call has to correct the percentage and filter the
    // rules.
    preferences.batteryCutoffPercent = 2;
    for (const double threshold :
         {10.0, std::numeric_limits<double>::quiet_NaN(), 0.0, std::numeric_limits<double>::infinity(), 300.0}) {
        preferences.triggers.append(AwakeTrigger(TriggerKind::cpu, "", threshold, std::nullopt, true));
    }
    // Of the inputs 10, NaN, 0, infinity and 300, those at 0, 2 and 4 remain, with thresholds 10,
    // 1 and 100. Infinity is dropped, not clamped to 100. The ids show which input each remaining
    // rule came from.
    const WorkPreferences normalized = normalizedWorkPreferences(preferences);
    EXPECT_EQ(normalized.batteryCutoffPercent, 5);
    ASSERT_EQ(normalized.triggers.size(), 3);
    EXPECT_EQ(normalized.triggers[0].id, preferences.triggers[0].id);
    EXPECT_EQ(normalized.triggers[0].threshold, 10);
    EXPECT_EQ(normalized.triggers[1].id, preferences.triggers[2].id);
    EXPECT_EQ(normalized.triggers[1].threshold, 1);
    EXPECT_EQ(normalized.triggers[2].id, preferences.triggers[4].id);
    EXPECT_EQ(normalized.triggers[2].threshold, 100);
}

// Equality holds because both records are within the limits already; a threshold of 250 would come
// back as 100.
TEST(PreferencesStorage, SaveThenLoadGivesTheSameRecord) {
    for (const WorkPreferences &preferences : {WorkPreferences{}, everyKind()}) {
        test::MemoryDefaultsStore store;
        ASSERT_TRUE(saveWorkPreferences(store, preferences));
        // The key is spelled out on purpose: if it changed in the code, records saved under this
        // one would no longer be found.
        EXPECT_TRUE(store.values.contains("workPreferences.v2"));
        EXPECT_EQ(loadWorkPreferences(store), preferences);
    }
}

// The two event-watched kinds are stored by their titles like every other kind; a record written
// before them has none and reads as it always did (validRecord above).
TEST(PreferencesReading, ARecordWithTheMediaAndFullScreenKindsReadsBackWhole) {
    Json json = validRecord();
    // Appended at the end, so the two new rules are at 5 and 6 and the first five keep their
    // places.
    json["triggers"].push_back(Json::parse(
        R"({"id": "5F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "Media playing", "value": "", "threshold": 25, "isEnabled": true})"));
    json["triggers"].push_back(Json::parse(
        R"({"id": "6F8E9A2C-1B3D-4E5F-8A7B-6C5D4E3F2A1B", "kind": "Full-screen window", "value": "", "threshold": 25, "isEnabled": false})"));
    const std::optional<WorkPreferences> read = decode(json);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->triggers.size(), 7);
    EXPECT_EQ(read->triggers[5].kind, TriggerKind::media);
    EXPECT_EQ(read->triggers[5].title(), QStringLiteral("Media playing"));
    EXPECT_EQ(read->triggers[6].kind, TriggerKind::fullScreen);
    EXPECT_FALSE(read->triggers[6].isEnabled);
    const Json written = Json::parse(encodeWorkPreferences(*read)->toStdString());
    EXPECT_EQ(written["triggers"][5]["kind"], "Media playing");
    EXPECT_EQ(written["triggers"][6]["kind"], "Full-screen window");
    // The unextended record still reads with its five rules, so the new kinds are not required.
    EXPECT_EQ(decode(validRecord())->triggers.size(), 5);
}

TEST(PreferencesStorage, LoadingNeverWritesAndMissingDataGivesTheDefaults) {
    test::MemoryDefaultsStore store;
    EXPECT_EQ(loadWorkPreferences(store), WorkPreferences{});

    Json json = validRecord();
    json["batteryCutoffPercent"] = 90;  // normalised on reading, but not written back
    store.values.insert("workPreferences.v2", bytes(json));
    EXPECT_EQ(loadWorkPreferences(store).batteryCutoffPercent, 50);
    // The stored text still says 90, although the loaded value was 50.
    EXPECT_EQ(store.values.value("workPreferences.v2"), bytes(json));

    // Unreadable bytes give the defaults but stay in the store; loading does not replace them.
    store.values.insert("workPreferences.v2", "{not json");
    EXPECT_EQ(loadWorkPreferences(store), WorkPreferences{});
    EXPECT_EQ(store.values.value("workPreferences.v2"), "{not json");
    EXPECT_EQ(store.writes, 0);
}

TEST(PreferencesStorage, RemovingDeletesTheKey) {
    test::MemoryDefaultsStore store;
    ASSERT_TRUE(saveWorkPreferences(store, everyKind()));
    // A neighbouring key shows that removal is limited to the record's own key.
    store.values.insert("other", "kept");
    EXPECT_TRUE(removeWorkPreferences(store));
    EXPECT_FALSE(store.values.contains("workPreferences.v2"));
    EXPECT_EQ(store.values.value("other"), "kept");
    EXPECT_EQ(loadWorkPreferences(store), WorkPreferences{});
}

// Bad input: whatever the bytes, the reader gives a valid record (the stored one or the
// defaults) and never crashes.
namespace {

// Holds for rejected input too, since the defaults that come back must lie within the same limits.
void expectSane(const QByteArray &data) {
    const WorkPreferences read = readWorkPreferences(data);
    EXPECT_GE(read.batteryCutoffPercent, 5);
    EXPECT_LE(read.batteryCutoffPercent, 50);
    for (const AwakeTrigger &trigger : read.triggers) {
        // NaN fails both comparisons, so this condition catches it as well.
        EXPECT_TRUE(trigger.threshold >= 1 && trigger.threshold <= 100);
    }
}

}  // namespace

// The record's closing brace is its last byte, so each shorter prefix, down to the empty one, is
// incomplete JSON. Decoding the full text first shows that the later refusals come from the cut
// and not from a bad sample.
TEST(PreferencesBadInput, EveryTruncationOfAValidRecordGivesTheDefaults) {
    const QByteArray full = bytes(validRecord());
    ASSERT_TRUE(decodeWorkPreferences(full));
    for (qsizetype length = 0; length < full.size(); ++length) {
        EXPECT_FALSE(decodeWorkPreferences(full.left(length))) << length;
    }
}

TEST(PreferencesBadInput, NotJsonOrNotARecordGivesTheDefaults) {
    struct Row {
        const char *name;
        QByteArray data;
    };
    QByteArray invalidUtf8 = bytes(validRecord());
    // The bytes ff and fe cannot occur in UTF-8. They sit inside a string, so the JSON structure
    // around them stays intact.
    invalidUtf8.replace("Home", "Ho\xff\xfe");
    // Nesting where the record has a field of its own is refused, however deep it goes.
    QByteArray deepUnderAField = bytes(validRecord());
    // Puts an array nested 100,000 deep in front of the real paths. The brackets balance, so the
    // text is valid JSON and is refused because a path must be a string. A reader that recursed
    // once per level could run out of stack here.
    deepUnderAField.replace("\"drivePaths\":[",
                            "\"drivePaths\":[" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + ",");
    // The binary row passes its length, 6, because it contains zero bytes that would end a C
    // string early. 1e400 is beyond the largest double, about 1.8e308. The last two rows begin
    // with a complete record, so the reader must also check that nothing follows it.
    const std::vector<Row> rows{
        {"empty", ""},
        {"text", "hello"},
        {"null", "null"},
        {"number", "42"},
        {"array", "[]"},
        {"empty object", "{}"},
        {"binary", QByteArray("\x00\x01\x02\xff{\x00", 6)},
        {"plist", "<?xml version=\"1.0\"?><plist><dict/></plist>"},
        {"unclosed objects", QByteArray(1'000'000, '{')},
        {"unclosed arrays under an unknown key", "{\"future\":" + QByteArray(2'000'000, '[')},
        {"nested under a field", deepUnderAField},
        {"invalid utf-8", invalidUtf8},
        {"number overflow", QByteArray(bytes(validRecord())).replace("72.5", "1e400")},
        {"trailing garbage", bytes(validRecord()) + "x"},
        {"two records", bytes(validRecord()) + bytes(validRecord())},
    };
    for (const Row &row : rows) {
        EXPECT_FALSE(decodeWorkPreferences(row.data)) << row.name;
        EXPECT_EQ(readWorkPreferences(row.data), WorkPreferences{}) << row.name;
    }
}

TEST(PreferencesReading, UnknownKeysAreIgnoredWhateverTheirSizeOrDepth) {
    struct Row {
        const char *name;
        QByteArray before;  // inserted right after the opening brace of the record or a rule
        bool inRule;
    };
    // Balanced brackets, so this is valid JSON whose one difficulty is its depth.
    const QByteArray deep = QByteArray(100'000, '[') + QByteArray(100'000, ']');
    const QByteArray deepObjects = [] {
        QByteArray text;
        for (int i = 0; i < 50'000; ++i) text += "{\"a\":";
        return text + "1" + QByteArray(50'000, '}');
    }();
    // Each piece ends in a comma so that it joins the keys that follow. In the last row, triggers
    // and showCountdown have wrong types but belong to the unknown object; a reader that matched
    // names at any depth would refuse the record.
    const std::vector<Row> rows{
        {"large value", "\"padding\":\"" + QByteArray(3 * 1024 * 1024, 'x') + "\",", false},
        {"deep arrays", "\"future\":" + deep + ",", false},
        {"deep objects", "\"future\":" + deepObjects + ",", false},
        {"deep arrays in a rule", "\"future\":" + deep + ",", true},
        {"a known name inside an unknown value", "\"future\":{\"triggers\":7,\"showCountdown\":1},", false},
    };
    const WorkPreferences expected = readWorkPreferences(bytes(validRecord()));
    for (const Row &row : rows) {
        QByteArray data = bytes(validRecord());
        // Position 1 is just after the record's opening brace. For a rule, the search finds the
        // first object that starts with its id: keys are sorted, so id comes first in a rule
        // without a displayName.
        const qsizetype at = row.inRule ? data.indexOf("{\"id\"") + 1 : 1;
        data.insert(at, row.before);
        const auto read = decodeWorkPreferences(data);
        ASSERT_TRUE(read.has_value()) << row.name;
        // The expected record came from the normalising reader, so this one is normalised before
        // the two are compared.
        EXPECT_EQ(normalizedWorkPreferences(*read), expected) << row.name;
    }
}

TEST(PreferencesStorage, ARecordOfThousandsOfDrivesReadsBackWhole) {
    // Over a megabyte of text: whatever the application writes, it must read back, or the next
    // save would replace the user's record with the defaults.
    WorkPreferences preferences = everyKind();
    // A path has 169 characters plus its number and is written twice, in the list and as a map
    // key. 6000 of them give about 2.07 million characters, and the 36-character ids add 216,000,
    // which takes the text past the 2 MiB checked below.
    for (int i = 0; i < 6000; ++i) {
        const QString path = QStringLiteral("/media/user/drive-%1-").arg(i) + QString(150, QLatin1Char('n'));
        preferences.drivePaths.append(path);
        preferences.driveIdentifiers.insert(path, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    }
    test::MemoryDefaultsStore store;
    ASSERT_TRUE(saveWorkPreferences(store, preferences));
    ASSERT_GT(store.values.value("workPreferences.v2").size(), 2 * 1024 * 1024);
    EXPECT_EQ(loadWorkPreferences(store), preferences);
}

TEST(PreferencesBadInput, RandomMutationsOfARecordNeverBreakTheReader) {
    // A fixed seed keeps this a regression test; the fuzz target explores further.
    std::mt19937 random(20261220);
    const QByteArray base = bytes(validRecord());
    // Mostly characters with a meaning in JSON: brackets, quotes, digits, and the letters of true,
    // false and null. Random bytes alone would seldom get past the first syntax check. The last
    // two cannot start a UTF-8 character.
    const QByteArray alphabet = "{}[]\":,0123456789.eE+-truefalsn\\u \x80\xff";
    int accepted = 0;
    for (int round = 0; round < 20'000; ++round) {
        QByteArray mutant = base;
        const int edits = 1 + static_cast<int>(random() % 4);
        // Deletions can empty the text, and the remainder by its size below would then divide by
        // zero.
        for (int e = 0; e < edits && !mutant.isEmpty(); ++e) {
            const auto at = static_cast<qsizetype>(random() % static_cast<unsigned>(mutant.size()));
            const char c = alphabet[static_cast<qsizetype>(random() % static_cast<unsigned>(alphabet.size()))];
            switch (random() % 3) {
                case 0:
                    mutant[at] = c;
                    break;
                case 1:
                    mutant.insert(at, c);
                    break;
                default:
                    // Takes out 1 to 8 bytes; near the end, QByteArray removes just what is left.
                    mutant.remove(at, 1 + static_cast<qsizetype>(random() % 8));
                    break;
            }
        }
        if (decodeWorkPreferences(mutant)) ++accepted;
        expectSane(mutant);
        // A failed EXPECT inside expectSane does not end this loop, so the first failing mutant is
        // caught here and printed for reproduction.
        if (testing::Test::HasFailure()) FAIL() << "mutant " << round << ": " << mutant.toStdString();
    }
    // Some edits only touch values; the reader must still take those records.
    EXPECT_GT(accepted, 0);
}
