#include "session/work_preferences_coding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace nocturo {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A real record is a few kilobytes; anything far beyond that is not one of ours, and it is
// turned away before a parser spends time and memory on it.
constexpr std::size_t maximumStoredSize = 1024 * 1024;
// The record itself is three levels deep. Deeper values can only sit under keys the reader
// ignores, and a limit keeps the parser's work per byte small.
constexpr int maximumNesting = 64;

constexpr std::int64_t lowestCutoffPercent = 5;
constexpr std::int64_t highestCutoffPercent = 50;
constexpr double lowestThreshold = 1;
constexpr double highestThreshold = 100;

// Counts brackets outside strings; malformed text is left for the parser to refuse.
bool nestsTooDeeply(const QByteArray &data) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : data) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maximumNesting) return true;
            break;
        case ']':
        case '}': --depth; break;
        default: break;
        }
    }
    return false;
}

QString toQString(const Json &value) {
    return QString::fromStdString(value.get_ref<const std::string &>());
}

// Only the 36-character hyphenated form, in either case.
std::optional<QUuid> uuidFrom(const std::string &text) {
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(QLatin1String(text.data(), static_cast<qsizetype>(text.size())));
    if (uuid.isNull() && text != "00000000-0000-0000-0000-000000000000") return std::nullopt;
    return uuid;
}

const Json *member(const Json &object, const char *key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<bool> boolean(const Json &object, const char *key) {
    const Json *value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

const Json *stringMember(const Json &object, const char *key) {
    const Json *value = member(object, key);
    return value != nullptr && value->is_string() ? value : nullptr;
}

std::optional<AwakeTrigger> decodeTrigger(const Json &object) {
    if (!object.is_object()) return std::nullopt;
    const Json *id = stringMember(object, "id");
    const Json *kindText = stringMember(object, "kind");
    const Json *value = stringMember(object, "value");
    const Json *threshold = member(object, "threshold");
    const auto isEnabled = boolean(object, "isEnabled");
    if (id == nullptr || kindText == nullptr || value == nullptr || threshold == nullptr ||
        !threshold->is_number() || !isEnabled) {
        return std::nullopt;
    }
    const auto uuid = uuidFrom(id->get_ref<const std::string &>());
    const auto kind = triggerKindFromRawValue(toQString(*kindText));
    if (!uuid || !kind) return std::nullopt;

    std::optional<QString> displayName;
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
    if (!automaticEnabled || !batteryCutoffEnabled || !keepScreenActive || !keepDrivesActive ||
        !showCountdown) {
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
    OrderedJson triggers = OrderedJson::array();
    for (const AwakeTrigger &trigger : preferences.triggers) {
        // JSON has no way to write NaN or an infinity.
        if (!std::isfinite(trigger.threshold)) return std::nullopt;
        OrderedJson rule = {
            {"id", trigger.id.toString(QUuid::WithoutBraces).toUpper().toStdString()},
            {"kind", rawValue(trigger.kind).toStdString()},
            {"value", trigger.value.toStdString()},
            {"threshold", trigger.threshold},
        };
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
    try {
        return QByteArray::fromStdString(record.dump());
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

std::optional<WorkPreferences> decodeWorkPreferences(const QByteArray &data) {
    if (static_cast<std::size_t>(data.size()) > maximumStoredSize || nestsTooDeeply(data)) {
        return std::nullopt;
    }
    try {
        const Json root = Json::parse(data.cbegin(), data.cend(), nullptr, /*allow_exceptions=*/false);
        if (root.is_discarded()) return std::nullopt;
        return decodeRecord(root);
    } catch (...) {
        // The parser reports bad text without throwing; this only keeps a reader that must never
        // fail (out of memory, for one) from taking the application down.
        return std::nullopt;
    }
}

WorkPreferences normalizedWorkPreferences(WorkPreferences preferences) {
    preferences.batteryCutoffPercent =
        std::clamp(preferences.batteryCutoffPercent, lowestCutoffPercent, highestCutoffPercent);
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
