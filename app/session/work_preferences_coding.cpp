/*
 * Turns preferences into JSON text and back. Decoding takes two steps: the parser feeds
 * RecordReader, which keeps a trimmed document, and decodeRecord then checks that document field
 * by field, refusing the whole record at the first missing or mistyped one. Numbers outside their
 * range pass the decoder unchanged; normalizedWorkPreferences pulls them in afterwards, and
 * readWorkPreferences chains the two. Field names are spelled out in the reader, the decoder and
 * the encoder, so a new field has to be added to all three: one the reader does not know never
 * reaches the decoder.
 */
#include "session/work_preferences_coding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace nocturo {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Applied by normalizedWorkPreferences, not by the decoder: a stored 80 decodes as 80 and then
// becomes 50, a stored 3 becomes 5. std::clamp needs one type for its three arguments, so these
// share the field's type.
constexpr std::int64_t lowestCutoffPercent = 5;
constexpr std::int64_t highestCutoffPercent = 50;
// The range of a rule's threshold, for every kind alike: 0.5 becomes 1 and 250 becomes 100.
constexpr double lowestThreshold = 1;
constexpr double highestThreshold = 100;

// Builds, while the text is parsed, only the part of the document the record is made of: the
// record object, its rule objects, its two lists and the identifier map. A value under a key the
// reader does not know is skipped as it streams past, whatever its size or depth, and a container
// where the record has a plain field is kept as an empty container of its type, which the decoder
// then refuses. So the kept document is never deeper than the record itself and the parser never
// recurses: hostile nesting costs one bit per level of the parser's state, and any record the
// writer produces (however many drives it lists) reads back whole.
class RecordReader final : public nlohmann::json_sax<Json> {
public:
    // The trimmed result, complete only once parsing has succeeded. While parsing runs, m_open and
    // m_member point into it, so it must not be moved or replaced from outside.
    Json document;

    bool null() override { return keep(Json(nullptr)); }
    bool boolean(bool value) override { return keep(Json(value)); }
    bool number_integer(number_integer_t value) override { return keep(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return keep(Json(value)); }
    bool number_float(number_float_t value, const string_t &) override { return keep(Json(value)); }
    bool string(string_t &value) override { return keep(Json(std::move(value))); }
    bool binary(binary_t &) override { return keep(Json()); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Chooses where the value that follows will go. An unknown name leaves m_member null, which
    // makes place() return no slot and the value vanish. Inside driveIdentifiers the names are
    // mount paths, not fields, so each of them is kept.
    bool key(string_t &name) override {
        if (m_skipping > 0) return true;
        // Never empty here: a key arrives only inside an object, and an object that was not opened
        // for keeping has set m_skipping.
        Open &top = m_open.back();
        m_member = nullptr;
        m_memberShape = Shape::plain;
        if (top.shape == Shape::record) {
            if (name == "triggers")
                m_memberShape = Shape::triggers;
            else if (name == "drivePaths")
                m_memberShape = Shape::drivePaths;
            else if (name == "driveIdentifiers")
                m_memberShape = Shape::driveIdentifiers;
            else if (!isRecordField(name))
                return true;
        } else if (top.shape == Shape::rule) {
            if (!isRuleField(name)) return true;
        }
        // Creates the member as null, or finds the one an earlier equal key made. The next value
        // overwrites it, so the last of two duplicates wins.
        m_member = &(*top.value)[name];
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    // What a container is within the record.
    enum class Shape { record, triggers, rule, drivePaths, driveIdentifiers, plain };
    // One kept container that is still open. The stack holds at most three: the record, its
    // triggers list and one rule.
    struct Open {
        Json *value;
        Shape shape;
    };

    // Only the plain fields. The two lists and the identifier map are matched by key() first,
    // because they need a shape of their own to be opened.
    static bool isRecordField(const std::string &name) {
        return name == "automaticEnabled" || name == "batteryCutoffEnabled" || name == "batteryCutoffPercent" ||
               name == "keepScreenActive" || name == "keepDrivesActive" || name == "showCountdown";
    }
    static bool isRuleField(const std::string &name) {
        return name == "id" || name == "kind" || name == "value" || name == "threshold" || name == "displayName" ||
               name == "isEnabled";
    }

    // Where the next value goes, and what a container there is; no place: the value is skipped.
    std::pair<Json *, Shape> place(bool isObject) {
        if (m_open.empty()) return {&document, isObject ? Shape::record : Shape::plain};
        Open &top = m_open.back();
        if (top.shape == Shape::triggers || top.shape == Shape::drivePaths) {
            // The element is added as null first so that there is an address to return. One of the
            // wrong type is kept as well, so that the decoder meets it and refuses the record
            // instead of silently losing an entry.
            top.value->push_back(Json());
            const bool rule = top.shape == Shape::triggers && isObject;
            return {&top.value->back(), rule ? Shape::rule : Shape::plain};
        }
        Json *member = std::exchange(m_member, nullptr);
        // A container keeps its special shape only when its type matches. For "triggers": {} the
        // shape falls back to plain, an empty object is stored, and decodeRecord refuses it
        // because it is not an array.
        const bool fits = m_memberShape == Shape::driveIdentifiers
                              ? isObject
                              : (m_memberShape == Shape::triggers || m_memberShape == Shape::drivePaths) && !isObject;
        return {member, fits ? m_memberShape : Shape::plain};
    }

    bool keep(Json value) {
        if (m_skipping > 0) return true;
        if (Json *slot = place(false).first) *slot = std::move(value);
        return true;
    }

    // Starts a container, or counts it when it lies in skipped content. For an unknown key holding
    // {"a": [1]}, the object sets m_skipping to 1, the array raises it to 2, the 1 is ignored, and
    // the two closings bring it back to 0, where keeping resumes.
    bool open(bool isObject) {
        if (m_skipping > 0) {
            ++m_skipping;
            return true;
        }
        const auto [slot, shape] = place(isObject);
        if (slot != nullptr) *slot = isObject ? Json::object() : Json::array();
        if (slot == nullptr || shape == Shape::plain) {
            m_skipping = 1;
            return true;
        }
        m_open.push_back({slot, shape});
        return true;
    }

    // Mirrors open(): a container that was counted is uncounted, one that was pushed is popped.
    // Every path through open() must do exactly one of the two, or the stack and the text fall out
    // of step.
    bool close() {
        if (m_skipping > 0)
            --m_skipping;
        else
            m_open.pop_back();
        return true;
    }

    // The pointers stay valid: a list only grows while none of its elements is open.
    std::vector<Open> m_open;
    std::uint64_t m_skipping = 0;  // depth inside a container whose content is not kept
    Json *m_member = nullptr;      // the member the last key named, when it is kept
    Shape m_memberShape = Shape::plain;
};

// The value must hold a string, since get_ref throws on any other type; callers check that first.
// The bytes are read as UTF-8.
QString toQString(const Json &value) {
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// Only the 36-character hyphenated form, in either case.
std::optional<QUuid> uuidFrom(const std::string &text) {
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: std::isxdigit is undefined for a negative char, which a byte of
        // non-ASCII text can be.
        if (hyphenPlace ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(QLatin1String(text.data(), static_cast<qsizetype>(text.size())));
    // QUuid reports a failed conversion as the null UUID, so a null result counts as success only
    // when the text spells that UUID out.
    if (uuid.isNull() && text != "00000000-0000-0000-0000-000000000000") return std::nullopt;
    return uuid;
}

// Points into the object rather than copying, so the result is usable only while the object lives
// unchanged.
const Json *member(const Json &object, const char *key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Strict about the type: 1 or "true" is refused like a missing key, never converted.
std::optional<bool> boolean(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

const Json *stringMember(const Json &object, const char *key) {
    const Json *value = member(object, key);
    return value != nullptr && value->is_string() ? value : nullptr;
}

// Reads one rule, or nothing when a required field is absent, mistyped or unintelligible. The
// threshold may be written as a whole number or a fraction, and its range is not checked here.
std::optional<AwakeTrigger> decodeTrigger(const Json &object) {
    if (!object.is_object()) return std::nullopt;
    const Json *id = stringMember(object, "id");
    const Json *kindText = stringMember(object, "kind");
    const Json *value = stringMember(object, "value");
    const Json *threshold = member(object, "threshold");
    const auto isEnabled = boolean(object, "isEnabled");
    if (id == nullptr || kindText == nullptr || value == nullptr || threshold == nullptr || !threshold->is_number() ||
        !isEnabled) {
        return std::nullopt;
    }
    const auto uuid = uuidFrom(id->get_ref<const std::string &>());
    const auto kind = triggerKindFromRawValue(toQString(*kindText));
    if (!uuid || !kind) return std::nullopt;

    std::optional<QString> displayName;
    // The one optional field: absent and null both mean no name, while any other non-string
    // refuses the rule.
    if (const Json *name = member(object, "displayName"); name != nullptr && !name->is_null()) {
        if (!name->is_string()) return std::nullopt;
        displayName = toQString(*name);
    }
    return AwakeTrigger(*uuid, *kind, toQString(*value), threshold->get<double>(), displayName, *isEnabled);
}

std::optional<WorkPreferences> decodeRecord(const Json &root) {
    if (!root.is_object()) return std::nullopt;
    WorkPreferences preferences;

    const auto automaticEnabled = boolean(root, "automaticEnabled");
    const auto batteryCutoffEnabled = boolean(root, "batteryCutoffEnabled");
    const auto keepScreenActive = boolean(root, "keepScreenActive");
    const auto keepDrivesActive = boolean(root, "keepDrivesActive");
    const auto showCountdown = boolean(root, "showCountdown");
    if (!automaticEnabled || !batteryCutoffEnabled || !keepScreenActive || !keepDrivesActive || !showCountdown) {
        return std::nullopt;
    }
    preferences.automaticEnabled = *automaticEnabled;
    preferences.batteryCutoffEnabled = *batteryCutoffEnabled;
    preferences.keepScreenActive = *keepScreenActive;
    preferences.keepDrivesActive = *keepDrivesActive;
    preferences.showCountdown = *showCountdown;

    // A whole number beyond the signed 64-bit range is not a percentage the record can hold.
    const Json *percent = member(root, "batteryCutoffPercent");
    if (percent == nullptr) return std::nullopt;
    // Must come before the integer test, which is also true for unsigned values. The parser
    // delivers 15 as unsigned and -3 as signed; 9223372036854775808 is one past the signed maximum
    // and is refused. A fraction, even 15.0, matches neither branch.
    if (percent->is_number_unsigned()) {
        const auto unsignedValue = percent->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        preferences.batteryCutoffPercent = static_cast<std::int64_t>(unsignedValue);
    } else if (percent->is_number_integer()) {
        preferences.batteryCutoffPercent = percent->get<std::int64_t>();
    } else {
        return std::nullopt;
    }

    const Json *triggers = member(root, "triggers");
    if (triggers == nullptr || !triggers->is_array()) return std::nullopt;
    for (const Json &element : *triggers) {
        auto trigger = decodeTrigger(element);
        // One bad rule refuses the whole record; the good rules around it are not salvaged.
        if (!trigger) return std::nullopt;
        preferences.triggers.append(std::move(*trigger));
    }

    const Json *drivePaths = member(root, "drivePaths");
    if (drivePaths == nullptr || !drivePaths->is_array()) return std::nullopt;
    for (const Json &element : *drivePaths) {
        if (!element.is_string()) return std::nullopt;
        preferences.drivePaths.append(toQString(element));
    }

    const Json *driveIdentifiers = member(root, "driveIdentifiers");
    if (driveIdentifiers == nullptr || !driveIdentifiers->is_object()) return std::nullopt;
    for (const auto &[path, identifier] : driveIdentifiers->items()) {
        if (!identifier.is_string()) return std::nullopt;
        preferences.driveIdentifiers.insert(QString::fromStdString(path), toQString(identifier));
    }
    return preferences;
}

}  // namespace

std::optional<QByteArray> encodeWorkPreferences(const WorkPreferences &preferences) {
    // Made an array explicitly, as the map below is made an object: a default value would be
    // written as null when there are no entries, and the decoder would refuse it.
    OrderedJson triggers = OrderedJson::array();
    for (const AwakeTrigger &trigger : preferences.triggers) {
        // JSON has no way to write NaN or an infinity.
        if (!std::isfinite(trigger.threshold)) return std::nullopt;
        // The ordered JSON type writes members in the order they are added here. Without braces
        // the id has the 36 characters uuidFrom() demands.
        OrderedJson rule = {
            {"id", trigger.id.toString(QUuid::WithoutBraces).toUpper().toStdString()},
            {"kind", rawValue(trigger.kind).toStdString()},
            {"value", trigger.value.toStdString()},
            {"threshold", trigger.threshold},
        };
        // Left out entirely when there is no name, which the decoder reads back as no name.
        if (trigger.displayName) rule["displayName"] = trigger.displayName->toStdString();
        rule["isEnabled"] = trigger.isEnabled;
        triggers.push_back(std::move(rule));
    }
    OrderedJson drivePaths = OrderedJson::array();
    for (const QString &path : preferences.drivePaths) drivePaths.push_back(path.toStdString());
    OrderedJson driveIdentifiers = OrderedJson::object();
    for (auto it = preferences.driveIdentifiers.cbegin(); it != preferences.driveIdentifiers.cend(); ++it) {
        driveIdentifiers[it.key().toStdString()] = it.value().toStdString();
    }

    const OrderedJson record = {
        {"automaticEnabled", preferences.automaticEnabled},
        {"triggers", std::move(triggers)},
        {"batteryCutoffEnabled", preferences.batteryCutoffEnabled},
        {"batteryCutoffPercent", preferences.batteryCutoffPercent},
        {"keepScreenActive", preferences.keepScreenActive},
        {"keepDrivesActive", preferences.keepDrivesActive},
        {"drivePaths", std::move(drivePaths)},
        {"driveIdentifiers", std::move(driveIdentifiers)},
        {"showCountdown", preferences.showCountdown},
    };
    // dump() throws on a string that is not valid UTF-8; the caller gets nothing instead of an
    // exception.
    try {
        return QByteArray::fromStdString(record.dump());
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

std::optional<WorkPreferences> decodeWorkPreferences(const QByteArray &data) {
    try {
        RecordReader reader;
        // False for malformed text, which includes empty data and anything but whitespace after
        // the record.
        if (!Json::sax_parse(data.cbegin(), data.cend(), &reader)) return std::nullopt;
        return decodeRecord(reader.document);
    } catch (...) {
        // The parser reports bad text without throwing; this only keeps a reader that must never
        // fail (out of memory, for one) from taking the application down.
        return std::nullopt;
    }
}

WorkPreferences normalizedWorkPreferences(WorkPreferences preferences) {
    preferences.batteryCutoffPercent =
        std::clamp(preferences.batteryCutoffPercent, lowestCutoffPercent, highestCutoffPercent);
    // Has to precede the clamping, which would turn positive infinity into an ordinary 100 and let
    // NaN through, as every comparison with NaN is false.
    preferences.triggers.removeIf([](const AwakeTrigger &trigger) { return !std::isfinite(trigger.threshold); });
    for (AwakeTrigger &trigger : preferences.triggers) {
        trigger.threshold = std::clamp(trigger.threshold, lowestThreshold, highestThreshold);
    }
    return preferences;
}

WorkPreferences readWorkPreferences(const QByteArray &data) {
    auto decoded = decodeWorkPreferences(data);
    if (!decoded) return WorkPreferences{};
    return normalizedWorkPreferences(std::move(*decoded));
}

}  // namespace nocturo
